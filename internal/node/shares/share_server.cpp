#include "internal/node/shares/share_server.hpp"

#include <openssl/evp.h>

#include <locale.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cwctype>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/node/shares/fields.hpp"
#include "internal/node/shares/paths.hpp"
#include "internal/node/thumbs/thumbs.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

Result<ShareReq> parse_share_req(const util::Json& j) {
  ShareReq r;
  if (j.is_null()) return r;
  if (!j.is_object()) return fail("request is not an object");
  struct Text {
    std::string_view key;
    std::string ShareReq::*to;
  };
  static constexpr std::array<Text, 8> texts{{{"op", &ShareReq::op},
                                              {"share", &ShareReq::share},
                                              {"path", &ShareReq::path},
                                              {"dir", &ShareReq::dir},
                                              {"name", &ShareReq::name},
                                              {"cursor", &ShareReq::cursor},
                                              {"sort", &ShareReq::sort},
                                              {"q", &ShareReq::q}}};
  for (const auto& t : texts) {
    if (auto ok = json_text(j, t.key, r.*t.to); !ok) return fail(ok.error());
  }
  struct Int {
    std::string_view key;
    std::int64_t ShareReq::*to;
  };
  static constexpr std::array<Int, 4> ints{
      {{"limit", &ShareReq::limit}, {"offset", &ShareReq::offset}, {"size", &ShareReq::size}, {"max", &ShareReq::max}}};
  for (const auto& i : ints) {
    if (auto ok = json_int(j, i.key, r.*i.to); !ok) return fail(ok.error());
  }
  if (const auto* v = json_field(j, "length"); v && !v->is_null()) {
    std::int64_t n = 0;
    if (auto ok = json_int(j, "length", n); !ok) return fail(ok.error());
    r.length = n;
  }
  if (const auto* v = json_field(j, "cmd")) r.cmd = *v;
  return r;
}

std::string_view authorize_code(const std::optional<Share>& share, std::string_view perm, std::string_view op) {
  if (!share || perm.empty() || !share->enabled) return kForbidden;
  if (!share->is_folder()) return kUnsupported;
  if ((op == "put" || op == "mkdir") && perm != "rw") return kReadOnly;
  return {};
}

std::string lower_text(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto r = util::decode_rune(s);
    char32_t c = r.valid ? r.value : util::kRuneError;
    if (utf8 && c < 0x110000) c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    util::append_rune(out, c);
    s.remove_prefix(std::max<std::size_t>(r.width, 1));
  }
  return out;
}

std::string valid_text(std::string_view s) {
  if (util::valid_utf8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    const auto r = util::decode_rune(s);
    util::append_rune(out, r.valid ? r.value : util::kRuneError);
    s.remove_prefix(std::max<std::size_t>(r.width, 1));
  }
  return out;
}

void sort_entries(std::vector<LsEntry>& entries, std::string_view sort) {
  // Lower-cased names once per entry, not once per comparison.
  std::vector<std::pair<std::string, LsEntry*>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(lower_text(e.name), &e);
  auto by = [&](auto less) {
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      if (a.second->dir != b.second->dir) return a.second->dir;
      return less(a, b);
    });
  };
  if (sort == "name_desc") {
    by([](const auto& a, const auto& b) { return a.first > b.first; });
  } else if (sort == "mtime_asc") {
    by([](const auto& a, const auto& b) { return a.second->mtime_ns < b.second->mtime_ns; });
  } else if (sort == "mtime_desc") {
    by([](const auto& a, const auto& b) { return a.second->mtime_ns > b.second->mtime_ns; });
  } else if (sort == "size_desc") {
    by([](const auto& a, const auto& b) { return a.second->size > b.second->size; });
  } else {
    by([](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<LsEntry> out;
  out.reserve(entries.size());
  for (auto& k : keyed) out.push_back(std::move(*k.second));
  entries = std::move(out);
}

std::optional<std::int64_t> parse_cursor(std::string_view cursor) {
  if (cursor.empty()) return 0;
  std::string_view digits = cursor;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (cursor.front() == '-' && n != 0) return std::nullopt;
  return n;
}

util::Json entry_json(const LsEntry& e) {
  util::Json j = util::Json::object();
  j["n"] = valid_text(e.name);
  j["t"] = e.dir ? "d" : "f";
  if (!e.dir && e.size != 0) j["sz"] = e.size;
  if (e.mtime != 0) j["mt"] = e.mtime;
  if (!e.dir) {
    j["mime"] = mime_of(e.name);
    if (thumbs::thumbable(e.name)) j["th"] = true;
  }
  if (e.dir && e.cnt >= 0) j["cnt"] = e.cnt;
  return j;
}

util::Json ls_page(const std::vector<LsEntry>& entries, std::int64_t start, std::int64_t limit) {
  const auto total = static_cast<std::int64_t>(entries.size());
  if (limit < 1) limit = 200;
  if (limit > 500) limit = 500;
  start = std::min(start, total);
  std::int64_t n = total - start;
  std::string next;
  if (start + limit < total) {
    n = limit;
    next = std::to_string(start + limit);
  }
  std::vector<util::Json> page;
  page.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) page.push_back(entry_json(entries[static_cast<std::size_t>(start + i)]));
  auto answer = [&](std::int64_t count) {
    util::Json list = util::Json::array();
    for (std::int64_t i = 0; i < count; ++i) list.push_back(page[static_cast<std::size_t>(i)]);
    return util::Json{{"ok", true}, {"entries", std::move(list)}, {"next", next}, {"total", total}};
  };
  util::Json out = answer(n);
  while (n > 1 && util::dump_compact(out).size() > kMaxFrameBody) {
    n /= 2;
    next = std::to_string(start + n);
    out = answer(n);
  }
  return out;
}

namespace {

struct OwnType {
  std::string_view ext, type;
};
constexpr std::array<OwnType, 12> kOwnTypes{{{".jpg", "image/jpeg"},
                                             {".jpeg", "image/jpeg"},
                                             {".png", "image/png"},
                                             {".gif", "image/gif"},
                                             {".heic", "image/heic"},
                                             {".webp", "image/webp"},
                                             {".mp4", "video/mp4"},
                                             {".mov", "video/quicktime"},
                                             {".mkv", "video/x-matroska"},
                                             {".mp3", "audio/mpeg"},
                                             {".pdf", "application/pdf"},
                                             {".txt", "text/plain"}}};

// The lower-cased extension with its dot, or empty.
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::map<std::string, std::string> parse_mime_table(std::string_view text) {
  std::map<std::string, std::string> m;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    while (words >> ext) {
      for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      m.emplace("." + ext, type);  // the first line naming an extension wins
    }
  }
  return m;
}

std::string lookup(std::string_view name, const std::map<std::string, std::string>& system) {
  const auto ext = extension_of(name);
  if (ext.empty()) return "application/octet-stream";
  for (const auto& t : kOwnTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  if (auto it = system.find(ext); it != system.end() && !it->second.empty()) return it->second;
  return "application/octet-stream";
}

}  // namespace

std::string mime_of(std::string_view name) {
  static const auto system = [] {
    std::ifstream f("/etc/mime.types");
    std::stringstream text;
    text << f.rdbuf();
    return parse_mime_table(text.str());
  }();
  return lookup(name, system);
}

std::string mime_of(std::string_view name, std::string_view system_table) {
  return lookup(name, parse_mime_table(system_table));
}

std::string etag_of(const struct stat& st) {
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return util::sprintf("%x-%x", static_cast<std::int64_t>(st.st_size), ns);
}

std::string part_name_for(std::string_view peer, std::string_view folder, std::string_view name, std::int64_t size) {
  std::string key;
  key.append(peer).push_back('\0');
  key.append(folder).push_back('\0');
  key.append(name).push_back('\0');
  key.append(std::to_string(size));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(key.data(), key.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".incoming-";
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out + ".part";
}

}  // namespace kb::node
