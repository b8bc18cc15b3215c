#include "app/instance/handover.hpp"

#include "app/instance/ui_info.hpp"
#include "app/server/local_http.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

std::string ui_address(int port, std::string_view token) {
  return util::sprintf("http://127.0.0.1:%d/?t=%s", port, token);
}

bool forward_to_running(const std::filesystem::path& ui_json, const std::string& link, bool open_browser,
                        winutil::Platform& platform, std::optional<int> replaced) {
  auto info = read_ui_info(ui_json);
  if (!info || info->port == 0) return false;
  if (replaced && info->pid == *replaced) return false;
  const LocalRequest ping{info->port, "GET", "/api/ping", info->token, ""};
  auto status = local_http(ping, kHandoverLimit);
  if (!status || *status != 200) return false;
  if (!link.empty()) {
    util::Json body = util::Json::object();
    body["link"] = link;
    const LocalRequest post{info->port, "POST", "/api/pair/incoming", info->token, util::dump_compact(body)};
    (void)local_http(post, kHandoverLimit);
  }
  if (open_browser) (void)platform.shell_open(ui_address(info->port, info->token));
  return true;
}

}  // namespace kb::app
