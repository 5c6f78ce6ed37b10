"""mdfeed.playback against a real ClickHouse server and a recorder file: the state at `start`,
then the changes in the archive's order; the documented one-minute bars of a playback equal
the documented bar query; bad settings and sources are named."""
import os
import re

import pytest

from conftest import ROOT
from test_history import BASE, _load, _rows, clickhouse  # noqa: F401 (the server fixture)

import mdfeed


def _example():
    with open(os.path.join(ROOT, "docs", "playback.md")) as f:
        m = re.search(r"```python\n# -- example: bars\n(.*?)\nbars = .*?\n```", f.read(), re.S)
    assert m, "docs/playback.md has no bars example"
    scope = {}
    exec(m.group(1), scope)
    return scope["minute_bars"]


def test_a_window_from_the_archive_and_its_bars(clickhouse):  # noqa: F811
    _load(clickhouse)
    rows = _rows()
    start, end = BASE + 30 * 10**9 + 5 * 10**8, BASE + 200 * 10**9
    got = list(mdfeed.playback(start=start, end=end, url=clickhouse))
    states = [r for r in got if r["kind"] == "state"]
    # The book at start, by instrument id, then every change after it, in seq order, once.
    assert [(r["inst_id"], r["seq"]) for r in states] == [
        (inst, max(r[1] for r in rows if r[0] == inst and r[2] <= start)) for inst in ("cu2501", "sc2502")]
    assert [r["seq"] for r in got[len(states):]] == [r[1] for r in rows if start < r[2] < end]
    assert all(r["kind"] == "change" for r in got[len(states):])

    minute_bars = _example()
    for inst in ("cu2501", "sc2502"):
        window = (BASE + 60 * 10**9, BASE + 240 * 10**9)
        mine = minute_bars(mdfeed.playback(start=window[0] - 1, end=window[1], insts=[inst], url=clickhouse))
        theirs = mdfeed.history("bars", inst_id=inst, start=window[0], end=window[1], url=clickhouse)
        assert len(mine) == len(theirs) == 3
        for a, (_, b) in zip(mine, theirs.iterrows()):
            assert (a["minute_ns"], a["open"], a["high"], a["low"], a["close"], a["volume"]) == (
                b["minute_ns"], b["open"], b["high"], b["low"], b["close"], b["volume"])
            assert a["turnover"] == pytest.approx(b["turnover"])

    chunks = list(mdfeed.playback(start=start, end=end, url=clickhouse, chunk=50))
    assert [len(c) for c in chunks][:-1] == [50] * (len(chunks) - 1)
    assert sum(len(c) for c in chunks) == len(got)


def test_a_recorder_file_and_what_must_fail(tmp_path):
    header = ",".join(mdfeed.csvfile.COLUMNS)
    tail = ",1.00,1,1.00,1.00" + ",1,1.00" * 10 + ",1,1.00,1,1.00,2.00,1.00"
    path = tmp_path / "exanic_md_20270104_085959.csv"
    path.write_text(header + "\n" + "".join("0,cu2501,0900%02d,0,%d%s\n" % (n, n, tail) for n in range(10)))
    got = list(mdfeed.playback(start="2027-01-04 09:00:04", end="2027-01-04 09:00:08", csv=str(path)))
    assert [(r["kind"], r["change_no"]) for r in got] == [("state", 4), ("change", 5), ("change", 6), ("change", 7)]

    bad = tmp_path / "bad.csv"
    bad.write_text(header + "\n0,cu2501,90000,0,1" + tail + "\n0,cu2501,90001\n")
    with pytest.raises(mdfeed.PlaybackError, match="bad.csv line 3: malformed"):
        list(mdfeed.playback(csv=str(bad)))
    with pytest.raises(ValueError, match="before start"):
        mdfeed.playback(start=2, end=1)
    with pytest.raises(ValueError, match="empty window"):
        mdfeed.playback(start=1, end=1)
    with pytest.raises(mdfeed.PlaybackError, match="cannot reach ClickHouse"):
        list(mdfeed.playback(url="http://127.0.0.1:1", timeout=5))
