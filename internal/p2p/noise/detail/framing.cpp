#include "internal/p2p/noise/detail/framing.hpp"

#include <algorithm>

namespace kb::p2p::noise {

Task<Result<void>> send_message(Stream& s, HandshakeState& hs, BytesView payload) {
  auto message = hs.write_message(payload);
  if (!message) co_return fail(message.error());
  Bytes frame(kLengthPrefix + message->size());
  put_length(frame.data(), message->size());
  std::copy(message->begin(), message->end(), frame.begin() + kLengthPrefix);
  co_return co_await s.write(frame);
}

Task<Result<Bytes>> recv_message(Stream& s, HandshakeState& hs) {
  uint8_t prefix[kLengthPrefix];
  if (auto r = co_await read_exact(s, prefix); !r) co_return fail(r.error());
  Bytes message(read_length(prefix));
  if (auto r = co_await read_exact(s, message); !r) co_return fail(r.error());
  co_return hs.read_message(message);
}

}  // namespace kb::p2p::noise
