#!/usr/bin/env bash
# HistoryPlayback.ArchiveAndCsvThroughTheLivePath: a market served by exanic-sim is recorded
# (pcap), then played on fresh cards into mdrecorder (the live CSV) and into mdpublisher +
# mdarchive (the archive, in a ClickHouse server of this test's own). Then the archive and the
# CSV are played back through the live publication path:
#   - the whole window into mdrecorder: its CSV is the live CSV, byte for byte; twice the same;
#   - a window from the middle: first each instrument's book at `from` (the documented book
#     query), then exactly the live CSV's lines of the changes after it;
#   - the recorder's CSV as the source: the live CSV again;
#   - into mdpublisher + mdarchive (a second database): the same rows field by field, the
#     companion marked as a playback and ended complete;
#   - bad settings and sources: exit status 1, one line naming the setting or position, and
#     nothing recorded.
# With "cluster": the archive in two ClickHouse replicas on ZooKeeper, played through the
# Distributed table with both URLs, then with the first replica stopped; exit 77 (skipped)
# without Java or Debian's zookeeper.
#   playback_archive.sh BUILD_DIR WORK_DIR [cluster]
set -uo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR WORK_DIR [cluster]" >&2; exit 2; }
CLUSTER=${3:-}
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

# 1. ClickHouse on free loopback ports (with "cluster": ZooKeeper and two replicas).
start_clickhouse "$CLUSTER"
URLS=${URL_LIST// /,}
read -r DEAD < <(python3 "$ROOT/tests/support/loopback_ports.py" 1)  # a port nothing answers on

# 2. A market served for a few seconds, recorded as pcap files.
dev=vexanic-playbacktest-$$-live
config "$WORK/live" "$dev"
start_child SIM_PID "$WORK/live" "$WORK/live/player.log" \
    "$SIM" serve --device "$dev" --record "$WORK/pcap" --duration 3 --status 0 --resnapshot 3600
wait_for "$SIM_PID" 60 grep -q "exanic-sim: serving" "$WORK/live/player.log" || fail "exanic-sim serve did not start"
start_child REC_PID "$WORK/live" "$WORK/live/mdrecorder.log" "$RECORDER" "$WORK/live/feed.ini"
wait_exit "$SIM_PID" 120 || fail "the market did not end"
stop_child "$REC_PID" INT 60 || fail "mdrecorder did not stop"

replay() {  # replay DIR DEVICE [GATE]: the player in the background as PLAY_PID
    local gate=()
    [ -n "${3:-}" ] && gate=(--port0-when "$3")
    start_child PLAY_PID "$1" "$1/player.log" "$SIM" replay --device "$2" --port0 "$WORK/pcap/port0.pcap" \
        --port1 "$WORK/pcap/port1.pcap" --port0-after-snapshot "${gate[@]}" --rate 5000 --linger 1 --burst 8 \
        --burst-pause-us 50000
    wait_for "$PLAY_PID" 60 grep -q "exanic-sim: replaying" "$1/player.log" || fail "replay in $1 did not start"
}

# 3. The live CSV: the market through mdrecorder.
dir=$WORK/csv
config "$dir" "vexanic-playbacktest-$$-csv"
replay "$dir" "vexanic-playbacktest-$$-csv"
start_child REC_PID "$dir" "$dir/mdrecorder.log" "$RECORDER" "$dir/feed.ini"
wait_exit "$PLAY_PID" 120 || fail "the replay to mdrecorder did not end"
LIVE_CSV=$(recorder_csv "$dir") || fail "mdrecorder wrote no CSV file"
wait_settled "$LIVE_CSV" 2 60 || fail "mdrecorder still writing"
stop_child "$REC_PID" INT 60 || fail "mdrecorder did not stop"
LINES=$(($(wc -l <"$LIVE_CSV") - 1))
[ "$LINES" -gt 100 ] || fail "only $LINES updates recorded"

# 4. The archive: the same market through mdpublisher and mdarchive.
dir=$WORK/archive
config "$dir" "vexanic-playbacktest-$$-archive"
shm_keys "$dir"
start_child ARC_PID "$dir" "$dir/mdarchive.log" "$ARCHIVE" --feed-config "$dir/feed.ini" --url "$URLS" \
    "${CLUSTER_ARGS[@]}" --database mdfeed_live --spool-dir "$dir/spool" --batch-ms 100 --wait-publisher-s 120
replay "$dir" "vexanic-playbacktest-$$-archive" "$dir/archiver-in-place"
start_child PUB_PID "$dir" "$dir/mdpublisher.log" "$PUBLISHER" "$dir/feed.ini"
wait_for "$ARC_PID" 60 grep -q "archiving into" "$dir/mdarchive.log" || fail "mdarchive did not start: $(cat "$dir/mdarchive.log")"
touch "$dir/archiver-in-place"
wait_exit "$PLAY_PID" 120 || fail "the replay to mdpublisher did not end"
count() { query "SELECT count() FROM $1.ticks WHERE source = 0" 2>/dev/null; }
archived_all() { [ "$(count mdfeed_live)" = "$LINES" ]; }
wait_for "$ARC_PID" 60 archived_all || fail "archived $(count mdfeed_live) updates, the CSV has $LINES"
stop_child "$ARC_PID" TERM 60 || fail "mdarchive did not stop"
stop_child "$PUB_PID" INT 60 || fail "mdpublisher did not stop"
grep -q "lapped" "$dir/mdarchive.log" && fail "mdarchive was lapped"
echo "live: $LINES changes recorded and archived"

FIRST=$(query "SELECT min(exchange_ns) - 1 FROM mdfeed_live.ticks")
LAST=$(query "SELECT max(exchange_ns) + 1 FROM mdfeed_live.ticks")

playback_ini() {  # playback_ini DIR KEY=VALUE...: a playback configuration in DIR/feed.ini
    local dir=$1
    shift
    mkdir -p "$dir"
    { printf '[config]\ninsts = all\nlog_level = 7\nplayback_speed = 0\n'; for kv in "$@"; do printf '%s\n' "${kv/=/ = }"; done; } >"$dir/feed.ini"
}
record_playback() {  # record_playback DIR: mdrecorder on DIR/feed.ini to its end; its CSV in PLAYED
    local dir=$1
    start_child REC_PID "$dir" "$dir/mdrecorder.log" "$RECORDER" "$dir/feed.ini"
    wait_exit "$REC_PID" 120 || fail "the playback in $dir did not end"
    PLAYED=$(recorder_csv "$dir") || fail "the playback in $dir wrote no CSV file"
}
archive_ini=(playback_source=clickhouse "playback_urls=$URLS" playback_database=mdfeed_live)

if [ -n "$CLUSTER" ]; then
    # Through the Distributed table, both replicas named; then with the first one stopped.
    for n in 1 2; do
        dir=$WORK/cluster$n
        playback_ini "$dir" "${archive_ini[@]}" "playback_from=$FIRST" "playback_to=$LAST"
        record_playback "$dir"
        [ "$EXIT_STATUS" -eq 0 ] || fail "cluster playback $n ended with status $EXIT_STATUS: $(tail -3 "$dir/mdrecorder.log")"
        cmp -s "$LIVE_CSV" "$PLAYED" || fail "cluster playback $n differs from the live CSV: $(diff "$LIVE_CSV" "$PLAYED" | head -5)"
        echo "cluster playback $n: the live CSV line for line ($LINES changes)"
        [ $n = 1 ] && { stop_child "$CH_PID" TERM 60 || fail "the first replica did not stop"; }
    done
    stop_child "$CH2_PID" TERM 60 || fail "the second replica did not stop"
    echo "PASS"
    exit 0
fi

# 5. The whole window into mdrecorder, twice: the live CSV byte for byte, both times.
for n in 1 2; do
    dir=$WORK/whole$n
    playback_ini "$dir" "${archive_ini[@]}" "playback_from=$FIRST" "playback_to=$LAST"
    record_playback "$dir"
    [ "$EXIT_STATUS" -eq 0 ] || fail "the whole window ended with status $EXIT_STATUS: $(tail -3 "$dir/mdrecorder.log")"
    grep -q "PLAYBACK, not a live feed" "$dir/mdrecorder.log" || fail "the log does not say it is a playback"
    grep -q "playback complete: $LINES changes" "$dir/mdrecorder.log" || fail "the log does not say the window was complete: $(tail -3 "$dir/mdrecorder.log")"
    cmp -s "$LIVE_CSV" "$PLAYED" || fail "playback $n differs from the live CSV: $(diff "$LIVE_CSV" "$PLAYED" | head -5)"
    eval "WHOLE$n=\$PLAYED"
done
cmp -s "$WHOLE1" "$WHOLE2" || fail "two playbacks of one window differ"
echo "whole window: the live CSV line for line ($LINES changes), the same twice"
# The example strategy, linked with libmdfeed, on the same configuration.
"$BUILD/bin/playback_strategy" "$WORK/whole1/feed.ini" >"$WORK/strategy.out" 2>&1 || fail "playback_strategy failed"
grep -q "^$LINES changes of $(cut -d, -f2 "$LIVE_CSV" | tail -n +2 | sort -u | wc -l) instruments, run ended" \
    "$WORK/strategy.out" || fail "playback_strategy saw otherwise: $(tail -1 "$WORK/strategy.out")"

# 6. A window from the middle: the book at `from`, then the live CSV's lines of the later changes.
FROM=$(query "SELECT exchange_ns FROM mdfeed_live.ticks WHERE source = 0 ORDER BY seq LIMIT 1 OFFSET $((LINES / 2))")
dir=$WORK/middle
playback_ini "$dir" "${archive_ini[@]}" "playback_from=$FROM" "playback_to=$LAST"
record_playback "$dir"
[ "$EXIT_STATUS" -eq 0 ] || fail "the window from the middle ended with status $EXIT_STATUS"
sed -n '/^-- query: book/,/^```/p' "$ROOT/docs/history.md" | sed '1d;$d' \
    | sed "s/{at_ns}/$FROM/g; s/mdfeed\./mdfeed_live./g; s/SELECT inst_id, exchange_ns,/SELECT exchange, inst_id, update_time, update_milli_sec, exchange_ns,/" \
    >"$WORK/book.sql"
query "$(cat "$WORK/book.sql") FORMAT TabSeparated" >"$WORK/book.tsv" || fail "the book query failed"
query "SELECT exchange_ns FROM mdfeed_live.ticks WHERE source = 0 ORDER BY seq FORMAT TabSeparated" >"$WORK/times.tsv"
python3 - "$LIVE_CSV" "$PLAYED" "$WORK/book.tsv" "$WORK/times.tsv" "$FROM" <<'PY' || fail "the window from the middle is not the book and the live changes"
import sys
live = open(sys.argv[1]).read().splitlines()
played = open(sys.argv[2]).read().splitlines()
times = [int(t) for t in open(sys.argv[4]).read().split()]
at = int(sys.argv[5])
header = live[0].split(",")
# The book query's columns: exchange, inst_id, update_time, update_milli_sec, exchange_ns, change_no,
# last_px, volume, turnover, open_interest, then bid/ask price and volume of 5 levels.
book = {}
for line in open(sys.argv[3]).read().splitlines():
    f = line.split("\t")
    book[f[1]] = f
def book_fields(f):
    names = ["exchange", "inst_id", "update_time", "update_milli_sec", "exchange_ns", "change_no", "last_px",
             "volume", "turnover", "open_interest"]
    for side in ("bid", "ask"):
        for level in range(1, 6):
            names += ["%s%d_price" % (side, level), "%s%d_volume" % (side, level)]
    return dict(zip(names, f))
starts = played[1:1 + len(book)]
bad = 0
for line in starts:
    f = dict(zip(header, line.split(",")))
    b = book_fields(book.get(f["inst_id"], []))
    for name in ["update_time", "update_milli_sec", "change_no", "last_px", "volume", "turnover", "open_interest"] + \
            ["%s%d_%s" % (s, l, k) for s in ("bid", "ask") for l in range(1, 6) for k in ("price", "volume")]:
        want = b.get(name)
        # As the recorder prints them: prices and amounts with two decimals.
        if want is None or ("%.2f" % float(want) if "." in f[name] else str(int(want))) != f[name]:
            bad += 1
            if bad < 5:
                print("start of %s: %s is %s, the book says %s" % (f["inst_id"], name, f[name], want))
if sorted(l.split(",")[1] for l in starts) != sorted(book):
    print("the first records are not one per instrument of the book")
    bad += 1
expected = [line for line, t in zip(live[1:], times) if t > at]
rest = played[1 + len(book):]
if rest != expected:
    bad += 1
    print("after the book: %d lines, expected %d" % (len(rest), len(expected)))
    for i, (a, b) in enumerate(zip(rest, expected)):
        if a != b:
            print("line %d: played %s\n   live %s" % (i, a, b))
            break
if bad:
    sys.exit(1)
print("middle window: %d instruments' book at from, then %d of the live CSV's lines" % (len(book), len(rest)))
PY

# 7. The recorder's CSV as the source: the live CSV again.
dir=$WORK/fromcsv
playback_ini "$dir" playback_source=csv "playback_csv=$LIVE_CSV"
record_playback "$dir"
[ "$EXIT_STATUS" -eq 0 ] || fail "the CSV playback ended with status $EXIT_STATUS: $(tail -3 "$dir/mdrecorder.log")"
cmp -s "$LIVE_CSV" "$PLAYED" || fail "the CSV playback differs from its source: $(diff "$LIVE_CSV" "$PLAYED" | head -5)"
echo "recorder CSV: played back line for line"

# 8. Into mdpublisher and mdarchive (a second database): the same rows; the companion marked.
dir=$WORK/publish
playback_ini "$dir" "${archive_ini[@]}" "playback_from=$FIRST" "playback_to=$LAST" shm_tape_entries=65536
shm_keys "$dir"
ARCHIVE_PLAYBACK=()
"$ARCHIVE" --help 2>&1 | grep -q -- "--allow-playback" && ARCHIVE_PLAYBACK=(--allow-playback)
start_child ARC_PID "$dir" "$dir/mdarchive.log" "$ARCHIVE" --feed-config "$dir/feed.ini" --url "$URL" \
    --database mdfeed_played --spool-dir "$dir/spool" --batch-ms 100 --wait-publisher-s 120 "${ARCHIVE_PLAYBACK[@]}"
# The archiver takes the writer's position once the segments are there: a first publisher run
# makes them, the archiver attaches, then the playback starts as a new run.
printf '[config]\nplayback_source = csv\nplayback_csv = /nonexistent\ninsts = all\n' >"$dir/fail.ini"
grep '^shm_' "$dir/feed.ini" >>"$dir/fail.ini"
(cd "$dir" && "$PUBLISHER" fail.ini >"$dir/first.log" 2>&1)
wait_for "$ARC_PID" 60 grep -q "archiving into" "$dir/mdarchive.log" || fail "mdarchive did not start: $(cat "$dir/mdarchive.log")"
start_child PUB_PID "$dir" "$dir/mdpublisher.log" "$PUBLISHER" "$dir/feed.ini"
# A playback's rows carry sources of their own (2 updates, 3 tables) where the archiver tells them.
PLAYED_SOURCE=0
[ ${#ARCHIVE_PLAYBACK[@]} -gt 0 ] && PLAYED_SOURCE=2
played_count() { query "SELECT count() FROM mdfeed_played.ticks WHERE source = $PLAYED_SOURCE" 2>/dev/null; }
played_all() { [ "$(played_count)" = "$LINES" ]; }
wait_for "$ARC_PID" 60 played_all || fail "archived $(played_count) played updates of $LINES: $(tail -5 "$dir/mdarchive.log")"
wait_exit "$PUB_PID" 60 || fail "mdpublisher did not end with the window"
[ "$EXIT_STATUS" -eq 0 ] || fail "mdpublisher's playback ended with status $EXIT_STATUS: $(tail -3 "$dir/mdpublisher.log")"
python3 - "$dir/key_s" <<'PY' || fail "the companion does not say playback"
# The companion header's words as include/mdfeed/mdshm.h lays them out.
import ctypes, ctypes.util, struct, sys
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
shmid = libc.shmget(libc.ftok(sys.argv[1].encode(), 82), 0, 0)
addr = libc.shmat(shmid, None, 0o10000)
header = ctypes.string_at(addr, 256)
state, = struct.unpack_from("<I", header, 28)
flags, = struct.unpack_from("<Q", header, 56)
start, end, speed, at, done = struct.unpack_from("<5Q", header, 216)
print("companion: flags %d, state %d, window %d to %d, speed %d, at %d, end %d" % (flags, state, start, end, speed, at, done))
sys.exit(0 if flags & 1 and state == 5 and done == 1 and speed == 0 and start < at < end else 1)
PY
stop_child "$ARC_PID" TERM 60 || fail "mdarchive did not stop"
cols="exchange, inst_id, update_time, update_milli_sec, change_no, last_px, volume, turnover, open_interest,
    bid1_volume, bid1_price, bid2_volume, bid2_price, bid3_volume, bid3_price, bid4_volume, bid4_price, bid5_volume, bid5_price,
    ask1_volume, ask1_price, ask2_volume, ask2_price, ask3_volume, ask3_price, ask4_volume, ask4_price, ask5_volume, ask5_price,
    bid_volume, bid_amount, ask_volume, ask_amount, highest_price, lowest_price"
# The slots too, where the archive holds them: each instrument in the slot it had.
have_slot=$(query "SELECT count() FROM system.columns WHERE database = 'mdfeed_live' AND table = 'ticks' AND name = 'slot'")
[ "$have_slot" = 1 ] && cols="$cols, slot"
# And the card's receive times, which the playback hands on to its tape.
have_card=$(query "SELECT count() FROM system.columns WHERE database = 'mdfeed_live' AND table = 'ticks' AND name = 'card_recv_ns'")
[ "$have_card" = 1 ] && cols="$cols, card_recv_ns"
query "SELECT $cols FROM mdfeed_live.ticks FINAL WHERE source = 0 ORDER BY seq FORMAT TabSeparated" >"$WORK/live.tsv"
query "SELECT $cols FROM mdfeed_played.ticks FINAL WHERE source = $PLAYED_SOURCE ORDER BY run_id, seq FORMAT TabSeparated" \
    >"$WORK/played.tsv"
cmp -s "$WORK/live.tsv" "$WORK/played.tsv" || fail "the played archive differs: $(diff "$WORK/live.tsv" "$WORK/played.tsv" | head -4)"
echo "mdpublisher + mdarchive: $LINES rows field by field$([ "$have_slot" = 1 ] && echo ", slots included")$([ "$have_card" = 1 ] && echo ", card receive times included"); the companion says playback, ended complete"
# The archive of that playback plays back in turn: the live CSV again.
dir=$WORK/replayed
playback_ini "$dir" playback_source=clickhouse "playback_urls=$URLS" playback_database=mdfeed_played
record_playback "$dir"
[ "$EXIT_STATUS" -eq 0 ] || fail "the played archive's playback ended with status $EXIT_STATUS: $(tail -3 "$dir/mdrecorder.log")"
cmp -s "$LIVE_CSV" "$PLAYED" || fail "the played archive's playback differs: $(diff "$LIVE_CSV" "$PLAYED" | head -5)"
echo "the played archive played back: the live CSV line for line"

# 9. What must fail: exit status 1, one line naming the setting or position, nothing recorded.
head -5 "$LIVE_CSV" >"$WORK/bad.csv"
echo "0,cu0001,93000,500,notanumber" >>"$WORK/bad.csv"
tail -n +6 "$LIVE_CSV" >>"$WORK/bad.csv"
bad_case() {  # bad_case NAME PATTERN KEY=VALUE...
    local name=$1 pattern=$2 dir=$WORK/bad-$1
    shift 2
    playback_ini "$dir" "$@"
    record_playback "$dir"
    [ "$EXIT_STATUS" -eq 1 ] || fail "$name: exit status $EXIT_STATUS, expected 1"
    grep -q "$pattern" "$dir/mdrecorder.log" || fail "$name: the log does not say /$pattern/: $(grep -i error "$dir/mdrecorder.log")"
    [ "$(wc -l <"$PLAYED")" -eq 1 ] || fail "$name: $(($(wc -l <"$PLAYED") - 1)) records published"
    echo "bad input $name: $(grep -o 'playback: .*' "$dir/mdrecorder.log" | tail -1)"
}
bad_case to-before-from "playback_to \[.*\] is before playback_from" "${archive_ini[@]}" "playback_from=$LAST" "playback_to=$FIRST"
bad_case empty-window "make an empty window" "${archive_ini[@]}" "playback_from=$FIRST" "playback_to=$FIRST"
bad_case nothing-there "holds nothing from" "${archive_ini[@]}" "playback_from=2030-01-01 09:00:00" "playback_to=2030-01-01 10:00:00"
bad_case unreachable "playback_urls: no ClickHouse server answers" playback_source=clickhouse \
    "playback_urls=http://127.0.0.1:$DEAD" playback_database=mdfeed_live
echo wrong >"$WORK/wrong-password"
chmod 600 "$WORK/wrong-password"
bad_case refused "refuses user archiver" "${archive_ini[@]}" playback_user=archiver "playback_password_file=$WORK/wrong-password"
bad_case missing-table "has no table nosuch.ticks" playback_source=clickhouse "playback_urls=$URL" playback_database=nosuch
bad_case unknown-instrument "insts: zz9999 is not in" "${archive_ini[@]}" insts=zz9999
bad_case malformed-csv "bad.csv line 6: malformed" playback_source=csv "playback_csv=$WORK/bad.csv"
bad_case bad-speed "playback_speed \[fast\]" "${archive_ini[@]}" playback_speed=fast
bad_case misspelt-key "unknown key playback_sped" "${archive_ini[@]}" playback_sped=2 config_warnings=fatal

# A server that stops answering in the middle of the window: cut short, saying how far it
# got, and what was published is the start of the window, nothing else.
start_child PROXY_PID "$WORK" "$WORK/proxy.out" python3 "$ROOT/tests/playback/stalling_proxy.py" "$DEAD" "$URL"
wait_for "$PROXY_PID" 30 curl -sf --data-binary "SELECT 1" "http://127.0.0.1:$DEAD/" >/dev/null || fail "the proxy did not start"
dir=$WORK/bad-stalled
playback_ini "$dir" playback_source=clickhouse "playback_urls=http://127.0.0.1:$DEAD" playback_database=mdfeed_live \
    "playback_from=$FIRST" "playback_to=$LAST" playback_timeout_ms=1000 playback_query_settings=max_block_size=500
record_playback "$dir"
[ "$EXIT_STATUS" -eq 1 ] || fail "stalled: exit status $EXIT_STATUS, expected 1"
grep -q "cut short after [0-9]* changes, at .*stopped answering" "$dir/mdrecorder.log" \
    || fail "stalled: the log does not say how far it got: $(grep -i error "$dir/mdrecorder.log")"
GOT=$(($(wc -l <"$PLAYED") - 1))
[ "$GOT" -gt 0 ] && [ "$GOT" -lt "$LINES" ] || fail "stalled: $GOT of $LINES changes published"
cmp -s "$PLAYED" <(head -n $((GOT + 1)) "$LIVE_CSV") || fail "stalled: what was published is not the window's start"
grep -q "cut short after $GOT changes" "$dir/mdrecorder.log" || fail "stalled: the count said is not the count published"
echo "bad input stalled server: $(grep -o 'playback: cut short.*' "$dir/mdrecorder.log" | cut -c1-160)"
stop_child "$PROXY_PID" TERM 30

stop_child "$CH_PID" TERM 60 || fail "clickhouse-server did not stop"
echo "PASS"
