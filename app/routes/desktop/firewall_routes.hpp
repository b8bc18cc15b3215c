// The firewall routes of the local API: re-check, decline the question, apply a mode.
// Each answers the whole state.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The firewall rows, in their order:
// "/api/firewall/check": a fresh check.
// "/api/firewall/skip": the question counts as answered.
// "/api/firewall/apply", body {"mode": ...}: runs the elevated helper for "private",
// "public" or "remove" and waits for it; a change already under way is left alone.
RouteRows firewall_routes(App& a);

// The start-up check, on the worker pool.
void start_firewall_check(App& a);

}  // namespace kb::app
