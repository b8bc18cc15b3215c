#include "internal/update/manifest.hpp"

#include <array>
#include <charconv>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::update {
namespace {

constexpr std::array<std::string_view, 4> kNoteLangs{"en", "et", "fi", "sv"};

p2p::BytesView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A string member's value; a missing member or another JSON type reads as empty.
std::string text_member(const JsonValue& obj, const std::string& name) {
  const auto it = obj.members.find(name);
  if (it == obj.members.end() || it->second.kind != JsonValue::Kind::string) return "";
  return it->second.text;
}

// A number member read from its decimal text; anything but a decimal integer reads as 0.
std::int64_t integer_member(const JsonValue& obj, const std::string& name) {
  const auto it = obj.members.find(name);
  if (it == obj.members.end() || it->second.kind != JsonValue::Kind::number) return 0;
  const auto& t = it->second.text;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

// Standard base64 with padding; line breaks are skipped as the usual decoders do.
Result<p2p::Bytes> std_base64(std::string_view s) {
  std::string text = "M";
  for (char c : s) {
    if (c != '\r' && c != '\n') text += c;
  }
  if (text.size() == 1) return p2p::Bytes{};
  return p2p::multibase_decode(text);
}

std::optional<std::int64_t> version_piece(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return v;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<Manifest> parse(std::string_view data, std::string_view key, std::string_view platform,
                       std::string_view channel) {
  if (key.size() != 32) return fail("no update key");
  auto doc = decode_first_value(data);
  if (!doc || (doc->kind != JsonValue::Kind::object && doc->kind != JsonValue::Kind::null)) {
    return fail("manifest is not JSON");
  }
  doc->kind = JsonValue::Kind::object;  // null reads as an object without members
  const auto sig = std_base64(text_member(*doc, "sig"));
  if (!sig || sig->size() != 64) return fail("manifest is not signed");
  auto canon = canonical(*doc);
  if (!canon) return fail(canon.error());
  const std::string message = std::string(kManifestTag) + *canon;
  const auto pub = p2p::PublicKey::from_raw(p2p::KeyType::Ed25519, as_bytes(key));
  if (!pub || !pub->verify(as_bytes(message), *sig)) return fail("manifest signature is invalid");

  Manifest m;
  m.version = text_member(*doc, "version");
  m.platform = text_member(*doc, "platform");
  m.channel = text_member(*doc, "channel");
  m.url = text_member(*doc, "url");
  m.size = integer_member(*doc, "size");
  m.sha256 = util::ascii_lower(text_member(*doc, "sha256"));
  m.inner = text_member(*doc, "inner");
  m.inner_sha256 = util::ascii_lower(text_member(*doc, "inner_sha256"));
  m.min_version = text_member(*doc, "min_version");
  for (auto lang : kNoteLangs) m.notes[std::string(lang)] = text_member(*doc, "notes_" + std::string(lang));

  if (m.platform != platform || m.channel != channel) {
    return fail(util::sprintf("manifest is for %s/%s", m.platform, m.channel));
  }
  const bool needs_inner = platform == "pc" || platform == "linux";
  if (!parse_ver(m.version) || m.url.empty() || m.sha256.size() != 64 || m.size <= 0 ||
      (needs_inner && (m.inner.empty() || m.inner_sha256.size() != 64))) {
    return fail("manifest is incomplete");
  }
  return m;
}

std::optional<Version> parse_ver(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t n = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (n == 3) return std::nullopt;
    const auto piece = version_piece(text.substr(0, dot));
    if (!piece) return std::nullopt;
    *parts[n++] = *piece;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool newer(std::string_view a_text, std::string_view b_text) {
  const auto a = parse_ver(a_text);
  const auto b = parse_ver(b_text);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  if (a->pre == b->pre) return false;
  if (a->pre.empty()) return true;
  if (b->pre.empty()) return false;
  return a->pre > b->pre;
}

}  // namespace kb::update
