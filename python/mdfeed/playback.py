"""A window of history, record by record, in the order a playback publishes it (docs/playback.md):
each instrument's state at `start` (the book-at-a-time query, or the last CSV line at or before
it), then the changes after `start` and before `end` in the archive's order, whole-table rows
standing in after a hole of the archive. Standard library only; pandas for chunks.

    import mdfeed
    for r in mdfeed.playback(start="2027-01-04 09:00", end="2027-01-04 10:00", insts=["cu"]):
        r["kind"], r["inst_id"], r["last_px"], r["exchange_ns"]       # kind: "state" or "change"
    for df in mdfeed.playback(csv=["exanic_md_20270104_085959.csv"], chunk=10000):
        ...                                                           # pandas DataFrames

Times as for mdfeed.history: ns since the epoch (UTC), or what pandas.Timestamp takes on the
exchange's clock (`utc_offset_minutes`, 480 for Shanghai) when naive.
"""
import base64
import csv as _csv
import os
import re
import struct
import urllib.error
import urllib.request

from .csvfile import COLUMNS as CSV_COLUMNS
from .history import HistoryError

_LEVELS = [f"{side}{level}_{what}" for side in ("bid", "ask") for level in range(1, 6) for what in ("volume", "price")]
COLUMNS = (["run_id", "seq", "source", "exchange", "inst_id", "trading_day", "exchange_ns", "recv_ns", "update_time",
            "update_milli_sec", "change_no", "last_px", "volume", "turnover", "open_interest"] + _LEVELS +
           ["bid_volume", "bid_amount", "ask_volume", "ask_amount", "highest_price", "lowest_price"])
_HEAD = struct.Struct("<QQBB")
_BODY = struct.Struct("<IQQIHIdIdd" + "id" * 10 + "idid" + "dd")
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,63}$")
_HOLES = ("'lap', 'restart', 'gap', 'spool_loss', 'busy', 'cleared', 'rejected'")
_DAY_NS = 86400 * 10**9


class PlaybackError(HistoryError):
    """The window cannot be played: a setting, the server, or a file (the message names it)."""


def _ns(value, offset_minutes, default):
    if value is None:
        return default
    if isinstance(value, int):
        return value
    import pandas as pd
    ts = pd.Timestamp(value)
    if ts.tzinfo is None:
        return int(ts.value) - offset_minutes * 60 * 10**9
    return int(ts.value)


def _wants(insts, options):
    entries = None if insts in (None, "all") else [insts] if isinstance(insts, str) else list(insts)

    def wants(inst_id):
        if not options and len(inst_id) > 6:
            return False
        return entries is None or any(inst_id[:2] == e if len(e) == 2 else inst_id[:6] == e for e in entries)
    return entries, wants


class _Http:
    def __init__(self, url, user, password, timeout):
        self.url, self.timeout = url.rstrip("/") + "/", timeout
        self.auth = None
        if user:
            self.auth = "Basic " + base64.b64encode(f"{user}:{password or ''}".encode()).decode()

    def open(self, sql):
        request = urllib.request.Request(self.url, data=sql.encode(), method="POST")
        if self.auth:
            request.add_header("Authorization", self.auth)
        try:
            return urllib.request.urlopen(request, timeout=self.timeout)
        except urllib.error.HTTPError as e:
            raise PlaybackError(f"ClickHouse at {self.url}: HTTP {e.code}: {e.read().decode(errors='replace')[:300]}") \
                from None
        except OSError as e:
            raise PlaybackError(f"cannot reach ClickHouse at {self.url}: {e}") from None

    def text(self, sql):
        with self.open(sql) as r:
            return r.read().decode()

    def rows(self, sql):
        """RowBinary rows of COLUMNS (+ slot), as dicts, read as they come."""
        with self.open(sql) as r:
            buf, at = b"", 0
            while True:
                if len(buf) - at < 512:
                    more = r.read(1 << 16)
                    buf = buf[at:] + more
                    at = 0
                    if not buf:
                        return
                    if not more and len(buf) < _HEAD.size + 1:
                        raise PlaybackError(f"the answer of ClickHouse at {self.url} ends inside a row")
                run_id, seq, source, exchange = _HEAD.unpack_from(buf, at)
                n = buf[at + _HEAD.size]
                start = at + _HEAD.size + 1
                end = start + n + _BODY.size + 2
                if n > 15 or exchange > 1 or end > len(buf):
                    raise PlaybackError(f"the answer of ClickHouse at {self.url} is no row of the ticks table")
                values = (run_id, seq, source, exchange, buf[start:start + n].decode()) + \
                    _BODY.unpack_from(buf, start + n)
                row = dict(zip(COLUMNS, values))
                row["source"] &= 1  # a playback's archive: 2 an update, 3 a whole-table row
                row["slot"] = struct.unpack_from("<H", buf, end - 2)[0]
                at = end
                yield row


def _clickhouse(start, end, http, database, ticks, events):
    for name in (database, ticks, events):
        if not _IDENTIFIER.match(name):
            raise ValueError(f"{name!r} is not a plain name")
    table = f"`{database}`.`{ticks}`"
    have = set(http.text(f"SELECT name FROM system.columns WHERE database = '{database}' AND table = '{ticks}'")
               .split())
    if not have:
        raise PlaybackError(f"ClickHouse at {http.url} has no table {database}.{ticks}")
    cols = ", ".join(COLUMNS) + (", toUInt16(slot)" if "slot" in have else ", toUInt16(65535)")
    window = f"exchange_ns > {start} AND exchange_ns < {end}"
    # The live feed's rows (sources 0 and 1); an archive of a playback holds 2 and 3 only.
    live, played = (int(v) for v in http.text(
        f"SELECT countIf(source = 0), countIf(source = 2) FROM {table} WHERE {window}").split())
    sources = "source IN (2, 3)" if live == 0 and played else "source IN (0, 1)"
    window += " AND " + sources
    states = list(http.rows(
        f"SELECT {cols} FROM {table} FINAL WHERE exchange_ns <= {start} AND exchange_ns > {start} - {_DAY_NS} "
        f"AND {sources} ORDER BY inst_id, exchange_ns DESC, recv_ns DESC, seq DESC LIMIT 1 BY inst_id "
        "FORMAT RowBinary")) \
        if start > 0 else []
    holes = []
    if http.text(f"SELECT count() FROM system.columns WHERE database = '{database}' AND table = '{events}'").strip() \
            != "0":
        for line in http.text(
                f"SELECT run_id, seq FROM `{database}`.`{events}` FINAL WHERE run_id IN (SELECT DISTINCT run_id "
                f"FROM {table} WHERE {window}) AND (kind IN ({_HOLES}) OR (kind = 'start' AND lost > 0)) "
                "ORDER BY run_id, seq").splitlines():
            holes.append(tuple(int(v) for v in line.split("\t")))
    changes = http.rows(
        f"SELECT {cols} FROM {table} FINAL WHERE {window} ORDER BY run_id, if(run_id = 0, exchange_ns, 0), "
        "if(run_id = 0, recv_ns, 0), seq, source DESC, exchange, inst_id FORMAT RowBinary")
    return states, holes, changes


def _csv_rows(files, csv_date, offset_minutes):
    for index, path in enumerate(files):
        day = csv_date
        if day is None:
            m = re.search(r"exanic_md_(\d{8})_", os.path.basename(str(path)))
            day = m.group(1) if m else "19700101"
        import datetime
        d = datetime.date(int(str(day)[:4]), int(str(day)[4:6]), int(str(day)[6:8]))
        day_ns = (d - datetime.date(1970, 1, 1)).days * _DAY_NS
        last_tod = None
        with open(path, newline="") as f:
            reader = _csv.reader(f)
            if next(reader, None) != CSV_COLUMNS:
                raise PlaybackError(f"{path} line 1: not a recorder CSV file (header)")
            for number, fields in enumerate(reader, start=2):
                if len(fields) != len(CSV_COLUMNS):
                    raise PlaybackError(f"{path} line {number}: malformed ({len(fields)} columns, expected 35)")
                try:
                    row = {name: (fields[i] if name == "inst_id" else
                                  float(fields[i]) if "." in fields[i] else int(fields[i]))
                           for i, name in enumerate(CSV_COLUMNS)}
                except ValueError:
                    raise PlaybackError(f"{path} line {number}: malformed (a number is not one)") from None
                t = row["update_time"]
                tod = (t // 10000) * 3600 + (t // 100 % 100) * 60 + t % 100
                if last_tod is not None and tod + 43200 < last_tod:
                    day_ns += _DAY_NS
                last_tod = tod
                row.update(exchange=row.pop("type"), run_id=index + 1, seq=number, source=0, slot=65535,
                           trading_day=None,
                           change_no=row["change_no"] % (1 << 32), volume=row["volume"] % (1 << 32),
                           exchange_ns=day_ns + (tod - offset_minutes * 60) * 10**9 +
                           row["update_milli_sec"] % 1000 * 10**6)
                yield row


def _records(states, holes, changes, wants, entries):
    """The driver's rule (src/playback/Playback.cpp): states, then changes; whole-table rows only after
    a hole or a new run, when they differ; no change older than a state so restored."""
    last = {}
    for row in states:
        if wants(row["inst_id"]):
            last[(row["exchange"], row["inst_id"])] = (row["change_no"], True)
            yield dict(row, kind="state")
    hole, after_hole, run, first = 0, False, None, True
    for row in changes:
        key = (row["run_id"], row["seq"])
        if first:
            while hole < len(holes) and holes[hole] < key:
                hole += 1
        while hole < len(holes) and holes[hole] <= key:
            hole, after_hole = hole + 1, True
        if first or row["run_id"] != run:
            after_hole = after_hole or not first
            first, run = False, row["run_id"]
        if not wants(row["inst_id"]):
            continue
        k = (row["exchange"], row["inst_id"])
        seen = last.get(k)
        if row["source"] == 1:
            if not after_hole or (seen is not None and seen[0] == row["change_no"]):
                continue
        else:
            after_hole = False
            if seen is not None and seen[1] and row["change_no"] <= seen[0]:
                continue
        last[k] = (row["change_no"], row["source"] == 1)
        yield dict(row, kind="change")


def playback(start=None, end=None, insts="all", url="http://127.0.0.1:8123", user=None, password=None,
             database="mdfeed", ticks_table="ticks", events_table="events", csv=None, csv_date=None,
             utc_offset_minutes=480, options=True, chunk=None, timeout=60):
    """The records of the window, as dicts (kind "state" or "change", the ticks table's columns,
    `exchange` 0 SHFE / 1 INE), or with `chunk` pandas DataFrames of up to that many records.
    `csv`: recorder files (a path or a list) instead of ClickHouse; `csv_date` their day YYYYMMDD.
    Raises ValueError for a bad setting and PlaybackError for a source that fails."""
    start_ns = _ns(start, utc_offset_minutes, 0)
    end_ns = _ns(end, utc_offset_minutes, 2**64 - 1)
    if end_ns < start_ns:
        raise ValueError(f"end ({end}) is before start ({start})")
    if end_ns == start_ns:
        raise ValueError(f"start and end ({start}) make an empty window")
    entries, wants = _wants(insts, options)
    if csv is not None:
        files = [csv] if isinstance(csv, (str, os.PathLike)) else list(csv)
        every = list(_csv_rows(files, csv_date, utc_offset_minutes))  # checked whole before the first record
        latest = {}
        for row in every:
            at_or_before = row["exchange_ns"] <= start_ns
            if at_or_before and (start_ns - _DAY_NS < row["exchange_ns"] or start_ns < _DAY_NS):
                latest[(row["exchange"], row["inst_id"])] = row
        states = sorted(latest.values(), key=lambda r: r["inst_id"])
        changes = (r for r in every if start_ns < r["exchange_ns"] < end_ns)
        holes = []
    else:
        states, holes, changes = _clickhouse(start_ns, end_ns, _Http(url, user, password, timeout), database,
                                             ticks_table, events_table)
    records = _records(states, holes, changes, wants, entries)
    if chunk is None:
        return records
    return _chunks(records, chunk)


def _chunks(records, size):
    import pandas as pd
    batch = []
    for r in records:
        batch.append(r)
        if len(batch) >= size:
            yield pd.DataFrame(batch)
            batch = []
    if batch:
        yield pd.DataFrame(batch)
