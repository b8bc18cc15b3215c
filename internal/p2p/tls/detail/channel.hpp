// A GnuTLS session over one of our streams. GnuTLS never touches the raw stream: its
// records go through two memory buffers (push and pull), and the coroutines move bytes
// between those buffers and the raw stream. Every GnuTLS call and every buffer access
// happens under `mu_`, never held across a co_await.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/noise/noise.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/p2p/tls/certificate.hpp"
#include "internal/p2p/tls/detail/record_opener.hpp"

namespace kb::p2p::tls {

enum class Role { Client, Server };

// TLS 1.3 and nothing older.
inline constexpr std::string_view kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

struct ChannelConfig {
  Role role = Role::Client;
  std::optional<Libp2pCertificate> cert;  // none: present no certificate (tests only)
  std::vector<std::string> alpn;          // offered (client) or accepted (server), best first
  PeerId expected;                        // client: the dialled peer; may be empty
  std::string priority{kPriority};
};

// One read_some and one write may run at once. The reader alone reads the raw stream;
// the writer (handshake, write, write_sealed, close_write) alone writes it. What GnuTLS
// produces while reading (a key update answer) waits in the output buffer for the next
// write or seal, which is what TLS 1.3 asks: before our next application data.
//
// After the handshake, records can also be made on another thread (seal) and sent later
// on the writer's (write_sealed). Sealing is a GnuTLS call like any other, under mu_, so
// it never overlaps the reader's GnuTLS calls nor a close; it takes what reading queued
// first, so the wire keeps the order in which GnuTLS made its records. Sealed bytes
// must be sent in the order they were sealed, and not interleaved with write().
class Channel final : public Stream, public Sealer {
  friend struct ChannelTestAccess;  // starts key updates, which the channel never does

 public:
  static Result<std::shared_ptr<Channel>> create(std::shared_ptr<Stream> raw, ChannelConfig cfg);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Runs the handshake to its end. Success means the peer proved remote_key(), the
  // protocol is TLS 1.3 and alpn() is one of ours.
  Task<Result<void>> handshake();
  const PublicKey& remote_key() const { return *remote_key_; }
  const std::string& alpn() const { return alpn_; }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> close_write() override;
  Task<void> close() override;
  void reset() override;
  // Null until the handshake is over.
  Sealer* sealer() override { return handshake_done_ ? this : nullptr; }
  // Records that reads opened beside GnuTLS, with a helper.
  size_t shared_records() const { return shared_records_.load(); }

  Result<void> seal(BytesView data, WireBytes& wire) override;
  Task<Result<void>> write_sealed(BytesView wire) override;

 private:
  Channel(std::shared_ptr<Stream> raw, ChannelConfig cfg);
  Result<void> init();
  Result<void> finish_handshake();
  Error handshake_error(int rc);
  Error fail_read(Error e);

  // Moves what GnuTLS queued to the raw stream.
  Task<Result<void>> flush();
  // Reads what the raw stream has into the input buffer; the raw end of the stream is
  // noted for GnuTLS to see, not returned as an error.
  Task<Result<void>> fill();
  // Under mu_: where the next raw read goes, sized to the traffic.
  std::span<uint8_t> input_room();
  // Under mu_: decrypts records into `buf` until it is full or GnuTLS stops; `got` counts
  // the bytes. Gives what stopped GnuTLS, or 1 when it did not stop.
  ssize_t receive(std::span<uint8_t> buf, size_t& got);
  // The end or failure that GnuTLS result `rc` (neither data nor a wait) means for the
  // reader.
  Error receive_error(ssize_t rc);

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t len);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t len);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms);
  static int verify_peer(gnutls_session_t session);

  std::shared_ptr<Stream> raw_;
  ChannelConfig cfg_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<gnutls_datum_t> alpn_datums_;
  std::atomic<bool> broken_{false};

  std::mutex mu_;
  // Under mu_: ciphertext from the peer not yet taken by GnuTLS, in in_[in_begin_,
  // in_end_) (the reader alone reads into the room after in_end_, outside the lock), and
  // ciphertext GnuTLS produced not yet taken by the writer.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_size_ = 0;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  bool in_eof_ = false;
  size_t last_fill_ = 0;         // bytes of the last raw read
  bool last_fill_full_ = false;  // whether it filled the room it was given
  WireBytes out_;
  WireBytes* push_to_ = &out_;    // where push puts GnuTLS's records: out_, or a seal's wire
  size_t queued_by_reading_ = 0;  // of out_: what reading made GnuTLS send
  bool sealing_closed_ = false;   // close_write has begun: no more seals

  // Set by the handshake.
  std::optional<PublicKey> remote_key_;
  std::optional<Error> verify_error_;
  std::string alpn_;
  std::atomic<bool> handshake_done_{false};

  // Reader side. A GnuTLS result that ended a read which still had data to give, held
  // for the next read.
  std::optional<ssize_t> held_rc_;
  bool read_eof_ = false;
  std::optional<Error> read_error_;
  // Reads run on one strand: the first finds the pool behind it, whose helper may open
  // records beside this thread.
  std::optional<Executor> pool_;
  bool pool_checked_ = false;
  // Under mu_: where GnuTLS stands in the records it pulled, and the opener of bulk reads.
  RecordBoundary pulled_;
  RecordOpener opener_;
  std::atomic<size_t> shared_records_{0};

  // Writer side.
  WireBytes write_buf_;
  bool write_closed_ = false;
};

// Runs the handshake over `raw` and gives the secured channel, with remote_muxers set
// from the agreed ALPN entry unless that is "libp2p". Resets `raw` on any failure.
Task<Result<SecureConn>> secure_channel(std::shared_ptr<Stream> raw, ChannelConfig cfg);

}  // namespace kb::p2p::tls
