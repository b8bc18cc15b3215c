#include "app/pairing/invite_mail.hpp"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/version.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/update/https_get.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvitePath = "/v1/invite-mail";
constexpr std::string_view kInviteHost = "https://invite.kitebarrow.app";
constexpr auto kInviteLimit = 20s;
constexpr auto kInviteWindow = 30min;

// Compiled once, when the program starts.
const RE2 kMailAddress(
    "^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]{1,64}@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
    "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$");

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string hex_of(const p2p::Bytes& b) { return p2p::hex_encode(p2p::BytesView(b.data(), b.size())); }

// The service's answer: members missing or of another type keep their defaults.
struct InviteAnswer {
  bool ok = false;
  std::string error;
};

InviteAnswer read_answer(const std::string& body) {
  InviteAnswer out;
  auto j = util::Json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) out.ok = it->get<bool>();
  if (auto it = j.find("error"); it != j.end() && it->is_string()) out.error = it->get<std::string>();
  return out;
}

}  // namespace

std::string invite_service_url() {
  const char* env = std::getenv("KBW_TEST_INVITE_URL");
  std::string base = env && *env ? std::string(env) : std::string(kInviteHost);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kInvitePath);
}

Result<std::string> invite_address(std::string_view raw) {
  std::string to(trim_blanks(raw));
  for (auto& c : to) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (to.size() >= 255 || !RE2::FullMatch(to, kMailAddress)) return fail(uerr("err.mailInvalid", "invalid address"));
  return to;
}

std::string invite_lang(std::string_view raw) {
  for (std::string_view l : {"en", "et", "fi", "sv"}) {
    if (raw == l) return std::string(l);
  }
  return "fi";
}

std::string invite_signed_text(std::int64_t ts, std::string_view nonce, std::string_view to, std::string_view lang,
                               std::string_view link) {
  std::string out(kInviteTag);
  const std::string digits = std::to_string(ts);
  for (std::string_view part : {std::string_view(digits), nonce, to, lang, link}) {
    out += '\n';
    out += part;
  }
  return out;
}

std::string_view invite_refusal_code(std::string_view word) {
  if (word == "busy" || word == "limit_install" || word == "limit_recipient") return "err.mailLimit";
  if (word == "clock_skew") return "err.mailClock";
  if (word == "invalid_email") return "err.mailInvalid";
  return "err.mailFailed";
}

Task<Result<util::Json>> send_invite_mail(App& a, std::string raw_to, std::string raw_lang) {
  auto to = invite_address(raw_to);
  if (!to) co_return std::unexpected(to.error());
  const std::string lang = invite_lang(raw_lang);
  node::Node& n = a.node();
  if (!n.running()) co_return std::unexpected(uerr("err.sharingoff", "host not running"));
  if (!n.pairing_info().valid) {
    auto started = n.start_pairing();
    if (!started) co_return std::unexpected(uerr("err.sharingoff", started.error().message()));
  }
  const std::string link = a.pair_uri();
  if (link.empty()) co_return std::unexpected(uerr("err.pairoff", "pairing mode is off"));

  std::array<std::uint8_t, 16> nonce_bytes{};
  if (RAND_bytes(nonce_bytes.data(), static_cast<int>(nonce_bytes.size())) != 1) {
    co_return fail("secure random source failed");
  }
  const std::string nonce = p2p::hex_encode(p2p::BytesView(nonce_bytes.data(), nonce_bytes.size()));
  const std::int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text = invite_signed_text(ts, nonce, *to, lang, link);
  auto signed_text = n.sign_identity(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!signed_text) co_return std::unexpected(signed_text.error());

  util::Json body = util::Json::object();
  body["ts"] = ts;
  body["nonce"] = nonce;
  body["to"] = *to;
  body["lang"] = lang;
  body["link"] = link;
  body["pub"] = hex_of(signed_text->pub);
  body["sig"] = hex_of(signed_text->sig);

  update::HttpsRequest req;
  req.method = "POST";
  req.url = invite_service_url();
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string("Kitebarrow/") + kVersion}};
  req.body = util::dump_compact(body);
  req.limit = kInviteLimit;
  std::string answer;
  update::BodyReader reader;
  reader.on_status = [](int) { return true; };
  reader.on_piece = [&answer](std::string_view piece) -> Result<bool> {
    const std::size_t room = kInviteAnswerMax - answer.size();
    answer.append(piece.substr(0, room));
    return answer.size() < kInviteAnswerMax;
  };
  auto status = co_await update::https_request(std::move(req), std::move(reader));
  // The link carries the pairing code: no error text may hold it, and the transport's
  // own text names only the service.
  if (!status) co_return std::unexpected(uerr("err.mailOffline", status.error().message()));
  const InviteAnswer got = read_answer(answer);
  if (*status != 200 || !got.ok) {
    co_return std::unexpected(
        uerr(invite_refusal_code(got.error), util::sprintf("invite mail: HTTP %d %s", *status, got.error)));
  }
  n.extend_pairing(kInviteWindow);
  util::Json out = util::Json::object();
  out["sent"] = true;
  out["to"] = *to;
  co_return out;
}

}  // namespace kb::app
