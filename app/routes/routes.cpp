#include "app/routes/routes.hpp"

#include <array>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/files/browse_routes.hpp"
#include "app/routes/chat/chat_routes.hpp"
#include "app/routes/core_routes.hpp"
#include "app/routes/devices/ctl_routes.hpp"
#include "app/routes/devices/dev_routes.hpp"
#include "app/routes/pairing/device_routes.hpp"
#include "app/routes/desktop/firewall_routes.hpp"
#include "app/routes/files/host_routes.hpp"
#include "app/routes/pairing/hosts_routes.hpp"
#include "app/routes/devices/lan_routes.hpp"
#include "app/routes/pairing/pairing_routes.hpp"
#include "app/routes/pairing/qr.hpp"
#include "app/routes/files/recv_routes.hpp"
#include "app/routes/files/send_routes.hpp"
#include "app/routes/files/share_routes.hpp"
#include "app/routes/settings_routes.hpp"
#include "app/routes/files/transfer_routes.hpp"
#include "app/routes/desktop/update_routes.hpp"
#include "app/server/web_files.hpp"

namespace kb::app {
namespace {

// Routes that answer "not available" until their work is built.
Handler later() {
  return [](Request&, Response&) -> Task<Reply> { co_return not_available(); };
}

// The routes of the shares, transfers and received files, in their order.
constexpr std::array<std::string_view, 27> kRoutesV4{
    "/api/homes/refresh",    "/api/homes/rename",     "/api/ls",
    "/api/mkdir",            "/api/thumb",            "/api/file",
    "/api/download",         "/api/upload",           "/api/transfers/cancel",
    "/api/transfers/retry",  "/api/transfers/clear",  "/api/transfers/reveal",
    "/api/downloads/open",   "/api/downloads/browse", "/api/recv/set",
    "/api/downloads/set",    "/api/shares/add",       "/api/shares/pick",
    "/api/shares/add-device", "/api/shares/remove",   "/api/shares/rename",
    "/api/shares/open",      "/api/grants",           "/api/devices/inbox",
    "/api/received",         "/api/received/reveal",  "/api/lan/scan",
};

}  // namespace

Reply not_available() { return Reply(uerr("err.s.unsupported", "not available in this version")); }

std::shared_ptr<Router> routes(App& a) {
  auto r = std::make_shared<Router>(a.ui_port(), a.token());
  r->handle_other(handle_index(a.token()));
  r->handle_api("/api/ping", ping_route());
  r->handle_api("/api/i18n", i18n_route());
  r->handle_api("/api/state", state_route(a));
  r->handle_api("/api/settings", settings_route(a));
  r->handle_api("/api/host/start", host_start_route(a));
  r->handle_api("/api/host/stop", host_stop_route(a));
  r->handle_api("/api/pairing/start", pairing_start_route(a));
  r->handle_api("/api/pairing/stop", pairing_stop_route(a));
  r->handle_api("/api/pairing/email", pairing_email_route(a));
  r->handle_api("/api/pairing/qr.png", pairing_qr_route(a));
  r->handle_api("/api/devices/remove", devices_remove_route(a));
  r->handle_api("/api/devices/ack", devices_ack_route(a));
  r->handle_api("/api/recv/open", recv_open_route(a));
  r->handle_api("/api/recv/browse", recv_browse_route(a));
  r->handle_api("/api/pair/incoming", pair_incoming_route(a));
  r->handle_api("/api/pair/dismiss", pair_dismiss_route(a));
  r->handle_api("/api/pair/confirm", pair_confirm_route(a));
  r->handle_api("/api/hosts/select", hosts_select_route(a));
  r->handle_api("/api/hosts/remove", hosts_remove_route(a));
  r->handle_api("/api/send/message", send_message_route(a));
  r->handle_api("/api/send/file", send_file_route(a), BodyUse::streamed);
  // The rows built so far; the others answer "not available".
  const std::pair<std::string_view, Handler (*)(App&)> built_v4[] = {
      {"/api/homes/refresh", homes_refresh_route},
      {"/api/homes/rename", homes_rename_route},
      {"/api/ls", ls_route},
      {"/api/mkdir", mkdir_route},
      {"/api/thumb", thumb_route},
      {"/api/file", file_route},
      {"/api/download", download_route},
      {"/api/upload", upload_route},
      {"/api/transfers/cancel", transfers_cancel_route},
      {"/api/transfers/retry", transfers_retry_route},
      {"/api/transfers/clear", transfers_clear_route},
      {"/api/transfers/reveal", transfers_reveal_route},
      {"/api/downloads/open", downloads_open_route},
      {"/api/downloads/browse", downloads_browse_route},
      {"/api/lan/scan", [](App& app) { return lan_scan_route(app); }},
  };
  for (auto path : kRoutesV4) {
    Handler h = later();
    if (auto shared = share_route(a, path)) h = std::move(*shared);
    for (const auto& [p, make] : built_v4) {
      if (p == path) h = make(a);
    }
    r->handle_api(std::string(path), std::move(h), path == "/api/upload" ? BodyUse::streamed : BodyUse::whole);
  }
  r->handle_api("/api/messages/read", messages_read_route(a));
  r->handle_api("/api/messages/reply", messages_reply_route(a));
  r->handle_api("/api/firewall/check", firewall_check_route(a));
  r->handle_api("/api/firewall/skip", firewall_skip_route(a));
  r->handle_api("/api/firewall/apply", firewall_apply_route(a));
  a.node().set_control(host_control_func(a));
  r->handle_api("/api/dev/open", dev_open_route(a));
  r->handle_api("/api/shares/device", shares_device_route(a));
  r->handle_api("/api/ctl", ctl_route(a));
  r->handle_api("/api/ctl/login", ctl_login_route(a));
  r->handle_api("/api/ctl/logout", ctl_logout_route(a));
  r->handle_api("/api/ctl/cfg", ctl_cfg_route(a));
  r->handle_api("/api/ctl/rescan", ctl_rescan_route(a));
  r->handle_api("/api/update/check", update_check_route(a));
  r->handle_api("/api/update/apply", update_apply_route(a));
  r->handle_api("/api/quit", quit_route(a));
  return r;
}

}  // namespace kb::app
