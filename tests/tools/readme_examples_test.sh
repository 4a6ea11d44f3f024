#!/usr/bin/env bash
# Runs the README's command blocks that are marked as examples: a line
# "<!-- example: NAME -->" right before a ```sh block. Usage: readme_examples_test.sh README
# NAME BUILD. Each block runs whole in a new folder where build/ is BUILD, as a reader would
# run it from the repository's root; the test fails when a command of a block fails or when
# no block is marked NAME.
set -uo pipefail
readme=$1
name=$2
build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Block k of NAME into $work/block-k.sh.
awk -v marker="<!-- example: $name -->" -v dir="$work" '
    $0 == marker { armed = 1; next }
    armed && /^```/ { armed = 0; inside = 1; count++; next }
    inside && /^```/ { inside = 0; next }
    inside { print > (dir "/block-" count ".sh") }
    armed && !/^```/ { armed = 0 }
' "$readme"

blocks=("$work"/block-*.sh)
if [ ! -e "${blocks[0]}" ]; then
    echo "FAIL: no block marked '<!-- example: $name -->' in $readme"
    exit 1
fi
failures=0
for block in "${blocks[@]}"; do
    run=$work/run-$(basename "$block" .sh)
    mkdir -p "$run"
    ln -s "$build" "$run/build"
    # -x shows, in the log, the command that failed.
    if ! (cd "$run" && PATH=$PATH:/usr/sbin:/sbin bash -e -o pipefail -x "$block") \
        >"$run.log" 2>&1; then
        echo "FAIL: $(basename "$block") of the '$name' examples:"
        cat "$run.log"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "${#blocks[@]} example block(s) of '$name' ran"
exit "$failures"
