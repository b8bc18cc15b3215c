// libFuzzer target: frames and error frames from a peer. A frame that reads encodes to a
// frame that reads back the same record; an error frame built from peer text does too;
// and the outcome does not depend on how the stream cut the bytes into pieces.
#include <string>
#include <string_view>

#include "internal/node/testing/script_stream.hpp"
#include "internal/node/testing/test_support.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/util/testing/fuzz.hpp"

namespace {

using kb::util::testing::fuzz_check;

using namespace kb;
using namespace kb::node;

struct Outcome {
  Result<util::Json> frame = util::Json();
  std::size_t consumed = 0;
};

Outcome read_one(p2p::BytesView script, std::size_t piece) {
  testing::ScriptStream s(script, piece);
  Outcome out;
  testing::run([&]() -> Task<void> {
    BufReader r(s);
    out.frame = co_await read_frame(r);
  });
  out.consumed = s.consumed();
  return out;
}

// The record as a frame, read back from the bytes of that frame alone.
void check_round_trip(const util::Json& record) {
  auto bytes = encode_frame(record);
  if (!bytes) return;  // too large for a frame
  auto back = read_one(*bytes, bytes->size());
  fuzz_check(back.frame && *back.frame == record && back.consumed == bytes->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3f);  // 1..64 bytes per read
  const p2p::BytesView script(data + 1, size - 1);
  if (data[0] & 0x80) {
    // An error frame from a code and a message a peer named: the two halves of the input.
    const std::string_view text(reinterpret_cast<const char*>(script.data()), script.size());
    const auto half = text.find('\0');
    const auto code = text.substr(0, half);
    const auto msg = half == std::string_view::npos ? std::string_view() : text.substr(half + 1);
    const util::Json f = err_frame(code, msg);
    fuzz_check(f.is_object() && f["ok"] == false && f.contains("msg") == !msg.empty());
    // Texts that are not UTF-8 go out with U+FFFD in place of the bad bytes, so the frame
    // read back, not `f`, is what must be stable from then on.
    auto bytes = encode_frame(f);
    if (!bytes) return 0;
    auto sent = read_one(*bytes, piece);
    fuzz_check(sent.frame && sent.frame->is_object() && (*sent.frame)["ok"] == false &&
               (*sent.frame)["err"].is_string());
    fuzz_check(sent.frame->contains("msg") == !msg.empty());
    check_round_trip(*sent.frame);
    return 0;
  }
  const auto out = read_one(script, piece);
  if (out.frame) check_round_trip(*out.frame);
  if (piece > 1) {
    const auto slow = read_one(script, 1);
    fuzz_check(slow.frame.has_value() == out.frame.has_value());
    if (out.frame)
      fuzz_check(*slow.frame == *out.frame);
    else
      fuzz_check(slow.frame.error().message() == out.frame.error().message());
  }
  return 0;
}
