// Node.js 22 has everything the libp2p packages use; the peer driver loads this file
// before every peer script, so it exists and does nothing.
