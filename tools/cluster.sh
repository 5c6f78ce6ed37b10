#!/usr/bin/env bash
# Tries the replicated archive on one host: ZooKeeper and two ClickHouse replicas of cluster
# "mdfeed" on free loopback ports (tests/support's throw-away servers: short ZooKeeper
# sessions, data under one folder), then exanic-sim's market through mdpublisher and
# mdarchive into both. Prints both replicas' row counts and the Distributed table's every
# few seconds; Ctrl-C (or MDFEED_CLUSTER_SECONDS) stops everything by pid.
#   BUILD_DIR               where the programs were built (default build)
#   MDFEED_CLUSTER_SECONDS  stop after this many seconds (default: run until Ctrl-C)
#   MDFEED_CLUSTER_DIR      folder for data and logs (default: a new folder under /tmp, kept)
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/demo-lib.sh
. "$ROOT/tools/demo-lib.sh"
die() { echo "cluster: $*" >&2; exit 1; }

BUILD=${BUILD_DIR:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
for p in exanic-sim mdpublisher mdarchive; do [ -x "$BUILD/bin/$p" ] || die "$BUILD/bin/$p is missing: build first (./run build)"; done
[ -x /usr/share/zookeeper/bin/zkServer.sh ] || die "ZooKeeper is missing: apt-get install zookeeper"
DIR=${MDFEED_CLUSTER_DIR:-$(mktemp -d /tmp/mdfeed-cluster.XXXXXX)}
mkdir -p "$DIR" && DIR=$(cd "$DIR" && pwd) || die "cannot create $DIR"

read -r ZK H1 T1 I1 H2 T2 I2 < <(python3 "$ROOT/tests/support/loopback_ports.py" 7)
# The publisher's segments go with the try (the data folder stays): the table, ring and
# companion at their key files' keys, the tape at the table key file's derived one ('T').
ftok_key() { local d i; read -r d i < <(stat -c '%d %i' "$1") || return 1; printf '0x%08x' $(( ($2 << 24) | ((d & 0xff) << 16) | (i & 0xffff) )); }
remove_segments() {
    local file_project file project key
    for file_project in "key_e 82" "key_f 82" "key_s 82" "key_e 84"; do
        read -r file project <<<"$file_project"
        [ -f "$DIR/$file" ] || continue
        key=$(ftok_key "$DIR/$file" "$project") || continue
        ipcrm -M "$key" 2>/dev/null
    done
    return 0
}
trap 'stop_children; remove_segments' EXIT
trap 'echo "cluster: stopping" >&2; exit 0' INT TERM

start_child ZK_PID "$DIR" "$DIR/zookeeper.out" "$ROOT/tests/support/zookeeper-test-server" "$DIR/zookeeper" "$ZK"
zk_serving() {  # `srvr` under a deadline: `ruok` can hang while ZooKeeper starts
    python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1); s.sendall(b"srvr")
sys.exit(0 if s.recv(100).startswith(b"Zookeeper version") else 1)' "$ZK" 2>/dev/null
}
wait_for "$ZK_PID" 90 zk_serving || die "ZooKeeper did not start: $(cat "$DIR/zookeeper.out")"
replica() {  # replica N HTTP TCP INTERSERVER
    mkdir -p "$DIR/ch$1/config.d"
    cat >"$DIR/ch$1/config.d/cluster.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <zookeeper><node><host>127.0.0.1</host><port>$ZK</port></node><session_timeout_ms>3000</session_timeout_ms></zookeeper>
  <macros><shard>01</shard><replica>r$1</replica></macros>
  <interserver_http_host>127.0.0.1</interserver_http_host><interserver_http_port>$4</interserver_http_port>
  <remote_servers><mdfeed><shard><internal_replication>true</internal_replication>
    <replica><host>127.0.0.1</host><port>$T1</port></replica><replica><host>127.0.0.1</host><port>$T2</port></replica>
  </shard></mdfeed></remote_servers>
</yandex>
XML
}
replica 1 "$H1" "$T1" "$I1"
replica 2 "$H2" "$T2" "$I2"
start_child CH1_PID "$DIR" "$DIR/ch1.out" "$ROOT/tests/support/clickhouse-test-server" "$DIR/ch1" "$H1" "$T1"
start_child CH2_PID "$DIR" "$DIR/ch2.out" "$ROOT/tests/support/clickhouse-test-server" "$DIR/ch2" "$H2" "$T2"
query() { curl -sf --data-binary "$2" "http://127.0.0.1:$1/"; }
wait_for "$CH1_PID" 90 query "$H1" "SELECT 1" >/dev/null || die "replica 1 did not answer"
wait_for "$CH2_PID" 90 query "$H2" "SELECT 1" >/dev/null || die "replica 2 did not answer"
echo "cluster: ZooKeeper on 127.0.0.1:$ZK, replicas http://127.0.0.1:$H1 and http://127.0.0.1:$H2 (data in $DIR)"

dev=vexanic-cluster-$$
printf '[config]\ndevice = %s\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 3\n' "$dev" >"$DIR/feed.ini"
for k in key_e key_f key_s; do touch "$DIR/$k"; done
printf 'shm_table_key_file = %s\nshm_ring_key_file = %s\nshm_companion_key_file = %s\n' \
    "$DIR/key_e" "$DIR/key_f" "$DIR/key_s" >>"$DIR/feed.ini"
start_child ARC_PID "$DIR" "$DIR/mdarchive.log" "$BUILD/bin/mdarchive" --feed-config "$DIR/feed.ini" \
    --url "http://127.0.0.1:$H1,http://127.0.0.1:$H2" --cluster mdfeed --spool-dir "$DIR/spool" --wait-publisher-s 60
start_child SIM_PID "$DIR" "$DIR/exanic-sim.log" "$BUILD/bin/exanic-sim" serve --device "$dev" --rate 2000
wait_for "$SIM_PID" 60 grep -q "exanic-sim: serving" "$DIR/exanic-sim.log" || die "exanic-sim did not start"
start_child PUB_PID "$DIR" "$DIR/mdpublisher.log" "$BUILD/bin/mdpublisher" "$DIR/feed.ini"
echo "cluster: archiving; try: kill -9 $CH1_PID (replica 1), kill -STOP $CH2_PID, kill $ZK_PID (ZooKeeper)"
START=$(date +%s)
while :; do
    sleep 3
    echo "cluster: replica 1 $(query "$H1" "SELECT count() FROM mdfeed.ticks_local" || echo down)," \
        "replica 2 $(query "$H2" "SELECT count() FROM mdfeed.ticks_local" || echo down)," \
        "Distributed $(query "$H1" "SELECT count() FROM mdfeed.ticks" || query "$H2" "SELECT count() FROM mdfeed.ticks" || echo down) rows"
    [ -n "${MDFEED_CLUSTER_SECONDS:-}" ] && [ $(($(date +%s) - START)) -ge "$MDFEED_CLUSTER_SECONDS" ] && break
done
