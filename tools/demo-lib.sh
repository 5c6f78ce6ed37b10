# Helpers for the scripts that run exanic-sim and mdrecorder side by side (tools/demo.sh,
# tests/demo/): children in the background with their output in files, bounded waits, and
# cleanup of every child this shell started. Source it; it defines functions only.

CHILD_PIDS=()

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }

# Seconds from $1 to now, one decimal.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# start_child PIDVAR DIR OUTFILE COMMAND...: runs COMMAND in DIR with stdout and stderr in
# OUTFILE and stores its pid in PIDVAR. The child handles SIGINT itself: mdrecorder installs
# its handler and exanic-sim waits for the signal, whatever the shell left them.
start_child() {
    local var=$1 dir=$2 out=$3
    shift 3
    (cd "$dir" && exec "$@") >"$out" 2>&1 &
    local pid=$!
    CHILD_PIDS+=("$pid")
    printf -v "$var" '%s' "$pid"
}

alive() { kill -0 "$1" 2>/dev/null; }

# wait_for PID SECONDS COMMAND...: polls COMMAND until it succeeds (0), the process PID has
# ended (2) or SECONDS have passed (1).
wait_for() {
    local pid=$1 limit=$2
    shift 2
    local start
    start=$(now)
    while ! "$@"; do
        alive "$pid" || { "$@" && return 0; return 2; }
        awk -v a="$start" -v b="$(now)" -v l="$limit" 'BEGIN { exit !(b - a > l) }' && return 1
        sleep 0.05
    done
    return 0
}

# wait_exit PID SECONDS: waits for the child to end; its exit status in EXIT_STATUS.
# Returns 1 when it is still running after SECONDS.
wait_exit() {
    local pid=$1 limit=$2 start
    start=$(now)
    while alive "$pid"; do
        awk -v a="$start" -v b="$(now)" -v l="$limit" 'BEGIN { exit !(b - a > l) }' && return 1
        sleep 0.05
    done
    EXIT_STATUS=0
    wait "$pid" || EXIT_STATUS=$?
    return 0
}

# stop_child PID SIGNAL SECONDS: sends SIGNAL and waits for the end (EXIT_STATUS); kills
# the child and returns 1 when it does not end in time.
stop_child() {
    local pid=$1 sig=$2 limit=$3
    alive "$pid" && kill "-$sig" "$pid" 2>/dev/null
    if ! wait_exit "$pid" "$limit"; then
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        return 1
    fi
    return 0
}

# wait_settled FILE QUIET MAX: returns when FILE has not grown for QUIET seconds (0), or
# after MAX seconds (1).
wait_settled() {
    local file=$1 quiet=$2 limit=$3 start last size steady
    start=$(now)
    last=-1
    steady=$(now)
    while :; do
        size=$(stat -c %s "$file" 2>/dev/null || echo 0)
        if [ "$size" != "$last" ]; then
            last=$size
            steady=$(now)
        elif awk -v a="$steady" -v b="$(now)" -v q="$quiet" 'BEGIN { exit !(b - a >= q) }'; then
            return 0
        fi
        awk -v a="$start" -v b="$(now)" -v l="$limit" 'BEGIN { exit !(b - a > l) }' && return 1
        sleep 0.1
    done
}

# has_data_line FILE: the file has a line after its header.
has_data_line() { [ -n "$(sed -n '2{p;q}' "$1" 2>/dev/null)" ]; }

# The single exanic_md_*.csv in DIR, or nothing.
recorder_csv() {
    local f
    for f in "$1"/exanic_md_*.csv; do
        [ -e "$f" ] && { echo "$f"; return 0; }
    done
    return 1
}

# For an EXIT trap: ends every child still running (SIGTERM, then SIGKILL after a second).
stop_children() {
    local pid left=()
    for pid in "${CHILD_PIDS[@]}"; do
        alive "$pid" && { kill -TERM "$pid" 2>/dev/null; left+=("$pid"); }
    done
    [ ${#left[@]} -eq 0 ] && return 0
    for _ in $(seq 20); do
        local any=0
        for pid in "${left[@]}"; do alive "$pid" && any=1; done
        [ $any -eq 0 ] && break
        sleep 0.05
    done
    for pid in "${left[@]}"; do
        alive "$pid" && kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    return 0
}
