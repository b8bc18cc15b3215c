// Test fixture: nodes with data folders of their own on one io_context run by two
// threads, talking over loopback. Run inside a network namespace of its own.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/node/detail/temp_dir.hpp"
#include "internal/node/node.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"

namespace kb::node::testing {

// A port nobody listens on right now.
inline int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return a.local_endpoint().port();
}

// Everything a stream delivers until it ends or fails.
inline Task<std::string> readToEnd(p2p::Stream& s) {
  std::string out;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

class Recorder {
 public:
  void operator()(const Event& e) {
    std::lock_guard lk(mu_);
    all_.push_back(e);
  }
  std::vector<Event> withKey(std::string_view key) const {
    return where([&](const Event& e) { return e.Key == key; });
  }
  std::vector<Event> withText(std::string_view prefix) const {
    return where([&](const Event& e) { return e.Text.starts_with(prefix); });
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return all_.size();
  }

 private:
  template <class P>
  std::vector<Event> where(P pred) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : all_) {
      if (pred(e)) out.push_back(e);
    }
    return out;
  }
  mutable std::mutex mu_;
  std::vector<Event> all_;
};

class LoopbackNodes : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    for (auto& n : nodes_) n->Close();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    nodes_.clear();
    TempDir::TearDown();
  }

  // A node with its data folder `name`; `paired` are written into its paired list (with
  // the inbox switch of `inbox` when given).
  std::shared_ptr<Node> make(const std::string& name, Options o = {}, const std::vector<p2p::PeerId>& paired = {},
                             std::optional<bool> inbox = std::nullopt) {
    const std::filesystem::path data = dir / name;
    std::filesystem::create_directories(data);
    util::Json list = util::Json::array();
    for (const auto& p : paired) {
      util::Json rec{{"id", p.to_base58()}, {"name", "visitor"}};
      if (inbox) rec["inbox"] = *inbox;
      list.push_back(std::move(rec));
    }
    EXPECT_TRUE(util::write_file(data / "paired_peers.json", util::dump_compact(list), 0600));
    o.KeyFile = data / "kitebarrow.key";
    if (o.Port == 0) o.Port = freePort();
    auto& rec = events_[name];
    o.OnEvent = [&rec](const Event& e) { rec(e); };
    auto n = New(ioc_.get_executor(), std::move(o));
    EXPECT_TRUE(n) << n.error().message();
    nodes_.push_back(*n);
    return *n;
  }
  const Recorder& events(const std::string& name) { return events_[name]; }

  template <class T>
  T await(Task<T> t) {
    return asio::co_spawn(ioc_, std::move(t), asio::use_future).get();
  }

  static std::vector<p2p::Multiaddr> loopback(const Node& n) {
    return {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(n.Port()))};
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::map<std::string, Recorder> events_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace kb::node::testing
