#include "internal/node/pairing/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/node/node.hpp"
#include "internal/node/testing/drop_dac.hpp"
#include "internal/node/testing/temp_dir.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;

using testing::file_bytes;
using testing::mode_of;

std::string encoded(const p2p::PrivateKey& k) {
  const auto b = k.marshal();
  return {b.begin(), b.end()};
}

class Identity : public testing::TempDir {
 protected:
  Result<std::shared_ptr<Node>> make(const fs::path& key) {
    Options o;
    o.key_file = key;
    o.workers = &workers;
    o.bootstrap.emplace();
    return new_node(ioc.get_executor(), std::move(o));
  }
  asio::io_context ioc;
  util::WorkerPool workers{1};
};

TEST_F(Identity, CreatedOnceThenReloaded) {
  const fs::path key = dir / "data" / "kitebarrow.key";
  auto first = make(key);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(key.native() + ".tmp"));
  const std::string saved = file_bytes(key);

  auto second = make(key);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->peer_id(), (*first)->peer_id());
  EXPECT_EQ(file_bytes(key), saved);
  auto parsed = p2p::PrivateKey::unmarshal({reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(p2p::PeerId::from_public_key(parsed->public_key()), (*first)->peer_id());
}

// A key file that exists but does not give a key stops the start and is never replaced.
TEST_F(Identity, BadKeyFileFailsAndStays) {
  const struct {
    std::string_view name;
    std::function<void(const fs::path&)> make;
    bool drop_dac = false;
  } rows[] = {
      {"damaged contents", [](const fs::path& p) { ASSERT_TRUE(util::write_file(p, "not a key at all", 0600)); }},
      {"empty file", [](const fs::path& p) { ASSERT_TRUE(util::write_file(p, "", 0600)); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"unreadable",
       [](const fs::path& p) { ASSERT_TRUE(util::write_file(p, encoded(p2p::PrivateKey::generate()), 0)); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path key = dir / (std::string(row.name) + ".key");
    row.make(key);
    const std::string before = fs::is_regular_file(key) ? file_bytes(key) : "";
    Result<std::shared_ptr<Node>> n = fail("not run");
    {
      testing::DropDac guard;
      if (row.drop_dac && !testing::DropDac::unreadable(key)) {
        ADD_FAILURE() << "cannot make a file unreadable here";
        continue;
      }
      n = make(key);
    }
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("identity key: ")) << n.error().message();
    EXPECT_NE(n.error().cause(), nullptr) << "the cause stays recognisable";
    if (fs::is_regular_file(key)) {
      EXPECT_EQ(file_bytes(key), before);
    }
    EXPECT_FALSE(fs::exists(key.native() + ".tmp"));
  }
}

TEST_F(Identity, ResolveKeyFile) {
  const auto key = encoded(p2p::PrivateKey::generate());
  const auto other = encoded(p2p::PrivateKey::generate());
  const struct {
    std::string_view name;
    std::function<void(const fs::path&)> setup;
    std::string_view want;       // file name that resolve_key_file gives
    std::string_view new_bytes;  // expected content of kitebarrow.key; empty: absent
  } rows[] = {
      {"former key only: taken over",
       [&](const fs::path& d) { ASSERT_TRUE(util::write_file(d / "fernhold.key", key, 0644)); }, "kitebarrow.key", key},
      {"both: the current one wins",
       [&](const fs::path& d) {
         ASSERT_TRUE(util::write_file(d / "fernhold.key", key, 0600));
         ASSERT_TRUE(util::write_file(d / "kitebarrow.key", other, 0600));
       },
       "kitebarrow.key", other},
      {"neither: the new name", [](const fs::path&) {}, "kitebarrow.key", ""},
      {"former key cannot be copied: used where it is",
       [](const fs::path& d) { fs::create_directory(d / "fernhold.key"); }, "fernhold.key", ""},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path d = dir / std::to_string(i++);
    fs::create_directory(d);
    row.setup(d);
    EXPECT_EQ(resolve_key_file(d), d / row.want);
    if (row.new_bytes.empty()) {
      EXPECT_FALSE(fs::exists(d / "kitebarrow.key"));
    } else {
      EXPECT_EQ(file_bytes(d / "kitebarrow.key"), row.new_bytes);
      EXPECT_EQ(mode_of(d / "kitebarrow.key"), 0600u);
    }
    EXPECT_FALSE(fs::exists(d / "kitebarrow.key.tmp"));
  }
}

TEST_F(Identity, TakeOverKeepsThePeerId) {
  const auto key = p2p::PrivateKey::generate();
  ASSERT_TRUE(util::write_file(dir / "fernhold.key", encoded(key), 0600));
  auto n = make(resolve_key_file(dir));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ((*n)->peer_id(), p2p::PeerId::from_public_key(key.public_key()));
  EXPECT_EQ(file_bytes(dir / "fernhold.key"), encoded(key)) << "the former file stays";
}

}  // namespace
}  // namespace kb::node
