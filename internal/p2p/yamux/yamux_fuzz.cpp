// libFuzzer target: raw bytes from a peer into the yamux protocol state, with the local
// side accepting, reading, writing and closing streams in between.
#include <cstddef>
#include <cstdint>

#include "internal/p2p/yamux/yamux_connection.hpp"

using namespace kb;
using namespace kb::p2p;
using namespace kb::p2p::yamux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  YamuxConfig cfg;
  cfg.max_inbound_streams = 8;
  cfg.max_pending_accept = 4;
  cfg.max_stream_window = 1 << 20;
  // The first byte picks the role and how the input is cut into pieces.
  Connection conn(data[0] & 1, cfg);
  size_t piece = 1 + (data[0] >> 1);
  BytesView in(data + 1, size - 1);

  Events ev;
  Bytes out;
  std::vector<std::shared_ptr<StreamCore>> streams;
  uint8_t buf[512];
  static const uint8_t msg[100] = {};
  auto now = Clock::time_point() + std::chrono::seconds(1);
  size_t step = 0;
  while (!in.empty() && !conn.closed()) {
    size_t used = conn.feed(in.first(std::min(piece, in.size())), now, ev);
    in = in.subspan(used);
    now += std::chrono::microseconds(100);
    while (auto s = conn.accept(ev)) streams.push_back(std::move(s));
    for (auto& s : streams) {
      conn.read(*s, buf, now, ev);
      switch ((step++) % 7) {
        case 0:
          conn.write(*s, msg, ev);
          break;
        case 3:
          conn.close_write(*s, ev);
          break;
        case 5:
          conn.cancel_write(*s);
          break;
        case 6:
          if (step % 3 == 0) conn.reset(*s, ev);
          break;
      }
    }
    if (step % 5 == 0) {
      if (auto s = conn.open(now, ev)) streams.push_back(std::move(*s));
      conn.ping(now, ev);
    }
    bool blocked = ev.blocked;
    out.clear();
    conn.drain(out, 64 * 1024, ev);
    ev.clear();
    if (used == 0 && !blocked) break;
  }
  for (auto& s : streams) conn.release(*s, ev);
  out.clear();
  conn.drain(out, 1 << 20, ev);
  return 0;
}
