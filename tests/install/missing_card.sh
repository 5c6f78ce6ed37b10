#!/usr/bin/env bash
# mdrecorder and mdpublisher of BIN_DIR, built against the real libexanic, on a host
# without a card: the usage line and status 255 without an argument; with a configuration
# naming exanic0, the card library's error in the log, status 1 (a failed run), a CSV file with its
# header only, and the publisher's segments created (then removed again by this script).
#   missing_card.sh BIN_DIR WORK_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BIN_DIR WORK_DIR" >&2; exit 2; }
BIN=$(cd "$1" && pwd) || exit 2
WORK=$2
DEVICE=exanic0
[ ! -e "/dev/$DEVICE" ] || { echo "missing_card: /dev/$DEVICE exists: this check needs a host without a card" >&2; exit 2; }
FAILED=0
fail() { echo "FAIL: $*" >&2; FAILED=1; }

rm -rf "$WORK" && mkdir -p "$WORK/recorder" "$WORK/publisher" || exit 2
WORK=$(cd "$WORK" && pwd)
touch "$WORK/key_e" "$WORK/key_f" "$WORK/key_s"
cat >"$WORK/feed.ini" <<INI
[config]
device = $DEVICE
insts = all
shfe2ps = enabled
ine2ps = enabled
cpucore = -1
shm_table_key_file = $WORK/key_e
shm_ring_key_file = $WORK/key_f
shm_companion_key_file = $WORK/key_s
INI

# The System V key of ftok(file, 82), as hexadecimal.
ftok_key() { local d i; read -r d i < <(stat -c '%d %i' "$1"); printf '0x%08x' $(( (82 << 24) | ((d & 0xff) << 16) | (i & 0xffff) )); }
segment_exists() { ipcs -m | awk '{ print $1 }' | grep -qix "$1"; }
KEYS=("$(ftok_key "$WORK/key_e")" "$(ftok_key "$WORK/key_f")" "$(ftok_key "$WORK/key_s")")
# The tape's key derives from the table key file (project 84, 'T').
KEYS+=("$(printf '0x%08x' $(( (84 << 24) | ($(ftok_key "$WORK/key_e") & 0xffffff) )))")
for k in "${KEYS[@]}"; do
    segment_exists "$k" && { echo "missing_card: a segment with key $k exists already" >&2; exit 2; }
done
trap 'for k in "${KEYS[@]}"; do segment_exists "$k" && ipcrm -M "$k"; done' EXIT

for prog in mdrecorder mdpublisher; do
    out=$("$BIN/$prog" 2>&1); status=$?
    [ $status -eq 255 ] || fail "$prog without argument: exit status $status, expected 255"
    [ "$out" = "Usage: $prog config.ini" ] || fail "$prog without argument printed '$out'"

    (cd "$WORK/${prog#md}" && timeout 60 "$BIN/$prog" "$WORK/feed.ini") >"$WORK/$prog.out" 2>&1
    status=$?
    [ $status -eq 1 ] || fail "$prog without a card: exit status $status, expected 1 (output: $WORK/$prog.out)"
    for line in "get [$DEVICE] handle failed, device open failed: No such file or directory" \
        "failed to initialize network device"; do
        grep -qF "$line" "$WORK/$prog.out" || fail "$prog without a card: no line '$line'"
        grep -qF "$line" "$WORK/${prog#md}"/Vela_Exanic_*.log 2>/dev/null || fail "$prog: '$line' is not in its log file"
    done
    echo "$prog without a card: status $status, $(grep -o 'get \[[^]]*\] handle failed, [^[:cntrl:]]*' "$WORK/$prog.out" | head -n 1)"
done

csv=$(ls "$WORK"/recorder/exanic_md_*.csv 2>/dev/null)
if [ -z "$csv" ]; then
    fail "mdrecorder wrote no CSV file"
else
    [ "$(wc -l <"$csv")" -eq 1 ] && head -n 1 "$csv" | grep -q '^type,inst_id,update_time,' \
        || fail "the CSV file of a run without a card is not the header line alone"
fi
for k in "${KEYS[@]}"; do
    segment_exists "$k" || fail "mdpublisher did not create the segment with key $k"
done
[ $FAILED -eq 0 ] && echo "missing-card check passed"
exit $FAILED
