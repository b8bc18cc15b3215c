// The home's side of the tunnels as one service of the node: the open request, its checks
// and the per-peer limits of the tunnels. It reaches the node only through its
// NodeContext, and the device shares through the share store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/node/context.hpp"
#include "internal/node/shares/share.hpp"
#include "internal/node/shares/store.hpp"
#include "internal/node/tunnel/tunnel.hpp"

namespace kb::node {

class TunnelService {
 public:
  TunnelService(NodeContext& ctx, const ShareStore& shares)
      : ctx_(ctx), ex_(ctx.executor()), opt_(ctx.opt()), deny_log_(ctx.deny_log()), shares_(shares) {}

  // "/fernhold/tunnel/0.5.0": one open request, then the device connection's bytes.
  Task<void> handle_tunnel(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info);
  // The share when `peer` may open `port` of the device share `share_id`; otherwise the
  // code "forbidden" or "unsupported".
  std::pair<std::optional<Share>, std::string_view> authorize_device(const std::string& peer,
                                                                     const std::string& share_id,
                                                                     std::int64_t port) const;
  // The tunnel limits, made on first use.
  TunnelState& tun();

 private:
  void emit(const Event& e) const { ctx_.emit(e); }

  NodeContext& ctx_;
  const Executor& ex_;
  const Options& opt_;
  WindowLimiter& deny_log_;
  const ShareStore& shares_;
  std::once_flag tunnels_once_;
  std::unique_ptr<TunnelState> tunnels_;
};

}  // namespace kb::node
