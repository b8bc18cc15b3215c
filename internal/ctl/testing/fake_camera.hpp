// A fake ONVIF camera on loopback: SOAP over HTTP dispatched on the body's first element,
// WS-Security digests checked against its own clock (which may run ahead of the test's),
// header logins taken or refused, HTTP Digest or Basic asked for, Media or only Media2
// services, and a JPEG, PNG or refused still. Every call is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpc/testing/test_server.hpp"

namespace kb::ctl::testing {

enum class HttpLogin { none, digest, basic, other };
enum class Still { jpeg, png, refused };

struct CameraSetup {
  std::string user = "admin";
  std::string pass = "secret";
  std::int64_t ahead = 0;    // seconds the camera's clock runs ahead of the test's
  bool header_login = true;  // takes WS-Security UsernameTokens
  HttpLogin http = HttpLogin::digest;
  bool media1 = true;  // lists a Media service; otherwise only Media2
  Still still = Still::jpeg;
  bool probe_refused = false;   // the clock probe answers 401
  bool blank_refusals = false;  // a refused login is a 400 with a blank body, not a fault
  bool no_profiles = false;     // both GetProfiles calls list nothing
};

struct CameraCall {
  std::string op;  // the body's first element, with its prefix ("trt:GetProfiles"), or "GET"
  std::string path;
  std::string login;    // "", "ws", "digest" or "basic"
  bool ok = false;      // answered (a login, when one was needed, was right)
  std::string created;  // the UsernameToken's Created text
};

// The bytes of the still in JPEG form.
std::string fake_jpeg();

class FakeCamera {
 public:
  // `test_unix_now` is the test's clock in Unix seconds.
  FakeCamera(Executor ex, std::function<std::int64_t()> test_unix_now, CameraSetup setup = {});

  std::uint16_t port() const { return server_.port(); }
  const httpc::testing::TestServer& server() const { return server_; }
  std::vector<CameraCall> calls() const;
  void clear_calls();
  void set_setup(CameraSetup setup);

 private:
  httpc::testing::Answer answer(const httpc::testing::Seen& s);

  std::function<std::int64_t()> now_;
  mutable std::mutex mu_;  // guards setup_ and calls_
  CameraSetup setup_;
  std::vector<CameraCall> calls_;
  httpc::testing::TestServer server_;
};

}  // namespace kb::ctl::testing
