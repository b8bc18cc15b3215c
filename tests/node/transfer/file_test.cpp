// Files from a visitor to its home over loopback: what is saved, every refusal, and
// that nothing but finished files ever stays in the receive folder.
#include <gtest/gtest.h>

#include <random>

#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/testing/test_support.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/async/timeout.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using testing::probe;
using testing::TwoNodes;

// `size` bytes of a fixed pseudo-random pattern, made as they are read; it can seek.
class PatternSource final : public FileSource {
 public:
  // At most `step` bytes a read when set.
  explicit PatternSource(std::int64_t size, std::size_t step = 0) : size_(size), step_(step) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (at_ >= size_) co_return fail(p2p::ErrEof);
    if (step_ > 0 && buf.size() > step_) buf = buf.first(step_);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size_ - at_, buf.size()));
    for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(at_ + static_cast<std::int64_t>(i));
    at_ += static_cast<std::int64_t>(n);
    co_return n;
  }
  Result<std::int64_t> seek(std::int64_t offset, int whence) override {
    at_ = whence == SEEK_SET ? offset : at_ + offset;
    return at_;
  }
  static std::uint8_t byte_at(std::int64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

 private:
  std::int64_t size_, at_ = 0;
  std::size_t step_;
};

// FNV-1a over a file's bytes, and over the pattern.
std::uint64_t fnv(const std::string& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}
std::uint64_t pattern_fnv(std::int64_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::int64_t i = 0; i < size; ++i) h = (h ^ PatternSource::byte_at(i)) * 1099511628211ull;
  return h;
}

class Files : public TwoNodes {
 protected:
  fs::path recv() const { return dir / "inbox"; }
  Options home_options() {
    Options o;
    o.recv_dir = [this] { return recv(); };
    return o;
  }
  std::vector<std::string> inbox_names() const {
    std::vector<std::string> out;
    if (!fs::exists(recv())) return out;
    for (const auto& e : fs::directory_iterator(recv())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<std::string> send(Node& from, const Node& to, std::int64_t size, std::string name) {
    PatternSource src(size);
    return await(from.send_file(to.peer_id(), loopback(to), size, std::move(name), src));
  }
};

TEST_F(Files, SavedWithTheirContent) {
  auto visitor = make("visitor");
  auto home = make("home", home_options(), {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());

  auto empty = send(*visitor, *home, 0, "empty.txt");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "empty.txt");
  EXPECT_EQ(fs::file_size(recv() / "empty.txt"), 0u);

  constexpr std::int64_t big = 50 << 20;
  auto saved = send(*visitor, *home, big, "big.bin");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, "big.bin");
  auto data = util::read_file(recv() / "big.bin");
  ASSERT_TRUE(data);
  ASSERT_EQ(static_cast<std::int64_t>(data->size()), big);
  EXPECT_EQ(fnv(*data), pattern_fnv(big));
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"big.bin", "empty.txt"}));

  const auto files = events("home").with_key("ev.file");
  ASSERT_EQ(files.size(), 2u);
  const std::string id = visitor->peer_id().to_base58();
  EXPECT_EQ(files[1].kind, "file");
  EXPECT_EQ(files[1].vars, (Vars{{"name", "big.bin"}, {"size", "50.0 MB"}, {"peer", id}}));
  EXPECT_EQ(files[1].text, "[FILE] Saved 'big.bin' (52428800 bytes) from " + id);
  const auto sent = events("visitor").with_key("ev.sendfile");
  ASSERT_EQ(sent.size(), 2u);
  Vars want = id_vars(home->peer_id());
  want["file"] = "big.bin";
  want["size"] = "50.0 MB";
  want["final"] = "big.bin";
  EXPECT_EQ(sent[1].vars, want);
  EXPECT_EQ(sent[1].text, "[SEND] file big.bin (52428800 bytes) -> " + short_id(home->peer_id()) +
                              ": FILE_OK: saved big.bin (52428800 bytes)");
}

// Uneven reads of the source arrive whole and in order; a source that ends early sends
// all it had and leaves nothing at home.
TEST_F(Files, UnevenAndShortSources) {
  auto visitor = make("visitor");
  auto home = make("home", home_options(), {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());

  constexpr std::int64_t size = (3 << 20) + 12345;
  PatternSource uneven(size, 100'003);
  auto saved = await(visitor->send_file(home->peer_id(), loopback(*home), size, "uneven.bin", uneven));
  ASSERT_TRUE(saved) << saved.error().message();
  auto data = util::read_file(recv() / "uneven.bin");
  ASSERT_TRUE(data);
  ASSERT_EQ(static_cast<std::int64_t>(data->size()), size);
  EXPECT_EQ(fnv(*data), pattern_fnv(size));

  PatternSource cut(1 << 20, 70'001);  // one MiB of the announced size
  auto failed = await(visitor->send_file(home->peer_id(), loopback(*home), size, "cut.bin", cut));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("1048576 of 3158073 bytes"), std::string::npos) << failed.error().message();
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"uneven.bin"}));
}

TEST_F(Files, NamesAreMadeSafeAndNeverReplace) {
  auto visitor = make("visitor");
  auto home = make("home", home_options(), {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  auto first = send(*visitor, *home, 3, "../../x.txt");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "x.txt");
  const auto renamed = events("home").with_text("[FILE] name sanitized: ");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].text, R"([FILE] name sanitized: "../../x.txt" -> "x.txt")");
  auto second = send(*visitor, *home, 4, "x.txt");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "x (1).txt");
  EXPECT_EQ(fs::file_size(recv() / "x.txt"), 3u);
  EXPECT_EQ(fs::file_size(recv() / "x (1).txt"), 4u);
  auto breaks = send(*visitor, *home, 1, " a\r\nb ");
  ASSERT_TRUE(breaks) << breaks.error().message();
  EXPECT_EQ(*breaks, "a  b");
}

TEST_F(Files, Refusals) {
  auto visitor = make("visitor");
  auto stranger = make("stranger");
  Options o = home_options();
  o.max_file_size = [] { return std::int64_t{5000}; };
  o.reserve_bytes = 1000;
  o.free_bytes = [](const fs::path&) { return std::int64_t{4500}; };
  auto home = make("home", o, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());

  const struct {
    std::string_view name;
    Node* from;
    std::int64_t size;
    int busy_slots;
    std::string raw, kind, event_key;
  } rows[] = {
      {"not paired", stranger.get(), 10, 0, "FERNHOLD_ERR: not paired", "notpaired", "ev.denied"},
      {"above MaxFileSize", visitor.get(), 5001, 0, "FILE_ERR: too large (5001 > 5000 bytes)", "toolarge",
       "ev.rej.toolarge"},
      {"free space minus size below the reserve", visitor.get(), 3501, 0, "FILE_ERR: not enough free space on host",
       "nospace", "ev.rej.nospace"},
      {"all slots taken", visitor.get(), 10, 4, "FILE_ERR: busy, try again later", "busy", "ev.rej.busy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < row.busy_slots; ++i) ASSERT_TRUE(probe(*home).file_slots().try_acquire("another device"));
    auto r = send(*row.from, *home, row.size, "f.bin");
    for (int i = 0; i < row.busy_slots; ++i) probe(*home).file_slots().release("another device");
    ASSERT_FALSE(r);
    auto refusal = as_reply_error(r.error());
    ASSERT_TRUE(refusal) << r.error().message();
    EXPECT_EQ(refusal->raw, row.raw);
    EXPECT_EQ(refusal->kind, row.kind);
    EXPECT_EQ(events("home").with_key(row.event_key).size(), 1u);
    EXPECT_TRUE(inbox_names().empty());
    EXPECT_EQ(probe(*home).file_slots().used(), 0u);
  }
  const auto rej = events("home").with_key("ev.rej.nospace").at(0);
  EXPECT_EQ(rej.kind, "warn");
  EXPECT_EQ(rej.vars, id_vars(visitor->peer_id()));
  EXPECT_EQ(rej.text, "[FILE] rejected from " + short_id(visitor->peer_id()) + ": not enough free space on host");
  const auto failed = events("visitor").with_key("ev.sendfilefail");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].text, "[SEND] file f.bin: FILE_ERR: too large (5001 > 5000 bytes)");

  // The limits themselves pass: the whole maximum, and a remainder equal to the reserve.
  auto at_reserve = send(*visitor, *home, 3500, "edge.bin");
  ASSERT_TRUE(at_reserve) << at_reserve.error().message();
}

TEST_F(Files, InboxSwitchedOff) {
  auto visitor = make("visitor");
  auto home = make("home", home_options(), {visitor->peer_id()}, false);
  ASSERT_TRUE(home->start_host());
  auto r = send(*visitor, *home, 10, "f.bin");
  ASSERT_FALSE(r);
  ASSERT_TRUE(as_reply_error(r.error()));
  EXPECT_EQ(as_reply_error(r.error())->raw, "FILE_ERR: forbidden");
  EXPECT_EQ(as_reply_error(r.error())->kind, "hostrefused");
  EXPECT_GT(probe(*home).paired().last_seen(visitor->peer_id().to_base58()), 0) << "the paired gate runs first";
  EXPECT_TRUE(await(visitor->send_message(home->peer_id(), loopback(*home), "still welcome")));
  EXPECT_TRUE(inbox_names().empty());
}

// Raw senders that stop early: nothing stays, neither the file nor its ".part".
TEST_F(Files, InterruptedTransfers) {
  auto visitor = make("visitor");
  auto home = make("home", home_options(), {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  enum class Stop { HalfClose, Reset, BeforeName };
  const struct {
    std::string_view name;
    Stop stop;
    std::string answer;
  } rows[] = {
      {"half-close after 400 of 1000 bytes", Stop::HalfClose, "FILE_ERR: transfer incomplete (400 of 1000 bytes)\n"},
      {"reset after 400 bytes", Stop::Reset, ""},
      {"reset before the name", Stop::BeforeName, ""},
  };
  // Whether the home has read the name and size and opened its partial file.
  auto has_part = [&] {
    for (const auto& name : inbox_names()) {
      if (name.rfind(".incoming-", 0) == 0) return true;
    }
    return false;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = await([&]() -> Task<Result<std::shared_ptr<p2p::MuxedStream>>> {
      co_return co_await visitor->open(home->peer_id(), loopback(*home), std::string(proto::File));
    }());
    ASSERT_TRUE(s) << s.error().message();
    std::string head = row.stop == Stop::BeforeName
                           ? "half"
                           : "half.bin\n" + std::string("\0\0\0\0\0\0\x03\xe8", 8) + std::string(400, 'h');
    auto answer = await([&]() -> Task<std::string> {
      (void)co_await (*s)->write(testing::bytes(head));
      if (row.stop == Stop::HalfClose) {
        (void)co_await (*s)->close_write();
        co_return co_await testing::read_to_end(**s);
      }
      co_return "";
    }());
    if (row.stop != Stop::HalfClose) {
      // The reset comes once the home is reading what was sent: before the name, it holds
      // its slot; after the header, its partial file is there.
      ASSERT_TRUE(
          wait_until([&] { return row.stop == Stop::Reset ? has_part() : probe(*home).file_slots().used() == 1; }));
      await([&]() -> Task<bool> {
        (*s)->reset();
        co_return true;
      }());
    }
    EXPECT_EQ(answer, row.answer);
    // The home finishes on its own task.
    EXPECT_TRUE(wait_until([&] { return probe(*home).file_slots().used() == 0; }));
    EXPECT_TRUE(inbox_names().empty());
  }
  EXPECT_EQ(events("home").with_key("ev.rej.incomplete").size(), 2u);
  const auto aborted = events("home").with_text("[FILE] " + short_id(visitor->peer_id()) + " closed the stream before");
  EXPECT_EQ(aborted.size(), 1u);
  EXPECT_TRUE(events("home").with_key("ev.file").empty());
}

// A sender whose content stalls past the idle time-out gets the incomplete refusal.
TEST_F(Files, StalledSender) {
  auto visitor = make("visitor");
  Options o = home_options();
  o.idle_timeout = std::chrono::milliseconds(300);
  auto home = make("home", o, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  auto answer = await([&]() -> Task<std::string> {
    auto s = co_await visitor->open(home->peer_id(), loopback(*home), std::string(proto::File));
    if (!s) co_return "open: " + s.error().message();
    std::string head = "slow.bin\n" + std::string("\0\0\0\0\0\0\0\x0a", 8) + "abc";
    (void)co_await (*s)->write(testing::bytes(head));
    BufReader r(**s);
    auto line = co_await read_line(r, 4096);
    (*s)->reset();
    co_return line ? *line : line.error().message();
  }());
  EXPECT_EQ(answer, "FILE_ERR: transfer incomplete (3 of 10 bytes)");
  EXPECT_TRUE(inbox_names().empty());
}

}  // namespace
}  // namespace kb::node
