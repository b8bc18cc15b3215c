// Device control over the peer link: the "ctl" operation of the share protocol on the
// home, and the one-request client on the remote. Commands and states pass as the JSON
// text they came as; only their length is looked at.
#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/shares/paths.hpp"
#include "internal/node/shares/share_service.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxCommand = 4096;
constexpr auto kCtlStreamTimeout = 45s;
constexpr auto kCtlCallLimit = 40s;
constexpr auto kCtlAnswerTimeout = 50s;
constexpr std::size_t kCtlAnswerBuffer = 4096;

// A change, not a read: empty, "{}" and "null" only read.
bool is_change(std::string_view cmd) { return cmd.size() > 2 && cmd != "null"; }

// The error frame, then a plain close.
Task<void> ctl_err_and_close(p2p::MuxedStream& s, std::string_view code, std::string_view msg) {
  co_await send_err(s, code, msg);
  co_await s.close();
}

// {"op": "ctl", "share": id, "cmd": command}, the command as written and left out when
// empty.
std::string ctl_request(const std::string& share_id, const std::string& cmd) {
  std::string out = R"({"op":"ctl","share":)" + util::dump_compact(util::Json(share_id));
  if (!cmd.empty()) out += ",\"cmd\":" + cmd;
  out += '}';
  return out;
}

// The refusal an answer frame carries: an object whose "ok" is false.
std::optional<ShareError> ctl_refusal(std::string_view frame) {
  auto j = util::parse_json(frame);
  if (!j || !j->is_object()) return std::nullopt;
  const auto ok = j->find("ok");
  if (ok == j->end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  ShareError e;
  if (auto err = j->find("err"); err != j->end() && err->is_string()) e.code = err->get<std::string>();
  if (auto msg = j->find("msg"); msg != j->end() && msg->is_string()) e.msg = msg->get<std::string>();
  return e;
}

}  // namespace

void ShareService::set_control(ControlFunc f) {
  std::lock_guard lk(mu_);
  control_ = std::move(f);
}

ControlFunc ShareService::control_func() const {
  std::lock_guard lk(mu_);
  return control_;
}

Task<void> ShareService::op_ctl(std::shared_ptr<p2p::MuxedStream> s, const std::string& peer, const ShareReq& req,
                                std::string_view frame) {
  const ControlFunc fn = control_func();
  const auto share = store_.get(req.share);
  const auto perm = ctx_.perm(peer, req.share);
  if (!share || perm.empty() || !share->enabled || !share->is_device()) {
    if (ctx_.deny_log().allow(peer + req.share)) ctx_.emit(ev::CtlRefused{peer, req.share});
    co_return co_await reject_frame(std::move(s), kForbidden, "");
  }
  if (!fn || share->ctl.empty()) co_return co_await reject_frame(std::move(s), kUnsupported, "no control");
  std::string cmd(util::raw_member(frame, "cmd").value_or(""));
  if (cmd.size() > kMaxCommand) co_return co_await reject_frame(std::move(s), kBadRequest, "command too long");
  const bool change = is_change(cmd);
  // A read grant reads the device; only "rw" commands it.
  if (change && perm != "rw") {
    if (ctx_.deny_log().allow(peer + req.share)) {
      ctx_.emit(ev::ShareRefused{peer, req.op, req.share, std::string(kForbidden)});
    }
    co_return co_await reject_frame(std::move(s), kForbidden, "");
  }

  s->set_deadline(Clock::now() + kCtlStreamTimeout);
  auto call = util::with_timeout(fn(*share, cmd), kCtlCallLimit,
                                 Error("context deadline exceeded", std::make_error_code(std::errc::timed_out)));
  auto state = co_await std::move(call);
  if (!state) co_return co_await ctl_err_and_close(*s, kIoError, state.error().message());
  if (change) ctx_.emit(ev::CtlChanged{peer, share->id, cmd});
  const std::string answer = R"({"ok":true,"state":)" + (state->empty() ? std::string("null") : *state) + "}";
  auto out = encode_frame_text(answer);
  // A state too large for one frame (a camera still) is refused in words, so the remote
  // does not take the silence for a stale connection and run the command again.
  if (!out) co_return co_await ctl_err_and_close(*s, "too_large", "answer too large");
  (void)co_await s->write(*out);
  co_await s->close();
}

Task<Result<std::string>> ShareService::control(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs,
                                                std::string share_id, std::string cmd) {
  const std::string req = ctl_request(share_id, cmd);
  std::string state;
  std::function<Task<Result<void>>()> attempt = [&]() -> Task<Result<void>> {
    auto opened = co_await ctx_.open(home, addrs, std::string(proto::Share));
    if (!opened) {
      if (is_protocol_unsupported(opened.error())) co_return fail(ErrOldShareHost);
      co_return fail(opened.error());
    }
    std::shared_ptr<p2p::MuxedStream> s = *opened;
    s->set_deadline(Clock::now() + kCtlAnswerTimeout);
    auto frame = encode_frame_text(req);
    if (!frame) {
      s->reset();
      co_return fail(frame.error());
    }
    if (auto w = co_await s->write(*frame); !w) {
      s->reset();
      if (is_protocol_unsupported(w.error())) co_return fail(ErrOldShareHost);
      co_return fail(w.error());
    }
    BufReader r(*s, kCtlAnswerBuffer);
    auto text = co_await read_frame_text(r);
    if (!text) {
      s->reset();
      if (is_protocol_unsupported(text.error())) co_return fail(ErrOldShareHost);
      co_return fail(text.error());
    }
    co_await s->close();
    if (auto refused = ctl_refusal(*text)) co_return fail(refused->to_error());
    auto parsed = util::parse_json(*text);
    if (!parsed) co_return fail(parsed.error());
    if (!parsed->is_object())
      co_return fail(util::sprintf("cannot decode control answer from %s", parsed->type_name()));
    state = std::string(util::raw_member(*text, "state").value_or(""));
    co_return Result<void>{};
  };
  auto r = co_await ctx_.retry_stale(home, attempt);
  if (!r) co_return fail(r.error());
  if (state.empty()) co_return fail("empty answer");
  co_return state;
}

}  // namespace kb::node
