// The listener of the local web interface on 127.0.0.1. Until the API routes are
// served here, every request is read (its headers within 10 s) and answered with
// 503 Service Unavailable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "internal/util/asio.hpp"

namespace kb::app {

inline constexpr std::chrono::seconds kHeaderLimit{10};
inline constexpr std::chrono::seconds kShutdownLimit{3};

class UiServer {
 public:
  // Binds 127.0.0.1:`port` (0 = a free port); fails with the system's error.
  static Result<std::unique_ptr<UiServer>> open(Executor ex, int port);
  ~UiServer();

  int port() const { return port_; }
  // Accepts connections, each served on a task of its own.
  void start();
  // Stops accepting, lets running requests finish for at most 3 s, then closes what is
  // left. Blocks; call it from outside the executor's threads.
  void shutdown();

 private:
  struct Conn;
  UiServer(Executor ex, asio::ip::tcp::acceptor acceptor);
  Task<void> accept_loop();
  Task<void> serve(std::shared_ptr<Conn> conn);
  void done(std::uint64_t id);

  Executor ex_;
  asio::strand<Executor> strand_;  // the acceptor's
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable idle_;
  bool accept_ended_ = true;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
};

}  // namespace kb::app
