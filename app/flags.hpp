// The command line: the flags, the pairing-link argument and the firewall-helper mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kb::app {

struct Flags {
  std::filesystem::path data;  // "data"
  int ui_port = 0;             // "ui-port": 0 = a free port
  int port = 4001;             // "port": P2P port for TCP and QUIC
  bool no_browser = false;     // "no-browser"
  bool no_tray = false;        // "no-tray"
  bool register_links = true;  // "register"
};

struct FlagResult {
  enum class Outcome { ok, help, bad };
  Outcome outcome = Outcome::ok;
  Flags flags;
  std::string error;  // for bad: what could not be parsed
};

// Parses the arguments after the program name. Each flag takes one or two dashes and
// its value as the next argument or after "="; a bool flag given bare is true (its value
// only after "="). Parsing stops at the first argument that is not a flag, or after
// "--". "-h" and "-help" ask for help.
FlagResult parse_flags(const std::vector<std::string>& args, std::filesystem::path default_data);

// The usage text printed for help and after a flag that cannot be parsed.
std::string usage_text(const std::filesystem::path& default_data);

// The last argument whose lower-case form begins with "fernhold:", unchanged; empty
// when there is none.
std::string pairing_link_arg(const std::vector<std::string>& args);

// The text after "=" of the first argument beginning "--setup-firewall=" or
// "-setup-firewall=".
std::optional<std::string> firewall_helper_mode(const std::vector<std::string>& args);
// The helper's P2P port: the first "--port=<P>" or "-port=<P>", 4001 without one;
// nullopt when that is no port number.
std::optional<int> firewall_helper_port(const std::vector<std::string>& args);

}  // namespace kb::app
