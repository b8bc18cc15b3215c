// The protocol ids of the peer protocols a home serves.
#pragma once

#include <string_view>

namespace kb::node::proto {

inline constexpr std::string_view Pair = "/fernhold/pair/0.3.0";
inline constexpr std::string_view Msg = "/fernhold/msg/0.2.0";
inline constexpr std::string_view File = "/fernhold/file/0.2.0";
inline constexpr std::string_view Info = "/fernhold/info/0.4.0";
inline constexpr std::string_view Share = "/fernhold/share/0.4.0";
inline constexpr std::string_view Tunnel = "/fernhold/tunnel/0.5.0";

}  // namespace kb::node::proto
