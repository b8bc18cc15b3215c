// The air conditioner's wire pieces (WF-RAC adapter), apart from its requests: ids, the
// status layout, the temperature tables and the 50-byte change command.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctl/model.hpp"
#include "internal/util/text/json.hpp"

namespace kb::ctl::mhi {

using Block = std::array<std::uint8_t, 18>;
using Record = std::array<std::uint8_t, 4>;

struct Status {
  Block block{};
  std::vector<Record> records;
};

// The operator and device ids for a unit id (both "zmoxhxcnau-xhhic" while it is
// unknown); a non-empty configured operator wins.
std::pair<std::string, std::string> ids(std::string_view unit_id, std::string_view configured_operator);

// "result" of an answer: a number as an integer, a text as a decimal number (0 when it
// is none), anything else -1.
std::int64_t result_of(const util::Json& answer);
// "firmVer" of contents[key] as a number, 0 when missing or not one.
std::int64_t version_of(const util::Json& contents, std::string_view key);
bool is_v2(const util::Json& contents, const Block& block);

// contents "airconStat": "bad airconStat" for undecodable or 20 bytes or fewer, "short
// airconStat" below 40 + 4n bytes (n = byte 18).
Result<Status> decode(const util::Json& contents);
// The thermostat state of a status.
State state_of(const Status& s);

// The raw table values (one decimal, halves away from zero).
double indoor_temp(std::uint8_t index);
double outdoor_temp(std::uint8_t index);

// CRC-16/CCITT-FALSE.
std::uint16_t crc16(const std::uint8_t* data, std::size_t n);

struct Change {
  std::optional<bool> power;
  std::optional<double> set;
  std::string mode;
  std::string fan;
};
// The change as base64 of its 50 bytes; refuses unknown modes and fans, setpoints
// outside 16..31 and a change of nothing.
Result<std::string> command(const Block& current, const Change& change);
// Whether a read-back state shows the change.
bool applied(const State& s, const Change& change);

std::string base64(const std::uint8_t* data, std::size_t n);
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text);

}  // namespace kb::ctl::mhi
