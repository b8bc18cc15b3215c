// libFuzzer target: a form upload as a browser's peer could send it, the Content-Type
// line first and the body after it. The reader ends on its own, never hands out more
// content than the body holds, keeps part headers within their bound, and reads the same
// parts whether the body arrives byte by byte or in larger pieces.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/multipart.hpp"
#include "internal/util/testing/fuzz.hpp"

namespace {

using kb::util::testing::fuzz_check;

using namespace kb;
using namespace kb::app;

constexpr std::size_t kMaxParts = 256;

struct Outcome {
  std::vector<std::string> parts;  // "name|filename|headers|content"
  std::string end;                 // the error that ended the reading, if one did
  std::size_t content = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome read_form(const std::string& boundary, std::string_view body, std::size_t piece, std::size_t read_size) {
  Outcome out;
  asio::io_context io;
  bool finished = false;
  auto run = [&]() -> Task<void> {
    std::size_t at = 0;
    MultipartReader r(boundary, [&](std::span<char> buf) -> Task<Result<std::size_t>> {
      const std::size_t n = std::min({piece, buf.size(), body.size() - at});
      std::memcpy(buf.data(), body.data() + at, n);
      at += n;
      co_return n;
    });
    std::vector<char> buf(read_size);
    while (out.parts.size() < kMaxParts) {
      auto next = r.next_part();
      auto p = co_await std::move(next);
      if (!p) {
        out.end = p.error().message();
        break;
      }
      if (!*p) break;
      std::string headers;
      for (const auto& [k, v] : (*p)->headers) headers += k + ":" + v + ";";
      fuzz_check(headers.size() <= kMaxPartHeader + 2 * (*p)->headers.size());
      std::string content;
      for (;;) {
        auto read = r.read(buf);
        auto n = co_await std::move(read);
        if (!n) {
          out.end = n.error().message();
          break;
        }
        if (*n == 0) break;
        fuzz_check(*n <= buf.size());
        content.append(buf.data(), *n);
      }
      out.content += content.size();
      out.parts.push_back((*p)->name + "|" + (*p)->filename + "|" + headers + "|" + content);
      if (!out.end.empty()) break;
    }
    finished = true;
  };
  asio::co_spawn(io, run(), [](std::exception_ptr e) {
    if (e) std::abort();  // errors are values; nothing may throw
  });
  io.run();
  fuzz_check(finished);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3f);          // 1..64 bytes per read of the body
  const std::size_t read_size = 1 + (data[0] >> 6) * 100;  // content read 1 to 301 bytes at a time
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    (void)form_boundary(rest);
    return 0;
  }
  auto boundary = form_boundary(rest.substr(0, nl));
  if (!boundary) return 0;
  fuzz_check(!boundary->empty() && boundary->size() <= kMaxBoundary);
  const std::string_view body = rest.substr(nl + 1);
  const auto out = read_form(*boundary, body, piece, read_size);
  fuzz_check(out.content <= body.size());
  if (piece > 1 || read_size > 1) fuzz_check(read_form(*boundary, body, 1, 1) == out);
  return 0;
}
