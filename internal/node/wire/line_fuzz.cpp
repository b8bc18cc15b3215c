// libFuzzer target: the lines of the pair, message and file protocols read from a peer
// with the limits each side uses, and the refusal reading of reply lines. Lines hold no
// line break, stay within their limit, are exactly the stream's bytes in order, and do
// not depend on how the stream cut them into pieces.
#include <array>
#include <string>
#include <vector>

#include "internal/node/testing/script_stream.hpp"
#include "internal/node/testing/test_support.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/util/testing/fuzz.hpp"

namespace {

using kb::util::testing::fuzz_check;

using namespace kb;
using namespace kb::node;

// Buffer, stream limit and line limit of one reader.
struct Limits {
  std::size_t buffer;
  std::uint64_t stream;
  std::size_t line;
};
constexpr std::array<Limits, 6> kLimits{{
    {512, 512, 400},                    // a home reading a pair request
    {1024, 1024, 1024},                 // a device reading the pair reply
    {4096, 65537, 65536},               // a home reading a message
    {4096, 65600, 65600},               // a device reading the message reply
    {4096, BufReader::kNoLimit, 4096},  // a home reading a file name
    {7, BufReader::kNoLimit, 5},        // lines longer than the buffer
}};
constexpr std::size_t kMaxLines = 64;

struct Outcome {
  std::vector<std::string> lines;
  std::string end;  // the error that ended the reading
  std::size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome read_lines(p2p::BytesView script, std::size_t piece, const Limits& l) {
  Outcome out;
  testing::ScriptStream s(script, piece);
  testing::run([&]() -> Task<void> {
    BufReader r(s, l.buffer, l.stream);
    while (out.lines.size() < kMaxLines) {
      auto line = co_await read_line(r, l.line);
      if (!line) {
        out.end = line.error().message();
        break;
      }
      out.lines.push_back(std::move(*line));
    }
  });
  out.consumed = s.consumed();
  return out;
}

void check_reply(const std::string& line) {
  auto refusal = classify_reply(line);
  if (!refusal) return;
  fuzz_check(refusal->raw == line && !refusal->kind.empty());
  fuzz_check(refusal->to_error().message() == util::outside_text(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Limits& l = kLimits[data[0] % kLimits.size()];
  const std::size_t piece = 1 + (data[0] >> 3);  // 1..32 bytes per read
  const p2p::BytesView script(data + 1, size - 1);
  const auto out = read_lines(script, piece, l);

  fuzz_check(out.consumed <= l.stream);
  const std::string_view bytes(reinterpret_cast<const char*>(script.data()), script.size());
  std::size_t at = 0;
  for (const auto& line : out.lines) {
    fuzz_check(line.size() <= l.line && line.find('\n') == std::string::npos);
    fuzz_check(bytes.substr(at, line.size()) == line);
    at += line.size() + 1;  // the line break, or the end of the stream after the last line
    check_reply(line);
  }
  fuzz_check(at <= bytes.size() + 1);
  if (piece > 1) fuzz_check(read_lines(script, 1, l).lines == out.lines);
  return 0;
}
