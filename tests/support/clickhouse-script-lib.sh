# The common part of the shell tests that run the programs against ClickHouse servers of their
# own (sourced after tools/demo-lib.sh, with ROOT and WORK set): segment keys cleaned up at the
# end, the feed configuration, and ClickHouse on free loopback ports (with "cluster": two
# replicas on a ZooKeeper of their own).
# shellcheck shell=bash

ftok_key() { local d i; read -r d i < <(stat -c '%d %i' "$1"); printf '0x%08x' $(( (82 << 24) | ((d & 0xff) << 16) | (i & 0xffff) )); }
KEYS=()
cleanup() {
    stop_children
    for k in "${KEYS[@]}"; do ipcs -m | grep -q "^$k " && ipcrm -M "$k"; done
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

config() {  # config DIR DEVICE: DIR/feed.ini for the card DEVICE
    mkdir -p "$1"
    printf '[config]\ndevice = %s\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\nlog_level = 3\ntimeout_cnt = 1\n' \
        "$2" >"$1/feed.ini"
}
shm_keys() {  # shm_keys DIR: key files of its own for a publisher in DIR, its segments removed at the end
    local dir=$1 k
    for k in key_e key_f key_s; do touch "$dir/$k"; KEYS+=("$(ftok_key "$dir/$k")"); done
    # The tape's key derives from the table key file (project 84, 'T').
    KEYS+=("$(printf '0x%08x' $(( (84 << 24) | ($(ftok_key "$dir/key_e") & 0xffffff) )))")
    printf 'shm_table_key_file = %s\nshm_ring_key_file = %s\nshm_companion_key_file = %s\n' \
        "$dir/key_e" "$dir/key_f" "$dir/key_s" >>"$dir/feed.ini"
}

# start_clickhouse [cluster]: sets URL (the first server), URL_LIST (every server's, spaced),
# CLUSTER_ARGS (mdarchive's), CH_PID (CH2_PID, ZK_PID); returns once every server answers.
# Exit 77 (skipped) for a cluster without Java or Debian's zookeeper.
start_clickhouse() {
    local http tcp http2 tcp2 zk i1 i2 n inter u
    read -r http tcp http2 tcp2 zk i1 i2 < <(python3 "$ROOT/tests/support/loopback_ports.py" 7)
    URL=http://127.0.0.1:$http
    URL_LIST=$URL
    CLUSTER_ARGS=()
    if [ "${1:-}" = cluster ]; then
        { [ -x /usr/share/zookeeper/bin/zkServer.sh ] && command -v java >/dev/null; } \
            || { echo "SKIPPED: no Java or no Debian zookeeper package"; exit 77; }
        start_child ZK_PID "$WORK" "$WORK/zookeeper.out" "$ROOT/tests/support/zookeeper-test-server" "$WORK/zookeeper" "$zk"
        for n in 1 2; do
            inter=$i1; [ $n = 2 ] && inter=$i2
            mkdir -p "$WORK/clickhouse$n/config.d"
            cat >"$WORK/clickhouse$n/config.d/cluster.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <zookeeper><node><host>127.0.0.1</host><port>$zk</port></node><session_timeout_ms>3000</session_timeout_ms></zookeeper>
  <macros><shard>01</shard><replica>r$n</replica></macros>
  <interserver_http_host>127.0.0.1</interserver_http_host><interserver_http_port>$inter</interserver_http_port>
  <remote_servers><mdfeed><shard><internal_replication>true</internal_replication>
    <replica><host>127.0.0.1</host><port>$tcp</port></replica><replica><host>127.0.0.1</host><port>$tcp2</port></replica>
  </shard></mdfeed></remote_servers>
</yandex>
XML
        done
        URL_LIST="$URL http://127.0.0.1:$http2"
        CLUSTER_ARGS=(--cluster mdfeed)
        start_child CH_PID "$WORK" "$WORK/clickhouse.out" "$ROOT/tests/support/clickhouse-test-server" "$WORK/clickhouse1" "$http" "$tcp"
        start_child CH2_PID "$WORK" "$WORK/clickhouse2.out" "$ROOT/tests/support/clickhouse-test-server" "$WORK/clickhouse2" "$http2" "$tcp2"
    else
        start_child CH_PID "$WORK" "$WORK/clickhouse.out" "$ROOT/tests/support/clickhouse-test-server" "$WORK/clickhouse" "$http" "$tcp"
    fi
    for u in $URL_LIST; do
        wait_for "$CH_PID" 90 query "SELECT 1" "$u" >/dev/null || fail "clickhouse-server did not answer on $u"
    done
}
query() { curl -sf --data-binary "$1" "${2:-$URL}/"; }
