#!/usr/bin/env bash
# Runs every test of the console build (under qemu-ppc) and of the sanitizer host build:
# one line per build, with the output of each failing test, then one summary line for
# both. Each build's whole ctest output is kept in build/logs/tests-BUILD.log.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
passed=0
failed=0
mkdir -p build/logs
# build/host-asan's windows_tools_test runs the Windows tools under wine; without wine its
# tests skip, and this line says so.
if [ ! -x /usr/lib/wine/wine64 ]; then
    echo "tests: windows: skipped: wine64 is not installed, the Windows tools are not tried" \
        "(scripts/deps.sh installs it)"
fi
# The tests write gigabytes of scratch files (card images, Dolphin's NAND files); on disk
# their writeback stalls every test that syncs meanwhile. When TMPDIR is not set and the
# machine has room (8 GiB of memory and of /dev/shm), they go to a folder in memory,
# removed when the run ends.
# Each run holds a lock on its folder; a folder whose lock is free was left by a run that
# was killed, and goes first.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    for old in /dev/shm/krvn-tests.*; do
        [ -f "$old/.run.lock" ] && flock -n "$old/.run.lock" rm -rf "$old"
    done
    shm_kib=$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')
    mem_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    if [ "${shm_kib:-0}" -gt 8388608 ] && [ "${mem_kib:-0}" -gt 8388608 ] &&
        TMPDIR=$(mktemp -d /dev/shm/krvn-tests.XXXXXX); then
        export TMPDIR
        exec 9>"$TMPDIR/.run.lock"
        flock 9
        trap 'rm -rf "$TMPDIR"' EXIT
    fi
fi
# Both builds' tests run at once: each build's longest tests, not the sum of both lists,
# set the wait. Their lines are printed in order once each has finished.
start=$(date +%s)
for b in console host-asan; do
    [ -d "build/$b" ] || continue
    (cd "build/$b" && ctest -j "$jobs" --output-on-failure >"../logs/tests-$b.log" 2>&1
     echo $(($(date +%s) - start)) >"../logs/tests-$b.seconds") &
done
wait
for b in console host-asan; do
    [ -d "build/$b" ] || continue
    log=build/logs/tests-$b.log
    printf 'tests: %s ... ' "$b"
    seconds=$(cat "build/logs/tests-$b.seconds" 2>/dev/null || echo '?')
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$line" ]; then
        f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
        t=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
        passed=$((passed + t - f))
        failed=$((failed + f))
        echo "$((t - f)) passed, $f failed (${seconds} s)"
        if [ "$f" -gt 0 ]; then
            # Everything but the lines of tests that passed: the failing tests' output and
            # ctest's list of them.
            grep -v -E -e '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' \
                -e '^ *Start +[0-9]+: ' "$log" | sed 's/^/    /'
        fi
    elif grep -q 'No tests were found' "$log"; then
        echo "no tests"
    else
        failed=$((failed + 1))
        echo "ctest failed (${seconds} s):"
        sed 's/^/    /' "$log"
    fi
done
# A file of tests that no test program of either build compiles would never run.
registered=$(cat build/console/test_sources.txt build/host-asan/test_sources.txt 2>/dev/null)
for f in $(grep -rlE '^ *(TEST|TEST_F|TEST_P)\(' tests); do
    if ! grep -qxF "$PWD/$f" <<<"$registered"; then
        echo "run-tests: $f: no test program compiles it" >&2
        failed=$((failed + 1))
    fi
done
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
