// Device access: "/api/dev/open" opens a shared device's web page, still picture or RTSP
// stream through a local proxy, and "/api/shares/device" adds and updates this home's
// device shares.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The device-access rows, in their order:
// "/api/dev/open" {"h", "s", "mode", "path", "port", "open"}: a home's device (through a
// tunnel of that home) or, without "h", this computer's own; the answer holds the local
// address ("url"), and for "snap" the picture's "kind" and the "page", for "rtsp" the
// forwarder's "port".
// "/api/shares/device" {"id", "name", "ip", "subtype", "snap", "rtsp", "ctl", "ports",
// "web", "tls"}: updates the device share "id" (closing its proxies) or adds one; the
// answer is the state ("added" holds a new share's id).
RouteRows dev_routes(App& a);

// What a picture address answers: "auth" (401), "mjpeg" (a multipart answer) or "jpeg"
// (anything else, a failure included). Redirects are not followed.
Task<std::string> snap_kind(std::string url);

}  // namespace kb::app
