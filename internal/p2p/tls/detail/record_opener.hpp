// Opening a bulk read's TLS 1.3 application records beside GnuTLS: with the keys and
// sequence number of the session's read state, the records are decrypted by this thread
// and a helper from the pool at once, and the session's sequence number is moved past
// them. Anything else (a handshake message such as a key update, an alert, a padded or
// damaged record) is left to GnuTLS, with everything after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include "internal/p2p/stream.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::tls {

// Tells where the records of the bytes GnuTLS pulls begin and end.
class RecordBoundary {
 public:
  void advance(BytesView pulled);
  // Whether the bytes pulled so far end with a whole record.
  bool at_boundary() const { return header_have_ == 0 && body_left_ == 0; }

 private:
  uint8_t header_[5] = {};
  size_t header_have_ = 0;
  size_t body_left_ = 0;
};

class RecordOpener {
 public:
  // Less plaintext than this is opened faster by GnuTLS alone than shared out.
  static constexpr size_t kMinShared = 256 * 1024;

  RecordOpener() = default;
  ~RecordOpener();
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;

  struct Opened {
    size_t records = 0;  // opened and taken from `wire`
    size_t wire = 0;     // their bytes on the wire
    size_t plain = 0;    // their plaintext, at the start of `out`
  };
  // Opens the application records at the start of `wire` whose plaintext fits in `out`,
  // when there are enough of them to share. The session must be past its handshake,
  // hold no record of its own (neither part of one nor plaintext), and `wire` must start
  // with a record. Nothing is opened when GnuTLS uses a cipher this does not know.
  Opened open(gnutls_session_t session, const std::optional<Executor>& pool, BytesView wire, std::span<uint8_t> out);

 private:
  struct Piece {
    size_t at;   // of the record's header in the wire bytes
    size_t len;  // of its encrypted part
    size_t out;  // where its plaintext goes
  };
  std::vector<Piece> pieces_;
  EVP_CIPHER_CTX* ctx_[2] = {nullptr, nullptr};  // this thread's, the helper's
};

}  // namespace kb::p2p::tls
