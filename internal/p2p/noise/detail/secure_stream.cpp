#include "internal/p2p/noise/detail/secure_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/p2p/noise/detail/framing.hpp"
#include "internal/p2p/noise/detail/handshake_state.hpp"
#include "internal/p2p/shared_work.hpp"

namespace kb::p2p::noise {

namespace {

constexpr size_t kMaxPlaintext = kMaxMessageLen - kTagLen;
// A read after a quiet spell goes into a small buffer: most messages then are control
// frames of a few dozen bytes, and an idle connection keeps no more than this.
constexpr size_t kIdleReadBuffer = 1024;
// Each read that fills the room it was given doubles the buffer, up to this: a peer
// sending in bulk is read in large blocks. Every socket read that has to wait costs the
// pool's threads a round of wake-ups, so bulk reads are made few.
constexpr size_t kBulkReadBuffer = 1024 * 1024;
// Reads smaller than this mean the bulk is over: the large buffer goes once it is empty.
constexpr size_t kLightRead = 32 * 1024;
// Writes this small go out through a buffer of this size; a larger buffer is let go.
constexpr size_t kSmallWriteBuffer = 4 * 1024;
// The plaintext sealed and sent at a time: a multiple of whole messages.
constexpr size_t kWriteSlice = 8 * (kMaxMessageLen - kTagLen);

// Opening messages on two threads pays off from this much plaintext on.
constexpr size_t kShareOpen = 256 * 1024;
// Whether `n` more messages fit below the reserved last nonce.
bool nonces_left(const CipherState& cs, size_t n) { return std::numeric_limits<uint64_t>::max() - cs.nonce() > n; }

// Transport messages of `plaintext` bytes with their prefixes, fewest messages.
size_t sealed_size(size_t plaintext) {
  size_t messages = std::max<size_t>(1, (plaintext + kMaxPlaintext - 1) / kMaxPlaintext);
  return plaintext + messages * (kLengthPrefix + kTagLen);
}

}  // namespace

void SecureStream::Buffer::reallocate(size_t n, size_t from, size_t keep) {
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[n]);
  if (keep > 0) std::memcpy(fresh.get(), data_.get() + from, keep);
  data_ = std::move(fresh);
  size_ = n;
}

SecureStream::SecureStream(std::shared_ptr<Stream> raw, CipherState send, CipherState recv)
    : raw_(std::move(raw)), send_(std::move(send)), recv_(std::move(recv)) {}

Error SecureStream::fail_read(const Error& e) {
  read_error_ = Error::wrap(e.message(), ErrReset);
  reset();
  return *read_error_;
}

size_t SecureStream::open_shared(std::span<uint8_t> buf) {
  pieces_.clear();
  size_t at = raw_begin_, out = 0;
  while (raw_end_ - at >= kLengthPrefix) {
    size_t len = read_length(rbuf_.data() + at);
    // Faulty messages are left to the one-by-one path, which reports them in order.
    if (raw_end_ - at < kLengthPrefix + len || len < kTagLen || buf.size() - out < len - kTagLen) break;
    pieces_.push_back({at + kLengthPrefix, len, out});
    at += kLengthPrefix + len;
    out += len - kTagLen;
  }
  if (pieces_.size() < 2 || out < kShareOpen || !nonces_left(recv_, pieces_.size())) return 0;
  if (!recv_helper_) recv_helper_ = recv_.copy();
  const uint64_t base = recv_.nonce();
  // Messages before the first bad one count; that one is opened again one by one, and
  // fails there.
  const size_t good = share_until_failure(pool_, pieces_.size(), [&](size_t i, int worker) {
    CipherState& cs = worker == 0 ? recv_ : *recv_helper_;
    const Piece& m = pieces_[i];
    cs.set_nonce(base + i);
    return cs.decrypt_with_ad({}, std::span(rbuf_.data() + m.at, m.len), buf.subspan(m.out, m.len - kTagLen))
        .has_value();
  });
  recv_.set_nonce(base + good);
  if (good < pieces_.size()) {
    raw_begin_ = pieces_[good].at - kLengthPrefix;
    return pieces_[good].out;
  }
  raw_begin_ = at;
  return out;
}

Result<size_t> SecureStream::take_plaintext(std::span<uint8_t> buf) {
  if (plain_begin_ < plain_end_) {
    size_t n = std::min(buf.size(), plain_end_ - plain_begin_);
    std::memcpy(buf.data(), rbuf_.data() + plain_begin_, n);
    plain_begin_ += n;
    return n;
  }
  size_t out = pool_ ? open_shared(buf) : 0;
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
  // Only called once every decrypted byte was handed out.
  plain_begin_ = plain_end_ = 0;
  if (raw_begin_ == raw_end_) raw_begin_ = raw_end_ = 0;
  size_t buffered = raw_end_ - raw_begin_;
  // The whole current message must fit.
  size_t need = buffered >= kLengthPrefix ? kLengthPrefix + read_length(rbuf_.data() + raw_begin_) : kLengthPrefix;
  size_t want = rbuf_.size();
  if (last_read_filled_) {
    want = std::min(2 * want, kBulkReadBuffer);
  } else if (buffered == 0 && last_read_ < kLightRead) {
    want = kIdleReadBuffer;
  }
  want = std::max({want, need, kIdleReadBuffer});
  if (want != rbuf_.size()) {
    rbuf_.reallocate(want, raw_begin_, buffered);
  } else if (rbuf_.size() - raw_begin_ < need || rbuf_.size() - raw_end_ < rbuf_.size() / 4) {
    // Too little room after the buffered bytes: move them to the front.
    std::memmove(rbuf_.data(), rbuf_.data() + raw_begin_, buffered);
  } else {
    return;
  }
  raw_begin_ = 0;
  raw_end_ = buffered;
}

Task<Result<size_t>> SecureStream::read_some(std::span<uint8_t> buf) {
  if (read_error_) co_return fail(*read_error_);
  if (broken_) co_return fail(ErrReset);
  if (buf.empty()) co_return 0;
  // Reads run on one strand: the first finds the pool behind it, where a helper may
  // open messages beside it.
  if (!pool_checked_) {
    pool_ = helper_pool(co_await asio::this_coro::executor);
    pool_checked_ = true;
  }
  for (;;) {
    auto n = take_plaintext(buf);
    if (!n) co_return fail(fail_read(n.error()));
    if (*n > 0) {
      // All handed out after light traffic: the large block goes now, not at the next read.
      bool drained = raw_begin_ == raw_end_ && plain_begin_ == plain_end_;
      if (drained && last_read_ < kLightRead && rbuf_.size() > kIdleReadBuffer) {
        rbuf_.reallocate(kIdleReadBuffer, 0, 0);
        raw_begin_ = raw_end_ = plain_begin_ = plain_end_ = 0;
      }
      co_return *n;
    }
    make_room();
    std::span<uint8_t> room(rbuf_.data() + raw_end_, rbuf_.size() - raw_end_);
    auto got = co_await raw_->read_some(room);
    if (!got) {
      if (got.error().is(ErrEof) && raw_begin_ != raw_end_) {
        co_return fail(fail_read(Error("noise: connection ended inside a message")));
      }
      co_return fail(got.error());
    }
    raw_end_ += *got;
    last_read_ = *got;
    last_read_filled_ = *got == room.size();
  }
}

Result<void> SecureStream::seal_to(BytesView data, uint8_t* p) {
  do {
    size_t chunk = std::min(data.size(), kMaxPlaintext);
    put_length(p, chunk + kTagLen);
    auto n = send_.encrypt_with_ad({}, data.first(chunk), std::span(p + kLengthPrefix, chunk + kTagLen));
    if (!n) return fail(n.error());
    p += kLengthPrefix + *n;
    data = data.subspan(chunk);
  } while (!data.empty());
  return {};
}

// A write becomes one raw write per slice of it: one system call however many messages
// it takes, and no more bytes at a time than stay in the cache between sealing and
// sending them.
Task<Result<void>> SecureStream::write(BytesView data) {
  while (!data.empty()) {
    if (broken_) co_return fail(ErrReset);
    BytesView slice = data.first(std::min(data.size(), kWriteSlice));
    data = data.subspan(slice.size());
    size_t total = sealed_size(slice.size());
    if (total > wbuf_.size()) {
      wbuf_.reallocate(total, 0, 0);
    } else if (total <= kSmallWriteBuffer && wbuf_.size() > kSmallWriteBuffer) {
      wbuf_.reallocate(kSmallWriteBuffer, 0, 0);
    }
    if (auto sealed = seal_to(slice, wbuf_.data()); !sealed) {
      // Nonce exhaustion: the session must end here.
      reset();
      co_return fail(Error::wrap(sealed.error().message(), ErrReset));
    }
    auto sent = co_await raw_->write(BytesView(wbuf_.data(), total));
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

Result<void> SecureStream::seal(BytesView data, WireBytes& wire) {
  if (broken_) return fail(ErrReset);
  if (data.empty()) return {};
  const size_t at = wire.size();
  wire.resize(at + sealed_size(data.size()));
  if (auto sealed = seal_to(data, wire.data() + at); !sealed) {
    // Nonce exhaustion, as in write.
    wire.resize(at);
    reset();
    return fail(Error::wrap(sealed.error().message(), ErrReset));
  }
  return {};
}

Task<Result<void>> SecureStream::write_sealed(BytesView wire) {
  if (broken_) co_return fail(ErrReset);
  co_return co_await raw_->write(wire);
}

Task<Result<void>> SecureStream::close_write() { co_return co_await raw_->close_write(); }

Task<void> SecureStream::close() { co_await raw_->close(); }

void SecureStream::reset() {
  broken_ = true;
  raw_->reset();
}

}  // namespace kb::p2p::noise
