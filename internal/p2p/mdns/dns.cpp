#include "internal/p2p/mdns/dns.hpp"

#include <map>

namespace kb::p2p::mdns {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // wire bytes, final zero included
constexpr std::uint16_t kTopBit = 0x8000;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ---- writing ---------------------------------------------------------------------------

class Writer {
 public:
  Bytes out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(BytesView b) { out.insert(out.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

  // Writes the name, pointing at an earlier copy of its longest known tail.
  Result<void> name(const Name& n) {
    if (n.wire_size() > kMaxName) return fail("dns: name too long");
    const auto& labels = n.labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::string key = tail_key(labels, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      if (labels[i].empty() || labels[i].size() > kMaxLabel) return fail("dns: bad label length");
      if (out.size() < 0x4000) offsets_.emplace(key, out.size());
      u8(static_cast<std::uint8_t>(labels[i].size()));
      raw(labels[i]);
    }
    u8(0);
    return {};
  }

 private:
  static std::string tail_key(const std::vector<std::string>& labels, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < labels.size(); ++i) {
      key.push_back(static_cast<char>(labels[i].size()));
      for (char c : labels[i]) key.push_back(ascii_lower(c));
    }
    return key;
  }

  std::map<std::string, std::size_t> offsets_;
};

template <class T>
bool holds(const RecordData& d) {
  return std::holds_alternative<T>(d);
}

Result<void> write_data(Writer& w, const Record& r) {
  const auto& d = r.data;
  if (const auto* raw = std::get_if<RawData>(&d)) {
    w.raw(raw->bytes);
    return {};
  }
  const bool fits = (r.type == rr::A && holds<AData>(d)) || (r.type == rr::AAAA && holds<AaaaData>(d)) ||
                    (r.type == rr::PTR && holds<PtrData>(d)) || (r.type == rr::SRV && holds<SrvData>(d)) ||
                    (r.type == rr::TXT && holds<TxtData>(d));
  if (!fits) return fail("dns: record data does not fit its type");
  if (const auto* a = std::get_if<AData>(&d)) {
    w.raw(a->addr);
  } else if (const auto* aaaa = std::get_if<AaaaData>(&d)) {
    w.raw(aaaa->addr);
  } else if (const auto* ptr = std::get_if<PtrData>(&d)) {
    return w.name(ptr->target);
  } else if (const auto* srv = std::get_if<SrvData>(&d)) {
    w.u16(srv->priority);
    w.u16(srv->weight);
    w.u16(srv->port);
    return w.name(srv->target);
  } else if (const auto* txt = std::get_if<TxtData>(&d)) {
    // A TXT record holds at least one string; none is written as one empty string.
    if (txt->strings.empty()) w.u8(0);
    for (const auto& s : txt->strings) {
      if (s.size() > 255) return fail("dns: TXT string over 255 bytes");
      w.u8(static_cast<std::uint8_t>(s.size()));
      w.raw(s);
    }
  }
  return {};
}

Result<void> write_record(Writer& w, const Record& r) {
  if (auto ok = w.name(r.name); !ok) return ok;
  w.u16(r.type);
  w.u16(static_cast<std::uint16_t>((r.rclass & 0x7FFF) | (r.cache_flush ? kTopBit : 0)));
  w.u32(r.ttl);
  const std::size_t len_at = w.out.size();
  w.u16(0);
  if (auto ok = write_data(w, r); !ok) return ok;
  const std::size_t len = w.out.size() - len_at - 2;
  if (len > 0xFFFF) return fail("dns: record data too long");
  w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<std::uint8_t>(len);
  return {};
}

// ---- reading ---------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(BytesView p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }

  Result<std::uint16_t> u16() {
    if (left() < 2) return fail("dns: truncated message");
    std::uint16_t v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
  }
  BytesView take(std::size_t n) {
    BytesView v = p_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // Every compression pointer must point before the place the walk came from, so each
  // jump goes strictly backwards and the walk ends.
  Result<Name> name() {
    std::vector<std::string> labels;
    std::size_t cur = pos_, limit = pos_, wire = 1;
    bool jumped = false;
    for (;;) {
      if (cur >= p_.size()) return fail("dns: truncated name");
      const std::uint8_t len = p_[cur];
      if (len == 0) {
        if (!jumped) pos_ = cur + 1;
        return Name(std::move(labels));
      }
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return fail("dns: truncated name");
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[cur + 1];
        if (target >= limit) return fail("dns: bad compression pointer");
        if (!jumped) pos_ = cur + 2;
        jumped = true;
        limit = cur = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail("dns: bad label type");
      if (cur + 1 + len > p_.size()) return fail("dns: truncated name");
      wire += 1 + len;
      if (wire > kMaxName) return fail("dns: name too long");
      labels.emplace_back(reinterpret_cast<const char*>(p_.data() + cur + 1), len);
      cur += 1 + len;
    }
  }

 private:
  BytesView p_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
Result<RecordData> read_fixed(BytesView d, const char* what) {
  if (d.size() != N) return fail(std::string("dns: bad ") + what + " record");
  std::array<std::uint8_t, N> a{};
  std::copy(d.begin(), d.end(), a.begin());
  if constexpr (N == 4)
    return AData{a};
  else
    return AaaaData{a};
}

Result<RecordData> read_txt(BytesView d) {
  TxtData txt;
  if (d.empty()) txt.strings.emplace_back();  // treated as one empty string
  std::size_t i = 0;
  while (i < d.size()) {
    const std::size_t len = d[i];
    if (i + 1 + len > d.size()) return fail("dns: bad TXT record");
    txt.strings.emplace_back(reinterpret_cast<const char*>(d.data() + i + 1), len);
    i += 1 + len;
  }
  return txt;
}

// Reads a name that must end exactly at `end`, the end of the record data.
Result<Name> read_name_in(Reader& r, std::size_t end, const char* what) {
  auto n = r.name();
  if (!n) return n;
  if (r.pos() != end) return fail(std::string("dns: bad ") + what + " record");
  return n;
}

Result<RecordData> read_data(Reader& r, std::uint16_t type, std::size_t len) {
  const std::size_t end = r.pos() + len;
  switch (type) {
    case rr::A:
      return read_fixed<4>(r.take(len), "A");
    case rr::AAAA:
      return read_fixed<16>(r.take(len), "AAAA");
    case rr::TXT:
      return read_txt(r.take(len));
    case rr::PTR: {
      // The name is read from the whole packet (it may point backwards) but must not run
      // past the record data.
      Reader sub = r;
      auto n = read_name_in(sub, end, "PTR");
      if (!n) return std::unexpected(n.error());
      r.take(len);
      return PtrData{std::move(*n)};
    }
    case rr::SRV: {
      if (len < 7) return fail("dns: bad SRV record");
      SrvData srv;
      srv.priority = *r.u16();
      srv.weight = *r.u16();
      srv.port = *r.u16();
      Reader sub = r;
      auto n = read_name_in(sub, end, "SRV");
      if (!n) return std::unexpected(n.error());
      r.take(len - 6);
      srv.target = std::move(*n);
      return srv;
    }
    default: {
      BytesView b = r.take(len);
      return RawData{Bytes(b.begin(), b.end())};
    }
  }
}

Result<Record> read_record(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  rec.name = std::move(*name);
  // Type, class, TTL and data length: 10 fixed bytes.
  if (r.left() < 10) return fail("dns: truncated record");
  rec.type = *r.u16();
  const std::uint16_t cls = *r.u16();
  rec.rclass = cls & 0x7FFF;
  rec.cache_flush = (cls & kTopBit) != 0;
  rec.ttl = *r.u32();
  const std::uint16_t len = *r.u16();
  if (len > r.left()) return fail("dns: truncated record");
  auto data = read_data(r, rec.type, len);
  if (!data) return std::unexpected(data.error());
  rec.data = std::move(*data);
  return rec;
}

Result<void> read_records(Reader& r, std::uint16_t count, std::vector<Record>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    auto rec = read_record(r);
    if (!rec) return std::unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
  return {};
}

}  // namespace

// ---- Name ------------------------------------------------------------------------------

Result<Name> Name::parse(std::string_view text) {
  if (text == ".") return Name();
  std::vector<std::string> labels;
  std::string cur;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      cur.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      if (cur.empty()) return fail("dns: empty label");
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (escaped) return fail("dns: dangling escape");
  if (!cur.empty()) labels.push_back(std::move(cur));
  Name n(std::move(labels));
  for (const auto& l : n.labels_) {
    if (l.size() > kMaxLabel) return fail("dns: bad label length");
  }
  if (n.wire_size() > kMaxName) return fail("dns: name too long");
  return n;
}

Name Name::join(std::string_view first, const Name& rest) {
  std::vector<std::string> labels;
  labels.reserve(rest.labels_.size() + 1);
  labels.emplace_back(first);
  labels.insert(labels.end(), rest.labels_.begin(), rest.labels_.end());
  return Name(std::move(labels));
}

std::string Name::to_string() const {
  std::string out;
  for (const auto& l : labels_) {
    for (char c : l) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out.empty() ? "." : out;
}

std::size_t Name::wire_size() const {
  std::size_t n = 1;
  for (const auto& l : labels_) n += 1 + l.size();
  return n;
}

bool Name::is_child_of(const Name& rest) const {
  if (labels_.size() != rest.labels_.size() + 1) return false;
  for (std::size_t i = 0; i < rest.labels_.size(); ++i) {
    if (!label_equal(labels_[i + 1], rest.labels_[i])) return false;
  }
  return true;
}

bool operator==(const Name& a, const Name& b) {
  if (a.labels_.size() != b.labels_.size()) return false;
  for (std::size_t i = 0; i < a.labels_.size(); ++i) {
    if (!label_equal(a.labels_[i], b.labels_[i])) return false;
  }
  return true;
}

// ---- messages --------------------------------------------------------------------------

Result<Bytes> encode(const Message& m) {
  const std::size_t limit = 0xFFFF;
  if (m.questions.size() > limit || m.answers.size() > limit || m.authorities.size() > limit ||
      m.additionals.size() > limit) {
    return fail("dns: too many entries");
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = write_record(w, r); !ok) return std::unexpected(ok.error());
    }
  }
  return std::move(w.out);
}

Result<Message> decode(BytesView packet) {
  Reader r(packet);
  if (r.left() < 12) return fail("dns: truncated message");
  Message m;
  m.id = *r.u16();
  m.flags = *r.u16();
  const std::uint16_t qd = *r.u16(), an = *r.u16(), ns = *r.u16(), ar = *r.u16();
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    if (r.left() < 4) return fail("dns: truncated question");
    q.type = *r.u16();
    const std::uint16_t cls = *r.u16();
    q.qclass = cls & 0x7FFF;
    q.unicast_response = (cls & kTopBit) != 0;
    m.questions.push_back(std::move(q));
  }
  for (auto [count, out] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    if (auto ok = read_records(r, count, *out); !ok) return std::unexpected(ok.error());
  }
  return m;
}

}  // namespace kb::p2p::mdns
