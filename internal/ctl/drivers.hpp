// The drivers this build files in the controller, one file each.
#pragma once

#include <memory>

#include "internal/ctl/ctl.hpp"

namespace kb::ctl {

std::unique_ptr<Driver> make_camera_driver(Controller& c);
std::unique_ptr<Driver> make_ha_driver(Controller& c);
std::unique_ptr<Driver> make_hue_driver(Controller& c);
std::unique_ptr<Driver> make_mhi_driver(Controller& c);
std::unique_ptr<Driver> make_shelly_driver(Controller& c);
std::unique_ptr<Driver> make_tasmota_driver(Controller& c);

}  // namespace kb::ctl

namespace kb::ctl {

// A number read from a device's answer: a JSON number, or a text that parses as a
// decimal number, rounded to 2 decimals; anything else gives none.
std::optional<double> num(const util::Json& v);
// The member `key` of an object; a null value when `obj` is no object or lacks it.
const util::Json& member(const util::Json& obj, std::string_view key);
// "http://" + address, then ":" + port unless the port is 0 or 80.
std::string http_base(const Device& d);
// The answer of a failed request: a switch state whose "err" is the error's text,
// "need" "auth" for the password error.
Outcome switch_failure(Error e);
// The shortest decimal text that reads back as `v` (no exponent).
std::string shortest_text(double v);

}  // namespace kb::ctl
