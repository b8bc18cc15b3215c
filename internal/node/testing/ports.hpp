// Port numbers for tests' nodes, picked by the kernel.
#pragma once

#include "internal/util/asio.hpp"

namespace kb::node::testing {

// A port the kernel picked that is free for TCP and for UDP (a home listens on both), on
// every address: the sockets that held it are closed again.
inline int unused_p2p_port() {
  asio::io_context io;
  for (;;) {
    asio::ip::tcp::acceptor tcp(io);
    tcp.open(asio::ip::tcp::v6());
    tcp.set_option(asio::ip::v6_only(false));
    tcp.bind({asio::ip::tcp::v6(), 0});
    const auto port = tcp.local_endpoint().port();
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v6());
    udp.set_option(asio::ip::v6_only(false));
    boost::system::error_code ec;
    udp.bind({asio::ip::udp::v6(), port}, ec);
    if (!ec) return port;
  }
}

}  // namespace kb::node::testing
