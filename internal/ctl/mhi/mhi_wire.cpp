#include <cmath>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/ctl/ctl.hpp"
#include "internal/ctl/mhi/mhi.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl::mhi {

using util::Json;

namespace {

constexpr std::string_view kAnonymousId = "zmoxhxcnau-xhhic";

// Mode and fan codes, in the order the interface offers them.
constexpr std::pair<std::string_view, std::uint8_t> kModes[] = {
    {"auto", 0}, {"cool", 8}, {"heat", 16}, {"dry", 4}, {"fan", 12}};
constexpr std::pair<std::string_view, std::uint8_t> kFans[] = {{"auto", 7}, {"1", 0}, {"2", 1}, {"3", 2}, {"4", 6}};

std::optional<std::uint8_t> code_of(const auto& table, std::string_view name) {
  for (const auto& [n, c] : table) {
    if (n == name) return c;
  }
  return std::nullopt;
}

std::string hex_sha256(std::string_view text, std::size_t digits) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; out.size() < digits; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  out.resize(digits);
  return out;
}

// Linear between the fixed points (index, value), as single-precision values.
struct Table {
  std::array<double, 256> v{};
  explicit Table(std::initializer_list<std::pair<int, float>> points) {
    auto from = points.begin();
    for (auto to = from + 1; to != points.end(); from = to++) {
      for (int i = from->first; i <= to->first; ++i) {
        const float f = from->second + (to->second - from->second) * static_cast<float>(i - from->first) /
                                           static_cast<float>(to->first - from->first);
        v[i] = round_to(static_cast<double>(f), 1);
      }
    }
  }
};

// The anchors every 16 entries and at 255; the first entries saturate.
const Table& indoor() {
  static const Table t({{0, -30.0f},
                        {15, -30.0f},
                        {16, -29.0f},
                        {32, -16.5f},
                        {48, -8.3f},
                        {64, -2.0f},
                        {80, 3.5f},
                        {96, 8.3f},
                        {112, 13.0f},
                        {128, 17.2f},
                        {144, 21.2f},
                        {160, 25.2f},
                        {176, 29.2f},
                        {192, 33.5f},
                        {208, 37.7f},
                        {224, 42.3f},
                        {240, 47.0f},
                        {255, 52.0f}});
  return t;
}
const Table& outdoor() {
  static const Table t({{0, -50.0f},
                        {4, -50.0f},
                        {16, -33.0f},
                        {32, -21.5f},
                        {48, -14.0f},
                        {64, -8.0f},
                        {80, -3.0f},
                        {96, 1.6f},
                        {112, 5.7f},
                        {128, 9.7f},
                        {144, 13.7f},
                        {160, 17.5f},
                        {176, 21.2f},
                        {192, 25.2f},
                        {208, 29.2f},
                        {224, 33.5f},
                        {240, 38.0f},
                        {255, 43.0f}});
  return t;
}

}  // namespace

double indoor_temp(std::uint8_t i) { return indoor().v[i]; }
double outdoor_temp(std::uint8_t i) { return outdoor().v[i]; }

std::pair<std::string, std::string> ids(std::string_view unit_id, std::string_view configured_operator) {
  if (unit_id.empty()) return {std::string(kAnonymousId), std::string(kAnonymousId)};
  std::string n(unit_id);
  while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.pop_back();
  while (!n.empty() && std::isspace(static_cast<unsigned char>(n.front()))) n.erase(0, 1);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string op = "kbw-" + hex_sha256("kitebarrow-wfrac-operator-v1|" + n, 24);
  if (!configured_operator.empty()) op = std::string(configured_operator);
  return {op, "kbw-" + hex_sha256("kitebarrow-wfrac-device-v1|" + n, 12)};
}

std::int64_t result_of(const Json& answer) {
  const Json* r = answer.is_object() && answer.contains("result") ? &answer["result"] : nullptr;
  if (!r) return -1;
  if (r->is_number()) return static_cast<std::int64_t>(r->get<double>());
  if (r->is_string()) {
    const std::string& s = r->get_ref<const std::string&>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(d)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return -1;
}

std::int64_t version_of(const Json& contents, std::string_view key) {
  if (!contents.is_object() || !contents.contains(std::string(key))) return 0;
  const Json& part = contents[std::string(key)];
  if (!part.is_object() || !part.contains("firmVer") || !part["firmVer"].is_string()) return 0;
  const std::string& s = part["firmVer"].get_ref<const std::string&>();
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(d)) return 0;
  return static_cast<std::int64_t>(d);
}

bool is_v2(const Json& contents, const Block& block) {
  if ((block[0] & 0x7F) == 3) return version_of(contents, "wireless") >= 40;
  const auto m = version_of(contents, "mcu");
  return (m >= 140 && m <= 199) || (m >= 220 && m <= 299);
}

std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int q[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        q[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      q[k] = val(c);
      if (q[k] < 0) return std::nullopt;
    }
    const std::uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Result<Status> decode(const Json& contents) {
  std::string text;
  if (contents.is_object() && contents.contains("airconStat") && contents["airconStat"].is_string()) {
    text = contents["airconStat"].get<std::string>();
  }
  auto bytes = unbase64(text);
  if (!bytes || bytes->size() <= 20) return fail("bad airconStat");
  const std::size_t n = (*bytes)[18];
  if (bytes->size() < 40 + 4 * n) return fail("short airconStat");
  Status s;
  std::copy_n(bytes->begin() + 21 + 4 * n, 18, s.block.begin());
  const std::size_t count = (*bytes)[39 + 4 * n];
  const std::size_t from = 40 + 4 * n;
  for (std::size_t r = 0; r < count && from + 4 * r + 4 <= bytes->size(); ++r) {
    Record rec;
    std::copy_n(bytes->begin() + from + 4 * r, 4, rec.begin());
    s.records.push_back(rec);
  }
  return s;
}

State state_of(const Status& st) {
  const Block& b = st.block;
  State s;
  s.type = "thermostat";
  s.model = "MHI WF-RAC";
  Thermo t;
  t.min = 18;
  t.max = 30;
  t.step = 0.5;
  t.modes = std::vector<std::string>{};
  for (const auto& [n, c] : kModes) t.modes->emplace_back(n);
  t.fans = std::vector<std::string>{};
  for (const auto& [n, c] : kFans) t.fans->emplace_back(n);
  for (const auto& [n, c] : kModes) {
    if (c == (b[2] & 0x3C)) t.mode = n;
  }
  t.fan = "auto";
  for (const auto& [n, c] : kFans) {
    if (c == (b[3] & 0x0F)) t.fan = n;
  }
  t.on = (b[2] & 0x03) == 1;
  t.set = (b[4] & 0x7F) * 0.5;
  t.room = indoor_temp(b[5]);
  if (b[6] & 0x80) {
    t.error = util::sprintf("M%02d", b[6] & 0x7F);
  } else if (b[6] & 0x7F) {
    t.error = util::sprintf("E%d", b[6] & 0x7F);
  }
  t.running = b[9] & 0x02;
  t.defrost = b[9] & 0x01;
  for (const auto& r : st.records) {
    if (r[0] == 0x80 && (r[1] & 0x30) == 0x20) t.room = indoor_temp(r[2]);
    if (r[0] == 0x80 && (r[1] & 0x30) == 0x10) t.out = outdoor_temp(r[2]);
    if (r[0] == 0x94 && r[1] == 0x10) t.kwh = 0.25 * (r[3] * 256 + r[2]);
  }
  s.thermo = std::move(t);
  return s;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

Result<std::string> command(const Block& current, const Change& ch) {
  std::optional<std::uint8_t> mode, fan;
  if (!ch.mode.empty()) {
    mode = code_of(kModes, ch.mode);
    if (!mode) return fail(util::sprintf("unknown mode %q", ch.mode));
  }
  if (!ch.fan.empty()) {
    fan = code_of(kFans, ch.fan);
    if (!fan) return fail(util::sprintf("unknown fan %q", ch.fan));
  }
  if (ch.set && (*ch.set < 16 || *ch.set > 31)) return fail(util::sprintf("setpoint %.1f out of range", *ch.set));
  if (!ch.power && !ch.set && !mode && !fan) return fail("nothing to change");
  std::array<std::uint8_t, 50> out{};
  if (ch.power) out[2] = *ch.power ? 0x03 : 0x02;
  if (mode) out[2] |= *mode | 0x20;
  if (fan) out[3] = *fan | 0x08;
  if (ch.set) out[4] = static_cast<std::uint8_t>(static_cast<int>(2 * *ch.set + 0.25)) | 0x80;
  out[5] = 0xFF;
  out[8] = current[8] & 0x08;
  constexpr std::uint8_t kTrailer[] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(kTrailer), std::end(kTrailer), out.begin() + 18);
  std::uint16_t crc = crc16(out.data(), 23);
  out[23] = crc & 0xFF;
  out[24] = crc >> 8;
  std::copy(current.begin(), current.end(), out.begin() + 25);
  std::copy(std::begin(kTrailer), std::end(kTrailer), out.begin() + 43);
  crc = crc16(out.data() + 25, 23);
  out[48] = crc & 0xFF;
  out[49] = crc >> 8;
  return base64(out.data(), out.size());
}

bool applied(const State& s, const Change& ch) {
  if (!s.thermo) return false;
  const Thermo& t = *s.thermo;
  if (ch.power && *ch.power != t.on) return false;
  if (!ch.mode.empty() && ch.mode != t.mode) return false;
  if (!ch.fan.empty() && ch.fan != t.fan) return false;
  if (ch.set && 0.5 * static_cast<int>(2 * *ch.set + 0.25) != t.set) return false;
  return true;
}

}  // namespace kb::ctl::mhi
