#include "internal/node/node.hpp"

#include <unistd.h>

#include <climits>

#include "internal/node/pairing/identity.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/reach/wan/mapping.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/transfer/disk.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileSlots = 4;      // file bodies in or out at once, all devices together
constexpr std::size_t kFileSlotShare = 2;  // what one device keeps while another wants one

Options with_defaults(Options o) {
  if (o.port == 0) o.port = kDefaultPort;
  if (!o.dialer) o.dialer = std::make_shared<DirectDialer>();
  if (!o.on_event) o.on_event = [](const Event&) {};
  if (o.header_timeout == Clock::duration::zero()) o.header_timeout = kDefaultHeaderTimeout;
  if (o.idle_timeout == Clock::duration::zero()) o.idle_timeout = kDefaultIdleTimeout;
  if (o.reserve_bytes == 0) o.reserve_bytes = kDefaultReserveBytes;
  if (!o.max_file_size) o.max_file_size = [] { return kDefaultMaxFileSize; };
  if (!o.free_bytes) o.free_bytes = free_bytes;
  if (!o.wan_shared) o.wan_shared = std::make_shared<WanShared>(WanSwitches::from_env());
  if (!o.static_relays) o.static_relays = [shared = o.wan_shared] { return shared->relays(); };
  if (!o.bootstrap) o.bootstrap = p2p::default_bootstrap_peers();
  if (!o.now) o.now = [] { return std::chrono::system_clock::now(); };
  if (!o.device_dialer) o.device_dialer = plain_device_dialer();
  if (!o.tunnel_clock) o.tunnel_clock = system_wan_clock();
  if (o.data_dir.empty() && !o.key_file.empty()) o.data_dir = o.key_file.parent_path();
  return o;
}

}  // namespace

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::shared_ptr<Node>> new_node(Executor ex, Options opt) {
  if (!opt.workers) return fail("node: no worker pool");
  opt = with_defaults(std::move(opt));
  auto key = load_or_create_key(opt.key_file);
  if (!key) return fail(util::errorf("identity key: %w", key.error()));
  std::shared_ptr<Node> n(new Node(std::move(ex), std::move(opt), std::move(*key)));
  if (auto r = n->pairing_service_.paired().load(); !r) n->emit(ev::PairedUnreadable{r.error()});
  if (!n->opt_.data_dir.empty()) {
    for (auto file : {kKnownHostsFile, kPortmapFile}) util::remove_leftover_tmp(n->opt_.data_dir / file);
  }
  if (auto r = n->share_service_.store().load(); !r) n->emit(ev::SharesUnreadable{r.error()});
  n->pairing_service_.set_share_hooks(
      {[raw = n.get()](const std::string& id) { return raw->share_service_.store().exists(id); },
       [raw = n.get()] { raw->share_service_.store().bump(); }});
  // Nothing else sees the node yet.
  if (!n->opt_.device_name) n->opt_.device_name = host_name;
  if (n->opt_.app_version.empty()) n->opt_.app_version = kDefaultAppVersion;
  return n;
}

Node::Node(Executor ex, Options opt, p2p::PrivateKey priv)
    : ex_(std::move(ex)),
      opt_(std::move(opt)),
      priv_(std::move(priv)),
      id_(p2p::PeerId::from_public_key(priv_.public_key())),
      hosts_(*this, opt_, priv_, host_hooks()),
      deny_log_(1, 10s, opt_.steady_now),
      // A transfer that stalls ends within one idle limit; a refused device stays waiting
      // for two, long enough for that slot and its retry.
      file_slots_(kFileSlots, kFileSlotShare, 2 * opt_.idle_timeout, opt_.steady_now),
      share_service_(*this, opt_),
      transfers_(*this),
      tunnels_(*this, share_service_.store()),
      pairing_service_(*this, opt_),
      gates_(*this, pairing_service_.paired(), opt_) {}

Node::~Node() {
  // close() is the orderly way out; this only makes sure no host outlives the node.
  hosts_.close_hosts();
}

std::string Node::perm(const std::string& peer, const std::string& share_id) const {
  return pairing_service_.paired().perm(peer, share_id);
}

Result<Node::Signature> Node::sign_identity(p2p::BytesView data) const {
  auto sig = priv_.sign(data);
  if (sig.size() != 64) return fail("sign: no identity key");
  return Signature{std::move(sig), priv_.public_key().raw()};
}

Task<Result<void>> Node::pair(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string code, std::string name,
                              Clock::time_point deadline) {
  const auto self = shared_from_this();  // held for the whole call
  co_return co_await pairing_service_.pair(std::move(home), std::move(addrs), std::move(code), std::move(name),
                                           deadline);
}

Result<Share> Node::add_device_share(std::string_view name, std::string_view subtype, std::string_view addr) {
  DeviceSpec spec;
  spec.name = name;
  spec.subtype = subtype;
  spec.addr = addr;
  spec.ports = {80};
  spec.web = 80;
  return share_service_.add_device(spec);
}

bool Node::remove_share(const std::string& id) {
  const auto gone = share_service_.remove(id);  // the store's lock is released here
  if (!gone) return false;
  pairing_service_.paired().drop_share_grants(id);
  emit(ev::ShareRemoved{gone->id, gone->name});
  return true;
}

Result<void> Node::set_share_ctl_cfg(std::string_view id, std::map<std::string, std::string> cfg) {
  return share_service_.edit_ctl_cfg(id, [&](std::map<std::string, std::string>& stored) { stored = std::move(cfg); });
}

HostService::Hooks Node::host_hooks() {
  HostService::Hooks h;
  h.server_handlers = [this](p2p::HostOptions& o) { add_handlers(o); };
  h.client_handlers = [this](p2p::HostOptions& o) { add_client_handlers(o); };
  h.is_paired = [this](const std::string& peer) { return pairing_service_.paired().has(peer); };
  h.paired_count = [this] { return pairing_service_.paired().count(); };
  h.before_start = [this] { share_service_.cleanup_part_files(); };
  // A code never outlives the server host; its pending expiry timers are moot now.
  h.after_stop = [this] {
    end_pairing();
    pairing_service_.stop();
  };
  return h;
}

p2p::StreamHandler Node::msg_handler() {
  return [self = weak_from_this()](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
    if (auto n = self.lock()) co_await n->transfers_.handle_msg(std::move(s), std::move(info));
  };
}

void Node::add_handlers(p2p::HostOptions& o) {
  o.handlers.emplace_back(std::string(proto::Pair), pairing_service_.handle_pair());
  auto self = weak_from_this();
  o.handlers.emplace_back(std::string(proto::Msg), gates_.require_paired(msg_handler()));
  o.handlers.emplace_back(std::string(proto::File),
                          gates_.require_paired(gates_.require_inbox(
                              [self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
                                if (auto n = self.lock())
                                  co_await n->transfers_.handle_file(std::move(s), std::move(info));
                              })));
  o.handlers.emplace_back(
      std::string(proto::Info),
      gates_.require_paired_frame([self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
        if (auto n = self.lock()) co_await n->share_service_.handle_info(std::move(s), std::move(info));
      }));
  o.handlers.emplace_back(
      std::string(proto::Share),
      gates_.require_paired_frame([self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
        if (auto n = self.lock()) co_await n->share_service_.handle_share(std::move(s), std::move(info));
      }));
  o.handlers.emplace_back(
      std::string(proto::Tunnel),
      gates_.require_paired_frame([self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
        if (auto n = self.lock()) co_await n->tunnels_.handle_tunnel(std::move(s), std::move(info));
      }));
}

void Node::add_client_handlers(p2p::HostOptions& o) {
  o.handlers.emplace_back(std::string(proto::Msg), gates_.require_saved_home(msg_handler()));
}

}  // namespace kb::node
