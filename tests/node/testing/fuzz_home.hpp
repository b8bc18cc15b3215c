// Fuzz helper, for fuzz targets only: one home node per process, in a folder of its own
// that is removed at exit, whose peer handlers a fuzz target calls directly on scripted
// streams. Every call comes from a fresh peer, so no limiter carries over from one input
// to the next. The node starts no host: nothing touches the network.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/node.hpp"
#include "internal/node/testing/script_stream.hpp"
#include "internal/node/testing/test_support.hpp"

namespace kb::node::testing {

class FuzzHome {
 public:
  static constexpr std::int64_t kMaxFile = 64 * 1024;

  // The process's home, built on first use; it is never destroyed (the process ends).
  static FuzzHome& get() {
    static FuzzHome* home = new FuzzHome();
    return *home;
  }

  Node& node() { return *node_; }
  const std::filesystem::path& recv_dir() const { return recv_; }

  // Runs a handler of the node on a stream that serves `script`, as a new peer's stream,
  // until every task it started has ended.
  void serve(const std::function<Task<void>(std::shared_ptr<p2p::MuxedStream>, p2p::StreamInfo)>& handler,
             const std::shared_ptr<ScriptStream>& s) {
    p2p::StreamInfo info;
    info.conn.peer = next_peer();
    info.conn.direction = p2p::Direction::Inbound;
    run(io_, [&]() -> Task<void> { co_await handler(s, info); });
  }

  // An id no call had before.
  p2p::PeerId next_peer() {
    p2p::Bytes seed(32, 0);
    for (std::size_t i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(peers_ >> (8 * i));
    ++peers_;
    return p2p::PeerId::from_public_key(p2p::PrivateKey::from_seed(seed)->public_key());
  }

 private:
  FuzzHome() : workers_(1) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kb_fuzz_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    recv_ = dir_ / "recv";
    static std::filesystem::path* to_remove = new std::filesystem::path(dir_);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*to_remove, ec);
    });
    Options o;
    o.key_file = dir_ / "kitebarrow.key";
    o.port = 1;  // never listened on: the node starts no host
    o.recv_dir = [r = recv_] { return r; };
    o.max_file_size = [] { return kMaxFile; };
    o.free_bytes = [](const std::filesystem::path&) { return std::int64_t(1) << 40; };
    o.device_name = [] { return std::string("home"); };
    o.bootstrap = std::vector<p2p::PeerAddrs>{};
    o.on_event = [](const Event&) {};
    o.workers = &workers_;
    auto n = new_node(io_.get_executor(), std::move(o));
    if (!n) std::abort();
    node_ = std::move(*n);
  }

  util::WorkerPool workers_;
  asio::io_context io_;
  std::filesystem::path dir_, recv_;
  std::shared_ptr<Node> node_;
  std::uint64_t peers_ = 1;
};

}  // namespace kb::node::testing

// The home keeps what it learns of each peer (limiter windows and the like) from one
// input to the next, which libFuzzer's leak check after each input takes for a leak and
// then spends most of the run scanning the heap for. The check is off unless the command
// line asks for it; real leaks still show in the sanitizer's own check at exit. Defined
// here, for the one source of a fuzz target that includes this header.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char flag[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, flag);  // a later -detect_leaks on the command line wins
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}
