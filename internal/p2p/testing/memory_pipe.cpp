#include "internal/p2p/testing/memory_pipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace kb::p2p {

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One direction: a byte queue with a writer and a reader side.
struct Half {
  explicit Half(Executor ex, size_t cap) : readable(ex, 1), writable(ex, 1), capacity(cap) {}
  std::mutex mu;
  std::deque<uint8_t> buf;
  bool eof = false;    // writer half-closed
  bool reset = false;  // either end reset
  bool reader_closed = false;
  Signal readable, writable;
  size_t capacity;

  void poke(Signal& s) { s.try_send(boost::system::error_code{}); }
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Half> in, std::shared_ptr<Half> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { reset(); }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard lk(in_->mu);
        if (in_->reset) co_return std::unexpected(ErrReset);
        if (!in_->buf.empty()) {
          size_t n = std::min(buf.size(), in_->buf.size());
          std::copy_n(in_->buf.begin(), n, buf.begin());
          in_->buf.erase(in_->buf.begin(), in_->buf.begin() + n);
          in_->poke(in_->writable);
          co_return n;
        }
        if (in_->eof) co_return std::unexpected(ErrEof);
      }
      auto [ec] = co_await in_->readable.async_receive(use_tuple);
      if (ec) co_return std::unexpected(ErrReset);
    }
  }

  Task<Result<void>> write(BytesView data) override {
    while (!data.empty()) {
      {
        std::lock_guard lk(out_->mu);
        if (out_->reset) co_return std::unexpected(ErrReset);
        if (out_->eof) co_return std::unexpected(ErrClosed);
        if (out_->reader_closed) co_return std::unexpected(ErrReset);
        size_t room = out_->capacity > out_->buf.size() ? out_->capacity - out_->buf.size() : 0;
        size_t n = std::min(room, data.size());
        if (n > 0) {
          out_->buf.insert(out_->buf.end(), data.begin(), data.begin() + n);
          data = data.subspan(n);
          out_->poke(out_->readable);
          continue;
        }
      }
      auto [ec] = co_await out_->writable.async_receive(use_tuple);
      if (ec) co_return std::unexpected(ErrReset);
    }
    co_return Result<void>{};
  }

  Task<Result<void>> close_write() override {
    std::lock_guard lk(out_->mu);
    if (out_->reset) co_return std::unexpected(ErrReset);
    out_->eof = true;
    out_->poke(out_->readable);
    co_return Result<void>{};
  }

  Task<void> close() override {
    co_await close_write();
    std::lock_guard lk(in_->mu);
    in_->reader_closed = true;
    in_->buf.clear();
    in_->poke(in_->writable);
  }

  void reset() override {
    for (auto* h : {in_.get(), out_.get()}) {
      std::lock_guard lk(h->mu);
      h->reset = true;
      h->poke(h->readable);
      h->poke(h->writable);
    }
  }

 private:
  std::shared_ptr<Half> in_, out_;
};

}  // namespace

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> memory_pipe(Executor ex, size_t capacity) {
  auto a2b = std::make_shared<Half>(ex, capacity);
  auto b2a = std::make_shared<Half>(ex, capacity);
  return {std::make_shared<PipeEnd>(b2a, a2b), std::make_shared<PipeEnd>(a2b, b2a)};
}

}  // namespace kb::p2p
