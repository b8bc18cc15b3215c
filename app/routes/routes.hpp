// The local API's route table, in its registration order.
#pragma once

#include <memory>

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The program's whole request handler over the routes; the UI port must be known.
std::shared_ptr<Router> routes(App& a);

// The answer of a route whose work is not available in this build.
Reply not_available();

}  // namespace kb::app
