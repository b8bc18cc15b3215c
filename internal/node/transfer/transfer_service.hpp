// Messages and files as one service of the node: sending a text message or a file to a
// home, and the home's msg and file protocols that take them in. It reaches the node only
// through its NodeContext.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/context.hpp"
#include "internal/node/transfer/file_source.hpp"

namespace kb::node {

class TransferService {
 public:
  explicit TransferService(NodeContext& ctx)
      : ctx_(ctx), ex_(ctx.executor()), opt_(ctx.opt()), disk_reserve_(ctx.disk_reserve()) {}

  // See Node::send_message, send_message_to_peer and send_file.
  Task<Result<std::string>> send_message(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::string text);
  Task<Result<std::string>> send_message_to_peer(std::string peer, std::string text);
  Task<Result<std::string>> send_file(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::int64_t size,
                                      std::string name, FileSource& source);

  // "/fernhold/msg/0.2.0": one text line in, one reply line out.
  Task<void> handle_msg(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info);
  // "/fernhold/file/0.2.0": a name line, an 8-byte size, the content; one answer line.
  Task<void> handle_file(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info);

 private:
  Task<Result<void>> do_message(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::string text,
                                std::string& reply);
  Task<Result<void>> do_file(p2p::PeerId peer, std::vector<p2p::Multiaddr> hints, std::int64_t size, std::string name,
                             FileSource& source, std::string& reply);

  // What the exchanges ask of the node.
  void emit(const Event& e) const { ctx_.emit(e); }
  Task<Result<std::shared_ptr<p2p::MuxedStream>>> open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                       std::string protocol) {
    return ctx_.open(std::move(peer), std::move(addrs), std::move(protocol));
  }
  Task<Result<void>> retry_stale(p2p::PeerId peer, std::function<Task<Result<void>>()> op) {
    return ctx_.retry_stale(std::move(peer), std::move(op));
  }
  Result<void> check_relay_limit(const p2p::MuxedStream& s, std::int64_t bytes) const {
    return ctx_.check_relay_limit(s, bytes);
  }
  FileSlots& file_slots() { return ctx_.file_slots(); }

  NodeContext& ctx_;
  const Executor& ex_;
  const Options& opt_;
  DiskReserve& disk_reserve_;
};

}  // namespace kb::node
