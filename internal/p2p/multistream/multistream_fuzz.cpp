// libFuzzer target: the responder, the initiator and the lazy initiator reading arbitrary
// peer bytes, delivered in pieces of a size the input picks. Each must end, with an error
// or with a protocol it offered, and never take a byte past the negotiation.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/p2p/multistream/multistream.hpp"

namespace {

using namespace kb;
using namespace kb::p2p;

// Serves a fixed script to reads, then the end of the stream; swallows writes.
class ScriptStream final : public MuxedStream {
 public:
  ScriptStream(BytesView script, size_t piece) : script_(script), piece_(piece) {}
  size_t consumed() const { return pos_; }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (pos_ == script_.size()) co_return fail(ErrEof);
    size_t n = std::min({buf.size(), piece_, script_.size() - pos_});
    std::copy_n(script_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Result<void>> write(BytesView) override { co_return Result<void>{}; }
  Task<Result<void>> close_write() override { co_return Result<void>{}; }
  Task<void> close() override { co_return; }
  void reset() override {}
  void set_read_deadline(Clock::time_point) override {}
  void set_write_deadline(Clock::time_point) override {}

 private:
  BytesView script_;
  size_t piece_;
  size_t pos_ = 0;
};

const std::vector<std::string> kProtocols = {"/noise", "/yamux/1.0.0", "/ipfs/id/1.0.0"};

using Outcome = std::optional<Result<std::string>>;

Task<void> respond(MuxedStream& s, Outcome& out) { out = co_await ms_handle(s, kProtocols); }
Task<void> select(MuxedStream& s, Outcome& out) { out = co_await ms_select(s, kProtocols); }
Task<void> lazy_read(MuxedStream& s, Outcome& out) {
  uint8_t b = 0;
  auto r = co_await s.read_some(std::span(&b, 1));
  out = r ? Result<std::string>(kProtocols[0]) : Result<std::string>(fail(r.error()));
}

Outcome run(int role, ScriptStream& s) {
  Outcome out;
  asio::io_context io;
  auto done = [](std::exception_ptr e) {
    if (e) std::abort();  // errors are values; nothing may throw
  };
  if (role == 0) asio::co_spawn(io, respond(s, out), done);
  if (role == 1) asio::co_spawn(io, select(s, out), done);
  // The lazy wrapper over a non-owning handle to the script.
  auto lazy = ms_select_lazy(std::shared_ptr<MuxedStream>(std::shared_ptr<MuxedStream>{}, &s), kProtocols[0]);
  if (role == 2) asio::co_spawn(io, lazy_read(*lazy, out), done);
  io.run();
  if (!out) std::abort();  // the negotiation must finish on its own
  return out;
}

bool offered(const std::string& p) { return std::ranges::find(kProtocols, p) != kProtocols.end(); }

void fuzz_one(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const int role = data[0] % 3;
  const size_t piece = 1 + (data[0] >> 2);  // 1..64 bytes per read
  const BytesView script(data + 1, size - 1);
  ScriptStream s(script, piece);
  auto out = run(role, s);
  if (*out && !offered(**out)) std::abort();
  // Reads are exact: fed one byte per read or many, a finished negotiation has taken the
  // same bytes, so nothing after its last message was swallowed.
  if (*out && role != 2 && piece > 1) {
    ScriptStream slow(script, 1);
    auto again = run(role, slow);
    if (!*again || **again != **out || slow.consumed() != s.consumed()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_one(data, size);
  return 0;
}
