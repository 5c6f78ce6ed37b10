"""The Prometheus exporter: its collector over buffers laid out as the segments and over a
real publisher's segments, its command line, the example alert rules (promtool), the
systemd unit (systemd-analyze), and a real Prometheus scraping it while mdpublisher
publishes the simulator's market."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pytest
from prometheus_client import generate_latest
from prometheus_client.parser import text_string_to_metric_families

import mdfeed
from conftest import (DEADLINE, ROOT, Child, _ftok, loopback_port, program, remove_segments, start_sim, wait_for,
                      write_config)
from mdfeed import exporter as X
from mdfeed import records as R
from test_table import FakeSegments

RULES = os.path.join(ROOT, "tools", "packaging", "prometheus", "mdfeed-alerts.yml")
UNIT = os.path.join(ROOT, "tools", "packaging", "mdfeed-exporter@.service.in")
STATES = ("none", "starting", "snapshot", "replay", "live", "stopped")
LATENCIES = ("mdfeed_receive_to_publication_seconds", "mdfeed_exchange_to_receive_seconds")
ALERTS = ("MdfeedPublisherDown", "MdfeedPublisherStopped", "MdfeedHeartbeatStale", "MdfeedNotLive",
          "MdfeedRecoveries", "MdfeedCardRingOverrun", "MdfeedHandlerLatencyHigh")


def scrape(collector):
    """One scrape through the client library's own exposition and parser: {(sample name,
    frozenset of labels): value} and {sample name: metric type} of the mdfeed_ samples."""
    text = generate_latest(X.make_registry(collector, process_metrics=False)).decode()
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            assert s.name.startswith("mdfeed_"), s
            values[(s.name, frozenset(s.labels.items()))] = s.value
            types[s.name] = family.type
    return values, types


def value(values, name, **labels):
    return values[(name, frozenset(labels.items()))]


class Tracked(mdfeed.Table):
    """A Table over buffers that counts its closes."""
    closes = 0

    def close(self):
        type(self).closes += 1
        super().close()


def opener_of(*steps):
    """An attach function playing `steps` in turn: a FakeSegments (attached) or an
    exception (raised). The last step repeats."""
    steps = list(steps)

    def attach():
        step = steps.pop(0) if len(steps) > 1 else steps[0]
        if isinstance(step, BaseException):
            raise step
        return Tracked.from_buffers(step.table_buf, step.ring_buf, step.comp_buf)
    return attach


def running(state=R.STATE_LIVE, run_id=3, pid=4242):
    seg = FakeSegments()
    h = seg.comp["header"]
    h["state"], h["run_id"], h["epoch"], h["writer_pid"] = state, run_id, 7, pid
    h["writer_start_ns"] = 1_700_000_000 * 10**9
    h["heartbeat_ns"] = time.clock_gettime_ns(time.CLOCK_MONOTONIC) - 250_000_000
    for i, name in enumerate(R.COUNTER_NAMES[:-1]):
        h["counters"][name] = 1001 + i  # every counter a value of its own
    h["counters"]["last_snapshot_ns"] = 1_500_000_000
    seg.table["shfe_inst_cnt"], seg.table["ine_inst_cnt"] = 16, 5
    return seg


# -- the collector over buffers -------------------------------------------------------------

def test_a_playback_is_labelled_so_and_a_card_run_not():
    for flags, source in ((0, "card"), (R.FLAG_PLAYBACK, "playback")):
        seg = running()
        seg.comp["header"]["flags"] = flags
        values, _ = scrape(X.PublisherCollector(opener_of(seg)))
        assert [dict(labels)["source"] for name, labels in values if name == "mdfeed_publisher_info"] == [source]


def test_every_metric_of_a_running_publisher():
    values, types = scrape(X.PublisherCollector(opener_of(running())))
    expected = [
        ("mdfeed_up", {}, "gauge", 1),
        # The text format has no info type: an info metric is a gauge of value 1 there.
        ("mdfeed_publisher_info", {"run_id": "3", "pid": "4242", "version": str(R.VERSION), "source": "card"},
         "gauge", 1),
        ("mdfeed_state_code", {}, "gauge", R.STATE_LIVE),
        ("mdfeed_epoch", {}, "gauge", 7),
        ("mdfeed_publisher_start_time_seconds", {}, "gauge", 1_700_000_000),
        ("mdfeed_instruments", {"exchange": "SHFE"}, "gauge", 16),
        ("mdfeed_instruments", {"exchange": "INE"}, "gauge", 5),
        ("mdfeed_frames_received_total", {}, "counter", 1001),
        ("mdfeed_published_total", {}, "counter", 1002),
        ("mdfeed_stale_total", {}, "counter", 1003),
        ("mdfeed_not_subscribed_total", {}, "counter", 1004),
        ("mdfeed_undone_total", {}, "counter", 1005),
        ("mdfeed_dropped_total", {}, "counter", 1006),
        ("mdfeed_ring_laps_total", {}, "counter", 1007),
        ("mdfeed_recoveries_total", {}, "counter", 1008),
        ("mdfeed_snapshot_phases_total", {}, "counter", 1009),
        ("mdfeed_last_snapshot_duration_seconds", {}, "gauge", 1.5),
    ]
    for name, labels, kind, want in expected:
        assert (value(values, name, **labels), types[name]) == (want, kind), name
    age = value(values, "mdfeed_heartbeat_age_seconds")
    assert 0.25 <= age < 0.25 + DEADLINE and types["mdfeed_heartbeat_age_seconds"] == "gauge"
    assert set(STATES) == {dict(labels)["state"] for name, labels in values if name == "mdfeed_state"}
    # Nothing more than listed, nothing less: the latency histograms are empty without a tape.
    histograms = {h + suffix for h in LATENCIES for suffix in ("_bucket", "_count", "_sum")}
    assert {name for name, _ in values} == {e[0] for e in expected} | {"mdfeed_heartbeat_age_seconds",
                                                                        "mdfeed_state", "mdfeed_exporter_build_info"} | histograms
    assert dict(next(labels for name, labels in values if name == "mdfeed_exporter_build_info")) == {
        "version": mdfeed.__version__, "build": "python package"}
    assert all(value(values, h + "_count") == 0 for h in LATENCIES)


def buckets(values, name):
    """{le: cumulative count} of a histogram."""
    return {float(dict(labels)["le"]): v for (n, labels), v in values.items() if n == name + "_bucket"}


def test_the_latency_histograms_hold_the_tapes_stamps_once_each():
    from test_tape import FakeTape
    seg = FakeTape()
    # 09:30:00.250 on 2026-01-05 by the exchange's clock (UTC+8) is 01:30:00.250 UTC.
    exchange = 1767576600 * 10**9 + 250 * 10**6

    def change(change_no, line_ns, delay_ns, recv_ns=None):
        rec = seg.table["instmts"][3]
        rec["update_time"], rec["update_milli_sec"] = 93000, 250
        seg.change(3, b"cu2409", change_no)
        e = seg.tape[(int(seg.comp["header"]["ring_count"]) - 1) % len(seg.tape)]
        e["recv_ns"] = exchange + line_ns if recv_ns is None else recv_ns
        e["pub_delay_ns"] = delay_ns

    collector = X.PublisherCollector(lambda: seg.open())
    change(1, 3_500_000, 1_500)        # line 3.5 ms, the handler 1.5 us
    change(2, 1_000_000, 0)            # line exactly 1 ms; the handler's delay not measured
    change(3, -2_000_000, 50_000)      # the exchange's clock 2 ms ahead; 50 us
    change(4, 0, 0, recv_ns=0)         # no receive time: in neither
    values, types = scrape(collector)
    assert types["mdfeed_receive_to_publication_seconds_bucket"] == "histogram"
    pub = buckets(values, "mdfeed_receive_to_publication_seconds")
    assert (pub[1e-6], pub[2e-6], pub[5e-5], pub[1e-4], pub[float("inf")]) == (0, 1, 2, 2, 2)
    assert value(values, "mdfeed_receive_to_publication_seconds_sum") == pytest.approx(51.5e-6, abs=1e-12)
    line = buckets(values, "mdfeed_exchange_to_receive_seconds")
    assert (line[0.0], line[0.001], line[0.002], line[0.005], line[float("inf")]) == (1, 2, 2, 3, 3)
    assert value(values, "mdfeed_exchange_to_receive_seconds_sum") == pytest.approx(2.5e-3, abs=1e-12)

    # The next scrape adds only what was published since.
    change(5, 20_000_000, 3_000_000_000)
    values, _ = scrape(collector)
    pub = buckets(values, "mdfeed_receive_to_publication_seconds")
    assert (pub[1.0], pub[float("inf")]) == (2, 3)
    line = buckets(values, "mdfeed_exchange_to_receive_seconds")
    assert (line[0.01], line[0.02], line[float("inf")]) == (3, 4, 4)
    values, _ = scrape(collector)
    assert value(values, "mdfeed_exchange_to_receive_seconds_count") == 4


def test_the_exchange_time_is_on_the_day_nearest_the_receive():
    # 23:59:59.900 by the exchange's clock, received 0.2 s later, after its midnight; and
    # 00:00:00.100 received just before it.
    midnight_utc = 1767542400 * 10**9  # 2026-01-05 00:00 at UTC+8
    got = X.exchange_ns([235959, 0], [900, 100], [midnight_utc + 100 * 10**6, midnight_utc - 10**6])
    assert list(got) == [midnight_utc - 100 * 10**6, midnight_utc + 100 * 10**6]


@pytest.mark.parametrize("code", sorted(R.STATES))
def test_the_state_set_marks_the_current_state_only(code):
    values, types = scrape(X.PublisherCollector(opener_of(running(state=code))))
    marked = {state: value(values, "mdfeed_state", state=state) for state in STATES}
    assert marked == {state: 1 if state == R.STATES[code] else 0 for state in STATES}
    assert value(values, "mdfeed_state_code") == code and types["mdfeed_state"] == "gauge"


def headerless():
    seg = FakeSegments()
    seg.comp["header"]["magic"] = 0
    return seg


class HeaderlessTable:
    """Attaches segments that have no publisher's header: Table refuses them."""

    def __init__(self):
        self.seg = headerless()

    def __call__(self):
        return mdfeed.Table.from_buffers(self.seg.table_buf, self.seg.ring_buf, self.seg.comp_buf)


@pytest.mark.parametrize("attach", [
    pytest.param(lambda tmp: opener_of(mdfeed.AttachError("no table segment")), id="attach-error"),
    pytest.param(lambda tmp: HeaderlessTable(), id="no-header"),
    pytest.param(lambda tmp: X.open_table(config=str(tmp / "gone.ini")), id="configuration-removed"),
    pytest.param(lambda tmp: X.open_table(table_key_file=str(tmp / "missing_e"), ring_key_file=str(tmp / "missing_f"),
                                          companion_key_file=str(tmp / "missing_s")), id="no-key-files"),
])
def test_an_absent_publisher_is_up_0_and_nothing_else(tmp_path, attach):
    lines = []
    values, types = scrape(X.PublisherCollector(attach(tmp_path), lines.append))
    build = ("mdfeed_exporter_build_info", frozenset({"version": mdfeed.__version__, "build": "python package"}.items()))
    assert values == {("mdfeed_up", frozenset()): 0, build: 1}
    assert types == {"mdfeed_up": "gauge", "mdfeed_exporter_build_info": "gauge"}
    assert len(lines) == 1 and lines[0].startswith("publisher absent: "), lines


def test_the_publisher_appearing_restarting_and_going_is_followed_scrape_by_scrape():
    first, second = running(run_id=3, pid=100), running(run_id=4, pid=200)
    steps = [mdfeed.AttachError("no table segment"), first, first, second, mdfeed.AttachError("gone")]
    lines = []
    collector = X.PublisherCollector(opener_of(*steps), lines.append)
    Tracked.closes = 0
    seen = []
    for _ in steps:
        values, _ = scrape(collector)
        info = [dict(labels) for name, labels in values if name == "mdfeed_publisher_info"]
        seen.append((value(values, "mdfeed_up"), [(i["run_id"], i["pid"]) for i in info]))
    assert seen == [(0, []), (1, [("3", "100")]), (1, [("3", "100")]), (1, [("4", "200")]), (0, [])]
    assert Tracked.closes == 3, "every table attached is closed after its scrape"
    # One line per change, none for a scrape that changes nothing.
    assert [line.split(":")[0] for line in lines] == ["publisher absent", "publisher attached",
                                                      "publisher attached", "publisher absent"], lines
    assert "run 4" in lines[2] and "pid 200" in lines[2]


# -- the collector over a real publisher's segments -------------------------------------------

def test_the_segments_of_a_real_publisher_its_restart_and_their_removal(tmp_path):
    keys = [tmp_path / k for k in ("key_e", "key_f", "key_s")]
    for k in keys:
        k.write_text("")
    config = tmp_path / "feed.ini"
    # No such card: the run is refused after the segments are set up (the configuration is sound).
    config.write_text("[config]\ndevice = vexanic-pytest-none\ninsts = all\nshfe2ps = enabled\ncpucore = -1\n"
                      "log_level = 1\n"
                      "shm_table_key_file = %s\nshm_ring_key_file = %s\nshm_companion_key_file = %s\n" %
                      tuple(map(str, keys)))
    collector = X.PublisherCollector(X.open_table(config=str(config)))

    def run_publisher():
        proc = subprocess.Popen([program("mdpublisher"), str(config)], cwd=str(tmp_path), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        out = proc.communicate(timeout=DEADLINE)[0]
        return proc.pid, out

    def publisher():
        values, _ = scrape(collector)
        info = [dict(labels) for name, labels in values if name == "mdfeed_publisher_info"]
        state = [dict(labels)["state"] for (name, labels), v in values.items() if name == "mdfeed_state" and v == 1]
        return value(values, "mdfeed_up"), state, info

    try:
        assert publisher() == (0, [], [])
        pid, out = run_publisher()
        up, state, info = publisher()
        assert (up, state, info[0]["pid"]) == (1, ["stopped"], str(pid)), out
        run = int(info[0]["run_id"])
        pid, out = run_publisher()
        assert publisher() == (1, ["stopped"], [{"run_id": str(run + 1), "pid": str(pid), "version": str(R.VERSION),
                                                "source": "card"}])
    finally:
        remove_segments(keys)
    assert publisher() == (0, [], []), "segments removed: the publisher is absent again"


# -- the command ------------------------------------------------------------------------------

def run_exporter(*args):
    return subprocess.run([sys.executable, "-m", "mdfeed", "exporter"] + list(args), cwd=os.path.join(ROOT, "python"),
                          capture_output=True, text=True, timeout=DEADLINE)


def test_the_exporter_refuses_to_start_on_what_cannot_work(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        cases = [
            (["--port", "0", "--config", str(tmp_path / "missing.ini")], "cannot read the configuration"),
            (["--port", str(taken.getsockname()[1])], "cannot listen on 127.0.0.1 port %d" % taken.getsockname()[1]),
        ]
        for args, message in cases:
            res = run_exporter(*args)
            assert (res.returncode, message in res.stderr) == (1, True), (args, res.stderr)
    finally:
        taken.close()


# -- the alert rules --------------------------------------------------------------------------

def promtool():
    path = shutil.which("promtool")
    if path is None:
        pytest.fail("promtool is missing: install Debian's prometheus package (./run installs it)")
    return path


def test_promtool_accepts_the_alert_rules():
    res = subprocess.run([promtool(), "check", "rules", RULES], capture_output=True, text=True, timeout=DEADLINE)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "SUCCESS: %d rules found" % len(ALERTS) in res.stdout, res.stdout


# Series every 15 s per instance (promtool's notation: "a+bxN" is N steps of b after a).
ALERT_SERIES = {
    "healthy": {"mdfeed_up": "1x60", "mdfeed_state_code": "4x60", "mdfeed_state_stopped": "0x60",
                "mdfeed_heartbeat_age_seconds": "0.05x60", "mdfeed_recoveries_total": "2x60",
                "mdfeed_ring_laps_total": "5x60"},
    "absent": {"mdfeed_up": "1 1 0x58"},                        # gone from 30 s
    "stopped": {"mdfeed_up": "1x60", "mdfeed_state_code": "5x60", "mdfeed_state_stopped": "1x60",
                "mdfeed_heartbeat_age_seconds": "0.05+15x60"},  # a stopped publisher's heartbeat ages
    "hung": {"mdfeed_up": "1x60", "mdfeed_state_code": "4x60", "mdfeed_state_stopped": "0x60",
             "mdfeed_heartbeat_age_seconds": "0.05 0.05 15+15x58"},  # no heartbeat from 30 s
    "snapshotting": {"mdfeed_up": "1x60", "mdfeed_state_code": "2x60", "mdfeed_state_stopped": "0x60"},
    "recovering": {"mdfeed_recoveries_total": "0 0 0 0 1x56"},  # one recovery at 60 s
    "restarted": {"mdfeed_recoveries_total": "3 3 3 0x57"},     # a new run starts its counters at 0
    "overrun": {"mdfeed_ring_laps_total": "0 0 0 0 2x56"},      # laps at 60 s
    # The handler's latency: 100 changes every 15 s, all under 50 us (fast), all between 100
    # and 200 us (slow: p99 about 199 us).
    "fast": {"mdfeed_receive_to_publication_seconds_bucket/5e-05": "0+100x60",
             "mdfeed_receive_to_publication_seconds_bucket/0.0001": "0+100x60",
             "mdfeed_receive_to_publication_seconds_bucket/0.0002": "0+100x60",
             "mdfeed_receive_to_publication_seconds_bucket/+Inf": "0+100x60"},
    "slow": {"mdfeed_receive_to_publication_seconds_bucket/5e-05": "0x60",
             "mdfeed_receive_to_publication_seconds_bucket/0.0001": "0x60",
             "mdfeed_receive_to_publication_seconds_bucket/0.0002": "0+100x60",
             "mdfeed_receive_to_publication_seconds_bucket/+Inf": "0+100x60"},
}
# (time, {(alert, instance)} firing then)
ALERT_EXPECTED = [
    ("15s", set()),
    ("1m", {("MdfeedPublisherStopped", "stopped"), ("MdfeedHeartbeatStale", "hung"),
            ("MdfeedRecoveries", "recovering"), ("MdfeedCardRingOverrun", "overrun")}),
    ("2m", {("MdfeedPublisherDown", "absent"), ("MdfeedPublisherStopped", "stopped"),
            ("MdfeedHeartbeatStale", "hung"), ("MdfeedRecoveries", "recovering"),
            ("MdfeedCardRingOverrun", "overrun")}),
    ("8m", {("MdfeedPublisherDown", "absent"), ("MdfeedPublisherStopped", "stopped"),
            ("MdfeedHeartbeatStale", "hung"), ("MdfeedNotLive", "snapshotting"),
            ("MdfeedRecoveries", "recovering"), ("MdfeedHandlerLatencyHigh", "slow")}),
]


def test_the_alerts_fire_when_they_should_and_only_then(tmp_path):
    series = []
    for instance, metrics in ALERT_SERIES.items():
        for name, values in metrics.items():
            labels = 'job="mdfeed",instance="%s"' % instance
            if name == "mdfeed_state_stopped":
                name, labels = "mdfeed_state", labels + ',state="stopped"'
            if "/" in name:  # a histogram's bucket: name/le
                name, le = name.split("/")
                labels += ',le="%s"' % le
            series.append({"series": "%s{%s}" % (name, labels), "values": values})
    checks = [{"expr": 'count by (alertname, instance) (ALERTS{alertstate="firing"})', "eval_time": at,
               "exp_samples": [{"labels": '{alertname="%s",instance="%s"}' % pair, "value": 1}
                               for pair in sorted(firing)]} for at, firing in ALERT_EXPECTED]
    # promtool reads YAML, of which JSON is a part.
    test_file = tmp_path / "alerts_test.yml"
    test_file.write_text(json.dumps({"rule_files": [RULES], "evaluation_interval": "15s",
                                     "tests": [{"interval": "15s", "input_series": series,
                                                "promql_expr_test": checks}]}, indent=1))
    res = subprocess.run([promtool(), "test", "rules", str(test_file)], capture_output=True, text=True,
                         timeout=DEADLINE)
    assert res.returncode == 0, res.stdout + res.stderr
    assert {a for _, firing in ALERT_EXPECTED for a, _ in firing} == set(ALERTS), "every alert is shown firing"


# -- the systemd unit -------------------------------------------------------------------------

def configured_unit(folder):
    """The unit as CMake configures it for the Debian package."""
    with open(UNIT) as f:
        text = f.read().replace("@MDFEED_SYSTEMD_PYTHON@", "/usr/bin/python3")
    assert not re.search(r"@\w+@", text), "a variable left unconfigured"
    path = folder / "mdfeed-exporter@.service"
    path.write_text(text)
    return path, text


def test_the_unit_verifies_clean_and_is_sandboxed(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.fail("systemd-analyze is missing: install Debian's systemd package (./run installs it)")
    path, text = configured_unit(tmp_path)
    settings = [line for line in text.splitlines() if line and not line.startswith("#")]
    assert "ExecStart=/usr/bin/python3 -m mdfeed exporter --config /etc/mdfeed/%i.ini --address " \
           "${MDFEED_EXPORTER_ADDRESS} --port ${MDFEED_EXPORTER_PORT}" in settings
    # The segments are the host's System V IPC: a private IPC namespace would show none.
    assert not [s for s in settings if s.startswith("PrivateIPC=")]
    res = subprocess.run([analyze, "verify", "--man=no", "mdfeed-exporter@check.service"], cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=DEADLINE)
    assert (res.returncode, res.stdout + res.stderr) == (0, ""), res.stdout + res.stderr
    # --threshold counts tenths: exposure at most 3.0.
    res = subprocess.run([analyze, "security", "--offline=true", "--threshold=30", str(path)], capture_output=True,
                         text=True, timeout=DEADLINE)
    overall = re.search(r"Overall exposure level for \S+: ([0-9.]+)", res.stdout)
    assert res.returncode == 0 and overall and float(overall.group(1)) <= 3.0, res.stdout + res.stderr


# -- end to end: Prometheus scraping the exporter of a publisher on the simulator ------------

# Loopback only: no proxy of the environment between the test and its servers.
_http = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_get(url):
    try:
        with _http.open(url, timeout=10) as r:
            return r.status, r.read()
    except OSError:
        return None, b""


def start_prometheus(work, exporter_port):
    binary = "/usr/bin/prometheus"
    if not os.access(binary, os.X_OK):
        pytest.fail("%s is missing: install Debian's prometheus package (./run installs it)" % binary)
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        json.dump({"global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
                   "rule_files": [RULES],
                   "scrape_configs": [{"job_name": "mdfeed",
                                       "static_configs": [{"targets": ["127.0.0.1:%d" % exporter_port]}]}]}, f)
    # A free port can be taken between its choice and the bind: try again then.
    for attempt in range(3):
        port = loopback_port()
        prom = Child([binary, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
                      "--web.listen-address=127.0.0.1:%d" % port], work, "prometheus-%d" % attempt)
        wait_for(lambda: prom.proc.poll() is not None or http_get("http://127.0.0.1:%d/-/ready" % port)[0] == 200,
                 "Prometheus to be ready on port %d" % port)
        if prom.proc.poll() is None:
            return prom, port
        prom.stop()
        if "address already in use" not in prom.text():
            pytest.fail("Prometheus did not start:\n" + prom.text()[-3000:])
    pytest.fail("no free port for Prometheus in three tries")


def query(port, expr):
    """{labels without the name: value} of an instant query of Prometheus's HTTP API."""
    status, body = http_get("http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr})))
    assert status == 200, (expr, status, body[:500])
    answer = json.loads(body)
    assert answer["status"] == "success", answer
    return {frozenset((k, v) for k, v in m["metric"].items() if k != "__name__"): float(m["value"][1])
            for m in answer["data"]["result"]}


def test_prometheus_sees_the_publisher_live_and_publishing(tmp_path, monkeypatch):
    work = str(tmp_path)
    keys = [os.path.join(work, k) for k in ("key_e", "key_f", "key_s")]
    for k in keys:
        open(k, "w").close()
    device = "vexanic-pytest-exp-%d" % os.getpid()
    config = write_config(work, device, "shm_table_key_file = %s\nshm_ring_key_file = %s\n"
                                        "shm_companion_key_file = %s\n" % tuple(keys))
    monkeypatch.setenv("PYTHONPATH", os.path.join(ROOT, "python"))
    children = []
    try:
        # The exporter first: it starts without a publisher.
        exporter = Child([sys.executable, "-m", "mdfeed", "exporter", "--port", "0", "--config", config], work,
                         "exporter")
        children.append(exporter)
        serving = wait_for(lambda: re.search(r"serving http://127\.0\.0\.1:(\d+)/metrics", exporter.text())
                           or exporter.proc.poll() is not None, "the exporter to listen")
        assert exporter.proc.poll() is None, exporter.text()
        exporter_port = int(serving.group(1))
        prom, port = start_prometheus(work, exporter_port)
        children.append(prom)
        wait_for(lambda: query(port, "mdfeed_up") == {frozenset({("job", "mdfeed"),
                                                                 ("instance", "127.0.0.1:%d" % exporter_port)}): 0},
                 "Prometheus to scrape mdfeed_up 0 before the publisher starts")

        sim = start_sim(work, device, seconds=4 * DEADLINE)
        children.append(sim)
        pub = Child([program("mdpublisher"), config], work, "mdpublisher")
        children.append(pub)
        wait_for(lambda: list(query(port, 'mdfeed_state{state="live"}').values()) == [1],
                 "Prometheus to report mdfeed_state live")
        first = list(query(port, "mdfeed_published_total").values())
        assert len(first) == 1
        wait_for(lambda: max(query(port, "mdfeed_published_total").values(), default=0) > first[0],
                 "mdfeed_published_total to rise in Prometheus beyond %d" % first[0])
        # The tape's stamps reach Prometheus: the handler's latency (sampled), and the line's.
        for name in LATENCIES:
            wait_for(lambda: max(query(port, name + "_count").values(), default=0) > 0,
                     "Prometheus to count %s" % name)
        p99 = query(port, "histogram_quantile(0.99, rate(mdfeed_receive_to_publication_seconds_bucket[1m]))")
        assert all(0 < v < 4.3 for v in p99.values() if v == v), p99
        info = query(port, "mdfeed_publisher_info")
        assert [dict(labels)["pid"] for labels in info] == [str(pub.proc.pid)], info
        assert list(query(port, "mdfeed_up").values()) == [1]
        rules = json.loads(http_get("http://127.0.0.1:%d/api/v1/rules" % port)[1])
        loaded = {r["name"] for g in rules["data"]["groups"] for r in g["rules"]}
        assert loaded == set(ALERTS), "Prometheus loaded the alert rules: %s" % loaded

        assert exporter.stop(signal.SIGTERM) == 0, exporter.text()
        assert exporter.text().rstrip().endswith("mdfeed exporter: stopped"), exporter.text()
    finally:
        for child in reversed(children):
            child.stop(signal.SIGTERM)
        remove_segments(keys)
