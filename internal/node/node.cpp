#include "internal/node/node.hpp"

#include <unistd.h>

#include <climits>

#include "internal/node/transfer/disk.hpp"
#include "internal/node/pairing/identity.hpp"
#include "internal/node/reach/wan.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

Options withDefaults(Options o) {
  if (o.Port == 0) o.Port = kDefaultPort;
  if (!o.Dialer) o.Dialer = std::make_shared<DirectDialer>();
  if (!o.OnEvent) o.OnEvent = [](const Event&) {};
  if (o.HeaderTimeout == Clock::duration::zero()) o.HeaderTimeout = kDefaultHeaderTimeout;
  if (o.IdleTimeout == Clock::duration::zero()) o.IdleTimeout = kDefaultIdleTimeout;
  if (o.ReserveBytes == 0) o.ReserveBytes = kDefaultReserveBytes;
  if (!o.MaxFileSize) o.MaxFileSize = [] { return kDefaultMaxFileSize; };
  if (!o.FreeBytes) o.FreeBytes = freeBytes;
  if (!o.StaticRelays) o.StaticRelays = currentRelays;
  if (!o.Bootstrap) o.Bootstrap = p2p::default_bootstrap_peers();
  if (o.DataDir.empty() && !o.KeyFile.empty()) o.DataDir = o.KeyFile.parent_path();
  return o;
}

}  // namespace

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::shared_ptr<Node>> New(Executor ex, Options opt) {
  opt = withDefaults(std::move(opt));
  auto key = loadOrCreateKey(opt.KeyFile);
  if (!key) return fail(util::errorf("identity key: %w", key.error()));
  std::shared_ptr<Node> n(new Node(std::move(ex), std::move(opt), std::move(*key)));
  if (auto r = n->paired_.load(); !r) n->emit(ev::PairedUnreadable, {}, r.error());
  // Nothing else sees the node yet.
  if (!n->opt_.DeviceName) n->opt_.DeviceName = hostName;
  if (n->opt_.AppVersion.empty()) n->opt_.AppVersion = kDefaultAppVersion;
  return n;
}

Node::Node(Executor ex, Options opt, p2p::PrivateKey priv)
    : ex_(std::move(ex)),
      opt_(std::move(opt)),
      priv_(std::move(priv)),
      id_(p2p::PeerId::from_public_key(priv_.public_key())),
      paired_(opt_.DataDir, storeHooks()),
      streamLimiter_(60, 60s),
      pairLimiter_(5, 60s),
      denyLog_(1, 10s),
      fileSlots_(4),
      shareLim_(1200, 60s),
      thumbSlots_(8),
      advert_(ex_, advertHooks()),
      pairing_(windowHooks(), opt_.Now) {}

Node::~Node() {
  // Close() is the orderly way out; this only makes sure no host outlives the node.
  std::lock_guard lk(mu_);
  if (srv_) srv_->close();
  if (cli_) cli_->close();
}

void Node::SetControl(ControlFunc f) {
  std::lock_guard lk(mu_);
  control_ = std::move(f);
}

ControlFunc Node::control() const {
  std::lock_guard lk(mu_);
  return control_;
}

}  // namespace kb::node
