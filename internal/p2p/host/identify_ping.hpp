// Identify, identify push and ping as the host runs them on its connections.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/identify/identify.hpp"

namespace kb::p2p {

// What the host tells the peer of `conn` about itself.
IdentifyInfo own_identify(Host& host, const std::string& agent_version, const ConnectionInfo& conn);

// Takes a peer's identify answer, or its push, into the peer store.
void absorb_identify(PeerStore& peers, const PeerId& peer, const IdentifyInfo& info, bool push);

// Asks the peer of a new connection who it is; failures are reported through `warn`
// unless the connection is closing.
Task<void> identify_connection(std::shared_ptr<MuxedConn> mux, ConnectionInfo conn, PeerStore& peers,
                               std::function<void(const std::string&)> warn);

// Pushes the host's identify (as `info` gives it once the stream is open) to the peer.
Task<void> push_identify_over(std::shared_ptr<MuxedConn> mux, std::function<IdentifyInfo()> info);

// Serves identify, identify push and ping on the host.
void install_identify_and_ping(const std::shared_ptr<Host>& host, std::string agent_version);

}  // namespace kb::p2p
