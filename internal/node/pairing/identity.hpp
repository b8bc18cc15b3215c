// The device's long-lived identity key: loading it, creating it once, and taking it
// over from the file name of the former product.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/p2p/keys/keys.hpp"

namespace kb::node {

inline constexpr std::string_view kKeyFileName = "kitebarrow.key";
inline constexpr std::string_view kFormerKeyFileName = "fernhold.key";

// The key in `path` (the libp2p private-key encoding). Only when no file exists there
// is a new Ed25519 key made: written to "<path>.tmp" (0600, in a folder made 0700) and
// renamed into place without replacing anything. A file that exists but cannot be read
// or parsed is an error and stays as it is.
Result<p2p::PrivateKey> load_or_create_key(const std::filesystem::path& path);

// The key file to use in `data_dir`: "kitebarrow.key" when it exists; else, when
// "fernhold.key" exists, a copy of it under the new name (made through a temporary name,
// so a failed copy leaves nothing a later start could take for the key) or, when the
// copy fails, the former file itself; else the new name. Never fails.
std::filesystem::path resolve_key_file(const std::filesystem::path& data_dir);

}  // namespace kb::node
