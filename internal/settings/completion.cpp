#include "internal/settings/completion.hpp"

#include "internal/i18n/i18n.hpp"

namespace kb::settings {

Result<void> complete(Store& store, const CompletionInputs& in) {
  Result<void> first;
  const auto update = [&](const std::function<void(Settings&)>& change) {
    auto r = store.apply_default(change);
    if (!r && first) first = std::move(r);
  };
  const Settings s = store.get();
  if (!s.role.empty() && !s.setup_done) update([](Settings& x) { x.setup_done = true; });
  if (!i18n::is_language(s.lang)) {
    update([&](Settings& x) { x.lang = i18n::default_language(in.ui_language); });
  }
  if (s.recv_dir.empty()) update([&](Settings& x) { x.recv_dir = (in.data_dir / "received_files").native(); });
  if (s.device_name.empty()) {
    std::string name = in.host_name.empty() ? "device" : in.host_name;
    if (in.clean_device_name) name = in.clean_device_name(name);
    update([&](Settings& x) { x.device_name = name; });
  }
  return first;
}

}  // namespace kb::settings
