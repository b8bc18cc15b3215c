// DNS messages as multicast DNS carries them: names, questions and the record types of
// DNS-SD (A, AAAA, PTR, SRV, TXT; other types are kept as raw bytes).
//
// The decoder takes any bytes and either gives a message or an error: compression
// pointers must point backwards (no loops), names stay within 255 bytes and every length
// is checked against what is left.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/p2p/stream.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p::mdns {

namespace rr {  // record and question types
inline constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, NSEC = 47, ANY = 255;
}
inline constexpr std::uint16_t kClassIn = 1;

// A domain name as its labels, without the empty root label. Labels may hold any byte,
// dots included (DNS-SD instance names do). Names compare without regard to ASCII case.
class Name {
 public:
  Name() = default;
  explicit Name(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  // Dotted text: "_fernhold._udp.local." (the final dot is optional); "\." and "\\"
  // stand for a dot and a backslash inside a label. Empty labels, labels over 63 bytes
  // and names over 255 bytes on the wire are refused.
  static Result<Name> parse(std::string_view text);
  // The name `first` followed by `rest`'s labels: an instance label before its service.
  static Name join(std::string_view first, const Name& rest);

  const std::vector<std::string>& labels() const { return labels_; }
  bool empty() const { return labels_.empty(); }
  // Dotted text with a final dot; dots and backslashes in labels escaped.
  std::string to_string() const;
  // The length of the uncompressed wire form.
  std::size_t wire_size() const;
  // True when `rest` is this name's tail after exactly one label.
  bool is_child_of(const Name& rest) const;

  friend bool operator==(const Name& a, const Name& b);

 private:
  std::vector<std::string> labels_;
};

struct Question {
  Name name;
  std::uint16_t type = rr::PTR;
  std::uint16_t qclass = kClassIn;
  bool unicast_response = false;  // the top bit of the class ("QU")
  friend bool operator==(const Question&, const Question&) = default;
};

struct AData {
  std::array<std::uint8_t, 4> addr{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> addr{};
  friend bool operator==(const AaaaData&, const AaaaData&) = default;
};
struct PtrData {
  Name target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct SrvData {
  std::uint16_t priority = 0, weight = 0, port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
struct RawData {
  Bytes bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
using RecordData = std::variant<RawData, AData, AaaaData, PtrData, SrvData, TxtData>;

struct Record {
  Name name;
  std::uint16_t type = rr::A;
  std::uint16_t rclass = kClassIn;
  bool cache_flush = false;  // the top bit of the class: this record replaces older ones
  std::uint32_t ttl = 0;     // seconds; 0 announces that the record is gone
  RecordData data;
  friend bool operator==(const Record&, const Record&) = default;
};

inline constexpr std::uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;  // AA
inline constexpr std::uint16_t kFlagTruncated = 0x0200;      // TC

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// The wire form, with names compressed. Fails on a TXT string over 255 bytes, record data
// over 65,535 bytes, more than 65,535 entries in a section, or a record whose data does
// not fit its type (raw data is written for any type as given).
Result<Bytes> encode(const Message& m);
Result<Message> decode(BytesView packet);

}  // namespace kb::p2p::mdns
