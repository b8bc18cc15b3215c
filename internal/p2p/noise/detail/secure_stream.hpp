// The encrypted transport channel after the handshake.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "internal/p2p/noise/detail/cipher_state.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::noise {

// Frames and encrypts over the raw stream. One read_some and one write may run at once
// (each direction has its own cipher and buffer); both on the raw stream's strand.
//
// The buffers follow the traffic: a quiet channel keeps about a KiB per direction, a busy
// one reads and writes the socket in large blocks, and both shrink back once the traffic
// is light again. A writer that produces bytes on one thread and sends them from another
// (yamux) seals them where they are produced, through the Sealer face, so that sealing
// and sending run at once. On a strand of a thread pool, a read that takes many whole
// messages at once opens them together with one helper from the pool (each message has
// its own nonce): opening is the longest step of a bulk reader, whose socket reads and
// yamux work wait for it. Below a few hundred KiB the hand-over costs more than it
// saves, and sealing stays on the writer's thread, which is not the slower end.
class SecureStream final : public Stream, public Sealer {
 public:
  SecureStream(std::shared_ptr<Stream> raw, CipherState send, CipherState recv);

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> close_write() override;
  Task<void> close() override;
  void reset() override;
  Sealer* sealer() override { return this; }

  Result<void> seal(BytesView data, WireBytes& wire) override;
  Task<Result<void>> write_sealed(BytesView wire) override;

  // Bytes the buffers hold now (for tests of the memory they keep).
  size_t buffer_capacity() const { return rbuf_.size() + wbuf_.size(); }

 private:
  // Heap bytes that are not zeroed when allocated: a large block costs nothing until used.
  class Buffer {
   public:
    uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    // A block of `n` bytes whose first `keep` bytes are those at `from` of the old one.
    void reallocate(size_t n, size_t from, size_t keep);

   private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
  };

  // Moves plaintext of complete, buffered messages into `buf`; 0 when more bytes are
  // needed.
  Result<size_t> take_plaintext(std::span<uint8_t> buf);
  // Opens the buffered whole messages that fit `buf` on this thread and a helper of the
  // pool at once, when there are enough of them; returns the plaintext bytes (0: none).
  size_t open_shared(std::span<uint8_t> buf);
  // Makes room after the buffered bytes for the rest of the current message, sized for
  // the traffic the last read saw.
  void make_room();
  // Encrypts `data` as transport messages into `out`, which has room for all of them.
  Result<void> seal_to(BytesView data, uint8_t* out);
  // Ends the channel after a fault in what the peer sent.
  Error fail_read(const Error& e);

  std::shared_ptr<Stream> raw_;
  CipherState send_;
  CipherState recv_;
  // The receiving key again, for a helper that opens messages beside the reader, and the
  // pool it comes from (none when reads do not run on a strand of a pool).
  std::optional<CipherState> recv_helper_;
  std::optional<Executor> pool_;
  bool pool_checked_ = false;
  // The messages open_shared opens: where each starts in rbuf_, its length, and where its
  // plaintext goes in the caller's buffer.
  struct Piece {
    size_t at, len, out;
  };
  std::vector<Piece> pieces_;
  std::atomic<bool> broken_{false};

  // Read side. rbuf_[raw_begin_, raw_end_) holds received bytes not yet decrypted;
  // rbuf_[plain_begin_, plain_end_) decrypted bytes not yet handed out.
  Buffer rbuf_;
  size_t raw_begin_ = 0, raw_end_ = 0;
  size_t plain_begin_ = 0, plain_end_ = 0;
  size_t last_read_ = 0;           // bytes the last raw read returned
  bool last_read_filled_ = false;  // ... and whether they filled the room offered
  std::optional<Error> read_error_;

  // Write side: the messages of one raw write.
  Buffer wbuf_;
};

}  // namespace kb::p2p::noise
