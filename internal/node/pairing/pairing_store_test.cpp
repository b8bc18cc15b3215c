#include "internal/node/pairing/pairing_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "internal/node/testing/peer_ids.hpp"
#include "internal/node/testing/temp_dir.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

using testing::peer;

PairedDevice device(int n, std::int64_t added, std::string name = "dev") {
  PairedDevice d;
  d.id = peer(n);
  d.name = std::move(name);
  d.added = d.last_seen = added;
  d.inbox = true;
  return d;
}

class PairedStoreTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    make();
  }

  // Every hook calls back into the store: a hook run under the store's mutex would hang.
  void make() {
    PairedStore::Hooks h;
    h.close_peer = [this](const std::string& p) {
      closed.push_back(p);
      (void)store->count();
    };
    h.share_exists = [this](const std::string& s) { return shares.contains(s); };
    h.bump_shares = [this] {
      ++bumps;
      (void)store->count();
    };
    h.emit = [this](const Event& e) { events.push_back(describe(e)); };
    store = std::make_unique<PairedStore>(dir, h, [this] { return now; });
  }

  std::string file() const {
    auto t = util::read_file(dir / "paired_peers.json");
    return t ? *t : "<missing>";
  }
  void write(std::string_view text) const { ASSERT_TRUE(util::write_file(dir / "paired_peers.json", text)); }
  void add(const PairedDevice& d) { ASSERT_EQ(store->add_device(d).status, PairedStore::AddStatus::Added); }
  void clear_records() {
    closed.clear();
    events.clear();
    bumps = 0;
  }

  std::unique_ptr<PairedStore> store;
  std::set<std::string> shares{"s1", "s2"};
  std::vector<std::string> closed;
  std::vector<EventLine> events;
  int bumps = 0;
  std::int64_t now = 5000;
};

TEST_F(PairedStoreTest, FileFormatIsExact) {
  PairedDevice b = device(2, 2000, "Kitchen \"PC\" <b>");
  b.grants = {{"s2", "rw"}, {"s1", "r"}};
  add(b);
  PairedDevice a = device(1, 1000, "Laptop");
  a.inbox.reset();
  add(a);
  const std::string want =
      "[\n"
      "  {\n"
      "    \"id\": \"" +
      peer(1) +
      "\",\n"
      "    \"name\": \"Laptop\",\n"
      "    \"added\": 1000,\n"
      "    \"last_seen\": 1000\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"" +
      peer(2) +
      "\",\n"
      "    \"name\": \"Kitchen \\\"PC\\\" \\u003cb\\u003e\",\n"
      "    \"added\": 2000,\n"
      "    \"last_seen\": 2000,\n"
      "    \"inbox\": true,\n"
      "    \"grants\": {\n"
      "      \"s1\": \"r\",\n"
      "      \"s2\": \"rw\"\n"
      "    }\n"
      "  }\n"
      "]";
  EXPECT_EQ(file(), want);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "paired_peers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(store->remove_paired(peer(1)).value());
  EXPECT_TRUE(store->remove_paired(peer(2)).value());
  EXPECT_EQ(file(), "[]");
}

TEST_F(PairedStoreTest, EmptyGrantsObjectIsLeftOut) {
  write("[{\"id\":\"" + peer(1) + "\",\"name\":\"n\",\"added\":1,\"last_seen\":2,\"grants\":{}}]");
  ASSERT_TRUE(store->load());
  ASSERT_TRUE(store->set_inbox(peer(1), true));
  EXPECT_EQ(file().find("grants"), std::string::npos);
  EXPECT_NE(file().find("\"inbox\": true"), std::string::npos);
}

TEST_F(PairedStoreTest, LoadRules) {
  const std::string p1 = peer(1), p2 = peer(2);
  std::string seventy = "[";
  for (int i = 0; i < 70; ++i) seventy += (i ? "," : "") + std::string("{\"id\":\"") + peer(i + 10) + "\"}";
  seventy += "]";
  const struct {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool ok;
    std::size_t count;
  } rows[] = {
      {"missing file", std::nullopt, true, 0},
      {"empty array", "[]", true, 0},
      {"null", "null", true, 0},
      {"bad ids skipped", "[{\"id\":\"nope\"},{\"id\":\"\"},null,{\"id\":\"" + p1 + "\"}]", true, 1},
      {"duplicate ids: one record", "[{\"id\":\"" + p1 + "\",\"name\":\"a\"},{\"id\":\"" + p1 + "\",\"name\":\"b\"}]",
       true, 1},
      {"keys in other case, unknown keys", "[{\"ID\":\"" + p2 + "\",\"Name\":\"x\",\"extra\":[1]}]", true, 1},
      {"no cap at load", seventy, true, 70},
      {"not an array", "{\"id\":\"" + p1 + "\"}", false, 0},
      {"truncated", "[{\"id\":", false, 0},
      {"wrong field type", "[{\"id\":\"" + p1 + "\",\"added\":\"yesterday\"}]", false, 0},
      {"fraction for a time", "[{\"id\":\"" + p1 + "\",\"added\":1.5}]", false, 0},
      {"grant not a text", "[{\"id\":\"" + p1 + "\",\"grants\":{\"s1\":2}}]", false, 0},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(dir / "paired_peers.json");
    if (row.content) write(*row.content);
    auto r = store->load();
    EXPECT_EQ(r.has_value(), row.ok) << row.what;
    EXPECT_EQ(store->count(), row.count) << row.what;
  }
  write("[{\"id\":\"" + p1 + "\",\"name\":\"a\"},{\"id\":\"" + p1 + "\",\"name\":\"b\"}]");
  ASSERT_TRUE(store->load());
  EXPECT_EQ(store->get(p1)->name, "b");  // the later record
  EXPECT_TRUE(store->get(p1)->inbox_allowed());
  EXPECT_FALSE(store->get(p1)->inbox.has_value());
}

TEST_F(PairedStoreTest, DamagedFileIsMovedAsideNotLost) {
  write("[{\"id\": broken");
  EXPECT_FALSE(store->load());
  EXPECT_EQ(store->count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "paired_peers.json"));
  EXPECT_EQ(*util::read_file(dir / "paired_peers.json.bad"), "[{\"id\": broken");

  write("second");
  EXPECT_FALSE(store->load());
  EXPECT_EQ(*util::read_file(dir / "paired_peers.json.bad"), "[{\"id\": broken");
  EXPECT_EQ(*util::read_file(dir / "paired_peers.json.bad.1"), "second");
}

TEST_F(PairedStoreTest, ReadsAreCopies) {
  add(device(1, 1000));
  auto list = store->list_paired();
  list[0].grants["s1"] = "rw";
  list[0].inbox = false;
  auto got = store->get(peer(1));
  got->name = "changed";
  EXPECT_EQ(store->perm(peer(1), "s1"), "");
  EXPECT_TRUE(store->get(peer(1))->inbox_allowed());
  EXPECT_EQ(store->get(peer(1))->name, "dev");
}

// The shared listing is the same object until something changes; after every kind of
// change, failed saves included, it holds what list_paired gives and a higher revision.
TEST_F(PairedStoreTest, ListingFollowsEveryChange) {
  add(device(1, 1000));
  add(device(2, 2000));
  const auto first = store->listing();
  EXPECT_EQ(store->listing().devices, first.devices) << "not copied again while nothing changed";
  EXPECT_EQ(*first.devices, store->list_paired());

  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"touch", [&] { now = 9000, store->touch(peer(1)); }},
      {"grant", [&] { ASSERT_TRUE(store->set_grant(peer(2), "s1", "rw")); }},
      {"inbox", [&] { ASSERT_TRUE(store->set_inbox(peer(1), false)); }},
      {"drop share", [&] { store->drop_share_grants("s1"); }},
      {"add", [&] { add(device(3, 3000)); }},
      {"remove", [&] { ASSERT_TRUE(store->remove_paired(peer(3))); }},
      {"failed save",
       [&] {
         std::filesystem::create_directory(dir / "paired_peers.json.tmp");
         EXPECT_FALSE(store->remove_paired(peer(2)));
         std::filesystem::remove(dir / "paired_peers.json.tmp");
       }},
      {"load",
       [&] {
         write("[]");
         ASSERT_TRUE(store->load());
       }},
  };
  auto before = store->listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const auto after = store->listing();
    EXPECT_GT(after.revision, before.revision);
    EXPECT_EQ(*after.devices, store->list_paired());
    before = after;
  }
  EXPECT_TRUE(before.devices->empty());
  EXPECT_EQ(first.devices->size(), 2u) << "an earlier listing stays as it was";
}

TEST_F(PairedStoreTest, SetGrantClosesOnlyWhenLowered) {
  const struct {
    std::string before, set, after;
    bool closes;
  } rows[] = {
      {"", "none", "", false},  {"", "", "", false},       {"", "r", "r", false},  {"r", "rw", "rw", false},
      {"r", "r", "r", false},   {"rw", "rw", "rw", false}, {"rw", "r", "r", true}, {"r", "", "", true},
      {"rw", "none", "", true}, {"r", "none", "", true},
  };
  add(device(1, 1000));
  for (const auto& row : rows) {
    ASSERT_TRUE(store->set_grant(peer(1), "s1", row.before));
    clear_records();
    ASSERT_TRUE(store->set_grant(peer(1), "s1", row.set)) << row.before << " -> " << row.set;
    EXPECT_EQ(store->perm(peer(1), "s1"), row.after);
    EXPECT_EQ(closed, row.closes ? std::vector<std::string>{peer(1)} : std::vector<std::string>{})
        << row.before << " -> " << row.set;
    EXPECT_EQ(bumps, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "info");
    EXPECT_EQ(events[0].key, "");
    EXPECT_EQ(events[0].text,
              "[SHARE] grant " + short_id(peer(1)) + " on s1: \"" + row.before + "\" -> \"" + row.after + "\"");
    if (row.after.empty()) {
      EXPECT_EQ(file().find("\"s1\""), std::string::npos);
    } else {
      EXPECT_NE(file().find("\"s1\": \"" + row.after + "\""), std::string::npos);
    }
  }
}

TEST_F(PairedStoreTest, SetGrantRefusals) {
  add(device(1, 1000));
  ASSERT_TRUE(store->set_grant(peer(1), "s1", "rw"));
  const std::string saved = file();
  shares.erase("s2");
  const struct {
    std::string peer, share, perm, error;
  } rows[] = {
      {peer(1), "s1", "w", "bad permission"}, {peer(1), "s1", "RW", "bad permission"},
      {peer(1), "s2", "r", "unknown share"},  {peer(1), "s2", "none", "unknown share"},  // also for a removal
      {peer(9), "s1", "r", "unknown device"},
  };
  for (const auto& row : rows) {
    clear_records();
    auto r = store->set_grant(row.peer, row.share, row.perm);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_EQ(bumps, 0);
    EXPECT_TRUE(closed.empty());
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(store->perm(peer(1), "s1"), "rw");
  EXPECT_EQ(file(), saved);
}

TEST_F(PairedStoreTest, SaveErrorIsReturnedAndNothingChanges) {
  add(device(1, 1000));
  ASSERT_TRUE(store->set_grant(peer(1), "s1", "rw"));
  ASSERT_TRUE(store->set_inbox(peer(1), true));
  const std::string saved = file();
  std::filesystem::create_directory(dir / "paired_peers.json.tmp");  // the write cannot happen
  clear_records();
  EXPECT_FALSE(store->set_grant(peer(1), "s1", "r"));
  EXPECT_EQ(store->perm(peer(1), "s1"), "rw");
  EXPECT_FALSE(store->set_grant(peer(1), "s2", "r"));
  EXPECT_EQ(store->perm(peer(1), "s2"), "");
  EXPECT_FALSE(store->set_inbox(peer(1), false));
  EXPECT_TRUE(store->get(peer(1))->inbox_allowed());
  EXPECT_TRUE(closed.empty()) << "no right was lowered";
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(bumps, 0);

  EXPECT_FALSE(store->remove_paired(peer(1)));
  EXPECT_TRUE(store->has(peer(1))) << "still paired, as the file says";
  EXPECT_TRUE(closed.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "warn");
  EXPECT_TRUE(events[0].text.starts_with("[SEC] save paired list failed: ")) << events[0].text;
  EXPECT_EQ(file(), saved);
}

TEST_F(PairedStoreTest, Inbox) {
  add(device(1, 1000));
  EXPECT_EQ(store->set_inbox(peer(9), true).error().message(), "unknown device");
  ASSERT_TRUE(store->set_inbox(peer(1), true));
  EXPECT_TRUE(closed.empty());
  EXPECT_NE(file().find("\"inbox\": true"), std::string::npos);
  ASSERT_TRUE(store->set_inbox(peer(1), false));
  EXPECT_EQ(closed, std::vector<std::string>{peer(1)});
  EXPECT_NE(file().find("\"inbox\": false"), std::string::npos);
  EXPECT_FALSE(store->get(peer(1))->inbox_allowed());
  EXPECT_TRUE(events.empty());
}

TEST_F(PairedStoreTest, TouchStaysInMemoryUntilTheNextSave) {
  add(device(1, 1000));
  const std::string before = file();
  now = 9999;
  store->touch(peer(1));
  store->touch(peer(8));  // not paired: ignored
  EXPECT_EQ(store->last_seen(peer(1)), 9999);
  EXPECT_EQ(file(), before);
  ASSERT_TRUE(store->set_grant(peer(1), "s1", "r"));
  EXPECT_NE(file().find("\"last_seen\": 9999"), std::string::npos);
  EXPECT_EQ(store->last_seen(peer(8)), 0);
}

TEST_F(PairedStoreTest, DropShareGrants) {
  add(device(1, 1000));
  add(device(2, 2000));
  add(device(3, 3000));
  ASSERT_TRUE(store->set_grant(peer(1), "s1", "r"));
  ASSERT_TRUE(store->set_grant(peer(2), "s1", "rw"));
  ASSERT_TRUE(store->set_grant(peer(2), "s2", "r"));
  ASSERT_TRUE(store->set_grant(peer(3), "s2", "r"));
  clear_records();
  store->drop_share_grants("s1");
  std::vector<std::string> want{peer(1), peer(2)};
  std::sort(want.begin(), want.end());  // the store walks its devices in id order
  EXPECT_EQ(closed, want);
  EXPECT_EQ(store->perm(peer(1), "s1"), "");
  EXPECT_EQ(store->perm(peer(2), "s2"), "r");
  EXPECT_EQ(file().find("\"s1\""), std::string::npos);

  clear_records();
  std::filesystem::remove(dir / "paired_peers.json");
  store->drop_share_grants("gone");  // nothing held it: nothing saved, nothing closed
  EXPECT_FALSE(std::filesystem::exists(dir / "paired_peers.json"));
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(bumps, 0);
}

TEST_F(PairedStoreTest, RemovePaired) {
  add(device(1, 1000, "Old\tphone"));
  EXPECT_FALSE(store->remove_paired(peer(2)).value());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(closed.empty());

  EXPECT_TRUE(store->remove_paired(peer(1)).value());
  EXPECT_FALSE(store->has(peer(1)));
  EXPECT_EQ(closed, std::vector<std::string>{peer(1)});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "warn");
  EXPECT_EQ(events[0].key, "ev.revoked");
  EXPECT_EQ(events[0].vars, (Vars{{"name", "Old\tphone"}, {"peer", peer(1)}, {"id", short_id(peer(1))}}));
  EXPECT_EQ(events[0].text, "[PAIR] revoked Old phone (" + peer(1) + ")");
  EXPECT_FALSE(store->remove_paired(peer(1)).value());
}

TEST_F(PairedStoreTest, AddDeviceCapAndFailedSave) {
  for (int i = 0; i < 64; ++i) add(device(i + 1, i));
  auto full = store->add_device(device(100, 100));
  EXPECT_EQ(full.status, PairedStore::AddStatus::Full);
  EXPECT_FALSE(store->has(peer(100)));
  EXPECT_TRUE(events.empty());

  EXPECT_TRUE(store->remove_paired(peer(1)).value());
  std::filesystem::create_directory(dir / "paired_peers.json.tmp");
  clear_records();
  auto failed = store->add_device(device(100, 100));
  EXPECT_EQ(failed.status, PairedStore::AddStatus::SaveFailed);
  EXPECT_FALSE(store->has(peer(100)));  // not paired after all
  EXPECT_EQ(store->count(), 63u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].text.starts_with("[SEC] save paired list failed: "));

  std::filesystem::remove(dir / "paired_peers.json.tmp");
  EXPECT_EQ(store->add_device(device(100, 100)).status, PairedStore::AddStatus::Added);
  make();
  ASSERT_TRUE(store->load());
  EXPECT_EQ(store->count(), 64u);
  EXPECT_EQ(store->list_paired().front().id, peer(2));  // oldest first
}

}  // namespace
}  // namespace kb::node
