#!/usr/bin/env bash
# EndToEnd.Demo: tools/demo.sh with a four-second recording on a card of its own.
#   demo_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR WORK_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

out=$(BUILD_DIR=$1 MDFEED_DEMO_DIR=$2 MDFEED_DEMO_SECONDS=4 MDFEED_DEMO_DEVICE=vexanic-demotest-$$ \
    "$ROOT/tools/demo.sh" 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAILED: the demo ended with status $status"; exit 1; }
grep -q '^PASS: all [0-9]* recorded instruments end as the market did$' <<<"$out" \
    || { echo "FAILED: no PASS line"; exit 1; }
grep -q '^updates recorded     [1-9]' <<<"$out" || { echo "FAILED: no update recorded"; exit 1; }
echo "demo passed"
