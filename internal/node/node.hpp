// The peer node: this installation's identity, its two libp2p hosts (the server host
// while it shares as a home, otherwise a client host for outbound calls), the per-peer
// limits, and the events that report everything to the application.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/node/control.hpp"
#include "internal/node/events.hpp"
#include "internal/node/file_source.hpp"
#include "internal/node/limiter.hpp"
#include "internal/node/options.hpp"
#include "internal/node/paired_list.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/util/format.hpp"

namespace kb::node {

class Node;

// Builds the node: fills the defaults, loads or creates the identity key (failing with
// "identity key: %w"), makes the limiters and loads the paired list. Starts no host.
// The hosts run their tasks on `ex`.
Result<std::shared_ptr<Node>> New(Executor ex, Options opt);

class Node : public std::enable_shared_from_this<Node> {
 public:
  // The version of the core the start event names, whatever the application's is.
  static constexpr std::string_view kCoreVersion = "0.4.0";
  static constexpr std::chrono::seconds kOpenTimeout{90};

  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // This device's peer id, derived from the identity key.
  const p2p::PeerId& PeerID() const { return id_; }
  // The configured P2P port.
  int Port() const { return opt_.Port; }
  // The options after New filled the defaults.
  const Options& opt() const { return opt_; }

  // Installs the function that serves control requests of paired peers.
  void SetControl(ControlFunc f);
  ControlFunc control() const;

  // Starts sharing as a home: closes a client host, builds the server host on Port with
  // the peer protocols, and emits "ev.hoststart". Nothing happens when it already runs.
  // Fails with "start host on port %d: %w"; the node is then idle.
  Result<void> StartHost();
  // Stops sharing ("ev.hoststop" when a server host ran). Safe when nothing runs.
  void StopHost();
  // StopHost, then closes the client host. The last call on the node.
  void Close();
  bool Running() const;

  // The server host's addresses for a pairing link, best first; nothing when it does
  // not run.
  std::vector<std::string> ShareAddrs() const;

  // ---- messages and files to a home ----

  // Sends one text message: trimmed, line breaks to blanks, 1 to 65,536 bytes
  // (ErrEmptyMessage, "message too long"). Gives the home's reply line; a refusal line is
  // a ReplyError. Emits "ev.sendmsg" or "ev.sendmsgfail".
  Task<Result<std::string>> SendMessage(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::string text);
  // SendMessage to a peer given by its id text alone ("invalid peer id: %w").
  Task<Result<std::string>> SendMessageToPeer(std::string peer, std::string text);
  // Sends `size` bytes of `source` as one file named `name`; gives the name the home
  // saved it under. A source that can seek is rewound for a second attempt over a fresh
  // connection. Emits "ev.sendfile" or "ev.sendfilefail".
  Task<Result<std::string>> SendFile(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::int64_t size,
                                     std::string name, FileSource& source);

  // The user's own relays as "<first address>/p2p/<id>", for a pairing link.
  std::vector<std::string> OwnRelayAddrs() const;

  // ---- used by the node's protocol clients and handlers ----

  // The host for outbound calls: the server host while it runs, else the client host,
  // built when missing.
  Result<std::shared_ptr<p2p::Host>> dialHost();

  // Connects to the peer (within 90 s, relayed connections allowed) and opens a stream
  // for `protocol`. Fails with ErrSelf for this node's own id, with ErrConnectFailed
  // (wrapped as "%w: start node: %v" or "%w: %v") when no host or no connection could be
  // had; errors of opening the stream pass unchanged (see isProtocolUnsupported).
  Task<Result<std::shared_ptr<p2p::MuxedStream>>> open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                         std::string protocol);

  // Runs the whole outbound exchange `op`; when it fails in a way that looksStale, closes
  // every connection to the peer and runs it once more.
  Task<Result<void>> retryStale(p2p::PeerId peer, std::function<Task<Result<void>>()> op);

  // Hands an event to OnEvent on the calling task; the text is `format` filled Go-style.
  template <class... A>
  void emit(std::string_view kind, std::string_view key, Vars vars, std::string_view format, const A&... args) const {
    opt_.OnEvent(Event{std::string(kind), std::string(key), std::move(vars), util::sprintf(format, args...)});
  }
  template <class... A>
  void emit(const EventSpec& e, Vars vars, const A&... args) const {
    emit(e.kind, e.key, std::move(vars), e.format, args...);
  }
  // A log line of the hosts' background work: "info", no key, no variables.
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    emit("info", "", {}, format, args...);
  }

  // The gate in front of the framed protocols: an unpaired peer gets the error frame
  // "not_paired", a paired one over its rate the frame "rate_limited" (each with at most
  // one event per peer in 10 s); otherwise the peer counts as seen and `next` runs.
  p2p::StreamHandler requirePairedFrame(p2p::StreamHandler next);
  // The same gate for the line protocols (msg, file): refusal lines "FERNHOLD_ERR: not
  // paired" and "FERNHOLD_ERR: rate limited", counted by streamLimiter.
  p2p::StreamHandler requirePaired(p2p::StreamHandler next);
  // Refuses a device whose inbox is switched off with "FILE_ERR: forbidden".
  p2p::StreamHandler requireInbox(p2p::StreamHandler next);
  Task<void> handleMsg(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info);
  Task<void> handleFile(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info);

  // The dial strategy: a live unlimited connection ("existing"); else hints, saved and
  // own-relay circuit addresses in one attempt of up to 12 s ("saved-addrs"); else a DHT
  // lookup when there is one ("dht-findpeer", "dht-record"), until `deadline`. Fails with
  // the failed ways joined by "; ".
  Task<Result<std::string>> connectTarget(std::shared_ptr<p2p::Host> host, PeerAddrInfo target,
                                          Clock::time_point deadline);
  // Records the peer's addresses and relays in "known_hosts.json" after a connection.
  void rememberHost(p2p::Host& host, const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& hints);
  // The peer's saved addresses from "known_hosts.json".
  std::vector<p2p::Multiaddr> knownAddrs(const p2p::PeerId& peer) const;

  PairedList& paired() { return paired_; }
  WindowLimiter& streamLimiter() { return streamLimiter_; }
  WindowLimiter& pairLimiter() { return pairLimiter_; }
  WindowLimiter& denyLog() { return denyLog_; }
  Semaphore& fileSlots() { return fileSlots_; }
  WindowLimiter& shareLim() { return shareLim_; }
  PeerSlots& thumbSlots() { return thumbSlots_; }

 private:
  friend Result<std::shared_ptr<Node>> New(Executor ex, Options opt);
  Node(Executor ex, Options opt, p2p::PrivateKey priv);

  Result<p2p::HostOptions> serverOptions() const;
  p2p::HostOptions clientOptions() const;
  std::function<void(std::string)> hostLog() const;
  void registerHandlers(p2p::Host& host);
  Task<Result<void>> doMessage(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::string text,
                               std::string& reply);
  Task<Result<void>> doFile(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::int64_t size,
                            std::string name, FileSource& source, std::string& reply);
  Task<Result<PeerAddrInfo>> lookupPeer(p2p::Host& host, p2p::PeerId peer, std::string& label);
  std::vector<PeerAddrInfo> staticRelays() const;

  const Executor ex_;
  Options opt_;  // completed by New, read-only afterwards
  mutable std::mutex mu_;
  const p2p::PrivateKey priv_;
  const p2p::PeerId id_;
  std::shared_ptr<p2p::Host> srv_;  // guarded by mu_
  std::shared_ptr<p2p::Host> cli_;  // guarded by mu_
  PairedList paired_;
  WindowLimiter streamLimiter_;
  WindowLimiter pairLimiter_;
  WindowLimiter denyLog_;
  Semaphore fileSlots_;
  WindowLimiter shareLim_;
  PeerSlots thumbSlots_;
  ControlFunc control_;  // guarded by mu_
};

}  // namespace kb::node
