#include "internal/p2p/multiformats/detail/protocols.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

using detail::kVarSize;
using detail::Protocol;
using detail::ValueKind;

std::string_view MultiaddrComponent::name() const {
  const Protocol* p = detail::protocol_by_code(code);
  return p ? p->name : std::string_view();
}

Result<std::string> MultiaddrComponent::value_text() const {
  const Protocol* p = detail::protocol_by_code(code);
  if (!p) return fail("unknown multiaddr protocol code " + std::to_string(code));
  return detail::value_to_text(*p, value);
}

namespace {

// One component of text starting at `pos` (a "/"); advances `pos` past it.
Result<MultiaddrComponent> parse_component(std::string_view text, size_t& pos) {
  size_t name_end = std::min(text.find('/', pos + 1), text.size());
  std::string_view name = text.substr(pos + 1, name_end - pos - 1);
  if (name.empty()) return fail("empty protocol name");
  const Protocol* p = detail::protocol_by_name(name);
  if (!p) return fail("unknown protocol \"" + std::string(name) + "\"");
  pos = name_end;
  if (p->kind == ValueKind::None) return MultiaddrComponent{p->code, {}};

  std::string_view value;
  if (p->kind == ValueKind::Path) {  // a path takes the rest of the text, "/" included
    value = text.substr(pos);
    pos = text.size();
  } else {
    if (pos >= text.size()) return fail("missing value for " + std::string(name));
    size_t value_end = std::min(text.find('/', pos + 1), text.size());
    value = text.substr(pos + 1, value_end - pos - 1);
    pos = value_end;
  }
  auto bytes = detail::value_from_text(*p, value);
  if (!bytes) return fail(std::string(name) + ": " + bytes.error().message());
  return MultiaddrComponent{p->code, std::move(*bytes)};
}

Result<MultiaddrComponent> decode_component(BytesView& in) {
  auto code = varint_decode(in);
  if (!code) return fail("protocol code: " + code.error().message());
  const Protocol* p = detail::protocol_by_code(*code);
  if (!p) return fail("unknown protocol code " + std::to_string(*code));
  uint64_t size = static_cast<uint64_t>(p->size);
  if (p->size == kVarSize) {
    auto len = varint_decode(in);
    if (!len) return fail(std::string(p->name) + " length: " + len.error().message());
    size = *len;
  }
  if (size > in.size()) return fail(std::string(p->name) + ": value truncated");
  MultiaddrComponent c{p->code, Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(size))};
  in = in.subspan(size);
  if (auto t = detail::value_to_text(*p, c.value); !t) {
    return fail(std::string(p->name) + ": " + t.error().message());
  }
  return c;
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (!text.starts_with('/')) return fail("invalid multiaddr \"" + std::string(text) + "\": must begin with /");
  Multiaddr m;
  size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 1 == text.size() && !m.parts_.empty()) break;  // one trailing "/"
    auto c = parse_component(text, pos);
    if (!c) return fail("invalid multiaddr \"" + std::string(text) + "\": " + c.error().message());
    m.parts_.push_back(std::move(*c));
  }
  if (m.parts_.empty()) return fail("invalid multiaddr \"" + std::string(text) + "\": empty");
  return m;
}

Result<Multiaddr> Multiaddr::decode(BytesView bytes) {
  if (bytes.empty()) return fail("invalid multiaddr: empty");
  Multiaddr m;
  while (!bytes.empty()) {
    auto c = decode_component(bytes);
    if (!c) return fail("invalid multiaddr: " + c.error().message());
    m.parts_.push_back(std::move(*c));
  }
  return m;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : parts_) {
    const Protocol* p = detail::protocol_by_code(c.code);
    out += '/';
    out += p ? std::string(p->name) : std::to_string(c.code);
    if (p && p->kind == ValueKind::None && c.value.empty()) continue;
    auto text = c.value_text();
    if (!text) {
      out += "/<invalid>";
    } else if (p->kind != ValueKind::Path) {
      out += '/';
      out += *text;
    } else {
      out += *text;
    }
  }
  return out;
}

Bytes Multiaddr::encode() const {
  Bytes out;
  for (const auto& c : parts_) {
    varint_append(out, c.code);
    const Protocol* p = detail::protocol_by_code(c.code);
    if (!p || p->size == kVarSize) varint_append(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::optional<Bytes> Multiaddr::value_for(uint64_t code) const {
  for (const auto& c : parts_) {
    if (c.code == code) return c.value;
  }
  return std::nullopt;
}

bool Multiaddr::has(uint64_t code) const {
  return std::any_of(parts_.begin(), parts_.end(), [code](const auto& c) { return c.code == code; });
}

Multiaddr Multiaddr::with(MultiaddrComponent c) const {
  Multiaddr m = *this;
  m.parts_.push_back(std::move(c));
  return m;
}

Multiaddr Multiaddr::concat(const Multiaddr& tail) const {
  Multiaddr m = *this;
  m.parts_.insert(m.parts_.end(), tail.parts_.begin(), tail.parts_.end());
  return m;
}

std::pair<Multiaddr, std::optional<Bytes>> Multiaddr::split_peer() const {
  if (parts_.empty() || parts_.back().code != ma::P2P) return {*this, std::nullopt};
  Multiaddr m = *this;
  Bytes id = std::move(m.parts_.back().value);
  m.parts_.pop_back();
  return {std::move(m), std::move(id)};
}

}  // namespace kb::p2p
