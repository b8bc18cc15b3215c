'use strict';
// Kitebarrow's web interface: one classic script, no framework, no build step.
// Everything it defines is a top-level name.

// ---------------------------------------------------------------------------
// Display functions, icons and small elements
// ---------------------------------------------------------------------------

// (end of display functions)

// ---------------------------------------------------------------------------
// Client core: API calls, state poll, rendering, router and dispatch
// ---------------------------------------------------------------------------

// (end of client core)
