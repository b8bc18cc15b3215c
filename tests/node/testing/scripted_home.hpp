// Test helper: a home whose share protocol runs a test's script instead of the real
// handler, and the scripts that tests share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/protocols.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/util/async/signal.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node::testing {

// Gets the request frame (null when it did not decode) and answers on the stream.
using HomeScript = std::function<Task<void>(std::shared_ptr<p2p::MuxedStream>, util::Json)>;

inline Task<void> run_home_script(std::shared_ptr<HomeScript> fn, std::shared_ptr<p2p::MuxedStream> s) {
  BufReader r(*s);
  auto req = co_await read_frame(r);
  util::Json j;
  if (req) j = std::move(*req);
  co_await (*fn)(s, std::move(j));
}

// Puts `fn` in place of the share handler of the running host of `home`.
inline bool script_share(Node& home, HomeScript fn) {
  auto host = probe(home).current_host();
  if (!host) return false;
  auto shared = std::make_shared<HomeScript>(std::move(fn));
  host->set_stream_handler(std::string(proto::Share), [shared](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) {
    return run_home_script(shared, std::move(s));
  });
  return true;
}

// Ends the scripts that hold their stream open: each takes a signal, all of them set at
// once (also those taken after).
class ScriptRelease {
 public:
  std::shared_ptr<util::Signal> make(Executor ex) {
    auto s = std::make_shared<util::Signal>(ex);
    std::lock_guard lk(mu_);
    if (set_all_) s->set();
    all_.push_back(s);
    return s;
  }
  void set() {
    std::lock_guard lk(mu_);
    set_all_ = true;
    for (auto& s : all_) s->set();
  }
  // Waits until set(), on the caller's executor.
  Task<void> hold() {
    auto sig = make(co_await asio::this_coro::executor);
    co_await sig->wait();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<util::Signal>> all_;
  bool set_all_ = false;
};

// Scripts, as plain coroutines (lambdas with captures that are coroutines themselves trip
// g++ 12).

// One answer frame, then an orderly close.
inline Task<void> answer_once(std::shared_ptr<p2p::MuxedStream> s, util::Json answer) {
  (void)co_await write_frame(*s, answer);
  co_await s->close();
}

// Accepts an upload with the home holding `have` bytes, takes every byte, then answers
// `final_answer`, or runs `hold` and never answers.
inline Task<void> take_upload(std::shared_ptr<p2p::MuxedStream> s, std::int64_t have,
                              std::optional<util::Json> final_answer, std::function<Task<void>()> hold) {
  const util::Json ready{{"ok", true}, {"ready", true}, {"have", have}};
  (void)co_await write_frame(*s, ready);
  (void)co_await read_to_end(*s);
  if (!final_answer) co_return co_await hold();
  (void)co_await write_frame(*s, *final_answer);
  co_await s->close();
}

}  // namespace kb::node::testing
