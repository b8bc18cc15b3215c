#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/update/https_get.hpp"
#include "internal/update/package.hpp"
#include "internal/update/testing/update_testing.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::update {
namespace {

using testing::Answer;
using testing::ManifestSigner;
using testing::run_task;
using testing::UpdateServer;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_dir("kb-fetch");
    certs_ = testing::make_test_certs({"localhost"}, {"127.0.0.1"});
    testing::trust_ca(certs_, dir_);
    server_ = std::make_unique<UpdateServer>(&certs_);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string manifest_for(const std::string& url, std::int64_t size, const std::string& sha) {
    return signer_.sign(R"({"version":"9.0","platform":"linux","channel":"test","url":")" + url + R"(","size":)" +
                        std::to_string(size) + R"(,"sha256":")" + sha + R"(","inner":"kitebarrow","inner_sha256":")" +
                        std::string(64, '0') + "\"}");
  }
  Result<Manifest> fetch_at(const std::string& url, bool allow_http = false) {
    return run_task(fetch(url, signer_.public_raw(), "linux", "test", allow_http));
  }
  Manifest package_manifest(const std::string& url, std::int64_t size, const std::string& sha) {
    Manifest m;
    m.url = url;
    m.size = size;
    m.sha256 = sha;
    return m;
  }

  std::filesystem::path dir_;
  testing::TestCerts certs_;
  ManifestSigner signer_;
  std::unique_ptr<UpdateServer> server_;
};

TEST_F(FetchTest, FetchesAVerifiedManifestWithItsHeaders) {
  server_->set("/update/linux-test.json", {200, manifest_for("https://127.0.0.1/p.zip", 10, std::string(64, 'a'))});
  const auto m = fetch_at(server_->base() + "/update/linux-test.json");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "9.0");
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("cache-control"), "no-cache");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Kitebarrow-updater");
}

TEST_F(FetchTest, ManifestFailures) {
  const std::string good = manifest_for("https://127.0.0.1/p.zip", 10, std::string(64, 'a'));
  std::string padded = good;
  padded.insert(1, std::string(kMaxManifestBytes + 1 - padded.size(), ' '));
  std::string fits = good;
  fits.insert(1, std::string(kMaxManifestBytes - fits.size(), ' '));
  server_->set("/long", {200, padded});
  server_->set("/fits", {200, fits});
  server_->set("/http-pkg", {200, manifest_for("http://127.0.0.1/p.zip", 10, std::string(64, 'a'))});
  server_->set("/to-http", {302, "", {{"Location", "http://127.0.0.1:1/m"}}});
  server_->set("/relative", {301, "", {{"Location", "/fits"}}});
  server_->set("/loop", {302, "", {{"Location", "/loop"}}});
  struct Case {
    std::string path;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"/missing", "update server answered 404"},
      {"/long", "manifest is not JSON"},
      {"/fits", ""},
      {"/relative", ""},
      {"/http-pkg", "update URL must be https"},
      {"/to-http", "update URL must be https"},
      {"/loop", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto m = fetch_at(server_->base() + c.path);
    if (!*c.error) {
      EXPECT_TRUE(m) << m.error().message();
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
    }
  }
  EXPECT_EQ(fetch_at("http://127.0.0.1:1/x").error().message(), "update URL must be https");
}

TEST_F(FetchTest, HttpOnlyWhenAllowed) {
  UpdateServer plain(nullptr);
  plain.set("/m", {200, manifest_for("http://127.0.0.1/p.zip", 10, std::string(64, 'a'))});
  EXPECT_TRUE(fetch_at(plain.base() + "/m", true));
  EXPECT_FALSE(fetch_at(plain.base() + "/m", false));
}

TEST_F(FetchTest, CertificatesAreVerified) {
  const auto untrusted = testing::make_test_certs({"localhost"}, {"127.0.0.1"});
  const auto other_name = testing::make_test_certs({"other.test"}, {"127.0.0.2"});
  struct Case {
    const char* what;
    const testing::TestCerts* certs;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, by address", &certs_, "127.0.0.1", true}, {"trusted, by name", &certs_, "localhost", true},
      {"an unknown CA", &untrusted, "127.0.0.1", false},   {"a wrong address", &other_name, "127.0.0.1", false},
      {"a wrong name", &other_name, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateServer s(c.certs);
    s.set("/m", {200, manifest_for("https://127.0.0.1/p.zip", 10, std::string(64, 'a'))});
    const auto url = "https://" + std::string(c.host) + ":" + std::to_string(s.port()) + "/m";
    const auto m = fetch_at(url);
    EXPECT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().message());
    if (!m) {
      EXPECT_NE(m.error().message().find("TLS handshake"), std::string::npos) << m.error().message();
    }
  }
}

TEST_F(FetchTest, DownloadChecksSizeAndHash) {
  const std::string pkg(200000, 'p');
  const std::string sha = testing::sha256_hex(pkg);
  server_->set("/ok", {200, pkg});
  server_->set("/longer", {200, pkg + "x"});
  server_->set("/shorter", {200, pkg.substr(1)});
  server_->set("/cut", {200, pkg.substr(0, 1000), {}, pkg.size()});
  server_->set("/gone", {410, ""});
  struct Case {
    const char* path;
    std::string sha;
    const char* error;
  };
  const Case cases[] = {
      {"/ok", sha, ""},
      {"/longer", sha, "download is larger than announced"},
      {"/shorter", sha, "download size does not match the manifest"},
      {"/ok", std::string(64, 'b'), "download checksum does not match the manifest"},
      {"/cut", sha, "read body"},
      {"/gone", sha, "download answered 410"},
  };
  const auto path = dir_ / std::string(kPackageName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::int64_t> steps;
    auto m = package_manifest(server_->base() + c.path, static_cast<std::int64_t>(pkg.size()), c.sha);
    const auto r = run_task(download(m, path, false, [&](std::int64_t n, std::int64_t size) {
      EXPECT_EQ(size, static_cast<std::int64_t>(pkg.size()));
      steps.push_back(n);
    }));
    if (!*c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(util::read_file(path).value(), pkg);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_FALSE(steps.empty());
      EXPECT_EQ(steps.back(), static_cast<std::int64_t>(pkg.size()));
      std::filesystem::remove(path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  EXPECT_EQ(server_->seen().back().headers.at("user-agent"), "Kitebarrow-updater");
}

// A body that stops coming ends at the exchange's time limit, after what came before the
// stall was handed on in pieces of at most kBodyPiece bytes; over TLS and plain HTTP.
TEST_F(FetchTest, BodyThatStopsComingEndsAtTheTimeLimit) {
  UpdateServer plain(nullptr);
  Answer stalled{200, std::string(100000, 's'), {}, 200000};
  stalled.stall = true;
  server_->set("/stall", stalled);
  plain.set("/stall", stalled);
  for (const std::string& base : {server_->base(), plain.base()}) {
    SCOPED_TRACE(base);
    HttpsRequest req;
    req.url = base + "/stall";
    req.allow_http = true;
    req.limit = std::chrono::seconds(1);
    std::size_t got = 0;
    BodyReader reader;
    reader.on_status = [](int status) { return status == 200; };
    reader.on_piece = [&got](std::string_view piece) -> Result<bool> {
      EXPECT_LE(piece.size(), kBodyPiece);
      got += piece.size();
      return true;
    };
    const auto r = run_task(https_request(std::move(req), std::move(reader)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("read body: time limit exceeded"), std::string::npos) << r.error().message();
    EXPECT_EQ(got, 100000u);
  }
}

// A package of several pieces arrives whole and in order, each piece at most kBodyPiece
// bytes; over TLS and plain HTTP.
TEST_F(FetchTest, PackageOfSeveralPiecesArrivesWhole) {
  const std::uint64_t size = 2 * kBodyPiece + 12345;
  std::string pkg(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) pkg[i] = testing::generated_byte(i);
  Answer big;
  big.generated = size;
  UpdateServer plain(nullptr);
  server_->set("/big", big);
  plain.set("/big", big);
  const auto path = dir_ / std::string(kPackageName);
  for (const std::string& base : {server_->base(), plain.base()}) {
    SCOPED_TRACE(base);
    std::vector<std::int64_t> steps;
    auto m = package_manifest(base + "/big", static_cast<std::int64_t>(size), testing::sha256_hex(pkg));
    const auto r = run_task(download(m, path, true, [&](std::int64_t n, std::int64_t) { steps.push_back(n); }));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(util::read_file(path).value() == pkg);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), static_cast<std::int64_t>(size));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_LE(steps[i] - (i ? steps[i - 1] : 0), static_cast<std::int64_t>(kBodyPiece));
    }
    std::filesystem::remove(path);
  }
}

TEST_F(FetchTest, UpperCaseChecksumOfTheManifestMatches) {
  const std::string pkg = "package bytes";
  std::string upper = testing::sha256_hex(pkg);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  server_->set("/p.zip", {200, pkg});
  server_->set("/m", {200, manifest_for(server_->base() + "/p.zip", static_cast<std::int64_t>(pkg.size()), upper)});
  const auto m = fetch_at(server_->base() + "/m");
  ASSERT_TRUE(m) << m.error().message();
  const auto path = dir_ / std::string(kPackageName);
  const auto r = run_task(download(*m, path, false, nullptr));
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(FetchTest, DownloadEmptiesAnExistingFileAndSetsItsMode) {
  const auto path = dir_ / std::string(kPackageName);
  ASSERT_TRUE(util::write_file(path, std::string(500000, 'o'), 0644));
  ::chmod(path.c_str(), 0644);
  server_->set("/ok", {200, "new"});
  ASSERT_TRUE(run_task(
      download(package_manifest(server_->base() + "/ok", 3, testing::sha256_hex("new")), path, false, nullptr)));
  EXPECT_EQ(util::read_file(path).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CheckUrl, Schemes) {
  EXPECT_TRUE(check_url("https://a/b", false));
  EXPECT_TRUE(check_url("HTTPS://a/b", false));
  EXPECT_FALSE(check_url("http://a/b", false));
  EXPECT_TRUE(check_url("http://a/b", true));
  EXPECT_EQ(check_url("ftp://a/b", true).error().message(), "update URL must be https");
  EXPECT_EQ(check_url("https://a,https://b", false).has_value(), true);
  EXPECT_NE(check_url("https://a b", false).error().message(), "update URL must be https");
}

}  // namespace
}  // namespace kb::update
