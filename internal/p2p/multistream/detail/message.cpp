#include "internal/p2p/multistream/detail/message.hpp"

#include <fmt/format.h>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p::detail {

namespace {
constexpr size_t kMaxVarintBytes = 9;
}

void ms_append_message(Bytes& out, std::string_view text) {
  varint_append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

Result<std::optional<size_t>> ms_parse_length(BytesView prefix) {
  if (prefix.empty() || ((prefix.back() & 0x80) && prefix.size() < kMaxVarintBytes)) return std::nullopt;
  BytesView in = prefix;
  auto len = varint_decode(in);
  if (!len) return fail(fmt::format("multistream: bad message length: {}", len.error().message()));
  if (*len == 0) return fail("multistream: empty message");
  if (*len > kMsMaxMessage) return fail(fmt::format("multistream: message too long ({} bytes)", *len));
  return static_cast<size_t>(*len);
}

Result<std::string> ms_parse_body(BytesView body) {
  if (body.empty() || body.back() != '\n') return fail("multistream: message does not end with a newline");
  return std::string(body.begin(), body.end() - 1);
}

Task<Result<std::string>> ms_read_message(Stream& s) {
  auto read_failed = [](const Error& e) {
    return fail(Error::wrap(fmt::format("multistream: read: {}", e.message()), e));
  };
  Bytes prefix;
  std::optional<size_t> len;
  while (!len) {
    uint8_t b = 0;
    if (auto r = co_await read_exact(s, {&b, 1}); !r) co_return read_failed(r.error());
    prefix.push_back(b);
    auto parsed = ms_parse_length(prefix);
    if (!parsed) co_return fail(parsed.error());
    len = *parsed;
  }
  Bytes body(*len);
  if (auto r = co_await read_exact(s, body); !r) co_return read_failed(r.error());
  co_return ms_parse_body(body);
}

bool ms_valid_protocol(std::string_view protocol) {
  return !protocol.empty() && protocol.size() + 1 <= kMsMaxMessage && protocol.find('\n') == std::string_view::npos;
}

}  // namespace kb::p2p::detail
