#!/bin/bash
# Remakes <name>.json from <name>.nft, each in a fresh network namespace.
set -euo pipefail
cd "$(dirname "$0")"
for src in *.nft; do
  unshare -n -- bash -c "nft -f '$src' && nft -j list ruleset" > "${src%.nft}.json"
done
unshare -n -- bash -c 'nft -j list ruleset' > empty.json
