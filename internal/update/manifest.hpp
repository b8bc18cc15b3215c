// The signed update manifest: its check against the maker's Ed25519 key, and the order
// of version texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/update/manifest_json.hpp"
#include "internal/util/error.hpp"

namespace kb::update {

// Put in front of the canonical manifest text in the signed message.
inline constexpr std::string_view kManifestTag = "KBW-UPD1";
inline constexpr std::string_view kPackageName = "Kitebarrow.update.zip";
inline constexpr std::size_t kMaxManifestBytes = 65536;

// A verified manifest as the program keeps it.
struct Manifest {
  std::string version;
  std::string platform;
  std::string channel;
  std::string url;
  std::int64_t size = 0;
  std::string sha256;  // lower case
  std::string inner;
  std::string inner_sha256;  // lower case
  std::string min_version;
  std::map<std::string, std::string> notes;  // always "en", "et", "fi" and "sv"
};

// Checks the signature of `data` under the 32-byte `key` and the platform and channel;
// "inner" is required on "pc" and "linux".
Result<Manifest> parse(std::string_view data, std::string_view key, std::string_view platform,
                       std::string_view channel);

struct Version {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // the pre-release text, empty for a release
};
// Accepts "1", "1.2", "v1.2.3-rc1", blanks round it; not "V1", "1.2.3.4", "1..2", "1.x".
std::optional<Version> parse_ver(std::string_view text);
// True when `a` is a newer version than `b`; false when either is not accepted.
bool newer(std::string_view a, std::string_view b);

}  // namespace kb::update
