// Test fixture: nodes on loopback, each with a data folder of its own and a recorder of
// its events, served by two threads. Run inside a network namespace of its own.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/node/node.hpp"
#include "internal/node/testing/ports.hpp"
#include "internal/node/testing/temp_dir.hpp"
#include "internal/node/testing/test_support.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node::testing {

namespace fs = std::filesystem;

// A port nobody listens on right now.
inline int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return a.local_endpoint().port();
}

// The events of one node, as their log lines.
class Recorder {
 public:
  void operator()(const Event& e) {
    auto line = describe(e);
    std::lock_guard lk(mu_);
    all_.push_back(std::move(line));
  }
  std::vector<EventLine> with_key(std::string_view key) const {
    std::lock_guard lk(mu_);
    std::vector<EventLine> out;
    for (const auto& e : all_) {
      if (e.key == key) out.push_back(e);
    }
    return out;
  }
  // The lines whose text begins with `prefix`.
  std::vector<EventLine> with_text(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    std::vector<EventLine> out;
    for (const auto& e : all_) {
      if (e.text.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return all_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<EventLine> all_;
};

class TwoNodes : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    threads_.emplace(ioc_, 2);
  }
  void TearDown() override {
    for (auto& n : nodes_) n->close();
    // Connections end on their strands after the close: let the io_context run dry.
    if (threads_) threads_->wind_down(std::chrono::seconds(5));
    nodes_.clear();
    TempDir::TearDown();
  }

  // A node with its data folder `name`; `paired` are written into its paired list (with
  // the inbox switch of `inbox` when given). `ex`: where it runs, by default the fixture's
  // own threads.
  std::shared_ptr<Node> make(const std::string& name, Options o = {}, const std::vector<p2p::PeerId>& paired = {},
                             std::optional<bool> inbox = std::nullopt, std::optional<Executor> ex = std::nullopt) {
    const std::filesystem::path data = dir / name;
    std::filesystem::create_directories(data);
    util::Json list = util::Json::array();
    for (const auto& p : paired) {
      util::Json rec{{"id", p.to_base58()}, {"name", "visitor"}};
      if (inbox) rec["inbox"] = *inbox;
      list.push_back(std::move(rec));
    }
    EXPECT_TRUE(util::write_file(data / "paired_peers.json", util::dump_compact(list), 0600));
    o.key_file = data / "kitebarrow.key";
    // A home listens on TCP and UDP: a port only TCP had free could be some QUIC socket's.
    if (o.port == 0) o.port = unused_p2p_port();
    // Tests bring their own DHT when they want one.
    if (!o.bootstrap) o.bootstrap = std::vector<p2p::PeerAddrs>{};
    if (!o.workers) o.workers = &workers_;
    auto& rec = events_[name];
    o.on_event = [&rec, this](const Event& e) {
      rec(e);
      waiter_.notify();
    };
    auto n = new_node(ex ? *ex : Executor(ioc_.get_executor()), std::move(o));
    EXPECT_TRUE(n) << n.error().message();
    nodes_.push_back(*n);
    return *n;
  }
  const Recorder& events(const std::string& name) { return events_[name]; }

  // Waits until `cond` holds; it is checked again at each event of the fixture's nodes.
  // False only when the hang guard passed.
  bool wait_until(const std::function<bool()>& cond) { return waiter_.wait_until(cond); }
  // The first event of `node` whose text begins with `prefix`, once there is one.
  std::optional<EventLine> wait_event(const std::string& node, std::string_view prefix) {
    std::optional<EventLine> got;
    wait_until([&] {
      auto all = events(node).with_text(prefix);
      if (!all.empty()) got = all.front();
      return got.has_value();
    });
    return got;
  }

  template <class T>
  T await(Task<T> t) {
    return asio::co_spawn(asio::make_strand(ioc_), std::move(t), asio::use_future).get();
  }

  static std::vector<p2p::Multiaddr> loopback(const Node& n) {
    return {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(n.port()))};
  }

  // Opens `protocol` on `to` from `from` (at `addrs`, by default its IPv4 TCP loopback
  // address), sends one frame and gives the answer frame.
  Result<util::Json> ask(Node& from, const Node& to, std::string_view protocol,
                         std::optional<std::vector<p2p::Multiaddr>> addrs = std::nullopt) {
    return await([&]() -> Task<Result<util::Json>> {
      std::vector<p2p::Multiaddr> at = addrs ? *addrs : loopback(to);
      auto opening = from.open(to.peer_id(), std::move(at), std::string(protocol));
      auto s = co_await std::move(opening);
      if (!s) co_return fail(s.error());
      util::Json req{{"op", "list"}};
      auto writing = write_frame(**s, req);
      auto w = co_await std::move(writing);
      if (!w) co_return fail(w.error());
      BufReader r(**s);
      auto answer = co_await read_frame(r);
      co_await (*s)->close();
      co_return answer;
    }());
  }

  util::testing::Waiter waiter_;  // first in, last out: nodes notify it until they are gone
  asio::io_context ioc_;
  util::WorkerPool workers_{2};  // after ioc_: shut down before it goes
  std::optional<util::testing::IoThreads> threads_;
  std::map<std::string, Recorder> events_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace kb::node::testing
