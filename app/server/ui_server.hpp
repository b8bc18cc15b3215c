// The HTTP/1.1 server of the local web interface on 127.0.0.1. Each connection is served
// on a task of its own; its requests go one after another to the request handler.
// Request headers must arrive within 10 s. A body is read only when the handler asks,
// within 60 s; writing an answer may take 60 s. The time a handler takes is not limited,
// since some routes wait minutes for the user or a transfer. When the process runs out
// of file descriptors, accepting pauses for a moment instead of retrying at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/server/http.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::app {

inline constexpr std::chrono::seconds kHeaderLimit{10};
inline constexpr std::chrono::seconds kBodyLimit{60};
inline constexpr std::chrono::seconds kWriteLimit{60};
inline constexpr std::chrono::seconds kShutdownLimit{3};
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// Where the server reports trouble that no request sees.
using ServerLog = std::function<void(std::string_view)>;

class UiServer {
 public:
  // Binds 127.0.0.1:`port` (0 = a free port); fails with the system's error. The first
  // pause for want of file descriptors is told to `log`.
  static Result<std::unique_ptr<UiServer>> open(Executor ex, int port, ServerLog log = {});
  ~UiServer();

  int port() const { return port_; }
  // Accepts connections and serves their requests with `handler`.
  void start(RequestHandler handler);
  // Stops accepting, lets running requests finish for at most 3 s, then closes what is
  // left. Blocks; call it from outside the executor's threads.
  void shutdown();

 private:
  struct Conn;
  UiServer(Executor ex, asio::ip::tcp::acceptor acceptor, ServerLog log);
  Task<void> accept_loop();
  Task<void> serve(std::shared_ptr<Conn> conn);
  void done(std::uint64_t id);

  Executor ex_;
  asio::strand<Executor> strand_;  // the acceptor's
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;  // on strand_
  ServerLog log_;
  bool told_out_of_descriptors_ = false;  // on strand_
  int port_ = 0;
  RequestHandler handler_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool accept_ended_ = true;
  std::atomic<bool> stopping_{false};
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
};

}  // namespace kb::app
