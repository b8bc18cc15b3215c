#include "internal/p2p/noise/detail/secure_stream.hpp"

#include <algorithm>
#include <cstring>

#include "internal/p2p/noise/detail/framing.hpp"
#include "internal/p2p/noise/detail/handshake_state.hpp"

namespace kb::p2p::noise {

namespace {

constexpr size_t kMaxFrame = kLengthPrefix + kMaxMessageLen;
constexpr size_t kMaxPlaintext = kMaxMessageLen - kTagLen;
// Room for two whole messages, so one raw read usually completes the current message
// and starts the next.
constexpr size_t kReadBufferSize = 2 * kMaxFrame;
// Messages gathered into one raw write.
constexpr size_t kMessagesPerWrite = 4;

}  // namespace

SecureStream::SecureStream(std::shared_ptr<Stream> raw, CipherState send, CipherState recv)
    : raw_(std::move(raw)), send_(std::move(send)), recv_(std::move(recv)) {}

Error SecureStream::fail_read(const Error& e) {
  read_error_ = Error::wrap(e.message(), ErrReset);
  reset();
  return *read_error_;
}

Result<size_t> SecureStream::take_plaintext(std::span<uint8_t> buf) {
  if (plain_begin_ < plain_end_) {
    size_t n = std::min(buf.size(), plain_end_ - plain_begin_);
    std::memcpy(buf.data(), rbuf_.data() + plain_begin_, n);
    plain_begin_ += n;
    return n;
  }
  size_t out = 0;
  while (out < buf.size() && raw_end_ - raw_begin_ >= kLengthPrefix) {
    size_t len = read_length(rbuf_.data() + raw_begin_);
    if (raw_end_ - raw_begin_ < kLengthPrefix + len) break;
    std::span<uint8_t> message(rbuf_.data() + raw_begin_ + kLengthPrefix, len);
    std::span<uint8_t> room = buf.subspan(out);
    bool fits = len >= kTagLen && room.size() >= len - kTagLen;
    // When the caller's buffer is too small, decrypt in place and keep the rest.
    auto n = recv_.decrypt_with_ad({}, message, fits ? room : message);
    if (!n) {
      // What was already decrypted goes out first; the fault shows on the next read.
      if (out > 0) break;
      return fail(n.error());
    }
    raw_begin_ += kLengthPrefix + len;
    if (fits) {
      out += *n;
      continue;
    }
    std::memcpy(room.data(), message.data(), room.size());
    plain_begin_ = static_cast<size_t>(message.data() - rbuf_.data()) + room.size();
    plain_end_ = plain_begin_ + (*n - room.size());
    out += room.size();
  }
  return out;
}

void SecureStream::make_room() {
  if (rbuf_.empty()) rbuf_.resize(kReadBufferSize);
  if (raw_begin_ == raw_end_) raw_begin_ = raw_end_ = 0;
  size_t buffered = raw_end_ - raw_begin_;
  size_t need = buffered >= kLengthPrefix ? kLengthPrefix + read_length(rbuf_.data() + raw_begin_) : kLengthPrefix;
  if (rbuf_.size() - raw_begin_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + raw_begin_, buffered);
    raw_begin_ = 0;
    raw_end_ = buffered;
  }
}

Task<Result<size_t>> SecureStream::read_some(std::span<uint8_t> buf) {
  if (read_error_) co_return fail(*read_error_);
  if (broken_) co_return fail(ErrReset);
  if (buf.empty()) co_return 0;
  for (;;) {
    auto n = take_plaintext(buf);
    if (!n) co_return fail(fail_read(n.error()));
    if (*n > 0) co_return *n;
    make_room();
    auto got = co_await raw_->read_some(std::span(rbuf_).subspan(raw_end_));
    if (!got) {
      if (got.error().is(ErrEof) && raw_begin_ != raw_end_) {
        co_return fail(fail_read(Error("noise: connection ended inside a message")));
      }
      co_return fail(got.error());
    }
    raw_end_ += *got;
  }
}

Task<Result<void>> SecureStream::write(BytesView data) {
  while (!data.empty()) {
    if (broken_) co_return fail(ErrReset);
    size_t batch = std::min(data.size(), kMessagesPerWrite * kMaxPlaintext);
    size_t messages = (batch + kMaxPlaintext - 1) / kMaxPlaintext;
    size_t used = batch + messages * (kLengthPrefix + kTagLen);
    if (wbuf_.size() < used) wbuf_.resize(used);
    uint8_t* p = wbuf_.data();
    for (size_t i = 0; i < messages; ++i) {
      size_t chunk = std::min(batch, kMaxPlaintext);
      put_length(p, chunk + kTagLen);
      auto n = send_.encrypt_with_ad({}, data.first(chunk), std::span(p + kLengthPrefix, chunk + kTagLen));
      if (!n) {
        // Nonce exhaustion: the session must end here.
        reset();
        co_return fail(Error::wrap(n.error().message(), ErrReset));
      }
      p += kLengthPrefix + *n;
      data = data.subspan(chunk);
      batch -= chunk;
    }
    if (auto w = co_await raw_->write(BytesView(wbuf_.data(), used)); !w) co_return w;
  }
  co_return Result<void>{};
}

Task<Result<void>> SecureStream::close_write() { co_return co_await raw_->close_write(); }

Task<void> SecureStream::close() { co_await raw_->close(); }

void SecureStream::reset() {
  broken_ = true;
  raw_->reset();
}

}  // namespace kb::p2p::noise
