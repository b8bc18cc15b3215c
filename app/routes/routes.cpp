#include "app/routes/routes.hpp"

#include "app/app.hpp"
#include "app/routes/chat/chat_routes.hpp"
#include "app/routes/core_routes.hpp"
#include "app/routes/desktop/firewall_routes.hpp"
#include "app/routes/desktop/update_routes.hpp"
#include "app/routes/devices/ctl_routes.hpp"
#include "app/routes/devices/dev_routes.hpp"
#include "app/routes/devices/lan_routes.hpp"
#include "app/routes/files/browse_routes.hpp"
#include "app/routes/files/host_routes.hpp"
#include "app/routes/files/recv_routes.hpp"
#include "app/routes/files/send_routes.hpp"
#include "app/routes/files/share_routes.hpp"
#include "app/routes/files/transfer_routes.hpp"
#include "app/routes/pairing/device_routes.hpp"
#include "app/routes/pairing/hosts_routes.hpp"
#include "app/routes/pairing/pairing_routes.hpp"
#include "app/routes/settings_routes.hpp"
#include "app/server/web_files.hpp"

namespace kb::app {

std::shared_ptr<Router> routes(App& a) {
  auto r = std::make_shared<Router>(a.ui_port(), a.token());
  r->handle_other(handle_index(a.token()));
  RouteRows families[] = {
      core_routes(a),     settings_routes(a),  host_routes(a),     pairing_routes(a), device_routes(a),
      recv_routes(a),     pair_link_routes(a), hosts_routes(a),    send_routes(a),    browse_routes(a),
      transfer_routes(a), share_routes(a),     lan_routes(a),      chat_routes(a),    firewall_routes(a),
      dev_routes(a),      ctl_routes(a),       home_net_routes(a), update_routes(a),  quit_routes(a),
  };
  for (auto& family : families) {
    for (auto& row : family) r->handle_api(std::move(row.path), std::move(row.handler), row.body);
  }
  return r;
}

}  // namespace kb::app
