#!/usr/bin/env bash
# One step of `make`: runs COMMAND with its whole output in build/logs/NAME.log and
# prints one line for it: "step: TITLE ... ok (12 s)". Warnings found in the log are
# printed below that line; when the step fails its log is shown and the exit status is
# the command's. VERBOSE=1 shows every step's output as it comes.
#
# usage: scripts/step.sh NAME TITLE COMMAND [ARGS...]
set -uo pipefail
cd "$(dirname "$0")/.."
name=$1
title=$2
shift 2
mkdir -p build/logs
log=build/logs/$name.log

# Lines of the log that say nothing about our code, left out of what is shown:
# - the static console test programs link GoogleTest, whose result streaming (never used
#   by ctest) calls getaddrinfo; glibc's static library warns about that call at every
#   link, two lines each ("in function ..." and "warning: Using 'getaddrinfo' ...").
outside() {
    grep -v -e "StreamingListener::SocketWriter::MakeConnection()':\$" \
        -e "warning: Using 'getaddrinfo' in statically linked applications"
}

start=$(date +%s)
if [ "${VERBOSE:-0}" = 1 ]; then
    echo "step: $title"
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
else
    printf 'step: %s ... ' "$title"
    "$@" >"$log" 2>&1
    rc=$?
fi
seconds=$(($(date +%s) - start))
if [ "$rc" -ne 0 ]; then
    [ "${VERBOSE:-0}" = 1 ] || echo "FAILED (${seconds} s)"
    if [ "${VERBOSE:-0}" != 1 ]; then
        echo "step: the log of $title ($log):"
        outside <"$log"
    fi
    echo "step: $title failed; the whole log is $log" >&2
    exit "$rc"
fi
[ "${VERBOSE:-0}" = 1 ] || echo "ok (${seconds} s)"
warnings=$(outside <"$log" | grep -c -E '(^|: )warning:')
if [ "$warnings" -gt 0 ]; then
    echo "step: $title: $warnings warnings (all of them in $log):"
    outside <"$log" | grep -v -E '^g?make(\[[0-9]+\])?: ' | grep -E -A3 '(^|: )warning:' |
        head -n 40 | sed 's/^/    /'
fi
exit 0
