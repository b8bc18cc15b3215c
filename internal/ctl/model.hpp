// The shared vocabulary of device control: where a device is and how to log in
// (Device), what to change (Cmd), and the one shape every driver answers in (State),
// with the JSON forms the web interface and the peer link carry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::ctl {

using Config = std::map<std::string, std::string>;

struct Device {
  std::string id;         // the device share's id
  std::string addr;       // host name or IP address, without port
  std::int64_t port = 0;  // 0: the driver's own default
  Config cfg;             // a copy of the share's driver configuration
  // Writes the driver's own keys onto the share's configuration as it is stored at that
  // moment (an empty value removes its key); nothing else of the stored map changes,
  // and keys that were only added to `cfg` for the call are never saved.
  std::function<void(Config)> save_cfg;
  // The MAC the home-network state recorded for the share, empty when none is known;
  // credentials go only to a device whose current MAC matches it.
  std::string recorded_mac;
};

struct Cmd {
  std::optional<bool> power;
  std::optional<double> set;
  std::string mode;
  std::string fan;
  std::string ch;
  std::optional<bool> on;
  std::optional<std::int64_t> bri;
  std::string color;
  bool link = false;
  bool snap = false;

  // Nothing to change ("ch" alone names a channel to read, which is no change).
  bool empty() const;
};

// Reads a command object; keys match without regard to letter case, unknown keys are
// ignored, null leaves a field unset. A value of the wrong type fails.
Result<Cmd> cmd_from_json(const util::Json& j);

struct Thermo {
  bool on = false;
  std::string mode;
  std::string fan;
  double set = 0;
  std::optional<double> room;
  std::optional<double> out;
  std::optional<double> kwh;
  double min = 0;
  double max = 0;
  double step = 0;
  std::optional<std::vector<std::string>> modes;  // absent: null
  std::optional<std::vector<std::string>> fans;
  bool running = false;
  bool defrost = false;
  std::string error;
};

struct Channel {
  std::string id;
  std::string name;
  std::string kind;  // "switch" or "light"
  bool on = false;
  std::optional<double> w;
  std::optional<double> kwh;
  std::optional<std::int64_t> bri;
  std::string color;
  bool has_color = false;
  bool ro = false;
};

struct Meter {
  std::string id;
  std::string name;
  std::optional<double> w;
  std::optional<double> kwh;
  std::optional<double> v;
  std::string value;
  std::string unit;
  bool total = false;
};

struct Cam {
  std::string snap;
  bool has_snap = false;
  std::string rtsp;
  std::string maker;
  std::string profile;
  std::int64_t profiles = 0;
};

struct State {
  std::string type;
  std::string model;
  std::optional<Thermo> thermo;
  std::vector<Channel> channels;
  std::vector<Meter> meters;
  std::optional<Cam> cam;
  std::string need;
  std::int64_t linking = 0;
  std::string err;
  std::string net;
  std::int64_t ts = 0;
};

struct LoginResult {
  bool ok = false;
  bool mfa = false;
  std::string flow;
  std::string err;
};

// The JSON objects, keys in the records' order; "type" and "ts" always written, the
// rest of a State only when set (see the records' comments in the interface texts).
util::Json to_json(const Thermo& t);
util::Json to_json(const Channel& c);
util::Json to_json(const Meter& m);
util::Json to_json(const Cam& c);
util::Json to_json(const State& s);
util::Json to_json(const LoginResult& r);

// A driver's answer: the state, and the error when the call failed (a failed call
// still carries a state of the right type).
struct Outcome {
  State state;
  std::optional<Error> err;
};

}  // namespace kb::ctl
