// The optimistic initiator: the proposal rides on the first write, the echoes are checked
// by the first read.
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/p2p/multistream/detail/message.hpp"
#include "internal/p2p/multistream/detail/negotiate.hpp"
#include "internal/p2p/multistream/multistream.hpp"

namespace kb::p2p {

namespace {

using namespace detail;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class LazySelectStream final : public MuxedStream {
 public:
  LazySelectStream(std::shared_ptr<MuxedStream> inner, std::string protocol)
      : inner_(std::move(inner)), protocol_(std::move(protocol)) {
    if (!ms_valid_protocol(protocol_)) {
      failed_ = Error(fmt::format("multistream: invalid protocol id {:?}", protocol_));
      return;
    }
    ms_append_message(hello_bytes_, kMultistreamProtocol);
    ms_append_message(hello_bytes_, protocol_);
  }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (auto f = failure()) co_return fail(*f);
    if (!echoes_checked_) {
      if (auto r = co_await send_hello_for_read(); !r) co_return fail(r.error());
      if (auto r = co_await check_echoes(); !r) co_return fail(set_failure(r.error()));
      echoes_checked_ = true;
    }
    co_return co_await inner_->read_some(buf);
  }

  Task<Result<void>> write(BytesView data) override {
    for (;;) {
      std::shared_ptr<Signal> wait;
      bool with_hello = false;
      {
        std::lock_guard lk(mu_);
        if (failed_) co_return fail(*failed_);
        if (hello_ == Hello::unsent) {
          hello_ = Hello::writer_sending;
          with_hello = true;
        } else if (hello_ == Hello::reader_sending) {
          wait = hello_done_;
        }
      }
      if (wait) {
        co_await wait->async_receive(use_tuple);
        continue;
      }
      if (!with_hello) {
        if (data.empty()) co_return Result<void>{};
        co_return co_await inner_->write(data);
      }
      Bytes out = hello_bytes_;
      out.insert(out.end(), data.begin(), data.end());
      auto r = co_await inner_->write(out);
      hello_finished(r);
      co_return r;
    }
  }

  Task<Result<void>> close_write() override {
    bool need_hello = false;
    {
      std::lock_guard lk(mu_);
      need_hello = hello_ == Hello::unsent && !failed_;
    }
    // A peer may act on the protocol even when nothing follows it.
    if (need_hello) {
      if (auto r = co_await write({}); !r) co_return r;
    }
    co_return co_await inner_->close_write();
  }

  Task<void> close() override { co_await inner_->close(); }
  void reset() override { inner_->reset(); }
  void set_read_deadline(Clock::time_point t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(Clock::time_point t) override { inner_->set_write_deadline(t); }

 private:
  enum class Hello { unsent, writer_sending, reader_sending, sent };

  std::optional<Error> failure() {
    std::lock_guard lk(mu_);
    return failed_;
  }

  Error set_failure(Error e) {
    std::lock_guard lk(mu_);
    if (!failed_) failed_ = std::move(e);
    return *failed_;
  }

  // A read before any write must still put the proposal on the wire, or no answer comes.
  // A writer that arrives meanwhile waits for it, so the bytes keep their order.
  Task<Result<void>> send_hello_for_read() {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(mu_);
      if (hello_ != Hello::unsent) co_return Result<void>{};
      hello_ = Hello::reader_sending;
      hello_done_ = std::make_shared<Signal>(ex, 1);
    }
    auto r = co_await inner_->write(hello_bytes_);
    hello_finished(r);
    co_return r;
  }

  void hello_finished(const Result<void>& r) {
    std::shared_ptr<Signal> sig;
    {
      std::lock_guard lk(mu_);
      hello_ = Hello::sent;
      // The proposal may be half written: the stream cannot be negotiated any more.
      if (!r && !failed_) failed_ = r.error();
      sig = std::move(hello_done_);
    }
    if (sig) sig->try_send(boost::system::error_code{});
  }

  Task<Result<void>> check_echoes() {
    if (auto r = co_await ms_expect_header(*inner_); !r) co_return fail(r.error());
    auto answer = co_await ms_read_message(*inner_);
    if (!answer) co_return fail(answer.error());
    auto accepted = ms_check_answer(*answer, protocol_);
    if (!accepted) co_return fail(accepted.error());
    if (!*accepted) co_return fail(ms_not_supported(std::span(&protocol_, 1)));
    co_return Result<void>{};
  }

  std::shared_ptr<MuxedStream> inner_;
  std::string protocol_;
  Bytes hello_bytes_;
  bool echoes_checked_ = false;  // touched by the (single) reader only

  std::mutex mu_;
  Hello hello_ = Hello::unsent;
  std::optional<Error> failed_;
  std::shared_ptr<Signal> hello_done_;  // while the reader sends the proposal
};

}  // namespace

std::shared_ptr<MuxedStream> ms_select_lazy(std::shared_ptr<MuxedStream> s, std::string protocol) {
  return std::make_shared<LazySelectStream>(std::move(s), std::move(protocol));
}

}  // namespace kb::p2p
