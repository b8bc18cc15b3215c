// The home's shares as one service of the node: the share store and its folder counts,
// the operations that check and build shares, the info and share protocols answered
// from the shares a device was granted, and device control over the peer link (the
// "ctl" operation on the home, the one-request client on the remote). It reaches the
// node only through its NodeContext.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/node/context.hpp"
#include "internal/node/control.hpp"
#include "internal/node/shares/share.hpp"
#include "internal/node/shares/share_server.hpp"
#include "internal/node/shares/stats.hpp"
#include "internal/node/shares/store.hpp"
#include "internal/node/thumbs/thumbs.hpp"

namespace kb::node {

class ShareService {
 public:
  // The store over the data folder's "shares.json" (not loaded yet) and the thumbnails
  // of its "thumbcache".
  ShareService(NodeContext& ctx, const Options& opt);

  ShareStore& store() { return store_; }
  const ShareStore& store() const { return store_; }

  // Shares a local folder, the path trimmed and made absolute (see Node::add_share).
  Result<Share> add_folder(std::string_view name, std::string_view path);
  // Shares the folder at `abs`, a clean absolute path already found to name a folder.
  Result<Share> add_checked_folder(std::string_view name, const std::filesystem::path& abs);
  Result<Share> add_device(const DeviceSpec& spec);
  Result<void> update_device(const std::string& id, DeviceSpec spec);
  Result<void> rename(const std::string& id, std::string_view name);
  // Takes the share out of the store; the caller takes the grants away and reports it.
  std::optional<Share> remove(const std::string& id);
  Result<void> set_device_addr(const std::string& id, std::string_view addr);
  Result<void> edit_ctl_cfg(std::string_view id, const std::function<void(std::map<std::string, std::string>&)>& edit);
  // A folder share's cached counts; unknown for other shares.
  ShareStats stats_for(const Share& s);
  // Deletes the partial uploads older than 48 hours directly in each folder share's
  // folder. Errors are ignored.
  void cleanup_part_files();

  // Installs the function that serves control requests of paired peers.
  void set_control(ControlFunc f);
  ControlFunc control_func() const;
  // One control request to a device share of the home `home` (see Node::control).
  Task<Result<std::string>> control(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string share_id,
                                    std::string cmd);

  // "/fernhold/info/0.4.0": one {"op": "info"} frame, answered with what the home is.
  Task<void> handle_info(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info);
  // "/fernhold/share/0.4.0": one request frame on the shares granted to the peer.
  Task<void> handle_share(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info);

 private:
  // The "ctl" operation of the share protocol; `frame` is the request as it came.
  Task<void> op_ctl(std::shared_ptr<p2p::MuxedStream> s, const std::string& peer, const ShareReq& req,
                    std::string_view frame);
  // The refusal code of `op` on the share `share_id` for `peer` (empty: allowed), and the
  // share when it exists.
  std::pair<std::optional<Share>, std::string_view> authorize(const std::string& peer, const std::string& share_id,
                                                              std::string_view op) const;

  NodeContext& ctx_;
  ShareStore store_;
  StatsCache stats_;
  thumbs::Thumbs thumbs_;  // the data folder's "thumbcache"
  PeerSlots thumb_slots_;
  mutable std::mutex mu_;  // a leaf: nothing else is taken while it is held
  ControlFunc control_;    // guarded by mu_
};

}  // namespace kb::node
