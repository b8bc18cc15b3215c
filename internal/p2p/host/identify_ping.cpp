#include "internal/p2p/host/identify_ping.hpp"

#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/multistream/multistream.hpp"
#include "internal/p2p/ping/ping.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

IdentifyInfo own_identify(Host& host, const std::string& agent_version, const ConnectionInfo& conn) {
  IdentifyInfo info;
  info.agent_version = agent_version;
  info.public_key = host.identity().public_key();
  info.listen_addrs = host.addrs();
  info.observed_addr = conn.remote_addr;
  info.protocols = host.protocols();
  return info;
}

void absorb_identify(PeerStore& ps, const PeerId& peer, const IdentifyInfo& info, bool push) {
  if (info.public_key && peer.matches(*info.public_key)) (void)ps.set_public_key(peer, *info.public_key);
  if (!info.listen_addrs.empty() || !push) ps.add_addrs(peer, info.listen_addrs, kConnectedAddrTtl, Clock::now());
  if (!info.agent_version.empty()) ps.set_agent_version(peer, info.agent_version);
  if (info.observed_addr) ps.set_observed_addr(peer, *info.observed_addr, Clock::now());
  // The protocols last: whoever waits for them finds the rest of the answer in place.
  if (!info.protocols.empty() || !push) ps.set_protocols(peer, info.protocols);
}

Task<void> identify_connection(std::shared_ptr<MuxedConn> mux, ConnectionInfo conn, PeerStore& peers,
                               std::function<void(const std::string&)> warn) {
  auto run = [&]() -> Task<Result<void>> {
    auto s = co_await mux->open_stream();
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> protos{std::string(kIdentifyProtocol)};
    auto chosen = co_await ms_select(**s, protos);
    if (!chosen) {
      (*s)->reset();
      co_return std::unexpected(chosen.error());
    }
    auto info = co_await recv_identify(**s);
    co_await (*s)->close();
    if (!info) co_return std::unexpected(info.error());
    // The muxer timed the connection while it opened (yamux's first ping, QUIC's
    // handshake): the peer's first latency sample, before anyone waits on the answer.
    if (auto rtt = mux->rtt()) peers.record_latency(conn.peer, *rtt);
    absorb_identify(peers, conn.peer, *info, false);
    co_return Result<void>{};
  };
  auto r = co_await util::with_timeout(run(), std::chrono::seconds(30), ErrTimeout);
  if (!r && !mux->is_closed()) warn("identify " + conn.peer.to_base58() + ": " + r.error().message());
}

Task<void> push_identify_over(std::shared_ptr<MuxedConn> mux, std::function<IdentifyInfo()> own) {
  auto s = co_await mux->open_stream();
  if (!s) co_return;
  std::vector<std::string> protos{std::string(kIdentifyPushProtocol)};
  auto chosen = co_await ms_select(**s, protos);
  if (!chosen) {
    (*s)->reset();
    co_return;
  }
  IdentifyInfo info = own();
  co_await send_identify(**s, info);
  co_await (*s)->close();
}

void install_identify_and_ping(const std::shared_ptr<Host>& host, std::string agent_version) {
  std::weak_ptr<Host> weak = host;
  host->set_stream_handler(std::string(kIdentifyProtocol),
                           [weak, agent_version](std::shared_ptr<MuxedStream> s, StreamInfo si) -> Task<void> {
                             IdentifyInfo info;
                             if (auto h = weak.lock()) info = own_identify(*h, agent_version, si.conn);
                             co_await send_identify(*s, info);
                             co_await s->close();
                           });
  host->set_stream_handler(std::string(kIdentifyPushProtocol),
                           [weak](std::shared_ptr<MuxedStream> s, StreamInfo si) -> Task<void> {
                             auto info = co_await recv_identify(*s);
                             co_await s->close();
                             auto h = weak.lock();
                             if (h && info) absorb_identify(h->peerstore(), si.conn.peer, *info, true);
                           });
  host->set_stream_handler(std::string(kPingProtocol), [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
    co_await serve_ping(*s);
    co_await s->close();
  });
}

Task<Result<std::chrono::nanoseconds>> Host::ping(PeerId peer) {
  std::vector<std::string> protos{std::string(kPingProtocol)};
  auto s = co_await new_stream(peer, std::move(protos));
  if (!s) co_return std::unexpected(s.error());
  auto rtt = co_await util::with_timeout(ping_once(*s->first), std::chrono::seconds(30), ErrTimeout);
  co_await s->first->close();
  if (rtt) peerstore().record_latency(peer, *rtt);
  co_return rtt;
}

}  // namespace kb::p2p
