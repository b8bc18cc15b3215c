// The routes of the transfer queue: queueing downloads from a home's share and uploads
// into one, cancelling, retrying and clearing jobs, and the download folder.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/download" {"h", "s", "items": [{"path", "name", "size"}]}: one download job per item.
Handler download_route(App& a);
// "/api/upload": a multipart form of "h", "s" and "dir", then every file as "file"; each
// file is spooled into the data folder's "tmp" and queued as an upload job.
Handler upload_route(App& a);
// "/api/transfers/cancel", "/api/transfers/retry" {"id"} and "/api/transfers/clear".
Handler transfers_cancel_route(App& a);
Handler transfers_retry_route(App& a);
Handler transfers_clear_route(App& a);
// "/api/transfers/reveal" {"id"}: a finished download shown in the file manager.
Handler transfers_reveal_route(App& a);
// "/api/downloads/open": the download folder, created when missing, in the file manager.
Handler downloads_open_route(App& a);
// "/api/downloads/browse": the folder picker; a chosen folder becomes the download folder.
Handler downloads_browse_route(App& a);

}  // namespace kb::app
