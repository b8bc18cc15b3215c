// A fake Home Assistant server on a test server: the login flow with an optional second
// factor and a limit of tries, authorization codes, refresh and access tokens (which the
// test can expire or reject), revocation, "/api/states" from a list the test sets, and
// "/api/services/..." calls recorded with their bodies and applied to the states.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/httpc/testing/test_server.hpp"
#include "internal/util/text/json.hpp"

namespace kb::ctl::testing {

struct FakeHaOptions {
  std::string user = "ann";
  std::string pass = "correct horse";
  std::string mfa_code;  // empty: no second factor
  int max_tries = 3;     // wrong answers in one flow before it aborts
  std::int64_t expires_in = 1800;
};

struct ServiceCall {
  std::string path;  // "/api/services/<domain>/<service>"
  util::Json body;
};

class FakeHa {
 public:
  FakeHa(Executor ex, FakeHaOptions opt = {}, httpc::testing::Mode mode = httpc::testing::Mode::plain,
         const std::string& host = "127.0.0.1");

  std::uint16_t port() const { return server_.port(); }
  const httpc::testing::TestServer& server() const { return server_; }

  // The entity list "/api/states" answers.
  void set_states(util::Json states);
  // Every access token issued so far stops working (the API answers 401).
  void expire_access();
  // Refresh tokens are refused from now on ("invalid_grant").
  void reject_refresh(bool on = true);
  // The next credentials step of any flow aborts with this reason.
  void abort_next(std::string reason);

  std::vector<ServiceCall> calls() const;
  // Requests by path ("/auth/token" and the like).
  int count(const std::string& path) const;
  // The refresh tokens handed out and not revoked.
  std::set<std::string> live_refresh() const;
  // The last form fields posted to a path.
  std::map<std::string, std::string> last_form(const std::string& path) const;
  // The last JSON body posted to a path.
  util::Json last_json(const std::string& path) const;

 private:
  httpc::testing::Answer answer(const httpc::testing::Seen& s);
  httpc::testing::Answer flow_step(const std::string& id, const util::Json& body);
  httpc::testing::Answer token(const std::map<std::string, std::string>& form);
  httpc::testing::Answer service(const httpc::testing::Seen& s, const util::Json& body);
  bool authorised(const httpc::testing::Seen& s) const;

  struct Flow {
    std::string step = "init";
    int tries = 0;
  };

  FakeHaOptions opt_;
  mutable std::mutex mu_;
  std::map<std::string, Flow> flows_;  // guarded by mu_, and so is everything below
  std::set<std::string> codes_, refresh_, access_;
  std::vector<ServiceCall> calls_;
  util::Json states_ = util::Json::array();
  bool reject_refresh_ = false;
  std::string abort_reason_;
  int serial_ = 0;
  httpc::testing::TestServer server_;  // last: it answers only while the rest exists
};

// The URL-encoded form fields of a body.
std::map<std::string, std::string> parse_form(const std::string& body);

}  // namespace kb::ctl::testing
