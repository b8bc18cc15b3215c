// File sending through the local APIs of a remote device (the fixture's application)
// and a home.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <random>

#include "app/testing/form_body.hpp"
#include "app/testing/two_apps.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::app {
namespace {

using test_support::Flows;
using test_support::FormField;
using test_support::RawAnswer;
using util::Json;
using Form = std::vector<FormField>;
constexpr std::string_view kBoundary = test_support::kFormBoundary;

std::string form(const Form& fields) { return test_support::form_body(fields); }

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Files in a folder (none when it does not exist).
std::size_t entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct SendFile : Flows {
  RawAnswer upload(const std::string& body, const std::string& method = "POST",
                   const std::string& type = "multipart/form-data; boundary=" + std::string(kBoundary)) {
    const std::string extra =
        "Host: " + host() + "\r\nX-Kitebarrow-Token: " + app->token() + "\r\nContent-Type: " + type + "\r\n";
    return request(method, "/api/send/file", extra, body);
  }
  Json upload_json(const std::string& body, int status) {
    const auto a = upload(body);
    EXPECT_EQ(a.status, status) << a.body;
    return Json::parse(a.body, nullptr, false);
  }
};

TEST_F(SendFile, LargeFileArrivesWholeInTheHomesReceiveFolder) {
  pair_with_home();
  ASSERT_EQ(app->st().get().selected, home.app->node().peer_id().to_base58());
  std::string data(20 << 20, '\0');
  std::mt19937_64 gen(7);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(data.data() + i, &v, 8);
  }
  // The file part comes first, so the selected home gets it; an unknown part is skipped.
  const auto j = upload_json(form({{"note", "", "skipped"}, {"file", "big.bin", data}, {"id", "", "nope"}}), 200);
  ASSERT_EQ(j["name"], "big.bin") << j.dump();
  EXPECT_EQ(j["size"], data.size());
  const std::string saved = j["savedAs"];
  const auto got = util::read_file(std::filesystem::path(home.app->st().get().recv_dir) / saved);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(sha256(*got) == sha256(data)) << "the received file differs";
  EXPECT_EQ(entries(dir.path() / "tmp"), 0u) << "the spool file outlives its request";

  // A name with path parts and characters Windows forbids arrives under its safe name;
  // an id longer than 200 bytes is cut before white space is removed.
  const std::string home_id = home.app->node().peer_id().to_base58();
  const std::string padded = std::string(200 - home_id.size(), ' ') + home_id + std::string(300, 'x');
  const auto safe = upload_json(form({{"id", "", padded}, {"file", "../dir\\a:b?.txt", "tiny"}}), 200);
  EXPECT_EQ(safe["name"], node::sanitize_file_name("../dir\\a:b?.txt"));
  EXPECT_EQ(safe["name"].get<std::string>().find('/'), std::string::npos);
  EXPECT_EQ(safe["size"], 4);
  EXPECT_EQ(entries(dir.path() / "tmp"), 0u);
}

TEST_F(SendFile, RefusalsAndBadRequests) {
  pair_with_home();
  ASSERT_EQ(app->st().get().selected, home.app->node().peer_id().to_base58());
  const std::string home_id = home.app->node().peer_id().to_base58();
  const std::string remote_id = app->node().peer_id().to_base58();
  const std::string file = form({{"file", "a.txt", "hello"}});
  struct Case {
    const char* name;
    std::string method;
    std::string type;
    std::string body;
    std::string code;
    std::string error;  // empty: any text
  };
  const std::string mp = "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::vector<Case> cases{
      {"not POST", "PUT", mp, file, "err.nofile", "POST required"},
      {"not multipart", "POST", "application/json", "{}", "err.send", "request Content-Type isn't multipart/form-data"},
      {"no file part", "POST", mp, form({{"id", "", home_id}}), "err.nofile", "no file"},
      {"unknown home", "POST", mp, form({{"id", "", "nope"}, {"file", "a.txt", "x"}}), "err.nohost",
       "no paired host selected"},
      {"id cut to 200 bytes", "POST", mp, form({{"id", "", std::string(150, ' ') + home_id}, {"file", "a.txt", "x"}}),
       "err.nohost", ""},
      {"body ends early", "POST", mp, file.substr(0, file.size() - 40), "err.send", ""},
      {"fields too large", "POST", mp, form({{"big", "", std::string(kMaxBody + 10, 'f')}, {"file", "a", "x"}}),
       "err.send", "request body too large (more than 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = upload(c.body, c.method, c.type);
    ASSERT_EQ(a.status, 400) << a.body;
    const auto j = Json::parse(a.body);
    EXPECT_EQ(j["code"], c.code) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error);
    }
  }
  EXPECT_EQ(entries(std::filesystem::path(home.app->st().get().recv_dir)), 0u);

  // The home switched this device's inbox off.
  ASSERT_TRUE(home.app->node().set_inbox(remote_id, false));
  const auto off = upload_json(file, 400);
  EXPECT_EQ(off["code"], "err.r.hostrefused") << off.dump();
  ASSERT_TRUE(home.app->node().set_inbox(remote_id, true));
  EXPECT_EQ(upload_json(file, 200)["name"], "a.txt");

  // The home removed the device.
  home_post("/api/devices/remove", id_body(remote_id));
  const auto gone = upload_json(file, 400);
  EXPECT_EQ(gone["code"], "err.r.notpaired") << gone.dump();
  EXPECT_EQ(entries(dir.path() / "tmp"), 0u);
}

}  // namespace
}  // namespace kb::app
