#include "internal/p2p/quic/detail/callbacks.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "internal/p2p/quic/detail/connection.hpp"

namespace kb::p2p::quic {

namespace {

ConnCore& core(void* user_data) { return *static_cast<ConnCore*>(user_data); }

}  // namespace

ngtcp2_callbacks Callbacks::table(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  return cb;
}

int Callbacks::recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                                size_t datalen, void* user_data, void*) {
  auto& c = core(user_data);
  auto s = c.stream_for(stream_id);
  if (!s && ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id))
    s = c.adopt_remote(stream_id);
  if (!s) {
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  std::lock_guard lk(c.mu_);
  ngtcp2_conn_extend_max_offset(conn, c.hold(datalen));
  if (s->read_stopped || s->local_reset || s->reset_received) {
    c.queue_credit(s, datalen, true);  // nobody will read it: give the stream's window back
  } else {
    s->recv.append(BytesView(data, datalen));
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  if (s->reader_waiting || (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
    s->reader_waiting = false;
    c.wake_readers_.push_back(s);  // woken once the datagrams at hand are all read
  }
  return 0;
}

int Callbacks::acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                        void* user_data, void*) {
  auto& c = core(user_data);
  auto s = c.stream_for(stream_id);
  if (!s) return 0;
  std::lock_guard lk(c.mu_);
  s->send.ack(offset, datalen);
  // Wake a waiting writer once a good part of its buffer is free, not for every ack.
  const size_t cap = c.shared_.cfg.send_buffer;
  if (s->writer_waiting && s->send.held() + cap / 4 <= cap) {
    s->writer_waiting = false;
    poke(s->writable);
  }
  return 0;
}

int Callbacks::stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
  if (!ngtcp2_is_bidi_stream(stream_id) || ngtcp2_conn_is_local_stream(conn, stream_id)) return 0;
  auto& c = core(user_data);
  if (!c.stream_for(stream_id)) c.adopt_remote(stream_id)->counted = true;
  return 0;
}

int Callbacks::stream_close(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto& c = core(user_data);
  auto s = c.stream_for(stream_id);
  if (!s) return 0;
  {
    std::lock_guard lk(c.mu_);
    s->gone = true;
    if (!s->fin_received) s->reset_received = true;
    if (!s->fin_sent) s->write_reset = true;  // it ended before our FIN: our side was reset
    s->send.clear();
    poke(s->readable);
    poke(s->writable);
  }
  if (s->counted) ++c.remote_streams_closed_;
  c.forget_stream(stream_id);
  return 0;
}

int Callbacks::stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data, void*) {
  auto& c = core(user_data);
  auto s = c.stream_for(stream_id);
  if (!s) return 0;
  std::lock_guard lk(c.mu_);
  // What arrived before the reset stays readable: the peer may have answered just before.
  s->reset_received = true;
  poke(s->readable);
  return 0;
}

int Callbacks::extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  auto& c = core(user_data);
  std::lock_guard lk(c.mu_);
  c.open_waiters_.wake_all();
  return 0;
}

int Callbacks::get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto& c = core(user_data);
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  const auto& secret = c.shared_.reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.register_cid(*cid);
  return 0;
}

int Callbacks::remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = core(user_data);
  std::string id(reinterpret_cast<const char*>(cid->data), cid->datalen);
  if (auto ep = c.ep_.lock()) ep->remove_cid(BytesView(cid->data, cid->datalen), &c);
  std::erase(c.cids_, id);
  return 0;
}

void Callbacks::rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, destlen);
}

}  // namespace kb::p2p::quic
