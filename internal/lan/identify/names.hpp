// Names asked of the devices themselves: a NetBIOS node-status query (UDP 137) and an
// LLMNR reverse-name query (UDP 5355) to each address, all over one socket, answers
// collected by their sender within a waiting time. Parsers take datagrams as they came
// off the network: every offset is checked, and a name leaves as valid UTF-8.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::lan {

using Bytes = std::vector<std::uint8_t>;

// The query for the address at `index` of the exchange's list.
using QueryBuilder = std::function<Bytes(std::size_t index, const std::string& ip)>;
// A name from one answer, empty for none.
using AnswerParser = std::function<std::string(std::span<const std::uint8_t> answer)>;

inline constexpr std::uint16_t kNetbiosPort = 137;
inline constexpr std::uint16_t kLlmnrPort = 5355;
inline constexpr std::uint16_t kNetbiosIdBase = 0x4D00;
inline constexpr std::uint16_t kLlmnrIdBase = 0x6C00;

// Sends query(i, ips[i]) to `port` of every IPv4 address, in list order, from one socket
// on any local port, and returns the names that `parse` gives for the answers, keyed by
// each answer's sender address (a later answer replaces an earlier one; the transaction
// id is not compared, and a sender that was not asked counts too). Waits `wait`, or less
// when the caller is cancelled (its deadline passed). No addresses: an empty map at once,
// without a socket. Nothing fails: what cannot be sent or parsed is left out.
Task<std::map<std::string, std::string>> udp_ask(std::vector<std::string> ips, std::uint16_t port, QueryBuilder query,
                                                 AnswerParser parse, Clock::duration wait);

// The 50-byte node-status query for the wildcard name, transaction id 0x4D00 + index.
Bytes netbios_query(std::size_t index);

// The workstation name of a node-status answer: its first unique name with suffix 0x00
// that is not blank, trimmed; empty when there is none or the answer is short.
std::string parse_netbios(std::span<const std::uint8_t> answer);

// The reverse-name (PTR) query for an IPv4 text; empty when the text is no IPv4 address.
Bytes llmnr_query(std::string_view ip, std::uint16_t id);

// The name of the first PTR answer of a DNS message, empty when there is none.
// Compression pointers are followed at most 8 deep.
std::string parse_dns_ptr(std::span<const std::uint8_t> message);

// The query builders of the two exchanges, ids from the index in the list.
inline QueryBuilder netbios_queries() {
  return [](std::size_t index, const std::string&) { return netbios_query(index); };
}
inline QueryBuilder llmnr_queries() {
  return [](std::size_t index, const std::string& ip) {
    return llmnr_query(ip, static_cast<std::uint16_t>(kLlmnrIdBase + index));
  };
}

}  // namespace kb::lan
