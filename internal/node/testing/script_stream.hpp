// Fuzz and test helper: a stream that serves a fixed script to reads, in pieces of a
// chosen size, then ends; what is written to it is kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/p2p/stream.hpp"

namespace kb::node::testing {

class ScriptStream final : public p2p::MuxedStream {
 public:
  ScriptStream(p2p::BytesView script, std::size_t piece) : script_(script), piece_(std::max<std::size_t>(piece, 1)) {}

  // The bytes handed out so far, and everything written.
  std::size_t consumed() const { return pos_; }
  const std::string& written() const { return written_; }
  bool write_closed() const { return write_closed_; }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (reset_) co_return fail(p2p::ErrReset);
    if (pos_ == script_.size()) co_return fail(p2p::ErrEof);
    const std::size_t n = std::min({buf.size(), piece_, script_.size() - pos_});
    std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Result<void>> write(p2p::BytesView data) override {
    if (reset_ || write_closed_) co_return fail(p2p::ErrReset);
    written_.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Result<void>{};
  }
  Task<Result<void>> close_write() override {
    write_closed_ = true;
    co_return Result<void>{};
  }
  Task<void> close() override {
    write_closed_ = true;
    co_return;
  }
  void reset() override { reset_ = true; }
  void set_read_deadline(Clock::time_point) override {}
  void set_write_deadline(Clock::time_point) override {}

 private:
  p2p::BytesView script_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::string written_;
  bool write_closed_ = false;
  bool reset_ = false;
};

}  // namespace kb::node::testing
