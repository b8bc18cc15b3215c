// The ngtcp2 callbacks of a connection.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace kb::p2p::quic {

struct Callbacks {
  static ngtcp2_callbacks table(bool server);

  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t offset,
                              const uint8_t* data, size_t datalen, void* user_data, void* stream_user_data);
  static int acked_stream_data_offset(ngtcp2_conn* conn, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                      void* user_data, void* stream_user_data);
  static int stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user_data);
  static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                          void* user_data, void* stream_user_data);
  static int stream_reset(ngtcp2_conn* conn, int64_t stream_id, uint64_t final_size, uint64_t app_error_code,
                          void* user_data, void* stream_user_data);
  static int extend_max_local_streams_bidi(ngtcp2_conn* conn, uint64_t max_streams, void* user_data);
  static int get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data);
  static int remove_connection_id(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data);
  static void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* rand_ctx);
};

}  // namespace kb::p2p::quic
