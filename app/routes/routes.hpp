// The local API's route table: the rows of every route family, joined in their order.
#pragma once

#include <memory>

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The program's whole request handler over the routes; the UI port must be known.
std::shared_ptr<Router> routes(App& a);

}  // namespace kb::app
