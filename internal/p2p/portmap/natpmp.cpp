// The NAT-PMP client, on libnatpmp.
#include <arpa/inet.h>
#include <sys/select.h>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <fmt/format.h>

#include "internal/p2p/portmap/portmap.hpp"

namespace kb::p2p {

namespace {

Error natpmp_error(std::string_view what, int code) {
  const char* text = strnatpmperr(code);
  return Error(fmt::format("natpmp: {}: {}", what, text ? text : std::to_string(code)));
}

class NatpmpGateway final : public PortGateway {
 public:
  NatpmpGateway(natpmp_t n, std::chrono::milliseconds timeout) : n_(n), timeout_(timeout) {}
  ~NatpmpGateway() override { closenatpmp(&n_); }
  NatpmpGateway(const NatpmpGateway&) = delete;
  NatpmpGateway& operator=(const NatpmpGateway&) = delete;

  std::string kind() const override { return "natpmp"; }

  Result<std::string> external_address() override {
    int r = sendpublicaddressrequest(&n_);
    if (r < 0) return std::unexpected(natpmp_error("external address", r));
    auto resp = await("external address");
    if (!resp) return std::unexpected(resp.error());
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &resp->pnu.publicaddress.addr, buf, sizeof buf);
    return std::string(buf);
  }

  Result<PortMapping> map(PortProto proto, uint16_t internal_port, uint16_t external_port,
                          std::chrono::seconds lease) override {
    auto what = fmt::format("map {} {}", proto == PortProto::Tcp ? "tcp" : "udp", external_port);
    int r = sendnewportmappingrequest(&n_, proto == PortProto::Tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP,
                                      internal_port, external_port, static_cast<uint32_t>(lease.count()));
    if (r < 0) return std::unexpected(natpmp_error(what, r));
    auto resp = await(what);
    if (!resp) return std::unexpected(resp.error());
    const auto& m = resp->pnu.newportmapping;
    return PortMapping{proto, m.privateport, m.mappedpublicport, std::chrono::seconds(m.lifetime)};
  }

  Result<void> unmap(PortProto proto, uint16_t internal_port, uint16_t) override {
    // A lifetime of 0 removes the mapping; the external port must then be 0 too.
    auto what = fmt::format("unmap {} {}", proto == PortProto::Tcp ? "tcp" : "udp", internal_port);
    int r = sendnewportmappingrequest(&n_, proto == PortProto::Tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP,
                                      internal_port, 0, 0);
    if (r < 0) return std::unexpected(natpmp_error(what, r));
    auto resp = await(what);
    if (!resp) return std::unexpected(resp.error());
    return {};
  }

 private:
  // Waits for the answer to the pending request, with the library's retries, until the deadline.
  Result<natpmpresp_t> await(std::string_view what) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + timeout_;
    for (;;) {
      natpmpresp_t resp{};
      int r = readnatpmpresponseorretry(&n_, &resp);
      if (r == 0) return resp;
      if (r != NATPMP_TRYAGAIN) return std::unexpected(natpmp_error(what, r));
      auto left = deadline - steady_clock::now();
      if (left <= nanoseconds(0)) break;
      timeval tv{};
      if (getnatpmprequesttimeout(&n_, &tv) < 0) tv = {0, 100000};
      auto retry = seconds(tv.tv_sec) + microseconds(tv.tv_usec);
      auto wait =
          duration_cast<microseconds>(std::min<nanoseconds>(left, std::max<nanoseconds>(retry, milliseconds(1))));
      timeval w{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      ::select(n_.s + 1, &fds, nullptr, nullptr, &w);
    }
    // The request stays pending in the library; a new request replaces it.
    return std::unexpected(
        Error(fmt::format("natpmp: {}: no answer from the gateway within {} ms", what, timeout_.count())));
  }

  natpmp_t n_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

Result<std::unique_ptr<PortGateway>> open_natpmp(const NatpmpOptions& opts) {
  std::string gw = opts.gateway;
  if (gw.empty()) {
    auto d = default_gateway_ipv4();
    if (!d) return std::unexpected(ErrNoGateway);
    gw = *d;
  }
  in_addr addr{};
  if (inet_pton(AF_INET, gw.c_str(), &addr) != 1) return fail("natpmp: bad gateway address " + gw);
  natpmp_t n{};
  int r = initnatpmp(&n, 1, addr.s_addr);
  if (r < 0) return std::unexpected(natpmp_error("open", r));
  return std::make_unique<NatpmpGateway>(n, opts.request_timeout);
}

}  // namespace kb::p2p
