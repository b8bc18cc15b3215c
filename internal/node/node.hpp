// The peer node: this installation's identity and the events that report everything to
// the application, as a facade over the services it owns: the hosts and the dialing
// (HostService), the shares and device control (ShareService), pairing (PairingService),
// messages and files (TransferService), the tunnels (TunnelService) and the stream gates
// (Gates). Each service asks the node only through NodeContext.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/node/context.hpp"
#include "internal/node/control.hpp"
#include "internal/node/events.hpp"
#include "internal/node/gate/gates.hpp"
#include "internal/node/gate/limiter.hpp"
#include "internal/node/options.hpp"
#include "internal/node/pairing/advert.hpp"
#include "internal/node/pairing/pairing_service.hpp"
#include "internal/node/pairing/pairing_store.hpp"
#include "internal/node/pairing/token.hpp"
#include "internal/node/reach/host_service.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/node/shares/share.hpp"
#include "internal/node/shares/share_service.hpp"
#include "internal/node/shares/stats.hpp"
#include "internal/node/shares/store.hpp"
#include "internal/node/transfer/file_source.hpp"
#include "internal/node/transfer/reserve.hpp"
#include "internal/node/transfer/transfer_service.hpp"
#include "internal/node/tunnel/tunnel.hpp"
#include "internal/node/tunnel/tunnel_service.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

class Node;
class WanState;
namespace testing {
struct NodeProbe;
}

// Builds the node: fills the defaults, loads or creates the identity key (failing with
// "identity key: %w"), makes the limiters and loads the paired-device store (an
// unreadable file is reported and the store starts empty). Starts no host. Fails at
// once without a worker pool.
// The hosts run their tasks on `ex`.
Result<std::shared_ptr<Node>> new_node(Executor ex, Options opt);

// The node is its services' context, privately: what they ask of it is not its public
// face.
class Node final : private NodeContext, public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // This device's peer id, derived from the identity key.
  const p2p::PeerId& peer_id() const override { return id_; }
  // The configured P2P port.
  int port() const { return opt_.port; }
  // The options after New filled the defaults.
  const Options& opt() const override { return opt_; }

  // Installs the function that serves control requests of paired peers.
  void set_control(ControlFunc f) { share_service_.set_control(std::move(f)); }

  // One control request to a device share of the home `home`: the raw command (empty for
  // a read) in, the raw state out. A refusal is a ShareError; "empty answer" when the
  // state is missing. A stale connection is retried once over a fresh one.
  Task<Result<std::string>> control(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string share_id,
                                    std::string cmd) {
    return share_service_.control(std::move(home), std::move(addrs), std::move(share_id), std::move(cmd));
  }

  // Starts sharing as a home: closes a client host, builds the server host on Port with
  // the peer protocols, and emits "ev.hoststart". Nothing happens when it already runs.
  // Fails with "start host on port %d: %w"; the node is then idle.
  Result<void> start_host() { return hosts_.start_host(); }
  // Stops sharing ("ev.hoststop" when a server host ran), ending an open pairing window
  // and the advertisement. Safe when nothing runs.
  void stop_host() { hosts_.stop_host(); }
  // stop_host, then closes the client host. The last call on the node.
  void close() { hosts_.close(); }
  bool running() const override { return hosts_.running(); }

  // The server host's addresses for a pairing link, best first; nothing when it does
  // not run.
  std::vector<std::string> share_addrs() const { return hosts_.share_addrs(); }

  // ---- pairing (home side) ----

  // Opens the pairing window: a new one-time code valid for 5 minutes, advertised on the
  // local network. Fails with ErrNotRunning when the home does not share.
  Result<PairingWindow::Code> start_pairing() { return pairing_service_.pairing().start_pairing(); }
  // Ends the window and the advertisement ("ev.pairoff" when a code was set).
  void end_pairing() { pairing_service_.pairing().end_pairing(); }
  // Lengthens a valid code to at least now + d.
  TokenState::Extended extend_pairing(std::chrono::system_clock::duration d) {
    return pairing_service_.pairing().extend_pairing(d);
  }
  TokenState::Info pairing_info() const { return pairing_service_.pairing().pairing_info(); }
  // Whether the mDNS advertisement runs.
  bool advertising() const { return pairing_service_.advert().advertising(); }

  // ---- pairing (remote side) ----

  // Pairs with the home `home`, reached at `addrs`, by the one-time code ("-" when there
  // is none); `name` is this device's name. The home must answer with the id it was
  // dialled at (ErrIdentityMismatch otherwise); a refusal is a ReplyError. Every failure
  // but ErrOldPairHost is reported as "ev.pairfail". The connection attempt ends by the
  // caller's `deadline` at the latest.
  Task<Result<void>> pair(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string code, std::string name,
                          Clock::time_point deadline = Clock::time_point::max());

  // Signs `data` with the identity key: the 64-byte signature and the 32-byte raw
  // public key.
  struct Signature {
    p2p::Bytes sig;
    p2p::Bytes pub;
  };
  Result<Signature> sign_identity(p2p::BytesView data) const;

  // ---- paired devices and their rights ----

  std::vector<PairedDevice> list_paired() const { return pairing_service_.paired().list_paired(); }
  PairedStore::Listing paired_listing() const { return pairing_service_.paired().listing(); }
  // One device's permission on one share: "r", "rw", or "none" / empty to remove it.
  // Lowering it closes the device's connections to the server host.
  Result<void> set_grant(const std::string& peer, const std::string& share_id, std::string perm) {
    return pairing_service_.paired().set_grant(peer, share_id, std::move(perm));
  }
  // Allows or forbids the device to send files; forbidding closes its connections.
  Result<void> set_inbox(const std::string& peer, bool allowed) {
    return pairing_service_.paired().set_inbox(peer, allowed);
  }
  // Unpairs a device and closes its connections; true when it was paired. A failed save
  // leaves it paired and is returned.
  Result<bool> remove_paired(const std::string& peer) { return pairing_service_.paired().remove_paired(peer); }
  // Closes every connection of the server host to the peer (nothing when the home does
  // not share or the text is no peer id). The client host is not touched.
  void close_peer(const std::string& peer) override { hosts_.close_peer(peer); }

  // ---- shares (home side) ----

  std::vector<Share> list_shares() const { return share_service_.store().list(); }
  // Shares a local folder: the trimmed path made absolute must name a folder ("not a
  // folder"); a blank name, or one that cleans to "device", becomes the folder's last
  // path element. Emits "ev.shareadd". A failed save is returned; the share stays added.
  Result<Share> add_share(std::string_view name, std::string_view path) {
    return share_service_.add_folder(name, path);
  }
  // add_share for a path the caller already checked: clean, absolute and naming a
  // folder. It is taken as it is.
  Result<Share> add_checked_share(std::string_view name, const std::string& folder) {
    return share_service_.add_checked_folder(name, folder);
  }
  // Shares a device with the port list [80] and web port 80.
  Result<Share> add_device_share(std::string_view name, std::string_view subtype, std::string_view addr);
  // Shares a device (norm_device's errors unchanged). Emits "ev.shareadd". A failed save
  // is returned; the share stays added.
  Result<Share> add_device(const DeviceSpec& spec) { return share_service_.add_device(spec); }
  // Replaces a device share's settings, keeping its id, time, state and address; its
  // driver settings stay only with the same driver. "unknown share", norm_device's
  // errors (nothing changes) or the save error.
  Result<void> update_device(const std::string& id, DeviceSpec spec) {
    return share_service_.update_device(id, std::move(spec));
  }
  // "unknown share" or the save error.
  Result<void> rename_share(const std::string& id, std::string_view name) { return share_service_.rename(id, name); }
  // Removes a share, then takes every device's permission on it away (closing their
  // connections) and emits "ev.shareremove"; false when there was no such share.
  bool remove_share(const std::string& id);
  // Moves a device share to another address: the address error of norm_device,
  // "unknown share" or the save error.
  Result<void> set_device_addr(const std::string& id, std::string_view addr) {
    return share_service_.set_device_addr(id, addr);
  }
  // Replaces a share's driver configuration and saves the store without raising its
  // revision (peers do not see it). "unknown share" or the save error.
  Result<void> set_share_ctl_cfg(std::string_view id, std::map<std::string, std::string> cfg);
  // Edits a share's driver configuration as it is stored at this moment, saved the same way.
  Result<void> edit_share_ctl_cfg(std::string_view id,
                                  const std::function<void(std::map<std::string, std::string>&)>& edit) {
    return share_service_.edit_ctl_cfg(id, edit);
  }
  // A folder share's cached counts (see StatsCache); unknown for other shares.
  ShareStats share_stats(const Share& s) { return share_service_.stats_for(s); }

  // ---- the shares and device tunnels of a home (remote side) ----

  // A client of the share protocol over this node's outbound streams; the node outlives it.
  ShareClient share_client(ShareClientTimes times = {}) { return ShareClient(*this, times); }
  // Opens a tunnel to `port` of the device share `share_id` of the home `home` (see
  // node::open_tunnel).
  Task<Result<std::shared_ptr<TunnelConn>>> open_tunnel(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs,
                                                        std::string share_id, std::int64_t port) {
    return node::open_tunnel(*this, std::move(home), std::move(addrs), std::move(share_id), port);
  }

  // ---- messages and files to a home ----

  // Sends one text message: trimmed, line breaks to blanks, 1 to 65,536 bytes
  // (ErrEmptyMessage, "message too long"). Gives the home's reply line; a refusal line is
  // a ReplyError. Emits "ev.sendmsg" or "ev.sendmsgfail".
  Task<Result<std::string>> send_message(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::string text) {
    return transfers_.send_message(std::move(peer), std::move(hints), std::move(text));
  }
  // send_message to a peer given by its id text alone ("invalid peer id: %w").
  Task<Result<std::string>> send_message_to_peer(std::string peer, std::string text) {
    return transfers_.send_message_to_peer(std::move(peer), std::move(text));
  }
  // Sends `size` bytes of `source` as one file named `name`; gives the name the home
  // saved it under. A source that can seek is rewound for a second attempt over a fresh
  // connection. Emits "ev.sendfile" or "ev.sendfilefail".
  Task<Result<std::string>> send_file(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::int64_t size,
                                      std::string name, FileSource& source) {
    return transfers_.send_file(std::move(peer), std::move(hints), size, std::move(name), source);
  }

  // The user's own relays as "<first address>/p2p/<id>", for a pairing link.
  std::vector<std::string> own_relay_addrs() const { return hosts_.own_relay_addrs(); }
  // The running host's relay circuit addresses, each ending in "/p2p-circuit".
  std::vector<std::string> relay_circuit_addrs() const { return hosts_.relay_circuit_addrs(); }
  // The reachability state of the running host (the server host while it runs, else the
  // client host), or null.
  std::shared_ptr<WanState> wan() const { return hosts_.wan(); }
  // The direct-path statistics of the state object, keys in byte order: "directUpgrades",
  // "peerPaths", "relayedEpisodes", "stableMapped", "successRate".
  util::Json direct_stats() const { return hosts_.direct_stats(); }

  // ---- outbound streams ----

  // The host for outbound calls: the server host while it runs, else the client host,
  // built when missing.
  Result<std::shared_ptr<p2p::Host>> dial_host() { return hosts_.dial_host(); }

  // Connects to the peer (within 90 s and by the caller's `until`; relayed connections
  // allowed) and opens a stream for `protocol`. Fails with ErrSelf for this node's own id,
  // with ErrConnectFailed (wrapped as "%w: start node: %v" or "%w: %v") when no host or no
  // connection could be had; errors of opening the stream pass unchanged (see
  // is_protocol_unsupported).
  Task<Result<std::shared_ptr<p2p::MuxedStream>>> open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                       std::string protocol,
                                                       Clock::time_point until = Clock::time_point::max()) override {
    return hosts_.open(std::move(peer), std::move(addrs), std::move(protocol), until);
  }

 private:
  friend Result<std::shared_ptr<Node>> new_node(Executor ex, Options opt);
  friend struct testing::NodeProbe;
  Node(Executor ex, Options opt, p2p::PrivateKey priv);

  // What the services ask of the node (see NodeContext).
  const Executor& executor() const override { return ex_; }
  void emit(const Event& e) const override { opt_.on_event(e); }
  std::weak_ptr<const void> lifetime() const override { return weak_from_this(); }
  std::shared_ptr<p2p::Host> current_host() const override { return hosts_.current_host(); }
  Result<void> check_relay_limit(const p2p::MuxedStream& s, std::int64_t bytes) const override {
    return hosts_.check_relay_limit(s, bytes);
  }
  Task<Result<void>> retry_stale(p2p::PeerId peer, std::function<Task<Result<void>>()> op) override {
    return hosts_.retry_stale(std::move(peer), std::move(op));
  }
  std::string perm(const std::string& peer, const std::string& share_id) const override;
  WindowLimiter& deny_log() override { return deny_log_; }
  FileSlots& file_slots() override { return file_slots_; }
  DiskReserve& disk_reserve() override { return disk_reserve_; }

  // What the hosts ask of the other services.
  HostService::Hooks host_hooks();
  // handle_msg as the host's handler, for as long as the node lives.
  p2p::StreamHandler msg_handler();
  void add_handlers(p2p::HostOptions& o);
  // The client host takes the messages of this device's saved homes (their replies).
  void add_client_handlers(p2p::HostOptions& o);

  const Executor ex_;
  Options opt_;  // completed by New, read-only afterwards
  const p2p::PrivateKey priv_;
  const p2p::PeerId id_;
  HostService hosts_;  // destroyed last: no host outlives the node's other parts
  WindowLimiter deny_log_;
  FileSlots file_slots_;
  DiskReserve disk_reserve_;  // room promised to uploads and received files on their way in
  ShareService share_service_;
  TransferService transfers_;
  TunnelService tunnels_;
  // Declared last: its hooks call into the members above.
  PairingService pairing_service_;
  Gates gates_;  // over the paired list of pairing_service_
};

}  // namespace kb::node
