// "/fernhold/msg/0.2.0": one text line to a home, one reply line back.
#include <algorithm>

#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/transfer/transfer_service.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxMessage = 65536;
constexpr std::uint64_t kReplyReadLimit = 65600;
constexpr auto kMessageDeadline = 60s;

// Trimmed, then every carriage return and line feed a blank.
std::string clean_message(std::string_view text) {
  std::string out(util::trim_space(text));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

Result<std::string> check_message(std::string_view text) {
  std::string clean = clean_message(text);
  if (clean.empty()) return fail(ErrEmptyMessage);
  if (clean.size() > kMaxMessage) return fail("message too long");
  return clean;
}

}  // namespace

Task<Result<std::string>> TransferService::send_message(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints,
                                                        std::string text) {
  auto clean = check_message(text);
  if (!clean) co_return fail(clean.error());
  std::string reply;
  std::function<Task<Result<void>>()> attempt = [&]() { return do_message(peer, hints, *clean, reply); };
  auto r = co_await retry_stale(peer, std::move(attempt));
  if (!r) {
    emit(ev::SendMsgFail{peer.to_base58(), r.error()});
    co_return fail(r.error());
  }
  emit(ev::SendMsg{peer.to_base58(), reply});
  co_return reply;
}

Task<Result<std::string>> TransferService::send_message_to_peer(std::string peer, std::string text) {
  auto id = p2p::PeerId::parse(util::trim_space(peer));
  if (!id) co_return fail(invalid_peer_id(id.error()));
  auto clean = check_message(text);
  if (!clean) co_return fail(clean.error());
  std::vector<p2p::Multiaddr> no_hints;
  co_return co_await send_message(std::move(*id), std::move(no_hints), std::move(*clean));
}

Task<Result<void>> TransferService::do_message(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::string text,
                                               std::string& reply) {
  auto opened = co_await open(peer, std::move(hints), std::string(proto::Msg));
  if (!opened) co_return fail(opened.error());
  auto s = std::move(*opened);
  s->set_deadline(Clock::now() + kMessageDeadline);
  text += '\n';
  (void)co_await s->write(bytes_of(text));  // a failed write shows as a failed reply
  BufReader r(*s, BufReader::kDefaultSize, kReplyReadLimit);
  auto line = co_await read_line(r, kReplyReadLimit);
  co_await s->close();
  const std::string got = line ? std::string(util::trim_space(*line)) : std::string();
  if (!line && got.empty()) co_return fail(Error::wrap("read reply: " + line.error().message(), line.error()));
  if (auto refusal = classify_reply(got)) co_return fail(refusal->to_error());
  reply = got;
  co_return Result<void>{};
}

Task<void> TransferService::handle_msg(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  const p2p::PeerId& peer = info.conn.peer;
  s->set_deadline(Clock::now() + opt_.header_timeout);
  BufReader r(*s, BufReader::kDefaultSize, kMaxMessage + 1);
  auto line = co_await read_line(r, kMaxMessage);
  std::string answer;
  if (!line) {
    emit(ev::MsgRejected{peer.to_base58(), line.error()});
    answer = "FERNHOLD_ERR: " + line.error().message() + "\n";
  } else {
    const std::string_view text = util::trim_space(*line);
    emit(ev::Msg{peer.to_base58(), clean_for_log(text, 300)});
    answer = util::sprintf("FERNHOLD_OK: received '%s'\n", clean_for_log(text, kMaxMessage));
  }
  (void)co_await s->write(bytes_of(answer));
  co_await s->close();
}

}  // namespace kb::node
