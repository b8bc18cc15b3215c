// What the node remembers of the peers it reached ("known_hosts.json"), which relays
// count as a peer's own, and the size limit over a public relay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::node {

inline constexpr std::size_t kKnownHostsMax = 64;
inline constexpr std::size_t kKnownAddrsMax = 16;
inline constexpr std::int64_t kRelayLimitBytes = 98304;  // 96 KiB
inline constexpr std::string_view kKnownHostsFile = "known_hosts.json";

// One row of "known_hosts.json".
struct KnownHost {
  std::string id;                   // base58 peer id
  std::vector<std::string> addrs;   // at most 16 multiaddr texts
  std::vector<std::string> relays;  // base58 relay ids
  std::int64_t updated = 0;         // Unix milliseconds of the last connection
};

// Serialises every read and rewrite of the file within the process.
std::mutex& known_hosts_mu();

// The rows of the file's text by id; nothing when it is not a JSON array. Rows that are
// not objects are skipped, fields of the wrong type read as empty.
std::optional<std::map<std::string, KnownHost>> decode_known(std::string_view text);
// The rows by id; a missing or unreadable file gives none. A file that does not parse is
// moved aside to "known_hosts.json.bad" so nothing is lost. Call under known_hosts_mu.
std::map<std::string, KnownHost> load_known(const std::filesystem::path& data_dir);
// The rows newest first, at most 64, as a JSON array indented by two blanks.
std::string encode_known(std::vector<KnownHost> rows);

// Relays named in circuit addresses handed over for a peer (in memory, process-wide).
void note_hint_relays(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs);
std::vector<std::string> hint_relays(const p2p::PeerId& peer);
// Relays recorded for a peer in "known_hosts.json" (process-wide).
std::vector<std::string> known_relays_of(const p2p::PeerId& peer);
void set_known_relays(const std::string& peer, std::vector<std::string> relays);

// Whether the connection's address runs through a relay of `static_relays`, or one hinted
// or recorded for the peer.
bool via_own_relay(const p2p::PeerId& peer, const p2p::Multiaddr& remote,
                   const std::vector<std::string>& static_relays);
// The relay-limit error for `bytes`, recognisable as ErrRelayLimited.
Error too_large_for_relay(std::int64_t bytes);
// Refuses more than 98,304 bytes over a limited connection through a public relay.
Result<void> check_relay_limit(const p2p::ConnectionInfo& conn, std::int64_t bytes,
                               const std::vector<std::string>& static_relays);

}  // namespace kb::node
