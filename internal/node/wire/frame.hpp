// The frame codec of the framed protocols: an unsigned varint length of 1 to 65,536
// followed by that many bytes of JSON; and the error frame a home answers instead of a
// result.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/node/wire/bufreader.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

inline constexpr std::size_t kMaxFrameBody = 65536;

// The length prefix and the JSON body as one buffer; "frame too large" above
// kMaxFrameBody bytes of body.
Result<p2p::Bytes> encode_frame(const util::Json& record);

// The same for a body already written as JSON text, sent as it is.
Result<p2p::Bytes> encode_frame_text(std::string_view body);

// Writes one frame with a single write; nothing is written when encoding fails.
Task<Result<void>> write_frame(p2p::Stream& w, const util::Json& record);

// Reads one frame. Fails with the stream's error before the first byte (p2p::ErrEof
// when it ended), ErrUnexpectedEof inside the length or the body, "varint overflows a
// 64-bit integer", "bad frame length %d" (nothing more is read), or the JSON error.
Task<Result<util::Json>> read_frame(BufReader& r);
// The same, giving the body as it came; only its length is checked.
Task<Result<std::string>> read_frame_text(BufReader& r);

// {"ok": false, "err": code, "msg": msg}, without "msg" when it is empty.
util::Json err_frame(std::string_view code, std::string_view msg);

}  // namespace kb::node
