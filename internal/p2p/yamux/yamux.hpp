// Yamux: many streams over one secured connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::p2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

// The peer sent go-away: it takes no new streams.
extern const Error ErrGoAway;
// The peer broke the protocol; the session was closed.
extern const Error ErrProtocol;

struct YamuxConfig {
  uint32_t max_inbound_streams = 256;                   // open or pending inbound streams; beyond → RST the SYN
  uint32_t max_pending_accept = 256;                    // inbound streams not yet taken by accept_stream
  uint32_t max_stream_window = 16u << 20;               // receive window grows automatically up to this
  std::chrono::milliseconds keepalive_interval{30000};  // 0 = no keep-alive pings
  // A keep-alive ping unanswered this long closes the session; ping() fails with ErrTimeout.
  std::chrono::milliseconds ping_timeout{30000};
};

namespace yamux {
class SessionCore;
}

class YamuxSession : public MuxedConn {
 public:
  // `strand` is the executor that owns `secured` (the secure channel); the session runs its
  // reader and writer coroutines on it. is_client: we dialled (odd stream ids).
  static std::shared_ptr<YamuxSession> start(Executor strand, std::shared_ptr<Stream> secured, bool is_client,
                                             YamuxConfig cfg = {});
  // Dropping the session closes it.
  ~YamuxSession() override;

  // One ping round trip.
  Task<Result<std::chrono::nanoseconds>> ping();

  Task<Result<std::shared_ptr<MuxedStream>>> open_stream() override;
  Task<Result<std::shared_ptr<MuxedStream>>> accept_stream() override;
  void close() override;
  bool is_closed() const override;
  std::optional<std::chrono::nanoseconds> rtt() const override;

 private:
  explicit YamuxSession(std::shared_ptr<yamux::SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<yamux::SessionCore> core_;
};

}  // namespace kb::p2p
