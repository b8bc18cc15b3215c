// The pair protocol: one request line "PAIR <code> <name>" and one reply line per
// stream. The home answers "PAIR_OK <its peer id>" or "PAIR_ERR <reason>"; the remote
// checks that the id is the one it dialled.
#include <string>
#include <vector>

#include "internal/node/errors.hpp"
#include "internal/node/pairing/pairing_service.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

// g++ 12 at -O1 takes Asio's coroutine frame allocation (aligned_alloc, released by the
// frame's own operator delete) for a mismatched pair; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::node {

namespace {

constexpr std::size_t kRequestBytes = 512;
constexpr std::size_t kRequestLine = 400;
constexpr std::size_t kReplyBytes = 1024;
constexpr std::chrono::seconds kClientDeadline{30};

constexpr std::string_view kBadRequest = "PAIR_ERR bad request";
constexpr std::string_view kRateLimited = "PAIR_ERR rate limited, wait a minute";
constexpr std::string_view kTooMany = "PAIR_ERR too many paired devices";
// The home could not keep the new device (its list was not saved): the pairing did not
// happen and may be tried again.
constexpr std::string_view kBusy = "PAIR_ERR busy, try again later";

std::string join_fields(const std::vector<std::string_view>& f, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < f.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += f[i];
  }
  return out;
}

// The name a device is stored under: fields 3 on, cleaned for the log (64 bytes), with
// single blanks between words; "device" when nothing is left.
std::string stored_name(const std::vector<std::string_view>& f) {
  const std::string cleaned = clean_for_log(join_fields(f, 2), 64);
  std::string name = join_fields(util::fields(cleaned), 0);
  return name.empty() ? "device" : name;
}

p2p::BytesView as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Answers with a success line in one write and closes the stream.
Task<void> answer_ok(std::shared_ptr<p2p::MuxedStream> s, std::string own_id) {
  const std::string line = "PAIR_OK " + own_id + "\n";
  const p2p::BytesView out = as_bytes(line);
  (void)co_await s->write(out);
  co_await s->close();
}

// What the home decides for one request; the line is written by the caller.
struct Verdict {
  std::string line;
  bool ok = false;
};

Verdict decide(NodeContext& node, PairingService& svc, const std::string& peer,
               const std::vector<std::string_view>& f) {
  const std::string own_id = node.peer_id().to_base58();
  const std::string name = stored_name(f);
  if (svc.paired().has(peer)) return {"PAIR_OK " + own_id, true};

  const auto verdict = svc.pairing().token().consume(f[1]);
  if (!svc.pairing().pairing_info().valid) svc.advert().stop_advert();
  if (!verdict.accepted) {
    svc.pair_limiter().fail(peer);
    if (node.deny_log().allow(peer)) node.emit(ev::PairRefused{peer, std::string(verdict.reason)});
    return {"PAIR_ERR " + std::string(verdict.reason), false};
  }

  PairedDevice d;
  d.id = peer;
  d.name = name;
  d.added = d.last_seen = util::unix_millis(node.now());
  d.inbox = true;
  const auto added = svc.paired().add_device(d);
  if (added.status == PairedStore::AddStatus::Full) return {std::string(kTooMany), false};
  if (added.status == PairedStore::AddStatus::SaveFailed) return {std::string(kBusy), false};
  node.emit(ev::DevicePaired{d.name, peer});
  svc.notify_paired(d);
  return {"PAIR_OK " + own_id, true};
}

// A free coroutine with its state in parameters, as the stream gates are.
Task<void> serve_pair(std::weak_ptr<const void> life, NodeContext* node, PairingService* svc,
                      std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  const auto alive = life.lock();
  if (!alive) {
    s->reset();
    co_return;
  }
  const std::string peer = info.conn.peer.to_base58();  // proven by the secure channel
  s->set_deadline(Clock::now() + node->opt().header_timeout);

  if (!svc->pair_limiter().check(peer)) {
    if (node->deny_log().allow(peer)) node->emit(ev::PairRateLimited{peer});
    co_await reject_stream(std::move(s), kRateLimited);
    co_return;
  }

  std::string line;
  {
    BufReader r(*s, kRequestBytes, kRequestBytes);
    auto read = co_await read_line(r, kRequestLine);
    if (read) line = std::move(*read);
    const auto f = util::fields(line);
    if (!read || f.size() < 2 || f[0] != "PAIR") {
      co_await reject_stream(std::move(s), kBadRequest);
      co_return;
    }
    auto verdict = decide(*node, *svc, peer, f);
    if (verdict.ok) {
      std::string own_id = node->peer_id().to_base58();
      co_await answer_ok(std::move(s), std::move(own_id));
    } else {
      co_await reject_stream(std::move(s), verdict.line);
    }
  }
}

}  // namespace

p2p::StreamHandler PairingService::handle_pair() {
  return [life = ctx_.lifetime(), node = &ctx_, svc = this](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
    return serve_pair(life, node, svc, std::move(s), std::move(info));
  };
}

void PairingService::notify_paired(const PairedDevice& d) {
  const Options& opt = ctx_.opt();
  if (!opt.on_paired) return;
  asio::post(ctx_.executor(), [cb = opt.on_paired, d] { cb(d); });
}

// The caller holds the node for the whole call.
Task<Result<void>> PairingService::pair(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string code,
                                        std::string name, Clock::time_point deadline) {
  std::function<Task<Result<void>>()> op = [this, home, addrs, code, name, deadline]() {
    return do_pair(home, addrs, code, name, deadline);
  };
  auto r = co_await ctx_.retry_stale(home, op);
  if (!r && !r.error().is(ErrOldPairHost)) ctx_.emit(ev::PairFail{r.error()});
  co_return r;
}

Task<Result<void>> PairingService::do_pair(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string code,
                                           std::string name, Clock::time_point deadline) {
  const std::string home_id = home.to_base58();
  std::string protocol(proto::Pair);
  auto opened = co_await ctx_.open(home, std::move(addrs), std::move(protocol), deadline);
  if (!opened) {
    if (is_protocol_unsupported(opened.error())) co_return fail(ErrOldPairHost);
    co_return fail(opened.error());
  }
  auto s = std::move(*opened);
  s->set_deadline(Clock::now() + kClientDeadline);

  const std::string request = "PAIR " + std::string(util::trim_space(code)) + " " + clean_device_name(name) + "\n";
  const p2p::BytesView out = as_bytes(request);
  (void)co_await s->write(out);  // a failed write shows in the read

  Result<std::string> read = std::string();
  {
    BufReader r(*s, kReplyBytes, kReplyBytes);
    read = co_await read_line(r, kReplyBytes);
  }
  co_await s->close();
  const std::string reply = read ? std::string(util::trim_space(*read)) : std::string();
  if (reply.empty() && !read) {
    // A stream opened optimistically learns only here that the home lacks the protocol.
    if (is_protocol_unsupported(read.error())) co_return fail(ErrOldPairHost);
    co_return fail(util::errorf("read reply: %w", read.error()));
  }

  ctx_.emit(ev::PairReply{home_id, reply});
  if (reply.starts_with("PAIR_OK")) {
    if (util::trim_space(std::string_view(reply).substr(7)) == home_id) co_return Result<void>{};
    co_return fail(ErrIdentityMismatch);
  }
  if (auto refusal = classify_reply(reply)) co_return fail(refusal->to_error());
  co_return fail(ReplyError{reply, "hostrefused"}.to_error());
}

}  // namespace kb::node
