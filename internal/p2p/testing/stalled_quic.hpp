// A stranger that opens QUIC handshakes and never finishes them: it sends the first
// Initial packets of real clients and reads no answer, so each one leaves the listener a
// connection in its handshake. For tests; run it inside a network namespace.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::testing {

// The first Initial packets of `n` dials, each of a connection of its own.
Task<Result<std::vector<Bytes>>> record_quic_initials(Executor ex, size_t n);

// Sends `initials` to the QUIC listener at `target` from one socket bound to `source`.
// After each batch it sends a packet of an unknown version and waits for the version
// negotiation the listener answers it with in turn, so on return the listener has read
// every Initial.
Task<Result<void>> send_stalled_handshakes(asio::ip::address_v4 source, Multiaddr target, std::vector<Bytes> initials);

}  // namespace kb::p2p::testing
