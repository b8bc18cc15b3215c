#include "internal/node/node.hpp"

#include <gtest/gtest.h>

#include "internal/node/testing/temp_dir.hpp"
#include "internal/util/files.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NodeNew : public testing::TempDir {
 protected:
  Result<std::shared_ptr<Node>> make(Options o) {
    if (o.KeyFile.empty()) o.KeyFile = dir / "kitebarrow.key";
    o.OnEvent = [this](const Event& e) { events.push_back(e); };
    return New(ioc.get_executor(), std::move(o));
  }
  asio::io_context ioc;
  std::vector<Event> events;
};

TEST_F(NodeNew, Defaults) {
  Options o;
  o.KeyFile = dir / "data" / "kitebarrow.key";
  auto n = New(ioc.get_executor(), o);
  ASSERT_TRUE(n) << n.error().message();
  const Options& got = (*n)->opt();
  EXPECT_EQ(got.DataDir, dir / "data");
  EXPECT_EQ(got.Port, 4001);
  EXPECT_EQ((*n)->Port(), 4001);
  EXPECT_EQ(got.HeaderTimeout, 30s);
  EXPECT_EQ(got.IdleTimeout, 60s);
  EXPECT_EQ(got.ReserveBytes, 524288000);
  ASSERT_TRUE(got.MaxFileSize);
  EXPECT_EQ(got.MaxFileSize(), 2147483648);
  ASSERT_TRUE(got.DeviceName);
  EXPECT_EQ(got.DeviceName(), hostName());
  EXPECT_EQ(got.AppVersion, "0.4.0");
  EXPECT_NE(dynamic_cast<DirectDialer*>(got.Dialer.get()), nullptr);
  ASSERT_TRUE(got.OnEvent);
  got.OnEvent(Event{});  // the default does nothing, and must be callable
  EXPECT_FALSE(got.RecvDir) << "the application always sets it";
  EXPECT_FALSE((*n)->Running());
}

TEST_F(NodeNew, GivenValuesStay) {
  Options o;
  o.DataDir = dir / "elsewhere";
  o.Port = 4100;
  o.HeaderTimeout = 5s;
  o.IdleTimeout = 7s;
  o.ReserveBytes = 1;
  o.MaxFileSize = [] { return std::int64_t{10}; };
  o.DeviceName = [] { return std::string("Living room"); };
  o.AppVersion = "0.4.8-test";
  auto n = make(o);
  ASSERT_TRUE(n) << n.error().message();
  const Options& got = (*n)->opt();
  EXPECT_EQ(got.DataDir, dir / "elsewhere");
  EXPECT_EQ(got.Port, 4100);
  EXPECT_EQ(got.HeaderTimeout, 5s);
  EXPECT_EQ(got.IdleTimeout, 7s);
  EXPECT_EQ(got.ReserveBytes, 1);
  EXPECT_EQ(got.MaxFileSize(), 10);
  EXPECT_EQ(got.DeviceName(), "Living room");
  EXPECT_EQ(got.AppVersion, "0.4.8-test");
}

TEST_F(NodeNew, PairedList) {
  const std::string good = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const struct {
    std::string_view name;
    std::optional<std::string> file;  // none: no file
    std::size_t count;
    bool warns;
  } rows[] = {
      {"no file", std::nullopt, 0, false},
      {"empty list", "[]", 0, false},
      {"records, a bad id skipped",
       R"([{"id":")" + good + R"(","name":"Laptop","added":1,"last_seen":2,"inbox":true},{"id":"nope","name":"x"}])", 1,
       false},
      {"invalid JSON", "[{", 0, true},
      {"not a list", R"({"id":"x"})", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = dir / row.name;
    fs::create_directories(data);
    if (row.file) {
      ASSERT_TRUE(util::write_file(data / "paired_peers.json", *row.file, 0600));
    }
    events.clear();
    Options o;
    o.DataDir = data;
    auto n = make(o);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ((*n)->paired().count(), row.count);
    if (row.count) {
      EXPECT_TRUE((*n)->paired().has(good));
    }
    if (!row.warns) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, "warn");
    EXPECT_EQ(events[0].Key, "");
    EXPECT_TRUE(events[0].Vars.empty());
    EXPECT_TRUE(events[0].Text.starts_with("[SEC] paired list unreadable, starting empty: ")) << events[0].Text;
    EXPECT_GT(events[0].Text.size(), std::string_view("[SEC] paired list unreadable, starting empty: ").size());
  }
}

}  // namespace
}  // namespace kb::node
