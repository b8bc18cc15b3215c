// The bytes a stream has queued for sending. QUIC may retransmit any byte until the peer
// acknowledges it, so bytes stay, at fixed addresses, from push until ack.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::quic {

class SendQueue {
 public:
  static constexpr size_t kMaxPiece = 64 * 1024;

  // Appends a copy of `data` in pieces of at most `max_piece` bytes.
  void push(BytesView data, size_t max_piece = kMaxPiece);
  // push() in three steps, so that the copy can run outside the lock that guards the
  // queue: take_spares, copy into the spares given or into fresh pieces (copy_pieces),
  // then append.
  std::vector<Bytes> take_spares(size_t bytes, size_t max_piece = kMaxPiece);
  static std::vector<Bytes> copy_pieces(BytesView data, std::vector<Bytes> spares, size_t max_piece = kMaxPiece);
  void append(std::vector<Bytes> pieces);

  // Stream offsets: acknowledged up to acked(), handed to QUIC up to sent(), queued up to end().
  uint64_t acked() const { return acked_; }
  uint64_t sent() const { return sent_; }
  uint64_t end() const { return end_; }
  // Bytes held (not yet acknowledged), with a charge for each piece so that many tiny
  // writes cannot hold unbounded memory.
  size_t held() const { return abandoned_ ? 0 : static_cast<size_t>(end_ - acked_) + pieces_.size() * kPieceCharge; }
  bool has_unsent() const { return sent_ < end_; }

  // Up to out.size() views covering the unsent bytes from sent(), in order. Gives the count.
  size_t unsent(std::span<BytesView> out) const;
  // QUIC took `n` more bytes (n at most end() - sent()).
  void mark_sent(uint64_t n);
  // The peer acknowledged [offset, offset + n); acknowledgements come in order.
  void ack(uint64_t offset, uint64_t n);
  // Nothing more is handed out or counted (our side of the stream was reset), but the bytes
  // stay where they are: QUIC may still hold frames that point into them until it is done
  // with the stream.
  void abandon();
  // Forgets everything (QUIC is done with the stream).
  void clear();

  static constexpr size_t kPieceCharge = 64;
  // Acknowledged pieces kept for reuse: a steady sender then copies into memory it
  // already has instead of allocating (and faulting in) fresh pages for every piece. As
  // many as a full default send buffer holds, so a sender that keeps it full never
  // allocates; pieces and spares together stay within what the queue held at its fullest.
  static constexpr size_t kSpares = 64;
  // Only full-sized pieces are kept, so that any spare takes any piece.
  static constexpr size_t kSpareSize = kMaxPiece;

 private:
  std::deque<Bytes> pieces_;  // the first starts at front_
  std::vector<Bytes> spares_;
  bool abandoned_ = false;
  uint64_t front_ = 0, acked_ = 0, sent_ = 0, end_ = 0;
};

}  // namespace kb::p2p::quic
