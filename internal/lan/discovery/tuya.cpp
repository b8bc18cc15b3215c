// The broadcasts of Tuya devices: frames with a JSON payload, plain or encrypted with
// one key that all such devices share.
#include <openssl/evp.h>

#include <memory>

#include "internal/lan/detail/run_all.hpp"
#include "internal/lan/discovery/datagrams.hpp"
#include "internal/lan/discovery/discovery.hpp"
#include "internal/lan/identify/scan_types.hpp"
#include "internal/util/text/json.hpp"

namespace kb::lan {

namespace {

constexpr std::size_t kTuyaDatagram = 4096;

// AES-128 in ECB mode over whole blocks, no padding removed; nothing on failure.
std::optional<std::string> aes_ecb_decrypt(std::span<const std::uint8_t> in, const TuyaKey& key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(ctx.get(), o, &n, in.data(), static_cast<int>(in.size())) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::optional<util::Json> json_object(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

Task<void> tuya_read_port(detail::udp::socket& sock, Collector& c, const TuyaKey& key, Clock::time_point until) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    detail::Received r = co_await detail::receive_before(sock, kTuyaDatagram, until);
    if (!r.datagram) co_return;
    const auto& data = r.datagram->data;
    const TuyaFrame f = tuya_decode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, key);
    c.add(r.datagram->from.address(), [&](Device& d) { apply_tuya(d, f); });
  }
}

}  // namespace

const TuyaKey& tuya_key() {
  // The MD5 digest of the shared constant, made from its two halves at first use.
  static const TuyaKey key = [] {
    const std::string constant = std::string("yGAdlopo") + "PVldABfn";
    TuyaKey k{};
    unsigned int n = 0;
    EVP_Digest(constant.data(), constant.size(), k.data(), &n, EVP_md5(), nullptr);
    return k;
  }();
  return key;
}

TuyaFrame tuya_decode(std::span<const std::uint8_t> datagram, const TuyaKey& key) {
  static constexpr std::uint8_t kPrefix[4] = {0x00, 0x00, 0x55, 0xAA};
  if (datagram.size() < 24 || !std::equal(kPrefix, kPrefix + 4, datagram.begin())) return {};
  std::span<const std::uint8_t> payload = datagram.subspan(16, datagram.size() - 16 - 8);
  if (payload.size() > 3 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0) {
    payload = payload.subspan(4);
  }
  std::optional<util::Json> obj =
      json_object(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!obj) {
    if (payload.empty() || payload.size() % 16 != 0) return {};
    std::optional<std::string> plain = aes_ecb_decrypt(payload, key);
    if (!plain || plain->empty()) return {};
    const auto pad = static_cast<unsigned char>(plain->back());
    if (pad >= 1 && pad <= 16 && pad <= plain->size()) plain->resize(plain->size() - pad);
    obj = json_object(*plain);
    if (!obj) return {};
  }
  TuyaFrame out;
  for (const char* k : {"gwId", "devId", "id"}) {
    out.id = json_str(*obj, k);
    if (!out.id.empty()) break;
  }
  out.version = json_str(*obj, "version");
  if (out.version.empty()) out.version = "3.3";
  return out;
}

void apply_tuya(Device& d, const TuyaFrame& f) {
  add_via(d, "Tuya");
  if (d.brand.empty()) d.brand = "Tuya";
  if (!f.id.empty()) {
    d.model = first_non_empty({d.model, "Tuya " + f.version});
    const std::string tail = f.id.size() > 6 ? f.id.substr(f.id.size() - 6) : f.id;
    set_name(d, "mDNS", "tuya-" + tail);
  }
  d.hint = "iot";
}

Task<void> tuya_listen(const DiscoveryConfig& cfg, Collector& c, Clock::duration listen) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const Executor ex = co_await asio::this_coro::executor;
  const Clock::time_point until = Clock::now() + listen;
  std::vector<detail::udp::socket> socks;
  for (const std::uint16_t port : cfg.tuya_ports) {
    auto s = detail::open_udp4(ex, port);
    if (s) socks.push_back(std::move(*s));  // a port that cannot be opened is skipped
  }
  std::vector<Task<void>> readers;
  for (auto& s : socks) readers.push_back(tuya_read_port(s, c, cfg.tuya_key, until));
  co_await detail::run_all(std::move(readers));
  for (auto& s : socks) {
    boost::system::error_code ignored;
    s.close(ignored);
  }
}

}  // namespace kb::lan
