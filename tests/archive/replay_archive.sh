#!/usr/bin/env bash
# Archive.ReplayEqualsTheRecorder: records a few seconds of exanic-sim serve into pcap
# files, then replays them twice on fresh cards: once through mdrecorder (CSV) and once
# through mdpublisher + mdarchive into a ClickHouse server of this test's own. The handler
# sees the same frames in the same order both times: one archived row per CSV line, each
# a state the recorder wrote, field for field, and every instrument ending as recorded.
# With "cluster": into two ClickHouse replicas on ZooKeeper (mdarchive --cluster, both URLs),
# each replica's rows against the CSV, counted without FINAL; exit 77 (skipped) without
# Java or Debian's zookeeper. With "restart": a longer market at 10k changes/s, and mdarchive
# killed (-9) a fifth of the way in and started again 2 s later: it goes on from where it
# stopped while the tape holds it, so every change is still archived once, with no hole.
# With "noalter": the same longer market into tables of the last release (no slot,
# card_recv_ns) as a user that may insert but not ALTER: one WARNING and rows without the two
# columns; a fifth of the way in the archiver is stopped, the columns added as the warning
# says, and it is started again: every change still archived once, those after with them.
#   replay_archive.sh BUILD_DIR WORK_DIR [cluster|restart|noalter]
set -uo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR WORK_DIR [cluster|restart|noalter]" >&2; exit 2; }
MODE=${3:-}
CLUSTER=
[ "$MODE" = cluster ] && CLUSTER=cluster
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/demo-lib.sh
. "$ROOT/tools/demo-lib.sh"

BUILD=$(cd "$1" && pwd) || { echo "no build folder $1" >&2; exit 2; }
SIM=$BUILD/bin/exanic-sim
RECORDER=$BUILD/bin/mdrecorder
PUBLISHER=$BUILD/bin/mdpublisher
ARCHIVE=$BUILD/bin/mdarchive
WORK=$2

# shellcheck source=tests/support/clickhouse-script-lib.sh
. "$ROOT/tests/support/clickhouse-script-lib.sh"

for p in "$SIM" "$RECORDER" "$PUBLISHER" "$ARCHIVE"; do [ -x "$p" ] || fail "$p is missing"; done
rm -rf "$WORK"
mkdir -p "$WORK" || fail "cannot create $WORK"

# 1. ClickHouse on two free loopback ports, in the foreground of its own child (with
# "cluster": ZooKeeper and a second replica too, each on ports of its own).
start_clickhouse "$CLUSTER"
URLS=$URL_LIST

# 2. A market served for a few seconds and recorded (one snapshot round, see replay_twice.sh).
dev=vexanic-archivetest-$$-live
config "$WORK/live" "$dev"
SERVE=(--duration 3)
RATE=5000
[ "$MODE" = restart ] && { SERVE=(--duration 8 --rate 10000); RATE=10000; }
[ "$MODE" = noalter ] && { SERVE=(--duration 8 --rate 10000); RATE=10000; }
start_child SIM_PID "$WORK/live" "$WORK/live/player.log" \
    "$SIM" serve --device "$dev" --record "$WORK/pcap" "${SERVE[@]}" --status 0 --resnapshot 3600
wait_for "$SIM_PID" 60 grep -q "exanic-sim: serving" "$WORK/live/player.log" || fail "exanic-sim serve did not start"
start_child REC_PID "$WORK/live" "$WORK/live/mdrecorder.log" "$RECORDER" "$WORK/live/feed.ini"
wait_exit "$SIM_PID" 120 || fail "the live market did not end"
stop_child "$REC_PID" INT 60 || fail "mdrecorder did not stop"

replay() {  # replay DIR DEVICE RATE [GATE]: the player in the background as PLAY_PID
    # With GATE, the first change waits until that file exists: the archiver, which takes the
    # writer's position when the segments appear, is told to be in place first.
    local gate=()
    [ -n "${4:-}" ] && gate=(--port0-when "$4")
    start_child PLAY_PID "$1" "$1/player.log" "$SIM" replay --device "$2" --port0 "$WORK/pcap/port0.pcap" \
        --port1 "$WORK/pcap/port1.pcap" --port0-after-snapshot "${gate[@]}" --rate "$3" --linger 1 --burst 8 \
        --burst-pause-us 50000
    wait_for "$PLAY_PID" 60 grep -q "exanic-sim: replaying" "$1/player.log" || fail "replay in $1 did not start"
}

# 3. Through mdrecorder.
dir=$WORK/csv
config "$dir" "vexanic-archivetest-$$-csv"
replay "$dir" "vexanic-archivetest-$$-csv" "$RATE"
start_child REC_PID "$dir" "$dir/mdrecorder.log" "$RECORDER" "$dir/feed.ini"
wait_exit "$PLAY_PID" 120 || fail "the replay to mdrecorder did not end"
CSV=$(recorder_csv "$dir") || fail "mdrecorder wrote no CSV file"
wait_settled "$CSV" 2 60 || fail "mdrecorder still writing"
stop_child "$REC_PID" INT 60 || fail "mdrecorder did not stop"
LINES=$(($(wc -l <"$CSV") - 1))
[ "$LINES" -gt 0 ] || fail "nothing recorded"

# 4. Through mdpublisher and mdarchive, at a modest rate and in a burst, each into a database
# of its own; then the archive row for row against the recorder's CSV.
archive_replay() {  # archive_replay NAME RATE
    local dir=$WORK/archive-$1 db=mdfeed_$1
    config "$dir" "vexanic-archivetest-$$-$1"
    shm_keys "$dir"
    local user=()
    if [ "$MODE" = noalter ]; then
        # The last release's tables, made by an operator; the archiver's user may not ALTER them.
        "$ARCHIVE" --print-schema --database "$db" | python3 -c '
import sys
added = ",\n    slot UInt16 DEFAULT 65535,\n    card_recv_ns UInt64 DEFAULT 0\n"
schema = sys.stdin.read()
assert added in schema, "the schema has no such columns"
sys.stdout.write(schema.replace(added, "\n"))' >"$WORK/last-release.sql" || fail "no schema of the last release"
        local statement
        while IFS= read -r -d ';' statement; do
            [ -n "${statement//[[:space:]]/}" ] || continue
            query "$statement" >/dev/null || fail "cannot run: $statement"
        done <"$WORK/last-release.sql"
        user=(--user inserter)
    fi
    # The archiver first, waiting for the publisher's segments: it takes the ring's position
    # as soon as they are there, before the snapshot and the first incremental frame.
    start_child ARC_PID "$dir" "$dir/mdarchive.log" "$ARCHIVE" --feed-config "$dir/feed.ini" --url "${URLS// /,}" \
        "${CLUSTER_ARGS[@]}" "${user[@]}" --database "$db" --spool-dir "$dir/spool" --batch-ms 100 --wait-publisher-s 120
    replay "$dir" "vexanic-archivetest-$$-$1" "$2" "$dir/archiver-in-place"
    start_child PUB_PID "$dir" "$dir/mdpublisher.log" "$PUBLISHER" "$dir/feed.ini"
    # "archiving into" follows the position taken: the changes may come.
    wait_for "$ARC_PID" 60 grep -q "archiving into" "$dir/mdarchive.log" \
        || fail "mdarchive did not start: $(cat "$dir/mdarchive.log")"
    touch "$dir/archiver-in-place"
    grep -q "no tape" "$dir/mdarchive.log" && fail "mdarchive found no tape: $(cat "$dir/mdarchive.log")"
    if [ "$MODE" = restart ]; then
        # Killed where nothing is stopped in order, away for 2 s (the scenario, not a wait
        # for a state), started again on the same spool.
        local table=$db.ticks
        some_archived() {
            local n
            n=$(query "SELECT count() FROM $table WHERE source = 0" 2>/dev/null)
            [ "${n:-0}" -gt $((LINES / 5)) ]
        }
        wait_for "$ARC_PID" 60 some_archived || fail "$1: mdarchive archived nothing before the kill"
        kill -KILL "$ARC_PID"
        wait "$ARC_PID" 2>/dev/null
        sleep 2
        alive "$PLAY_PID" || fail "$1: the replay ended before mdarchive came back: make the market longer"
        start_child ARC_PID "$dir" "$dir/mdarchive-again.log" "$ARCHIVE" --feed-config "$dir/feed.ini" \
            --url "${URLS// /,}" --database "$db" --spool-dir "$dir/spool" --batch-ms 100
        wait_for "$ARC_PID" 60 grep -q "archiving into" "$dir/mdarchive-again.log" \
            || fail "mdarchive did not start again: $(cat "$dir/mdarchive-again.log")"
        grep -q "resuming at position" "$dir/mdarchive-again.log" \
            || fail "$1: mdarchive did not resume: $(cat "$dir/mdarchive-again.log")"
        grep -o "resuming at position.*" "$dir/mdarchive-again.log"
        grep -o "reading the publisher's tape.*" "$dir/mdarchive-again.log"
    elif [ "$MODE" = noalter ]; then
        # Stopped a fifth of the way in: so far one warning, and the table as it was.
        local table=$db.ticks warned columns alter
        some_archived() {
            local n
            n=$(query "SELECT count() FROM $table WHERE source = 0" 2>/dev/null)
            [ "${n:-0}" -gt $((LINES / 5)) ]
        }
        wait_for "$ARC_PID" 60 some_archived || fail "$1: mdarchive archived nothing: $(cat "$dir/mdarchive.log")"
        stop_child "$ARC_PID" TERM 60 || fail "mdarchive did not stop on SIGTERM"
        [ "$EXIT_STATUS" -eq 0 ] || fail "mdarchive ended with status $EXIT_STATUS: $(cat "$dir/mdarchive.log")"
        warned=$(grep -c "lacks the columns slot, card_recv_ns" "$dir/mdarchive.log")
        [ "$warned" = 1 ] || fail "$1: $warned warnings of the columns the table lacks: $(cat "$dir/mdarchive.log")"
        grep "WARNING: table \`$db\`.\`ticks\` on .* may not ALTER it" "$dir/mdarchive.log" | grep -q "print-schema" \
            || fail "$1: the warning does not say what to do: $(grep lacks "$dir/mdarchive.log")"
        columns=$(query "SELECT countIf(name IN ('slot', 'card_recv_ns')) FROM system.columns WHERE database = '$db' AND table = 'ticks'")
        [ "$columns" = 0 ] || fail "$1: the table was changed"
        # The operator adds the columns as the warning says and starts the archiver again.
        alter=$(grep -o '(ALTER TABLE [^)]*)' "$dir/mdarchive.log" | head -1 | tr -d '()')
        query "$alter" >/dev/null || fail "$1: the warning's statement did not run: $alter"
        alive "$PLAY_PID" || fail "$1: the replay ended before mdarchive came back: make the market longer"
        start_child ARC_PID "$dir" "$dir/mdarchive-again.log" "$ARCHIVE" --feed-config "$dir/feed.ini" \
            --url "$URL" "${user[@]}" --database "$db" --spool-dir "$dir/spool" --batch-ms 100
        wait_for "$ARC_PID" 60 grep -q "archiving into" "$dir/mdarchive-again.log" \
            || fail "mdarchive did not start again: $(cat "$dir/mdarchive-again.log")"
        grep -q "lacks the columns" "$dir/mdarchive-again.log" && fail "$1: warned of columns the table has"
    fi
    wait_exit "$PLAY_PID" 120 || fail "the replay to mdpublisher did not end"
    # Counted as stored, without FINAL: a row sent twice would count twice (on a cluster in
    # the local table of each replica, and through the Distributed one).
    local table=$db.ticks
    [ -n "$CLUSTER" ] && table=$db.ticks_local
    count() { query "SELECT count() FROM $table WHERE source = 0" "${1:-$URL}" 2>/dev/null; }
    archived_all() { for u in $URLS; do [ "$(count "$u")" = "$LINES" ] || return 1; done; }
    wait_for "$ARC_PID" 60 archived_all \
        || fail "$1: archived $(for u in $URLS; do count "$u"; done) updates, the CSV has $LINES (log: $(cat "$dir/mdarchive.log"))"
    if [ -n "$CLUSTER" ]; then
        [ "$(query "SELECT count() FROM $db.ticks WHERE source = 0")" = "$LINES" ] || fail "$1: the Distributed table counts otherwise"
    fi
    if [ "$MODE" = restart ]; then
        [ "$(query "SELECT count() FROM $db.events WHERE kind IN ('start', 'lap', 'spool_loss') AND lost > 0")" = 0 ] \
            || fail "$1: a hole on record: $(query "SELECT kind, lost, detail FROM $db.events WHERE lost > 0")"
    fi
    stop_child "$ARC_PID" TERM 60 || fail "mdarchive did not stop on SIGTERM"
    [ "$EXIT_STATUS" -eq 0 ] || fail "mdarchive ended with status $EXIT_STATUS: $(cat "$dir"/mdarchive*.log)"
    stop_child "$PUB_PID" INT 60 || fail "mdpublisher did not stop"
    grep -q "lapped" "$dir/mdarchive.log" && fail "$1: mdarchive was lapped: $(cat "$dir/mdarchive.log")"
    if [ "$MODE" = noalter ]; then
        # Up to the stop without the columns (their defaults), from the start after it with them.
        local split
        split=$(query "SELECT countIf(slot = 65535 AND card_recv_ns = 0), countIf(slot != 65535 AND card_recv_ns != 0),
            maxIf(seq, slot = 65535) < minIf(seq, slot != 65535) FROM $db.ticks WHERE source = 0 FORMAT TSV")
        read -r narrow wide ordered <<<"$split"
        [ "$narrow" -gt 0 ] && [ "$wide" -gt 0 ] && [ $((narrow + wide)) = "$LINES" ] && [ "$ordered" = 1 ] \
            || fail "$1: of $LINES rows, $narrow without the columns and $wide with them (in order: $ordered)"
        echo "$1: $narrow rows into the last release's table by a user that may not ALTER, $wide with the columns added"
    fi

    # Field for field, as the recorder prints them; on a cluster each replica's own rows.
    local u
    for u in $URLS; do
    query "SELECT exchange, inst_id, update_time, update_milli_sec, change_no, last_px, volume, turnover, open_interest,
        bid1_volume, bid1_price, bid2_volume, bid2_price, bid3_volume, bid3_price, bid4_volume, bid4_price, bid5_volume, bid5_price,
        ask1_volume, ask1_price, ask2_volume, ask2_price, ask3_volume, ask3_price, ask4_volume, ask4_price, ask5_volume, ask5_price,
        bid_volume, bid_amount, ask_volume, ask_amount, highest_price, lowest_price
        FROM $table WHERE source = 0 ORDER BY seq FORMAT TabSeparated" "$u" >"$WORK/archived-$1.tsv" \
        || fail "the archived rows could not be read"
    python3 - "$CSV" "$WORK/archived-$1.tsv" "$1" "$(grep -o 'replaying.*' "$dir/player.log" | head -1)" <<'PY' \
        || fail "$1: the archive differs from the recorder's CSV"
import collections, sys
csv_lines = open(sys.argv[1]).read().splitlines()
header = csv_lines[0].split(",")
ints = {"type", "update_time", "update_milli_sec", "change_no", "volume"} | {c for c in header if c.endswith("_volume")}
def csv_of(fields):
    out = []
    for name, value in zip(header, fields):
        if name == "inst_id":
            out.append(value[:15])
        elif name in ints:
            v = int(value)
            out.append(str(v - (1 << 32) if name in ("volume", "change_no") and v >= 1 << 31 else v))
        else:
            out.append("%.2f" % float(value))
    return ",".join(out)
archived = [csv_of(line.split("\t")) for line in open(sys.argv[2]).read().splitlines()]
recorded = csv_lines[1:]
# Every change, once, in order: row n is the recorder's line n, field for field.
def per_instrument(lines):
    return collections.Counter(line.split(",")[1] for line in lines)
if per_instrument(archived) != per_instrument(recorded):
    diff = (per_instrument(archived) - per_instrument(recorded)) + (per_instrument(recorded) - per_instrument(archived))
    print("rows per instrument differ: %s" % sorted(diff.items())[:10])
bad = [(i, a, r) for i, (a, r) in enumerate(zip(archived, recorded)) if a != r]
for i, a, r in bad[:5]:
    print("line %d differs\n  archived %s\n  recorded %s" % (i + 2, a, r))
if len(archived) != len(recorded) or bad or per_instrument(archived) != per_instrument(recorded):
    print("%d updates archived, %d recorded, %d rows differ" % (len(archived), len(recorded), len(bad)))
    sys.exit(1)
print("%s (%s): the archive equals the recorder's CSV row for row: %d updates of %d instruments"
      % (sys.argv[3], sys.argv[4], len(recorded), len(per_instrument(recorded))))
PY
    done
}
if [ "$MODE" = restart ]; then
    archive_replay restart "$RATE"
elif [ "$MODE" = noalter ]; then
    archive_replay noalter "$RATE"
else
    archive_replay modest 5000
    [ -z "$CLUSTER" ] && archive_replay burst 250000
fi

stop_child "$CH_PID" TERM 60 || fail "clickhouse-server did not stop on SIGTERM"
if [ -n "$CLUSTER" ]; then stop_child "$CH2_PID" TERM 60 || fail "the second replica did not stop on SIGTERM"; fi
