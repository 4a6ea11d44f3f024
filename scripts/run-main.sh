#!/usr/bin/env bash
# The main job: show the four module files as the loader sees them, then check each
# against the module format.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/bin/modinfo ]; then
    build/bin/modinfo build/modules/*.mod
    echo
    build/bin/modinfo --check build/modules/*.mod
else
    ls -l build/modules
fi
