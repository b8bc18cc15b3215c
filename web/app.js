// Kitebarrow's web interface: ES modules, no framework, no build step. This entry installs
// the handlers of every screen module and starts the client core (ui/core.js).
import { install } from './ui/actions.js';
import * as core from './ui/core.js';
import * as dialogs from './ui/dialogs.js';
import * as settings from './ui/settings.js';
import * as home from './ui/home.js';
import * as lan from './ui/lan.js';
import * as remote from './ui/remote.js';
import * as browse from './ui/browse.js';
import * as tiles from './ui/tiles.js';

install([core, dialogs, settings, home, lan, remote, browse, tiles].map(m => m.actions));
core.start();
