#include "internal/i18n/i18n.hpp"

#include <algorithm>

#include "internal/i18n/detail/embedded.hpp"
#include "internal/i18n/detail/lookup.hpp"
#include "internal/util/text/json.hpp"

namespace kb::i18n {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool is_language(std::string_view code) {
  return std::ranges::any_of(Languages, [&](const Language& l) { return l.code == code; });
}

std::string default_language(std::string_view ui_language) {
  return std::string(is_language(ui_language) ? ui_language : "en");
}

Result<std::string_view> JSON(std::string_view code) {
  if (!is_language(code)) code = "en";
  std::string name = "locales/";
  name += code;
  name += ".json";
  for (const auto& file : detail::embedded_locales()) {
    if (file.name == name) return file.data;
  }
  return fail("open " + name + ": file does not exist");
}

std::string T(std::string_view lang, std::string_view key) {
  const auto bytes = JSON(lang);
  if (!bytes) return std::string(key);
  return detail::text_of(*bytes, key);
}

namespace detail {

std::string text_of(std::string_view file, std::string_view key) {
  const auto doc = util::parse_json(file);
  if (!doc || !doc->is_object()) return std::string(key);
  // One value that is not a text spoils the whole file, as a strict decoder of a flat
  // map of texts refuses it; null reads as an empty text.
  std::string text;
  for (const auto& [k, v] : doc->items()) {
    if (v.is_null()) {
      if (k == key) text.clear();
      continue;
    }
    if (!v.is_string()) return std::string(key);
    if (k == key) text = v.get<std::string>();
  }
  return text.empty() ? std::string(key) : text;
}

}  // namespace detail

std::string fill(std::string_view text, const Vars& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 1;
    while (end < text.size() && is_word_char(text[end])) ++end;
    out.append(text.substr(i, open - i));
    if (end > open + 1 && end < text.size() && text[end] == '}') {
      if (auto it = vars.find(text.substr(open + 1, end - open - 1)); it != vars.end()) {
        out += it->second;
        i = end + 1;
        continue;
      }
    }
    out += '{';
    i = open + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace kb::i18n
