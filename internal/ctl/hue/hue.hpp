// The Hue driver's colour and brightness conversions, shared with its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kb::ctl::hue {

// "#" and six hex digits (either case; blanks around and the "#" optional) as
// 0xRRGGBB.
std::optional<std::uint32_t> parse_hex(std::string_view text);
// The bridge's wide-gamut conversion; black gives (0.3227, 0.329).
std::pair<double, double> rgb_to_xy(std::uint32_t rgb);
// At full brightness; y = 0 gives white.
std::uint32_t xy_to_rgb(double x, double y);
// Percent to the bridge's 1..254 and back (at least 1 %).
std::int64_t bri_to_bridge(std::int64_t percent);
std::int64_t bri_from_bridge(double bridge);

}  // namespace kb::ctl::hue
