"""mdfeed.history against a real ClickHouse server (tests/support/clickhouse-test-server, the
same configuration the C++ tests start): the documented queries on rows this test wrote."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import urllib.parse
import urllib.request

import pytest

from conftest import DEADLINE, ROOT, loopback_ports, program, wait_for

import mdfeed
from mdfeed.history import QUERIES

SERVER = shutil.which("clickhouse-server") or "/usr/sbin/clickhouse-server"
pytestmark = pytest.mark.skipif(not os.access(SERVER, os.X_OK), reason="clickhouse-server is not installed")


def _query(url, sql):
    with urllib.request.urlopen(urllib.request.Request(url + "/", data=sql.encode(), method="POST"),
                                timeout=DEADLINE) as r:
        return r.read().decode()


@pytest.fixture
def clickhouse():
    folder = tempfile.mkdtemp(prefix="mdfeed-clickhouse-")
    http, tcp = loopback_ports(2)
    script = os.path.join(ROOT, "tests", "support", "clickhouse-test-server")
    log = open(os.path.join(folder, "stdout"), "w")
    proc = subprocess.Popen(["sh", script, folder, str(http), str(tcp)], stdout=log, stderr=subprocess.STDOUT)
    url = "http://127.0.0.1:%d" % http

    def up():
        if proc.poll() is not None:
            pytest.fail("clickhouse-server exited at start")
        try:
            return _query(url, "SELECT 1") == "1\n"
        except OSError:
            return False

    try:
        wait_for(up, "clickhouse-server answering on " + url, seconds=90)
        yield url
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)


def test_the_queries_are_the_documented_ones():
    with open(os.path.join(ROOT, "docs", "history.md")) as f:
        page = f.read()
    for name, sql in QUERIES.items():
        m = re.search(r"-- query: %s\n(.*?)\n```" % name, page, re.S)
        assert m, "docs/history.md has no query '%s'" % name
        assert m.group(1) == sql, name


BASE = 1797292800 * 10**9 + 3600 * 10**9  # 2026-12-15 01:00 UTC (09:00 in Shanghai)


def _rows():
    """(inst, seq, exchange_ns, last_px, volume, turnover): two instruments, one update a second."""
    rows, vol, tov = [], {"cu2501": 0, "sc2502": 0}, {"cu2501": 0.0, "sc2502": 0.0}
    for n in range(240):
        inst = "cu2501" if n % 2 == 0 else "sc2502"
        px = 100.0 + (n * 7) % 11 + (0.5 if inst == "sc2502" else 0)
        vol[inst] += 1 + n % 3
        tov[inst] += (1 + n % 3) * px
        rows.append((inst, n, BASE + n * 10**9, px, vol[inst], tov[inst]))
    return rows


def _load(url, last_release=False):
    schema = subprocess.run([program("mdarchive"), "--print-schema"], check=True, capture_output=True,
                            text=True).stdout
    if last_release:  # its ticks table, kept by an archiver whose user may not ALTER it
        added = ",\n    slot UInt16 DEFAULT 65535,\n    card_recv_ns UInt64 DEFAULT 0\n"
        assert added in schema
        schema = schema.replace(added, "\n")
    for statement in schema.split(";"):
        if statement.strip():
            _query(url, statement)
    columns = [line.split()[0] for line in schema.split("CREATE TABLE")[1].splitlines()[2:]
               if line.startswith("    ")]
    lines = []
    for inst, seq, ns, px, vol, tov in _rows():
        value = {c: "0" for c in columns}
        value.update(run_id="1", seq=str(seq), inst_id=inst, trading_day="20261215", exchange_ns=str(ns),
                     recv_ns=str(ns + 5000), change_no=str(seq), last_px=repr(px), volume=str(vol),
                     turnover=repr(tov), bid1_price=repr(px - 1), ask1_price=repr(px + 1), highest_price="120",
                     lowest_price="90")
        lines.append("\t".join(value[c] for c in columns))
    # The same rows twice: a resent batch folds.
    body = ("\n".join(lines) + "\n") * 2
    req = urllib.request.Request(url + "/?query=" + urllib.parse.quote("INSERT INTO mdfeed.ticks FORMAT TSV"),
                                 data=body.encode(), method="POST")
    urllib.request.urlopen(req, timeout=DEADLINE).read()


@pytest.mark.parametrize("last_release", [False, True], ids=["this_release", "last_release_table"])
def test_history_returns_the_documented_answers(clickhouse, last_release):
    _load(clickhouse, last_release)
    rows = _rows()

    ticks = mdfeed.history("ticks", inst_id="cu2501", start=BASE + 10 * 10**9, end=BASE + 20 * 10**9, url=clickhouse)
    expect = [r for r in rows if r[0] == "cu2501" and BASE + 10 * 10**9 <= r[2] < BASE + 20 * 10**9]
    assert list(ticks["seq"]) == [r[1] for r in expect]
    assert list(ticks["last_px"]) == [r[3] for r in expect]
    assert ticks["exchange_ns"].dtype.name == "uint64"

    book = mdfeed.history("book", at="2026-12-15 01:01:30.5", url=clickhouse)
    at = BASE + 90 * 10**9 + 5 * 10**8
    for _, b in book.iterrows():
        last = [r for r in rows if r[0] == b["inst_id"] and r[2] <= at][-1]
        assert (b["change_no"], b["last_px"], b["bid1_price"]) == (last[1], last[3], last[3] - 1)
    assert sorted(book["inst_id"]) == ["cu2501", "sc2502"]

    bars = mdfeed.history("bars", inst_id="sc2502", start=BASE, end=BASE + 240 * 10**9, url=clickhouse)
    assert len(bars) == 4
    its = [r for r in rows if r[0] == "sc2502"]
    for i, bar in bars.iterrows():
        minute = [r for r in its if BASE + i * 60 * 10**9 <= r[2] < BASE + (i + 1) * 60 * 10**9]
        before = its[its.index(minute[0]) - 1] if i > 0 else minute[0]
        assert (bar["open"], bar["high"], bar["low"], bar["close"]) == (
            minute[0][3], max(r[3] for r in minute), min(r[3] for r in minute), minute[-1][3])
        assert bar["volume"] == minute[-1][4] - before[4]
        assert bar["turnover"] == pytest.approx(minute[-1][5] - before[5])

    daily = mdfeed.history("daily", day=20261215, url=clickhouse)
    assert list(daily["inst_id"]) == ["cu2501", "sc2502"]
    for _, d in daily.iterrows():
        its = [r for r in rows if r[0] == d["inst_id"]]
        assert (d["open"], d["close"], d["volume"], d["updates"]) == (its[0][3], its[-1][3], its[-1][4], 120)


def test_history_refuses_unsafe_values_and_names_an_absent_server():
    with pytest.raises(ValueError):
        mdfeed.history("ticks", inst_id="x' OR 1=1 --", start=0, end=1)
    with pytest.raises(ValueError):
        mdfeed.history("daily", day=20261215, database="mdfeed; DROP")
    with pytest.raises(ValueError):
        mdfeed.history("candles")
    with pytest.raises(mdfeed.HistoryError, match="cannot reach ClickHouse"):
        mdfeed.history("daily", day=20261215, url="http://127.0.0.1:1", timeout=5)
