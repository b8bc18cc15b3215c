// The routes of the transfer queue: queueing downloads from a home's share and uploads
// into one, cancelling, retrying and clearing jobs, and the download folder.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of the transfer queue, in their order:
// "/api/download" {"h", "s", "items": [{"path", "name", "size"}]}: one download job per item.
// "/api/upload": a multipart form of "h", "s" and "dir", then every file as "file"; each
// file is spooled into the data folder's "tmp" and queued as an upload job.
// "/api/transfers/cancel", "/api/transfers/retry" {"id"} and "/api/transfers/clear".
// "/api/transfers/reveal" {"id"}: a finished download shown in the file manager.
// "/api/downloads/open": the download folder, created when missing, in the file manager.
// "/api/downloads/browse": the folder picker; a chosen folder becomes the download folder.
RouteRows transfer_routes(App& a);

}  // namespace kb::app
