#include "internal/node/wire/text.hpp"

#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

std::string short_id(std::string_view base58) {
  if (base58.size() < 9) return std::string(base58);
  return std::string(kEllipsis) + std::string(base58.substr(base58.size() - 8));
}

std::string short_id(const p2p::PeerId& id) { return short_id(id.to_base58()); }

std::map<std::string, std::string> id_vars(const p2p::PeerId& id) {
  std::string full = id.to_base58();
  std::string brief = short_id(full);
  return {{"peer", std::move(full)}, {"id", std::move(brief)}};
}

std::string clean_for_log(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const util::Rune r = util::decode_rune(text.substr(i));
    i += r.width;
    if (util::is_control(r.value)) {
      out += ' ';
      continue;
    }
    util::append_rune(out, r.value);
    if (out.size() >= limit) break;
  }
  if (i < text.size()) out += kEllipsis;
  return out;
}

std::string clean_device_name(std::string_view name) {
  const std::string cleaned = clean_for_log(name, 200);
  std::string out;
  std::size_t runes = 0;
  bool gap = false;
  for (std::string_view rest = cleaned; !rest.empty() && runes < 64;) {
    const util::Rune r = util::decode_rune(rest);
    const std::string_view bytes = rest.substr(0, r.width);
    rest.remove_prefix(r.width);
    if (util::is_space(r.value)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      ++runes;
      gap = false;
      if (runes == 64) break;
    }
    out += bytes;
    ++runes;
  }
  return out.empty() ? "device" : out;
}

std::string human_size(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  const double b = static_cast<double>(bytes);
  if (bytes < kKiB) return util::sprintf("%d B", bytes);
  if (bytes < kMiB) return util::sprintf("%.0f kB", b / kKiB);
  if (bytes < kGiB) return util::sprintf("%.1f MB", b / kMiB);
  return util::sprintf("%.1f GB", b / kGiB);
}

}  // namespace kb::node
