// The UPnP Internet Gateway Device client, on libminiupnpc.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <fmt/format.h>

#include "internal/p2p/portmap/portmap.hpp"

namespace kb::p2p {

namespace {

const char* proto_name(PortProto p) { return p == PortProto::Tcp ? "TCP" : "UDP"; }

Error upnp_error(std::string_view what, int code) {
  const char* text = strupnperror(code);
  return Error(text ? fmt::format("upnp: {}: {} ({})", what, text, code)
                    : fmt::format("upnp: {}: error {}", what, code));
}

class UpnpGateway final : public PortGateway {
 public:
  UpnpGateway(UPNPUrls urls, IGDdatas data, std::string lan, std::string client, std::string desc)
      : urls_(urls), data_(data), lan_(std::move(lan)), client_(std::move(client)), desc_(std::move(desc)) {}
  ~UpnpGateway() override { FreeUPNPUrls(&urls_); }
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  std::string kind() const override { return "upnp"; }

  Result<std::string> external_address() override {
    char ip[40] = {};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (r != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error("external address", r));
    return std::string(ip);
  }

  Result<PortMapping> map(PortProto proto, uint16_t internal_port, uint16_t external_port,
                          std::chrono::seconds lease) override {
    auto ext = std::to_string(external_port), in = std::to_string(internal_port), secs = std::to_string(lease.count());
    // The mapping points at the address we use towards the router, as it sees us.
    const std::string& client = client_.empty() ? lan_ : client_;
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), client.c_str(),
                                desc_.c_str(), proto_name(proto), nullptr, secs.c_str());
    if (r != UPNPCOMMAND_SUCCESS)
      return std::unexpected(upnp_error(fmt::format("map {} {}", proto_name(proto), ext), r));
    return PortMapping{proto, internal_port, external_port, lease};
  }

  Result<void> unmap(PortProto proto, uint16_t, uint16_t external_port) override {
    auto ext = std::to_string(external_port);
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), proto_name(proto), nullptr);
    if (r != UPNPCOMMAND_SUCCESS)
      return std::unexpected(upnp_error(fmt::format("unmap {} {}", proto_name(proto), ext), r));
    return {};
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_, client_, desc_;
};

// One SSDP search for devices offering `service`; null with `err` set when none answered.
UPNPDev* search(const char* service, std::chrono::milliseconds wait, int& err) {
  const char* types[] = {service, nullptr};
  err = UPNPDISCOVER_SUCCESS;
  return upnpDiscoverDevices(types, static_cast<int>(wait.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err,
                             0);
}

Error discover_error(int code) {
  switch (code) {
    case UPNPDISCOVER_SOCKET_ERROR:
      return Error("upnp: discovery: socket error");
    case UPNPDISCOVER_MEMORY_ERROR:
      return Error("upnp: discovery: out of memory");
    default:
      return Error(fmt::format("upnp: discovery: error {}", code));
  }
}

}  // namespace

Result<std::unique_ptr<PortGateway>> discover_upnp(const UpnpOptions& opts) {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + opts.discover_timeout;
  std::optional<Error> first_err;
  UPNPDev* devs = nullptr;
  for (const char* service :
       {"urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:1"}) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) break;
    int err = 0;
    devs = search(service, std::min(opts.search_wait, left), err);
    if (devs) break;
    if (err != UPNPDISCOVER_SUCCESS && !first_err) first_err = discover_error(err);
  }
  if (!devs) return std::unexpected(first_err ? Error::wrap(first_err->message(), ErrNoGateway) : ErrNoGateway);
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devs);
  // 1: connected IGD; 2: an IGD that says it is not connected, used all the same.
  if (r != 1 && r != 2) {
    if (r != 0) FreeUPNPUrls(&urls);
    return std::unexpected(ErrNoGateway);
  }
  return std::make_unique<UpnpGateway>(urls, data, lan, opts.internal_client, opts.description);
}

}  // namespace kb::p2p
