// Drives a JavaScript libp2p peer in a child process, for the interoperability tests and
// benchmarks of our stack: tests/interop/peer.mjs on the `node` found in PATH, or the QUIC
// peer tests/interop/quic/peer.mjs on the Node.js 22 its own packages bring. The commands
// and their answers are described at the top of each peer.mjs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/error.hpp"

namespace kb::p2p::testing {

class JsPeer {
 public:
  // Starts `node --import <dir>/polyfill.mjs <dir>/peer.mjs args...` and waits up to
  // `timeout` for its start-up line (a hang guard: Node can take long to start on a loaded
  // machine). Arguments are peer.mjs's own: "--listen", <multiaddr> (repeatable), "--key",
  // <hex of a protobuf private key>, "--no-listen". The peer's standard error goes to ours.
  static Result<std::unique_ptr<JsPeer>> start(std::vector<std::string> args = {},
                                               std::chrono::seconds timeout = std::chrono::seconds(120));
  // The same for the QUIC peer.
  static Result<std::unique_ptr<JsPeer>> start_quic(std::vector<std::string> args = {},
                                                    std::chrono::seconds timeout = std::chrono::seconds(120));

  // Kills the process and reaps it.
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  // The base58 peer id and the full listen addresses (ending in /p2p/<id>) it printed.
  const std::string& peer_id() const { return peer_id_; }
  const std::vector<std::string>& addrs() const { return addrs_; }
  pid_t pid() const { return pid_; }

  // Sends one command and returns its answer, {"ok": true, ...} or {"ok": false, "error": ...};
  // an Error only when no answer came (time-out, the peer exited, a broken line). When `cmd`
  // has no "timeout_ms", the peer is given `timeout` as its own deadline and we wait a little
  // longer for its answer. Safe to call from several threads; calls take turns. An answer
  // that arrives after its call timed out is skipped, never handed to a later call.
  Result<nlohmann::json> command(const nlohmann::json& cmd, std::chrono::seconds timeout);

  // The error of a command or start-up that got no answer in time (compare with is()).
  static const Error& ErrTimeout();

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  JsPeer() = default;
  static Result<std::unique_ptr<JsPeer>> launch(const std::string& node, const std::string& dir,
                                                std::vector<std::string> args, std::chrono::seconds timeout);
  Result<void> write_line(const std::string& line, Deadline deadline);
  Result<std::string> read_line(Deadline deadline);
  Result<nlohmann::json> read_json(Deadline deadline);
  Error exited_error();

  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = 0;
  int in_fd_ = -1;   // the peer's stdin
  int out_fd_ = -1;  // the peer's stdout
  std::string buf_;
  int stale_answers_ = 0;  // answers still due to calls that timed out
  std::string peer_id_;
  std::vector<std::string> addrs_;
};

}  // namespace kb::p2p::testing
