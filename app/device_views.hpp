// The "devices" list of the state kept encoded: it is built again only when the paired
// list changes (a record or a last-seen time), sharing starts or stops, or a device's
// connection path changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/node/shares/client/share_client.hpp"

namespace kb::app {

class DeviceViews {
 public:
  // What the list was built from.
  struct Source {
    std::uint64_t revision = 0;  // of the paired-device store
    bool running = false;
    std::vector<node::ConnPath> paths;  // one per device while sharing runs, else none
    bool operator==(const Source&) const = default;
  };

  // The list kept for `from`, or null when it was built from something else.
  std::shared_ptr<const std::string> find(const Source& from) const {
    std::lock_guard lock(mu_);
    return text_ && from_ == from ? text_ : nullptr;
  }
  void keep(Source from, std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mu_);
    from_ = std::move(from);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  Source from_;
  std::shared_ptr<const std::string> text_;
};

}  // namespace kb::app
