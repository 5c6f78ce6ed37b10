#!/usr/bin/env bash
# EndToEnd.ReplayGivesTheSameCsvTwice: records a few seconds of exanic-sim serve into pcap
# files while mdrecorder takes the market, then replays the files twice, each time on a
# fresh card through a fresh mdrecorder, holding port 0 until the snapshot is taken. The
# handler sees the same frames in the same order both times, so the two CSV files must be
# identical, line for line.
#   replay_twice.sh BUILD_DIR WORK_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR WORK_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/demo-lib.sh
. "$ROOT/tools/demo-lib.sh"

SIM=$1/bin/exanic-sim
RECORDER=$1/bin/mdrecorder
WORK=$2
MARKET_SECONDS=3

fail() { echo "FAILED: $*"; exit 1; }
trap 'stop_children' EXIT

for p in "$SIM" "$RECORDER"; do [ -x "$p" ] || fail "$p is missing"; done
rm -rf "$WORK"
mkdir -p "$WORK" || fail "cannot create $WORK"

# A configuration for DEVICE in DIR.
config() {
    mkdir -p "$1"
    printf '[config]\ndevice = %s\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 7\ntimeout_cnt = 1\n' \
        "$2" >"$1/feed.ini"
}

# finish_recording PLAYER_PID DIR NAME: mdrecorder already runs in DIR as REC_PID; waits
# for the player to end, then for the last update, then stops the recorder. The CSV in CSV.
finish_recording() {
    local player=$1 dir=$2 name=$3
    wait_exit "$player" 120 || fail "$name: the player did not end (log: $dir/player.log)"
    [ "$EXIT_STATUS" -eq 0 ] || fail "$name: the player ended with status $EXIT_STATUS"
    CSV=$(recorder_csv "$dir") || fail "$name: mdrecorder wrote no CSV file"
    wait_settled "$CSV" 2 60 || fail "$name: mdrecorder still writing 60 s after the player ended"
    alive "$REC_PID" || fail "$name: mdrecorder ended early (log: $dir/mdrecorder.log)"
    stop_child "$REC_PID" INT 60 || fail "$name: mdrecorder did not stop on SIGINT"
    [ "$EXIT_STATUS" -eq 0 ] || fail "$name: mdrecorder ended with status $EXIT_STATUS"
    has_data_line "$CSV" || fail "$name: nothing was recorded (log: $dir/mdrecorder.log)"
    echo "$name: $(($(wc -l <"$CSV") - 1)) updates in $CSV"
}

# 1. Serve a market for a few seconds and record what goes on the card. One snapshot round
# only: a replay plays port 1 only while the handler asks for a snapshot, so frames of a
# second round (served when a loaded machine makes the first snapshot slow) would never be
# played and the player would never end.
dev=vexanic-replaytest-$$-live
config "$WORK/live" "$dev"
start_child SIM_PID "$WORK/live" "$WORK/live/player.log" \
    "$SIM" serve --device "$dev" --record "$WORK/pcap" --duration "$MARKET_SECONDS" --status 0 --resnapshot 3600
wait_for "$SIM_PID" 60 grep -q "exanic-sim: serving" "$WORK/live/player.log" || fail "exanic-sim serve did not start"
start_child REC_PID "$WORK/live" "$WORK/live/mdrecorder.log" "$RECORDER" "$WORK/live/feed.ini"
finish_recording "$SIM_PID" "$WORK/live" "live"
for f in port0 port1; do
    [ -s "$WORK/pcap/$f.pcap" ] || fail "no $f.pcap recorded"
done

# 2. Replay it twice.
csvs=()
for run in 1 2; do
    dev=vexanic-replaytest-$$-run$run
    dir=$WORK/run$run
    config "$dir" "$dev"
    start_child PLAY_PID "$dir" "$dir/player.log" "$SIM" replay --device "$dev" --port0 "$WORK/pcap/port0.pcap" \
        --port1 "$WORK/pcap/port1.pcap" --port0-after-snapshot --rate 5000 --linger 1
    wait_for "$PLAY_PID" 60 grep -q "exanic-sim: replaying" "$dir/player.log" || fail "replay $run did not start"
    start_child REC_PID "$dir" "$dir/mdrecorder.log" "$RECORDER" "$dir/feed.ini"
    finish_recording "$PLAY_PID" "$dir" "replay $run"
    # Port 1 may end early: frames after the snapshot's last message do not reach a host that
    # has switched its snapshot port off.
    grep -q "exanic-sim: replayed \([0-9]*\) of \1 port-0 and [0-9]* of [0-9]* port-1 frames" "$dir/player.log" \
        || fail "replay $run did not play every frame: $(tail -n 1 "$dir/player.log")"
    csvs+=("$CSV")
done

if ! cmp "${csvs[0]}" "${csvs[1]}"; then
    diff "${csvs[0]}" "${csvs[1]}" | head -n 10
    fail "the two replays recorded different CSV files"
fi
echo "replays gave the same CSV file twice: $(($(wc -l <"${csvs[0]}") - 1)) updates"
