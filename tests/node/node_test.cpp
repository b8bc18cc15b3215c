#include "internal/node/node.hpp"

#include <gtest/gtest.h>

#include "internal/node/testing/temp_dir.hpp"
#include "internal/util/sys/files.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::probe;

class NodeNew : public testing::TempDir {
 protected:
  Result<std::shared_ptr<Node>> make(Options o) {
    if (o.key_file.empty()) o.key_file = dir / "kitebarrow.key";
    o.on_event = [this](const Event& e) { events.push_back(describe(e)); };
    if (!o.workers) o.workers = &workers;
    if (!o.bootstrap) o.bootstrap.emplace();
    return new_node(ioc.get_executor(), std::move(o));
  }
  asio::io_context ioc;
  util::WorkerPool workers{1};
  std::vector<EventLine> events;
};

TEST_F(NodeNew, NeedsAWorkerPool) {
  Options o;
  o.key_file = dir / "kitebarrow.key";
  auto n = new_node(ioc.get_executor(), o);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "node: no worker pool");
  EXPECT_FALSE(fs::exists(o.key_file)) << "refused before anything is written";
}

TEST_F(NodeNew, Defaults) {
  Options o;
  o.key_file = dir / "data" / "kitebarrow.key";
  o.workers = &workers;
  auto n = new_node(ioc.get_executor(), o);
  ASSERT_TRUE(n) << n.error().message();
  const Options& got = (*n)->opt();
  EXPECT_EQ(got.data_dir, dir / "data");
  EXPECT_EQ(got.port, 4001);
  EXPECT_EQ((*n)->port(), 4001);
  EXPECT_EQ(got.header_timeout, 30s);
  EXPECT_EQ(got.idle_timeout, 60s);
  EXPECT_EQ(got.reserve_bytes, 524288000);
  ASSERT_TRUE(got.max_file_size);
  EXPECT_EQ(got.max_file_size(), 2147483648);
  ASSERT_TRUE(got.device_name);
  EXPECT_EQ(got.device_name(), host_name());
  EXPECT_EQ(got.app_version, "0.4.0");
  EXPECT_NE(dynamic_cast<DirectDialer*>(got.dialer.get()), nullptr);
  ASSERT_TRUE(got.on_event);
  got.on_event(Event{});  // the default does nothing, and must be callable
  EXPECT_FALSE(got.recv_dir) << "the application always sets it";
  EXPECT_FALSE((*n)->running());
}

TEST_F(NodeNew, GivenValuesStay) {
  Options o;
  o.data_dir = dir / "elsewhere";
  o.port = 4100;
  o.header_timeout = 5s;
  o.idle_timeout = 7s;
  o.reserve_bytes = 1;
  o.max_file_size = [] { return std::int64_t{10}; };
  o.device_name = [] { return std::string("Living room"); };
  o.app_version = "0.4.8-test";
  auto n = make(o);
  ASSERT_TRUE(n) << n.error().message();
  const Options& got = (*n)->opt();
  EXPECT_EQ(got.data_dir, dir / "elsewhere");
  EXPECT_EQ(got.port, 4100);
  EXPECT_EQ(got.header_timeout, 5s);
  EXPECT_EQ(got.idle_timeout, 7s);
  EXPECT_EQ(got.reserve_bytes, 1);
  EXPECT_EQ(got.max_file_size(), 10);
  EXPECT_EQ(got.device_name(), "Living room");
  EXPECT_EQ(got.app_version, "0.4.8-test");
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
    o.data_dir = data;
    auto n = make(o);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(probe(**n).paired().count(), row.count);
    if (row.count) {
      EXPECT_TRUE(probe(**n).paired().has(good));
    }
    if (!row.warns) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "warn");
    EXPECT_EQ(events[0].key, "");
    EXPECT_TRUE(events[0].vars.empty());
    EXPECT_TRUE(events[0].text.starts_with("[SEC] paired list unreadable, starting empty: ")) << events[0].text;
    EXPECT_GT(events[0].text.size(), std::string_view("[SEC] paired list unreadable, starting empty: ").size());
  }
}

}  // namespace
}  // namespace kb::node
