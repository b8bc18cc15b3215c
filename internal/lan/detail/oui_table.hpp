// The MAC vendor table built into the program: a gzip stream of "oui.tsv", lines of a
// hexadecimal prefix, a tab and a short organisation name. Generated at build time.
#pragma once

#include <span>

namespace kb::lan::detail {

// Empty when the build found no registry files to make it from.
std::span<const unsigned char> oui_table_gz();

}  // namespace kb::lan::detail
