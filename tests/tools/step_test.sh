#!/usr/bin/env bash
# scripts/step.sh, the wrapper of every build step: one line for a step that succeeds,
# its warnings under it, the log shown for one that fails with the command's status, and
# the static-link notices of GoogleTest's streaming left out.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
step=$root/scripts/step.sh
name=step-selftest-$$
log=$root/build/logs/$name.log
trap 'rm -f "$log"' EXIT
failures=0
check() { # description, condition result
    if [ "$2" -ne 0 ]; then
        echo "FAIL: $1"
        failures=$((failures + 1))
    fi
}

out=$("$step" "$name" "a quiet step" sh -c 'echo compiling; echo done' 2>&1)
rc=$?
check "a step that succeeds exits 0" $rc
[[ "$out" =~ ^step:\ a\ quiet\ step\ \.\.\.\ ok\ \([0-9]+\ s\)$ ]]
check "a step that succeeds prints one line, not its output (got: $out)" $?
grep -q '^compiling$' "$log"
check "the log holds the step's output" $?

out=$("$step" "$name" "a warned step" sh -c 'echo "x.cpp:3:7: warning: unused variable [-Wunused]"; echo "    int y;"' 2>&1)
rc=$?
check "a step with warnings still succeeds" $rc
grep -q '^step: a warned step: 1 warnings' <<<"$out"
check "its warnings are counted (got: $out)" $?
grep -q 'x.cpp:3:7: warning: unused variable' <<<"$out"
check "and shown" $?

notice="/usr/src/googletest/googletest/src/gtest.cc:4912: warning: Using 'getaddrinfo' in statically linked applications requires at runtime the shared libraries from the glibc version used for linking"
out=$("$step" "$name" "a link" sh -c "echo \"ld: libgtest.a(gtest-all.cc.o): in function \\\`testing::internal::StreamingListener::SocketWriter::MakeConnection()':\"; echo \"$notice\"" 2>&1)
[ "$(wc -l <<<"$out")" -eq 1 ]
check "GoogleTest's static-link notice is no warning of ours (got: $out)" $?

out=$("$step" "$name" "a broken step" sh -c 'echo "f.cpp:1:1: error: boom"; exit 3' 2>&1)
rc=$?
[ "$rc" -eq 3 ]
check "a failing step exits with the command's status (got $rc)" $?
grep -q '^step: a broken step \.\.\. FAILED' <<<"$out"
check "a failing step says so (got: $out)" $?
grep -q 'f.cpp:1:1: error: boom' <<<"$out"
check "and shows its log" $?

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "step.sh: all checks passed"
