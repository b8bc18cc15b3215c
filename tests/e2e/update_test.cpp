// Self-update of a copy of the program from a local HTTPS manifest server: the offer
// and a whole installation, down to the restarted program removing the leftovers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/update/testing/update_testing.hpp"
#include "internal/util/sys/files.hpp"
#include "tests/e2e/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ut = kb::update::testing;
using namespace kb::e2e;

class SelfUpdate : public testing::Test, public Instance {
 protected:
  void SetUp() override {
    certs_ = ut::make_test_certs({"localhost"}, {"127.0.0.1"});
    const auto ca = ut::trust_ca(certs_, root);
    server_ = std::make_unique<ut::UpdateServer>(&certs_);
    fs::create_directories(root / "bin");
    program = root / "bin" / "kitebarrow";
    // A copy without symbols: the sanitizer build is larger than an update may carry.
    const std::string strip = "/usr/bin/strip";
    if (::access(strip.c_str(), X_OK) != 0 || run_in(-1, {strip, "-o", program.string(), KB_PROGRAM}) != 0) {
      fs::copy_file(KB_PROGRAM, program, fs::copy_options::overwrite_existing);
    }
    fs::permissions(program, fs::perms::owner_all);
    extra_env = {"SSL_CERT_FILE=" + ca.string(), "KITEBARROW_UPDATE_URL=" + server_->base() + "/m.json"};
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_TRUE(kb::util::write_file(data / "settings.json", R"({"updateKey":")" + signer_.public_hex() + "\"}"));
  }

  // A package holding `program_bytes`, offered as `version`.
  void offer(const std::string& version, const std::string& program_bytes, const std::string& extra = "") {
    const auto zip = root / "built.zip";
    ut::write_zip(zip, {{"kitebarrow", program_bytes}});
    const auto bytes = kb::util::read_file(zip).value();
    server_->set("/p.zip", {200, bytes});
    server_->set("/m.json", {200, signer_.sign(R"({"version":")" + version +
                                               R"(","platform":"linux","channel":"test","url":")" + server_->base() +
                                               R"(/p.zip","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" +
                                               ut::sha256_hex(bytes) + R"(","inner":"kitebarrow","inner_sha256":")" +
                                               ut::sha256_hex(program_bytes) + "\"" + extra + "}")});
  }
  int recorded_pid() {
    auto j = kb::util::Json::parse(kb::util::read_file(data / "ui.json").value_or("{}"), nullptr, false);
    return j.is_object() ? j.value("pid", 0) : 0;
  }

  ut::TestCerts certs_;
  std::unique_ptr<ut::UpdateServer> server_;
  ut::ManifestSigner signer_;
};

TEST_F(SelfUpdate, OfferKeptDowngradeManualAndOff) {
  const pid_t pid = spawn({});
  ASSERT_TRUE(wait_ready());
  offer("0.5.0", "new program");
  auto u = post("/api/update/check")["update"];
  EXPECT_EQ(u["available"], true);
  EXPECT_EQ(u["version"], "0.5.0");
  server_->set("/m.json", {500, ""});
  u = post("/api/update/check")["update"];
  EXPECT_EQ(u["available"], true) << "a failed check keeps the offer";
  EXPECT_EQ(u["lastOK"], false);
  offer("0.6.0", "new program", R"(,"min_version":"0.5.0")");
  EXPECT_EQ(post("/api/update/check")["update"]["manual"], true);
  offer("0.4.7", "old program");
  EXPECT_EQ(post("/api/update/check")["update"]["available"], false);
  post("/api/settings", R"({"updateEvery":"off"})");
  offer("0.5.0", "new program");
  u = post("/api/update/check")["update"];
  EXPECT_EQ(u["every"], "off");
  EXPECT_EQ(u["available"], true) << "the route checks whatever the interval";
  stop(pid);
}

TEST_F(SelfUpdate, InstallsRestartsAndTheNewProgramCleansUp) {
  const pid_t old_pid = spawn({});
  ASSERT_TRUE(wait_ready());
  // The new build: the same program with bytes of its own after it.
  const std::string new_bytes = kb::util::read_file(program).value() + "new build";
  offer("0.5.0", new_bytes);
  ASSERT_EQ(post("/api/update/check")["update"]["available"], true);
  post("/api/update/apply");
  const auto code = wait_exit(old_pid);
  ASSERT_TRUE(code) << "the old program did not quit";
  EXPECT_EQ(*code, 0);
  int new_pid = 0;
  ASSERT_TRUE(kb::util::testing::eventually([&] {
    new_pid = recorded_pid();
    return new_pid != 0 && new_pid != old_pid && wait_ready(std::chrono::seconds(1)).has_value();
  })) << stderr_text();
  EXPECT_EQ(kb::util::read_file(program).value_or(""), new_bytes);
  const auto environ_text = kb::util::read_file("/proc/" + std::to_string(new_pid) + "/environ").value_or("");
  EXPECT_NE(environ_text.find("KITEBARROW_WAITPID=" + std::to_string(old_pid) + std::string(1, '\0')),
            std::string::npos);
  EXPECT_TRUE(kb::util::testing::eventually([&] {
    return !fs::exists(program.string() + ".old") && !fs::exists(program.string() + ".new") &&
           !fs::exists(root / "bin" / "Kitebarrow.update.zip");
  }));
  ::kill(new_pid, SIGTERM);
  EXPECT_TRUE(kb::util::testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(new_pid) + "/exe"); }));
}

}  // namespace
