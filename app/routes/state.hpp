// The state snapshot: one JSON object with everything the web interface shows, built
// for every request from the settings, the node, the event log and the stores; the log
// and the device list are encoded only when they changed.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/server/api.hpp"
#include "internal/node/pairing/pairing_store.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/settings/settings.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

class App;

// The state as a map from key to value; callers may add keys before answering. The
// event log and the device list come already encoded (they are most of the answer and
// rarely change): `keys` holds null under their names and `encoded` the texts.
struct State {
  std::map<std::string, util::Json> keys;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> encoded;
};

State state(App& a);
// The state as compact JSON, keys in byte order.
std::string to_text(const State& s);
// The same as a JSON value, for callers that put the state inside another answer.
util::Json to_json(const State& s);
// The answer of a route that answers with the state.
Reply state_reply(const State& s);

// Whole seconds left of a pairing code, cut toward zero, plus 1.
std::int64_t pair_secs(double seconds_left);

// One element of "devices": the paired record ("grants" always an object), then
// "online", "via" (when not empty) and "rtt" (when not 0), filled only while sharing runs.
util::Json dev_view(const node::PairedDevice& d, const node::ConnPath& c, bool running);

// The file-size limit in MiB: the setting when offered, else 2048.
std::int64_t max_file_mb(const settings::Settings& s);

}  // namespace kb::app
