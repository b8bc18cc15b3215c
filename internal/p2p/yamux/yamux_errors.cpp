#include "internal/p2p/yamux/yamux.hpp"

namespace kb::p2p {

const Error ErrGoAway = Error::sentinel("yamux: peer is going away");
const Error ErrProtocol = Error::sentinel("yamux: protocol error");

}  // namespace kb::p2p
