// Test helpers: running a coroutine to the end, reading a stream to its end, and a
// stream with deadlines over any plain stream.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/stream.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::node::testing {

// Runs the coroutine function `make` on `ioc` until every task it started ends,
// detached ones included; rethrows what the coroutine threw. Objects that hold streams
// of the io_context must be destroyed before it.
template <class F>
void run(asio::io_context& ioc, F make) {
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(ioc), std::move(make), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
}

template <class F>
void run(F make) {
  asio::io_context ioc;
  run(ioc, std::move(make));
}

inline p2p::BytesView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Everything a stream delivers until it ends or fails.
inline Task<std::string> read_to_end(p2p::Stream& s) {
  std::string out;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// A MuxedStream over a plain stream. It records the deadline in force at each read and
// write, and fails an operation whose deadline has already passed with p2p::ErrTimeout
// (a pending operation is not cut short: these tests never wait for a deadline).
class DeadlineStream final : public p2p::MuxedStream {
 public:
  explicit DeadlineStream(std::shared_ptr<p2p::Stream> inner) : inner_(std::move(inner)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    read_deadlines.push_back(read_deadline_);
    if (read_deadline_ <= Clock::now()) co_return fail(p2p::ErrTimeout);
    auto n = co_await inner_->read_some(buf);
    if (n) bytes_read += *n;
    co_return n;
  }
  Task<Result<void>> write(p2p::BytesView data) override {
    write_deadlines.push_back(write_deadline_);
    if (write_deadline_ <= Clock::now()) co_return fail(p2p::ErrTimeout);
    co_return co_await inner_->write(data);
  }
  Task<Result<void>> close_write() override {
    write_closed = true;
    co_return co_await inner_->close_write();
  }
  Task<void> close() override {
    closed = true;
    co_await inner_->close();
  }
  void reset() override { inner_->reset(); }
  void set_read_deadline(Clock::time_point t) override { read_deadline_ = t; }
  void set_write_deadline(Clock::time_point t) override { write_deadline_ = t; }
  Clock::time_point read_deadline() const { return read_deadline_; }
  Clock::time_point write_deadline() const { return write_deadline_; }

  std::vector<Clock::time_point> read_deadlines, write_deadlines;
  std::size_t bytes_read = 0;
  bool write_closed = false, closed = false;

 private:
  std::shared_ptr<p2p::Stream> inner_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

}  // namespace kb::node::testing
