// The translation lookup: the offered languages, the translation files built into the
// program, single texts by key and the filling of their {word} placeholders.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::i18n {

struct Language {
  std::string_view code;
  std::string_view name;
};

// The offered languages, in the order the interface lists them.
inline constexpr std::array<Language, 4> Languages{{
    {"en", "English"},
    {"fi", "Suomi"},
    {"et", "Eesti"},
    {"sv", "Svenska"},
}};

// Whether `code` is exactly the code of one of Languages ("EN" is not).
bool is_language(std::string_view code);

// The language to use when the settings name none: the interface language of the
// system when it is offered, else "en".
std::string default_language(std::string_view ui_language);

// The raw bytes of "locales/<code>.json"; a code that is not offered reads "en".
// Fails only when the program carries no such file.
Result<std::string_view> JSON(std::string_view code);

// The text of `key` in `lang`, or the key itself when the file does not parse as a flat
// object of texts, or the key is missing or its text empty. Reads the file on every
// call; placeholders are left for the caller (see fill).
std::string T(std::string_view lang, std::string_view key);

using Vars = std::map<std::string, std::string, std::less<>>;

// Replaces every "{word}" whose word names a variable with its value. Other braces,
// and placeholders without a value, stay as written; values are not scanned again.
std::string fill(std::string_view text, const Vars& vars);

}  // namespace kb::i18n
