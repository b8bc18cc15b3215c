#include "internal/node/wire/frame.hpp"

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {

namespace {

// An unsigned varint of up to ten bytes, as the peers write frame lengths.
Task<Result<std::uint64_t>> read_uvarint(BufReader& r) {
  std::uint64_t v = 0;
  for (unsigned i = 0, shift = 0; i < 10; ++i, shift += 7) {
    auto b = co_await r.read_byte();
    if (!b) {
      if (i > 0 && b.error().is(p2p::ErrEof)) co_return fail(ErrUnexpectedEof);
      co_return fail(b.error());
    }
    if (*b < 0x80) {
      if (i == 9 && *b > 1) break;
      co_return v | std::uint64_t(*b) << shift;
    }
    v |= std::uint64_t(*b & 0x7F) << shift;
  }
  co_return fail("varint overflows a 64-bit integer");
}

}  // namespace

Result<p2p::Bytes> encode_frame(const util::Json& record) { return encode_frame_text(util::dump_compact(record)); }

Result<p2p::Bytes> encode_frame_text(std::string_view body) {
  if (body.size() > kMaxFrameBody) return fail("frame too large");
  p2p::Bytes out;
  out.reserve(3 + body.size());
  p2p::varint_append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Task<Result<void>> write_frame(p2p::Stream& w, const util::Json& record) {
  auto frame = encode_frame(record);
  if (!frame) co_return fail(frame.error());
  co_return co_await w.write(*frame);
}

Task<Result<util::Json>> read_frame(BufReader& r) {
  auto body = co_await read_frame_text(r);
  if (!body) co_return fail(body.error());
  co_return util::parse_json(*body);
}

Task<Result<std::string>> read_frame_text(BufReader& r) {
  auto n = co_await read_uvarint(r);
  if (!n) co_return fail(n.error());
  if (*n == 0 || *n > kMaxFrameBody) co_return fail(util::sprintf("bad frame length %d", *n));
  std::string body(static_cast<std::size_t>(*n), '\0');
  auto got = co_await r.read_full({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
  if (!got) co_return fail(got.error().is(p2p::ErrEof) ? ErrUnexpectedEof : got.error());
  co_return body;
}

util::Json err_frame(std::string_view code, std::string_view msg) {
  util::Json f = {{"ok", false}, {"err", code}};
  if (!msg.empty()) f["msg"] = msg;
  return f;
}

}  // namespace kb::node
