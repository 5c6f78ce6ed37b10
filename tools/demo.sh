#!/usr/bin/env bash
# The demo (./run demo): exanic-sim plays both exchanges on a virtual card, mdrecorder
# records about ten seconds of it with examples/demo.ini, and exanic-sim check compares the
# recorded books with the market's true final state. Exit status 0 when every recorded
# instrument matches.
#
# The market moves for two seconds less than the recording, so it has stopped and the
# handler has written its last update before the recorder is stopped.
#
#   BUILD_DIR            where the programs were built (default build)
#   MDFEED_DEMO_SECONDS  recording length, whole seconds, at least 3 (default 10)
#   MDFEED_DEMO_DIR      folder for the files (default: a new folder under /tmp, kept)
#   MDFEED_DEMO_DEVICE   virtual card to use instead of the configuration's
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/demo-lib.sh
. "$ROOT/tools/demo-lib.sh"

die() { echo "demo: $*" >&2; exit 1; }

BUILD=${BUILD_DIR:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SIM=$BUILD/bin/exanic-sim
RECORDER=$BUILD/bin/mdrecorder
for p in "$SIM" "$RECORDER"; do
    [ -x "$p" ] || die "$p is missing: build first (./run build)"
done

RECORD_SECONDS=${MDFEED_DEMO_SECONDS:-10}
case $RECORD_SECONDS in '' | *[!0-9]*) die "MDFEED_DEMO_SECONDS must be a whole number of seconds" ;; esac
[ "$RECORD_SECONDS" -ge 3 ] || die "MDFEED_DEMO_SECONDS must be at least 3"
MARKET_SECONDS=$((RECORD_SECONDS - 2))
RATE=2000

if [ -n "${MDFEED_DEMO_DIR:-}" ]; then
    DIR=$MDFEED_DEMO_DIR
    mkdir -p "$DIR" || die "cannot create $DIR"
    rm -f "$DIR"/exanic_md_*.csv "$DIR"/Vela_Exanic_*.log "$DIR"/truth.csv "$DIR"/truth.csv.tmp \
        "$DIR"/exanic-sim.log "$DIR"/mdrecorder.log "$DIR"/demo.ini
else
    DIR=$(mktemp -d /tmp/mdfeed-demo.XXXXXX) || die "cannot create a folder under /tmp"
fi
DIR=$(cd "$DIR" && pwd)

CONFIG=$ROOT/examples/demo.ini
DEVICE=$(sed -n 's/^[[:space:]]*device[[:space:]]*=[[:space:]]*\([^[:space:];#]*\).*/\1/p' "$CONFIG" | head -n 1)
[ -n "$DEVICE" ] || die "$CONFIG names no device"
if [ -n "${MDFEED_DEMO_DEVICE:-}" ]; then
    DEVICE=$MDFEED_DEMO_DEVICE
    sed "s/^\([[:space:]]*device[[:space:]]*=\).*/\1 $DEVICE/" "$CONFIG" >"$DIR/demo.ini"
    CONFIG=$DIR/demo.ini
fi

SIM_PID=
REC_PID=
trap 'stop_children' EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM

START=$(now)
echo "demo: files in $DIR"
echo "demo: exanic-sim serves SHFE and INE on virtual card $DEVICE for ${MARKET_SECONDS}s at $RATE changes/s"
start_child SIM_PID "$DIR" "$DIR/exanic-sim.log" \
    "$SIM" serve --device "$DEVICE" --truth "$DIR/truth.csv" --rate "$RATE" --duration "$MARKET_SECONDS" --status 1
wait_for "$SIM_PID" 10 grep -q "exanic-sim: serving" "$DIR/exanic-sim.log" || {
    cat "$DIR/exanic-sim.log" >&2
    die "exanic-sim did not start (log: $DIR/exanic-sim.log)"
}

echo "demo: mdrecorder $CONFIG records for ${RECORD_SECONDS}s, then is stopped with Ctrl+C once its file has stopped growing"
REC_START=$(now)
start_child REC_PID "$DIR" "$DIR/mdrecorder.log" "$RECORDER" "$CONFIG"
CSV=
find_csv() { CSV=$(recorder_csv "$DIR") && has_data_line "$CSV"; }
if ! wait_for "$REC_PID" "$MARKET_SECONDS" find_csv; then
    tail -n 20 "$DIR/mdrecorder.log" >&2
    die "mdrecorder recorded no update while the market moved (log: $DIR/mdrecorder.log)"
fi
echo "demo: snapshot taken after $(since "$REC_START")s, updates are being recorded in $(basename "$CSV")"

# The truth is written when the market stops.
if ! wait_exit "$SIM_PID" $((MARKET_SECONDS + 15)); then
    die "exanic-sim did not end after its ${MARKET_SECONDS}s (log: $DIR/exanic-sim.log)"
fi
[ "$EXIT_STATUS" -eq 0 ] || die "exanic-sim ended with status $EXIT_STATUS (log: $DIR/exanic-sim.log)"
[ -s "$DIR/truth.csv" ] || die "exanic-sim wrote no truth file"
echo "demo: the market stopped; $(grep -o 'stopped after [0-9]* changes' "$DIR/exanic-sim.log" | sed 's/stopped after //'), truth in truth.csv"

# The rest of the recording, and at least until the recorder has written its last update.
rest=$(awk -v a="$REC_START" -v b="$(now)" -v r="$RECORD_SECONDS" 'BEGIN { d = r - (b - a); print (d > 0 ? d : 0) }')
sleep "$rest"
RECORDED=$(since "$REC_START")
SETTLE_START=$(now)
wait_settled "$CSV" 1 10 || die "mdrecorder is still writing 10 s after the market stopped"
SETTLED=$(since "$SETTLE_START")
alive "$REC_PID" || die "mdrecorder ended early (log: $DIR/mdrecorder.log)"
STOP_START=$(now)
stop_child "$REC_PID" INT 10 || die "mdrecorder did not stop on SIGINT (log: $DIR/mdrecorder.log)"
[ "$EXIT_STATUS" -eq 0 ] || die "mdrecorder ended with status $EXIT_STATUS (log: $DIR/mdrecorder.log)"
# The run is longer than the recording: the file must be quiet for a second before Ctrl+C.
echo "demo: mdrecorder stopped after $(since "$REC_START")s: ${RECORDED}s recording, ${SETTLED}s until its file had been quiet for 1s, $(since "$STOP_START")s to end on Ctrl+C"
echo

"$SIM" check --truth "$DIR/truth.csv" --csv "$CSV"
status=$?
echo
echo "demo: files in $DIR: $(basename "$CSV") (recording), truth.csv, mdrecorder.log, exanic-sim.log"
echo "demo: done in $(since "$START")s, $([ $status -eq 0 ] && echo "the books match" || echo "CHECK FAILED")"
exit $status
