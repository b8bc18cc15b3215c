#include "internal/p2p/multistream/multistream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/p2p/multistream/detail/message.hpp"
#include "internal/p2p/multistream/detail/negotiate.hpp"

namespace kb::p2p {

const Error ErrProtocolsNotSupported = Error::sentinel("protocols not supported");

namespace detail {

Error ms_not_supported(std::span<const std::string> protocols) {
  return Error::wrap(fmt::format("{}: [{}]", ErrProtocolsNotSupported.message(), fmt::join(protocols, " ")),
                     ErrProtocolsNotSupported);
}

Task<Result<void>> ms_write(Stream& s, const Bytes& out) {
  auto r = co_await s.write(out);
  if (!r) co_return fail(Error::wrap(fmt::format("multistream: write: {}", r.error().message()), r.error()));
  co_return Result<void>{};
}

Task<Result<void>> ms_expect_header(Stream& s) {
  auto m = co_await ms_read_message(s);
  if (!m) co_return fail(m.error());
  if (*m != kMultistreamProtocol)
    co_return fail(fmt::format("multistream: expected the multistream header, got {:?}", *m));
  co_return Result<void>{};
}

Result<bool> ms_check_answer(std::string_view answer, std::string_view proposed) {
  if (answer == proposed) return true;
  if (answer == kMsNa) return false;
  return fail(fmt::format("multistream: unexpected answer {:?} to {:?}", answer, proposed));
}

}  // namespace detail

using namespace detail;

Task<Result<std::string>> ms_select(Stream& s, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return fail(ms_not_supported(protocols));
  for (const auto& p : protocols) {
    if (!ms_valid_protocol(p)) co_return fail(fmt::format("multistream: invalid protocol id {:?}", p));
  }
  // The header and the first proposal travel together; the peer may send its header at once too.
  Bytes out;
  ms_append_message(out, kMultistreamProtocol);
  ms_append_message(out, protocols[0]);
  if (auto r = co_await ms_write(s, out); !r) co_return fail(r.error());
  if (auto r = co_await ms_expect_header(s); !r) co_return fail(r.error());
  for (size_t i = 0;;) {
    auto answer = co_await ms_read_message(s);
    if (!answer) co_return fail(answer.error());
    auto accepted = ms_check_answer(*answer, protocols[i]);
    if (!accepted) co_return fail(accepted.error());
    if (*accepted) co_return std::move(*answer);
    if (++i == protocols.size()) co_return fail(ms_not_supported(protocols));
    out.clear();
    ms_append_message(out, protocols[i]);
    if (auto r = co_await ms_write(s, out); !r) co_return fail(r.error());
  }
}

Task<Result<std::string>> ms_handle(Stream& s, std::span<const std::string> supported) {
  // Sent before reading, so a peer that waits for our header before proposing still goes on.
  Bytes out;
  ms_append_message(out, kMultistreamProtocol);
  if (auto r = co_await ms_write(s, out); !r) co_return fail(r.error());
  if (auto r = co_await ms_expect_header(s); !r) co_return fail(r.error());
  for (;;) {
    auto m = co_await ms_read_message(s);
    if (!m) co_return fail(m.error());
    out.clear();
    bool chosen = false;
    if (*m == kMsLs) {
      // One message whose text is the protocols, each a message of its own.
      Bytes list;
      for (const auto& p : supported) ms_append_message(list, p);
      ms_append_message(out, std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
    } else if (std::ranges::find(supported, *m) != supported.end()) {
      ms_append_message(out, *m);
      chosen = true;
    } else {
      ms_append_message(out, kMsNa);
    }
    if (auto r = co_await ms_write(s, out); !r) co_return fail(r.error());
    if (chosen) co_return std::move(*m);
  }
}

}  // namespace kb::p2p
