// What a home remembers of its home network, so that a device that does not answer can
// be told from a computer that is away from home: the signature of the home network and,
// for every device share, the MAC and address under which it last answered, kept in
// "home_net.json" in the data folder; and, in memory, whether each device share's last
// control call reached its device.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lan/homenet.hpp"
#include "internal/node/shares/share.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

// Where a device share last answered: "mac" (lower case, colons) and "ip", each left out
// when empty.
struct DevNet {
  std::string mac;
  std::string ip;
  friend bool operator==(const DevNet&, const DevNet&) = default;
};

// The contents of "home_net.json": "net" (always, {} when unknown), then "devices" (by
// share id, left out when empty).
struct HomeNetFile {
  lan::NetSig net;
  std::map<std::string, DevNet> devices;
};

util::Json to_json(const HomeNetFile& f);
// Reads the file's text; keys match without regard to letter case, unknown keys are
// ignored. A text that does not decode gives an empty file.
HomeNetFile parse_home_net(std::string_view text);

// Whether a control call's error means that the device could not be reached: a time-out
// anywhere in the cause chain, or a system error code of an unreachable device (refused,
// no route, network unreachable, no such host, reset, end of stream, host down).
bool ctl_unreachable(const Error* err);
// Whether a device state's error text holds one of the unreachability phrases ("connection
// refused", ..., "unreachable"), exactly as written.
bool unreachable_text(std::string_view text);
// The device type a device of control kind `kind` is shown as while the computer is away:
// "thermostat" for "mhi", "switch" for "shelly", "tasmota" and "ha", "light" for "hue",
// "camera" for "camera", empty for any other.
std::string_view away_type(std::string_view kind);
// The MAC of `ip` in the ARP table, empty when the table has none.
std::string mac_of(const std::map<std::string, std::string>& arp, std::string_view ip);

class HomeNet {
 public:
  // Where the readings come from; tests replace them.
  struct Sources {
    std::function<lan::NetSig()> current;                     // the current network
    std::function<std::map<std::string, std::string>()> arp;  // IPv4 to MAC
    std::function<std::vector<node::Share>()> shares;         // the home's shares
    std::function<Clock::time_point()> now;                   // for the 5 s cache
  };
  // The sources of a running program: the live network readings and `shares`.
  static Sources system(std::function<std::vector<node::Share>()> shares);

  HomeNet(std::filesystem::path data_dir, Sources src);

  // The current signature, read afresh when the cached one is more than 5 s old.
  lan::NetSig current();
  // Reads the current signature now and caches it.
  lan::NetSig refresh();
  // Adopts the current network as the home network when there is none yet, it is not the
  // same one, or it first knows the gateway's MAC; records where `share` (a device share,
  // or none) is. Changes nothing when the share's recorded MAC is known and the ARP table
  // shows another MAC at its address: a stranger's device elsewhere does not make that
  // network home. Saves the file when anything changed.
  void learn(const node::Share* share);
  // Whether this computer is away from its home network.
  bool other_network();
  // Records the outcome of one control call of `share`: `err` (null when it succeeded)
  // and the error text of the state it returned. A reached device is learnt.
  void note(const Error* err, const node::Share& share, std::string_view state_err);
  // A copy of what the file holds now.
  HomeNetFile file();
  // The kernel's ARP table now (IPv4 to MAC); it may run a command: call it off the I/O
  // threads.
  std::map<std::string, std::string> arp_table() const { return src_.arp(); }

 private:
  void load_locked();
  void save_locked();

  const std::filesystem::path path_;
  const Sources src_;
  std::mutex mu_;
  bool loaded_ = false;
  HomeNetFile f_;
  lan::NetSig cur_;
  Clock::time_point cur_at_{};
  bool have_cur_ = false;
  std::map<std::string, bool> reach_;
};

}  // namespace kb::app
