// What the node reports to the application: one struct per event with its typed fields,
// all of them in the variant Event. describe() turns an event into its log line (kind,
// translation key, variables and the exact English text); no other code writes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/error.hpp"

namespace kb::node {

using Vars = std::map<std::string, std::string>;

// Peer ids are full base58 texts; the log lines shorten them where they show the short
// form. Texts from peers are carried as received; the lines clean them.
namespace ev {

struct PairedUnreadable {
  Error error;
};
struct SharesUnreadable {
  Error error;
};
struct HostStart {
  std::string core;  // the core version
  std::string peer;  // this node's id
  int port = 0;
  std::size_t paired = 0;  // number of paired devices
};
struct HostStop {};
struct NoDirectUpgrade {
  std::chrono::nanoseconds waited{};  // in whole seconds
};
struct DirectUpgrade {
  std::chrono::nanoseconds waited{};  // in tenths of a second
  std::string path;                   // the connection path now
};
struct Connected {
  std::string peer;
  std::string route;  // the way the dial strategy took
  std::string via;    // the best connection
};
struct Denied {
  std::string peer;
  std::string protocol;
  p2p::Multiaddr addr;  // the remote address
};
struct RateLimited {
  std::string peer;
  std::string protocol;
};
// A listener or transport problem of a host, in the host's own words.
struct HostWarning {
  std::string text;
};
// A line of the internet keepers (reachability, relays, DHT, port mapping), written
// whole by them.
struct WanLine {
  std::string text;
};

// Pairing: the home's window and protocol, the remote's call.
struct PairOn {
  int minutes = 0;
};
struct PairOff {};
struct DevicePaired {
  std::string name;  // as stored
  std::string peer;
};
struct PairRefused {
  std::string peer;
  std::string reason;
};
struct PairRateLimited {
  std::string peer;
};
struct PairFail {
  Error error;
};
struct PairReply {
  std::string home;
  std::string reply;  // the home's reply line
};

// The advertisement while pairing is open.
struct MdnsAdvertising {
  std::string service;
  int port = 0;
};
struct MdnsFailed {
  Error error;
};
struct MdnsStopped {};

// Paired devices and their rights.
struct GrantChanged {
  std::string peer;
  std::string share;
  std::string before;  // permission, empty for none
  std::string after;
};
struct Revoked {
  std::string name;  // as stored
  std::string peer;
};
struct SavePairedFailed {
  Error error;
};

// The share list.
struct ShareAdded {
  std::string id;
  std::string name;
};
struct DeviceShareAdded {
  std::string id;
  std::string name;
  std::string addr;
  std::vector<int> ports;
};
struct ShareRemoved {
  std::string id;
  std::string name;
};

// Messages and files.
struct SendMsg {
  std::string peer;
  std::string reply;  // the home's reply line
};
struct SendMsgFail {
  std::string peer;
  Error error;
};
struct SendFile {
  std::string peer;
  std::string file;  // the name as sent
  std::int64_t size = 0;
  std::string saved;  // the name the home saved it under
  std::string reply;  // the home's reply line
};
struct SendFileFail {
  std::string peer;
  std::string file;  // the name as sent
  std::int64_t size = 0;
  Error error;
};
// A message received. `text` is kept as the log shows it (one line, cut at about 300
// bytes), which is also what the application stores.
struct Msg {
  std::string peer;
  std::string text;
};
struct MsgRejected {
  std::string peer;
  Error error;  // the read error
};
struct File {
  std::string name;  // as saved
  std::int64_t size = 0;
  std::string peer;
};
struct NameSanitized {
  std::string received;
  std::string saved;
};
struct SenderAborted {
  std::string peer;
  Error error;  // the read error
};
// A file refused by the home; each refusal has a translation key of its own.
enum class Refusal { busy, bad_name, bad_size, too_large, no_space, save, incomplete };
struct FileRejected {
  Refusal refusal = Refusal::busy;
  std::string peer;
  std::string reason;  // the text the sender is answered
};

// Share protocol: a refused operation, a large download, a finished upload.
struct ShareRefused {
  std::string peer;
  std::string op;     // as requested
  std::string share;  // the share id as requested
  std::string code;
};
struct ShareDownloaded {
  std::string peer;
  std::string path;  // as requested
  std::int64_t length = 0, offset = 0;
};
struct SharePut {
  std::string name;        // the final name
  std::string share_name;  // the share's display name
  std::string share;       // the share id
  std::string dir;         // the requested folder
  std::int64_t size = 0;
  std::string peer;
};
// This device's upload into a home's share: finished, or failed.
struct ShareUploaded {
  std::string peer;  // the home
  std::string name;  // as sent
  std::int64_t size = 0;
  std::string final_name;  // the name the home saved it under
};
struct ShareUploadFailed {
  std::string peer;
  std::string name;
  Error error;
};

// Device control and tunnels on the home: a refused control request, a change a paired
// device made, a refused tunnel, and a device's first use by a peer (at most once in
// 10 minutes per peer and share).
struct CtlRefused {
  std::string peer;
  std::string share;  // as requested
};
struct CtlChanged {
  std::string peer;
  std::string share;
  std::string cmd;  // the command as it came
};
struct TunnelRefused {
  std::string peer;
  std::string share;  // as requested
  std::int64_t port = 0;
  std::string code;
};
struct TunnelUsed {
  std::string peer;
  std::string share;
  std::string name;  // the share's name
  std::int64_t port = 0;
};

// Dial diagnostics (FERNHOLD_WAN_DEBUG) and DHT finds.
struct DialCandidates {
  std::vector<p2p::Multiaddr> addrs;
};
struct DialCandidateError {
  Error error;
};
struct DialFound {
  std::string peer;
  std::string label;  // the DHT way that found it
  std::size_t addrs = 0;
};
struct DialFoundAddrs {
  std::string label;
  std::vector<p2p::Multiaddr> addrs;
};
struct DialLookupError {
  std::string label;
  Error error;
};

}  // namespace ev

using Event = std::variant<
    ev::PairedUnreadable, ev::SharesUnreadable, ev::HostStart, ev::HostStop, ev::NoDirectUpgrade, ev::DirectUpgrade,
    ev::Connected, ev::Denied, ev::RateLimited, ev::HostWarning, ev::WanLine, ev::PairOn, ev::PairOff, ev::DevicePaired,
    ev::PairRefused, ev::PairRateLimited, ev::PairFail, ev::PairReply, ev::MdnsAdvertising, ev::MdnsFailed,
    ev::MdnsStopped, ev::GrantChanged, ev::Revoked, ev::SavePairedFailed, ev::ShareAdded, ev::DeviceShareAdded,
    ev::ShareRemoved, ev::SendMsg, ev::SendMsgFail, ev::SendFile, ev::SendFileFail, ev::Msg, ev::MsgRejected, ev::File,
    ev::NameSanitized, ev::SenderAborted, ev::FileRejected, ev::ShareRefused, ev::ShareDownloaded, ev::SharePut,
    ev::ShareUploaded, ev::ShareUploadFailed, ev::CtlRefused, ev::CtlChanged, ev::TunnelRefused, ev::TunnelUsed,
    ev::DialCandidates, ev::DialCandidateError, ev::DialFound, ev::DialFoundAddrs, ev::DialLookupError>;

// An event as the log and the interface show it.
struct EventLine {
  std::string kind;  // "info", "warn", "error", "send", "msg", "file"
  std::string key;   // a translation key beginning "ev.", or empty
  Vars vars;         // named values for the translated text; empty when none
  std::string text;  // the English line

  bool operator==(const EventLine&) const = default;
};

EventLine describe(const Event& e);

}  // namespace kb::node
