// The lookup of one key in the bytes of one translation file.
#pragma once

#include <string>
#include <string_view>

namespace kb::i18n::detail {

// The text of `key` in `file` (a flat JSON object of texts), or the key itself when the
// file does not parse as such an object, or the key is missing or its text empty.
std::string text_of(std::string_view file, std::string_view key);

}  // namespace kb::i18n::detail
