// A stream's buffers: the bytes queued for sending and the bytes received and not read.
#include "internal/p2p/quic/detail/send_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "internal/p2p/quic/detail/recv_buffer.hpp"

namespace kb::p2p::quic {
namespace {

Bytes iota_bytes(size_t n, uint8_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

Bytes unsent_bytes(const SendQueue& q, size_t max_views = 16) {
  std::vector<BytesView> views(max_views);
  size_t n = q.unsent(views);
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), views[i].begin(), views[i].end());
  return out;
}

TEST(QuicSendQueue, HandsOutUnsentBytesInOrderAcrossPieces) {
  SendQueue q;
  q.push(iota_bytes(10), 4);  // pieces of 4, 4, 2
  q.push(iota_bytes(3, 10));
  EXPECT_EQ(q.end(), 13u);
  EXPECT_EQ(unsent_bytes(q), iota_bytes(13));
  q.mark_sent(5);  // in the middle of the second piece
  EXPECT_EQ(unsent_bytes(q), iota_bytes(8, 5));
  EXPECT_EQ(unsent_bytes(q, 2), iota_bytes(5, 5));  // the view limit cuts at a piece
  q.mark_sent(8);
  EXPECT_FALSE(q.has_unsent());
  EXPECT_TRUE(unsent_bytes(q).empty());
}

TEST(QuicSendQueue, KeepsBytesAtTheirAddressesUntilAcknowledged) {
  SendQueue q;
  q.push(iota_bytes(8), 4);
  std::array<BytesView, 4> views;
  ASSERT_EQ(q.unsent(views), 2u);
  const uint8_t* second = views[1].data();
  q.mark_sent(8);
  q.push(iota_bytes(100), 4);  // more pieces never move the old ones
  q.ack(0, 3);                 // part of the first piece: nothing freed
  EXPECT_EQ(q.acked(), 3u);
  EXPECT_EQ(second[0], 4);
  q.ack(3, 3);  // the first piece is freed, the second is still held
  EXPECT_EQ(second[3], 7);
  EXPECT_EQ(q.held(), 108 - 6 + 26 * SendQueue::kPieceCharge);
}

TEST(QuicSendQueue, HeldCountsEveryPieceSoTinyWritesAreBounded) {
  SendQueue q;
  for (int i = 0; i < 10; ++i) q.push(iota_bytes(1));
  EXPECT_EQ(q.held(), 10 + 10 * SendQueue::kPieceCharge);
  q.mark_sent(10);
  q.ack(0, 10);
  EXPECT_EQ(q.held(), 0u);
}

// Acknowledged full-sized pieces are reused for later pushes: the bytes handed out are
// the new ones, and pieces not yet acknowledged are never taken.
TEST(QuicSendQueue, ReusedPiecesCarryTheNewBytes) {
  SendQueue q;
  const size_t piece = SendQueue::kSpareSize;
  q.push(iota_bytes(3 * piece, 1), piece);
  q.mark_sent(3 * piece);
  q.ack(0, 2 * piece);  // two pieces become spares; the third is still held
  q.push(iota_bytes(2 * piece + 5, 9), piece);
  EXPECT_EQ(unsent_bytes(q), iota_bytes(2 * piece + 5, 9));
  EXPECT_EQ(q.held(), 3 * piece + 5 + 4 * SendQueue::kPieceCharge);
  q.mark_sent(2 * piece + 5);
  q.ack(2 * piece, 3 * piece + 5);
  EXPECT_EQ(q.held(), 0u);
}

// After our reset nothing more is handed out or counted, yet the bytes QUIC may still point
// at stay put, whatever acknowledgements come, until the stream is cleared.
TEST(QuicSendQueue, AbandonedBytesStayUntilCleared) {
  SendQueue q;
  q.push(iota_bytes(8), 4);
  std::array<BytesView, 4> views;
  ASSERT_EQ(q.unsent(views), 2u);
  const uint8_t* first = views[0].data();
  q.mark_sent(6);
  q.abandon();
  EXPECT_FALSE(q.has_unsent());
  EXPECT_EQ(q.held(), 0u);
  q.ack(0, 8);
  EXPECT_EQ(first[2], 2);  // still ours to read (AddressSanitizer checks)
  q.clear();
  EXPECT_EQ(q.held(), 0u);
  q.push(iota_bytes(3));
  EXPECT_EQ(unsent_bytes(q), iota_bytes(3));
}

TEST(QuicSendQueue, ClearDropsEverythingAndKeepsOffsets) {
  SendQueue q;
  q.push(iota_bytes(20));
  q.mark_sent(5);
  q.clear();
  EXPECT_EQ(q.held(), 0u);
  EXPECT_FALSE(q.has_unsent());
  EXPECT_EQ(q.acked(), 20u);
  EXPECT_EQ(q.end(), 20u);
}

// Arrivals and reads of many sizes, across chunk edges and with the buffer emptied in
// between: the reader gets every byte once, in order.
TEST(QuicRecvBuffer, ReadsGiveTheBytesInOrderAcrossChunks) {
  struct Case {
    const char* name;
    size_t arrival, read;
  };
  const Case cases[] = {
      {"packets read in large blocks", 1400, 256 * 1024},
      {"packets read a few bytes at a time", 1400, 7},
      {"arrivals larger than a chunk", 2 * RecvBuffer::kMaxChunk + 5, 4000},
      {"single bytes", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer buf;
    Bytes sent, got;
    uint8_t next = 0;
    std::vector<uint8_t> out(c.read);
    for (int round = 0; round < 40; ++round) {
      // Two arrivals, then a read; every tenth round reads everything held.
      for (int i = 0; i < 2; ++i) {
        Bytes a(c.arrival);
        for (auto& b : a) b = next++;
        buf.append(a);
        sent.insert(sent.end(), a.begin(), a.end());
      }
      do {
        size_t n = buf.read(out);
        got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
      } while (round % 10 == 9 && !buf.empty());
      ASSERT_EQ(buf.size(), sent.size() - got.size());
    }
    while (!buf.empty()) {
      size_t n = buf.read(out);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
    }
    EXPECT_TRUE(got == sent);
  }
}

TEST(QuicRecvBuffer, ClearDropsWhatIsHeld) {
  RecvBuffer buf;
  buf.append(Bytes(5000, 1));
  uint8_t one[1];
  buf.read(one);
  EXPECT_EQ(buf.clear(), 4999u);
  EXPECT_TRUE(buf.empty());
  buf.append(Bytes{9});
  EXPECT_EQ(buf.read(one), 1u);
  EXPECT_EQ(one[0], 9);
}

}  // namespace
}  // namespace kb::p2p::quic
