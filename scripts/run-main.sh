#!/usr/bin/env bash
# The main job: check the four module files against the module format, then boot them in
# the console double and run the game's start-up, printing the modules' log.
set -euo pipefail
cd "$(dirname "$0")/.."
build/bin/modinfo --check build/modules/*.mod
echo
build/bin/console-sim --no-sd --frames 1
