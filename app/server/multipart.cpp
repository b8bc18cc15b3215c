#include "app/server/multipart.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct MediaType {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// "type; name=value; name="quoted \" value"" as in Content-Type and
// Content-Disposition; a parameter "name*" in the extended form (charset''percent-text)
// is decoded for UTF-8 and US-ASCII and replaces the plain one.
std::optional<MediaType> parse_media_type(std::string_view s) {
  MediaType m;
  const auto semi = s.find(';');
  m.type = lower(trim(s.substr(0, semi)));
  if (m.type.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  std::vector<std::pair<std::string, std::string>> extended;
  while (!(rest = trim(rest)).empty()) {
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(rest.substr(0, eq)));
    rest = trim(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Only a special character is escaped: a backslash before anything else is
        // itself (a full Windows path sent unescaped).
        if (rest[i] == '\\' && i + 1 < rest.size() &&
            std::string_view("()<>@,;:\\\"/[]?=").find(rest[i + 1]) != std::string_view::npos) {
          ++i;
        }
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
      rest = trim(rest);
      if (!rest.empty() && rest.front() != ';') return std::nullopt;
    } else {
      const auto end = rest.find(';');
      value = std::string(trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (!rest.empty()) rest.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    if (name.back() == '*') {
      name.pop_back();
      const auto q1 = value.find('\'');
      const auto q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      const std::string charset = lower(value.substr(0, q1));
      if (charset != "utf-8" && charset != "us-ascii") continue;
      std::string decoded;
      bool ok = true;
      for (std::size_t i = q2 + 1; i < value.size(); ++i) {
        if (value[i] != '%') {
          decoded += value[i];
          continue;
        }
        const int hi = i + 2 < value.size() ? hexval(value[i + 1]) : -1;
        const int lo = hi < 0 ? -1 : hexval(value[i + 2]);
        if (lo < 0) {
          ok = false;
          break;
        }
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      if (ok) extended.emplace_back(std::move(name), std::move(decoded));
      continue;
    }
    m.params.emplace_back(std::move(name), std::move(value));
  }
  for (auto& [k, v] : extended) {
    std::erase_if(m.params, [&](const auto& p) { return p.first == k; });
    m.params.emplace_back(std::move(k), std::move(v));
  }
  return m;
}

}  // namespace

Result<std::string> form_boundary(std::string_view content_type) {
  const auto m = parse_media_type(content_type);
  if (!m || m->type != "multipart/form-data") return fail("request Content-Type isn't multipart/form-data");
  const std::string* b = m->param("boundary");
  if (b == nullptr || b->empty()) return fail("no multipart boundary param in Content-Type");
  if (b->size() > kMaxBoundary) return fail("multipart boundary too long");
  return *b;
}

MultipartReader::MultipartReader(std::string boundary, Source source)
    : delim_("\r\n--" + boundary), source_(std::move(source)), buf_(kMultipartBuffer) {
  // The body may open with the first boundary: seen through a line break before it, the
  // first delimiter looks like every other one.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

Task<Result<bool>> MultipartReader::fill() {
  if (eof_) co_return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) co_return true;
  auto read = source_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  auto got = co_await std::move(read);
  if (!got) co_return std::unexpected(got.error());
  if (*got == 0) {
    eof_ = true;
    co_return false;
  }
  end_ += *got;
  co_return true;
}

Task<Result<std::size_t>> MultipartReader::read(std::span<char> out) {
  while (in_part_ && !out.empty()) {
    const std::string_view have = avail();
    auto at = have.find(delim_);
    // A delimiter counts only when a dash, a blank or a line break follows it; the byte
    // after it may still be unread.
    while (at != std::string_view::npos && at + delim_.size() < have.size() &&
           std::string_view("- \t\r\n").find(have[at + delim_.size()]) == std::string_view::npos) {
      at = have.find(delim_, at + 1);
    }
    if (at == 0 && (delim_.size() < have.size() || eof_)) {
      pos_ += delim_.size();
      in_part_ = false;
      break;
    }
    // Bytes before a delimiter, or that no delimiter can begin in, are content.
    std::size_t safe = at != std::string_view::npos   ? at
                       : have.size() >= delim_.size() ? have.size() - delim_.size() + 1
                                                      : 0;
    if (safe > 0) {
      const std::size_t n = std::min(safe, out.size());
      std::memcpy(out.data(), have.data(), n);
      pos_ += n;
      co_return n;
    }
    auto more = fill();
    auto filled = co_await std::move(more);
    if (!filled) co_return std::unexpected(filled.error());
    if (!*filled && at == std::string_view::npos) co_return fail("multipart: unexpected end of body");
  }
  co_return std::size_t{0};
}

// One header line without its line break (CRLF or LF).
Task<Result<std::string>> MultipartReader::line() {
  for (;;) {
    const std::string_view have = avail();
    if (const auto nl = have.find('\n'); nl != std::string_view::npos) {
      std::string_view l = have.substr(0, nl);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      std::string out(l);
      pos_ += nl + 1;
      co_return out;
    }
    if (have.size() >= kMaxPartHeader) co_return fail("multipart: part headers too large");
    auto more = fill();
    auto filled = co_await std::move(more);
    if (!filled) co_return std::unexpected(filled.error());
    if (!*filled) {
      // The closing boundary may end the body without a line break.
      const std::string_view left = avail();  // fill() may have moved the bytes
      if (left.empty()) co_return fail("multipart: unexpected end of body");
      std::string out(left);
      pos_ = end_;
      co_return out;
    }
  }
}

Task<Result<std::optional<FormPart>>> MultipartReader::next_part() {
  std::array<char, 4096> scratch;
  while (in_part_) {
    auto skip = read(scratch);
    auto n = co_await std::move(skip);
    if (!n) co_return std::unexpected(n.error());
  }
  if (closed_) co_return std::optional<FormPart>();

  // After a delimiter: "--" closes the form; else blanks up to the line break.
  auto first = line();
  auto rest = co_await std::move(first);
  if (!rest) co_return std::unexpected(rest.error());
  if (rest->starts_with("--")) {
    closed_ = true;
    co_return std::optional<FormPart>();
  }
  if (!trim(*rest).empty()) co_return fail("multipart: malformed boundary line");

  FormPart part;
  std::size_t header_bytes = 0;
  for (;;) {
    auto next = line();
    auto l = co_await std::move(next);
    if (!l) co_return std::unexpected(l.error());
    if (l->empty()) break;
    header_bytes += l->size() + 2;
    if (header_bytes > kMaxPartHeader) co_return fail("multipart: part headers too large");
    if ((l->front() == ' ' || l->front() == '\t') && !part.headers.empty()) {
      part.headers.back().second += ' ';
      part.headers.back().second += trim(*l);
      continue;
    }
    const auto colon = l->find(':');
    if (colon == std::string::npos || colon == 0) co_return fail("multipart: malformed part header");
    part.headers.emplace_back(std::string(trim(std::string_view(*l).substr(0, colon))),
                              std::string(trim(std::string_view(*l).substr(colon + 1))));
  }
  for (const auto& [k, v] : part.headers) {
    if (lower(k) != "content-disposition") continue;
    const auto m = parse_media_type(v);
    if (!m || m->type != "form-data") break;
    if (const auto* n = m->param("name")) part.name = *n;
    if (const auto* f = m->param("filename")) part.filename = *f;
    break;
  }
  in_part_ = true;
  co_return std::optional<FormPart>(std::move(part));
}

}  // namespace kb::app
