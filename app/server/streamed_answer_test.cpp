// Answers whose body the server copies from a source after the handler returned.
#include <gtest/gtest.h>

#include <atomic>

#include "app/server/ui_server.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::app {
namespace {

using tcp = asio::ip::tcp;

// Gives `data` in pieces of at most `piece` bytes; `endless` gives bytes for ever.
class PieceSource final : public BodySource {
 public:
  PieceSource(std::string data, std::size_t piece, util::testing::Waiter& w, bool endless = false)
      : data_(std::move(data)), piece_(piece), endless_(endless), w_(w) {}
  Task<Result<std::size_t>> read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), endless_ ? piece_ : std::min(piece_, data_.size() - at_));
    for (std::size_t i = 0; i < n; ++i) buf[i] = endless_ ? 'z' : data_[at_ + i];
    at_ += n;
    co_return n;
  }
  Task<void> finish(bool whole) override {
    ended = whole ? 1 : 0;
    w_.notify();
    co_return;
  }
  std::atomic<int> ended{-1};  // -1 before finish, then whether the whole body went out

 private:
  std::string data_;
  std::size_t at_ = 0;
  std::size_t piece_;
  bool endless_;
  util::testing::Waiter& w_;
};

std::string pattern_of(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return out;
}

struct StreamedAnswer : testing::Test {
  asio::io_context io;
  std::optional<util::testing::IoThreads> threads;
  std::unique_ptr<UiServer> server;
  util::testing::Waiter waiter;
  std::shared_ptr<PieceSource> source;
  std::uint64_t length = 0;  // announced

  void SetUp() override {
    auto opened = UiServer::open(io.get_executor(), 0);
    ASSERT_TRUE(opened) << opened.error().message();
    server = std::move(*opened);
    server->start([this](Request& req, Response& res) -> Task<void> {
      if (req.path == "/plain") {
        res.text(200, "plain");
        co_return;
      }
      res.set("Content-Type", "application/octet-stream");
      res.stream = source;
      res.stream_length = length;
      co_return;
    });
    threads.emplace(io, 2);
  }
  void TearDown() override {
    if (server) server->shutdown();
    if (threads) threads->wind_down(std::chrono::seconds(5));
  }
  tcp::socket connect(asio::io_context& cio) {
    tcp::socket s(cio);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server->port())});
    return s;
  }
  bool finished_with(int whole) {
    return waiter.wait_until([&] { return source->ended.load() == whole; });
  }
};

// The head of an answer and the body bytes read after it, up to `body_bytes`.
std::pair<std::string, std::string> read_answer(tcp::socket& s, std::string& in, std::size_t body_bytes) {
  boost::system::error_code ec;
  const auto end = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
  if (ec) return {};
  std::string head = in.substr(0, end);
  in.erase(0, end);
  if (in.size() < body_bytes)
    asio::read(s, asio::dynamic_buffer(in), asio::transfer_exactly(body_bytes - in.size()), ec);
  std::string body = in.substr(0, std::min(body_bytes, in.size()));
  in.erase(0, body.size());
  return {head, body};
}

TEST_F(StreamedAnswer, CopiesTheWholeBodyAndKeepsTheConnection) {
  const std::string data = pattern_of((5 << 20) + 333);
  source = std::make_shared<PieceSource>(data, 40'000, waiter);
  length = data.size();
  asio::io_context cio;
  auto s = connect(cio);
  const std::string two = "GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(two));
  std::string in;
  auto [head, body] = read_answer(s, in, data.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(data.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << head;
  EXPECT_TRUE(body == data) << "the body differs";
  EXPECT_TRUE(finished_with(1));
  auto [head2, body2] = read_answer(s, in, 6);
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 200")) << "the next request on the same connection: " << head2;
  EXPECT_EQ(body2, "plain\n");
}

TEST_F(StreamedAnswer, ASourceThatEndsEarlyClosesTheConnection) {
  source = std::make_shared<PieceSource>(pattern_of(1000), 300, waiter);
  length = 5000;
  asio::io_context cio;
  auto s = connect(cio);
  asio::write(s, asio::buffer(std::string("GET /file HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string in;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(in), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the server closed instead of waiting";
  const auto end = in.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(in.size() - end - 4, 1000u);
  EXPECT_TRUE(finished_with(0));
}

TEST_F(StreamedAnswer, HeadSendsTheHeaderAlone) {
  source = std::make_shared<PieceSource>(pattern_of(1000), 300, waiter);
  length = 1000;
  asio::io_context cio;
  auto s = connect(cio);
  asio::write(s, asio::buffer(std::string("HEAD /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string in;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(in), ec);
  EXPECT_TRUE(in.ends_with("\r\n\r\n")) << in;
  EXPECT_NE(in.find("Content-Length: 1000\r\n"), std::string::npos) << in;
  EXPECT_TRUE(finished_with(0)) << "nothing was read from the source, so it was not whole";
}

TEST_F(StreamedAnswer, AClientThatLeavesEndsTheSource) {
  source = std::make_shared<PieceSource>("", 64 * 1024, waiter, true);
  length = std::uint64_t{1} << 40;
  asio::io_context cio;
  auto s = connect(cio);
  asio::write(s, asio::buffer(std::string("GET /file HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string in;
  read_answer(s, in, 100'000);
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
  EXPECT_TRUE(finished_with(0));
}

}  // namespace
}  // namespace kb::app
