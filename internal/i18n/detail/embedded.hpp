// The translation files built into the program (the generated embedded_locales.cpp).
#pragma once

#include <span>
#include <string_view>

namespace kb::i18n::detail {

struct EmbeddedFile {
  std::string_view name;  // "locales/en.json", ...
  std::string_view data;
};

std::span<const EmbeddedFile> embedded_locales();

}  // namespace kb::i18n::detail
