// The encrypted transport channel after the handshake.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "internal/p2p/noise/detail/cipher_state.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::noise {

// Frames and encrypts over the raw stream. One read_some and one write may run at once
// (each direction has its own cipher and buffer); both on the raw stream's strand.
class SecureStream final : public Stream {
 public:
  SecureStream(std::shared_ptr<Stream> raw, CipherState send, CipherState recv);

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> close_write() override;
  Task<void> close() override;
  void reset() override;

 private:
  // Moves plaintext of complete, buffered messages into `buf`; 0 when more bytes are needed.
  Result<size_t> take_plaintext(std::span<uint8_t> buf);
  // Makes room after the buffered bytes for the rest of the current message.
  void make_room();
  // Ends the channel after a fault in what the peer sent.
  Error fail_read(const Error& e);

  std::shared_ptr<Stream> raw_;
  CipherState send_;
  CipherState recv_;
  std::atomic<bool> broken_{false};

  // Read side. rbuf_[raw_begin_, raw_end_) holds received bytes not yet decrypted;
  // rbuf_[plain_begin_, plain_end_) decrypted bytes not yet handed out.
  Bytes rbuf_;
  size_t raw_begin_ = 0, raw_end_ = 0;
  size_t plain_begin_ = 0, plain_end_ = 0;
  std::optional<Error> read_error_;

  // Write side: the messages of one raw write.
  Bytes wbuf_;
};

}  // namespace kb::p2p::noise
