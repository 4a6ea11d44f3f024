#!/usr/bin/env bash
# Runs every test of the console build (under qemu-ppc) and of the sanitizer host build,
# then prints one summary line for both.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
passed=0
failed=0
for b in console host-asan; do
    [ -d "build/$b" ] || continue
    echo "== tests: $b"
    log=$(mktemp)
    (cd "build/$b" && ctest -j "$jobs" --output-on-failure) 2>&1 | tee "$log"
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$line" ]; then
        f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
        t=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
        passed=$((passed + t - f))
        failed=$((failed + f))
    elif ! grep -q 'No tests were found' "$log"; then
        failed=$((failed + 1))
    fi
    rm -f "$log"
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
