// One QUIC stream as both its user and the connection see it. Every field is guarded by
// the connection's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/p2p/quic/detail/recv_buffer.hpp"
#include "internal/p2p/quic/detail/send_queue.hpp"
#include "internal/p2p/quic/detail/signal.hpp"

namespace kb::p2p::quic {

struct StreamState {
  StreamState(const Executor& ex, int64_t stream_id) : id(stream_id), readable(ex, 1), writable(ex, 1) {}

  const int64_t id;

  // Receiving.
  RecvBuffer recv;
  bool fin_received = false;    // all the peer's data is in `recv`
  bool reset_received = false;  // the peer reset its side: reads fail once `recv` is empty
  bool read_stopped = false;    // we stopped reading (close)
  uint64_t unreported = 0;      // bytes taken or dropped that the stream's window has not been told of
  bool credit_queued = false;

  // Sending.
  SendQueue send;
  bool fin_queued = false;  // close_write: FIN goes after the queued bytes
  bool fin_sent = false;
  bool write_reset = false;  // the peer stopped our side (STOP_SENDING) or it was reset
  bool send_queued = false;  // in the connection's list of streams with something to send

  // A reader or writer sleeps on its signal: data and acknowledgements wake it only then.
  bool reader_waiting = false;
  bool writer_waiting = false;

  bool local_reset = false;  // reset(): both directions aborted
  bool gone = false;         // QUIC forgot the stream (closed both ways or reset)
  bool counted = false;      // opened by the peer against its stream limit (strand only)

  Signal readable, writable;
};

}  // namespace kb::p2p::quic
