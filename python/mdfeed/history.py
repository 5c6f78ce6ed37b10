"""Tick history archived by mdarchive, from ClickHouse's HTTP interface (standard library only).

    import mdfeed
    df = mdfeed.history("ticks", inst_id="cu2501", start="2026-12-15 01:30", end="2026-12-15 02:00")
    book = mdfeed.history("book", at="2026-12-15 02:00")
    bars = mdfeed.history("bars", inst_id="cu2501", start=..., end=...)
    daily = mdfeed.history("daily", day=20261215)

Times are nanoseconds since the epoch (UTC) or anything pandas.Timestamp takes (naive = UTC).
The SQL is the one docs/history.md shows; the tests check the two are the same.
"""
import base64
import re
import urllib.error
import urllib.parse
import urllib.request

import numpy as np

QUERIES = {
    "ticks": """SELECT exchange_ns, recv_ns, run_id, seq, inst_id, change_no, last_px, volume, turnover, open_interest,
       bid1_price, bid1_volume, ask1_price, ask1_volume
FROM mdfeed.ticks FINAL
WHERE inst_id = {inst_id} AND exchange_ns >= {from_ns} AND exchange_ns < {to_ns} AND source = 0
ORDER BY exchange_ns, card_recv_ns, seq""",
    "book": """SELECT inst_id, exchange_ns, change_no, last_px, volume, turnover, open_interest,
       bid1_price, bid1_volume, bid2_price, bid2_volume, bid3_price, bid3_volume, bid4_price, bid4_volume,
       bid5_price, bid5_volume, ask1_price, ask1_volume, ask2_price, ask2_volume, ask3_price, ask3_volume,
       ask4_price, ask4_volume, ask5_price, ask5_volume
FROM mdfeed.ticks FINAL
WHERE exchange_ns <= {at_ns} AND exchange_ns > {at_ns} - 86400000000000
ORDER BY inst_id, exchange_ns DESC, recv_ns DESC, seq DESC
LIMIT 1 BY inst_id""",
    "bars": """SELECT minute_ns, open, high, low, close,
       if(rowNumberInBlock() = 0 OR runningDifference(trading_day) != 0, toInt64(volume_close) - toInt64(volume_open),
          runningDifference(toInt64(volume_close))) AS volume,
       if(rowNumberInBlock() = 0 OR runningDifference(trading_day) != 0, turnover_close - turnover_open,
          runningDifference(turnover_close)) AS turnover,
       trading_day
FROM
(
    SELECT trading_day, intDiv(exchange_ns, 60000000000) * 60000000000 AS minute_ns,
           argMin(last_px, (exchange_ns, recv_ns, seq)) AS open, max(last_px) AS high, min(last_px) AS low,
           argMax(last_px, (exchange_ns, recv_ns, seq)) AS close,
           argMin(volume, (exchange_ns, recv_ns, seq)) AS volume_open,
           argMax(volume, (exchange_ns, recv_ns, seq)) AS volume_close,
           argMin(turnover, (exchange_ns, recv_ns, seq)) AS turnover_open,
           argMax(turnover, (exchange_ns, recv_ns, seq)) AS turnover_close
    FROM mdfeed.ticks FINAL
    WHERE inst_id = {inst_id} AND exchange_ns >= {from_ns} AND exchange_ns < {to_ns} AND source = 0
    GROUP BY trading_day, minute_ns
    ORDER BY minute_ns
)""",
    "daily": """SELECT trading_day, inst_id,
       argMin(last_px, (exchange_ns, recv_ns, seq)) AS open, max(last_px) AS high, min(last_px) AS low,
       argMax(last_px, (exchange_ns, recv_ns, seq)) AS close,
       argMax(highest_price, (exchange_ns, recv_ns, seq)) AS highest_price,
       argMax(lowest_price, (exchange_ns, recv_ns, seq)) AS lowest_price,
       argMax(volume, (exchange_ns, recv_ns, seq)) AS volume,
       argMax(turnover, (exchange_ns, recv_ns, seq)) AS turnover,
       argMax(open_interest, (exchange_ns, recv_ns, seq)) AS open_interest,
       count() AS updates
FROM mdfeed.ticks FINAL
WHERE trading_day = {day} AND source = 0
GROUP BY trading_day, inst_id
ORDER BY inst_id""",
}

# Where the ticks table lacks card_recv_ns (the last release's table, kept by an archiver whose
# user may not ALTER it, docs/history.md), its ordering is left out: rows without the card's
# time (0) are ordered by seq alone, so the answer is the one a table of zeros gives.
_WITHOUT_CARD_RECV = {"ticks": ("ORDER BY exchange_ns, card_recv_ns, seq", "ORDER BY exchange_ns, seq")}

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,63}$")
_INSTRUMENT = re.compile(r"[A-Za-z0-9_\-]{1,15}$")
_DTYPES = {"UInt8": "uint8", "UInt16": "uint16", "UInt32": "uint32", "UInt64": "uint64", "Int32": "int32",
           "Int64": "int64", "Float64": "float64", "String": "object"}


class HistoryError(RuntimeError):
    """ClickHouse did not answer, or answered with an error."""


def _ns(value):
    if isinstance(value, (int, np.integer)):
        return int(value)
    import pandas as pd
    ts = pd.Timestamp(value)
    if ts.tzinfo is None:
        ts = ts.tz_localize("UTC")
    return int(ts.value)


def _sql(kind, database, inst_id, start, end, at, day):
    if kind not in QUERIES:
        raise ValueError(f"kind must be one of {sorted(QUERIES)}, not {kind!r}")
    if not _IDENTIFIER.match(database):
        raise ValueError(f"{database!r} is not a database name")
    values = {}
    if kind in ("ticks", "bars"):
        if inst_id is None or not _INSTRUMENT.match(str(inst_id)):
            raise ValueError(f"{kind} needs inst_id, letters, digits, '_' or '-' (got {inst_id!r})")
        if start is None or end is None:
            raise ValueError(f"{kind} needs start and end")
        values = {"inst_id": f"'{inst_id}'", "from_ns": str(_ns(start)), "to_ns": str(_ns(end))}
    elif kind == "book":
        if at is None:
            raise ValueError("book needs at")
        values = {"at_ns": str(_ns(at))}
    else:
        if day is None or not re.fullmatch(r"\d{8}", str(day)):
            raise ValueError(f"daily needs day as YYYYMMDD (got {day!r})")
        values = {"day": str(int(day))}
    sql = QUERIES[kind].replace("mdfeed.", f"`{database}`.")
    for key, value in values.items():
        sql = sql.replace("{" + key + "}", value)
    return sql + "\nFORMAT TabSeparatedWithNamesAndTypes"


def _unescape(field):
    if "\\" not in field:
        return field
    return field.encode("latin-1", "backslashreplace").decode("unicode_escape")


def _post(sql, url, user, password, timeout):
    request = urllib.request.Request(url.rstrip("/") + "/", data=sql.encode(), method="POST")
    if user:
        token = base64.b64encode(f"{user}:{password or ''}".encode()).decode()
        request.add_header("Authorization", "Basic " + token)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.read().decode()
    except urllib.error.HTTPError as e:
        raise HistoryError(f"ClickHouse at {url}: HTTP {e.code}: {e.read().decode(errors='replace')[:400]}") from None
    except OSError as e:
        raise HistoryError(f"cannot reach ClickHouse at {url}: {e}") from None


def history(kind, inst_id=None, start=None, end=None, at=None, day=None, url="http://127.0.0.1:8123",
            user=None, password=None, database="mdfeed", timeout=60, as_numpy=False):
    """Runs one of the documented queries; a pandas DataFrame (or a dict of numpy arrays)."""
    sql = _sql(kind, database, inst_id, start, end, at, day)
    try:
        body = _post(sql, url, user, password, timeout)
    except HistoryError as e:
        ordering = _WITHOUT_CARD_RECV.get(kind)
        text = str(e)
        missing = any(m in text for m in ("Code: 47", "Unknown identifier", "Missing columns", "UNKNOWN_IDENTIFIER"))
        if ordering is None or "card_recv_ns" not in text or not missing:
            raise
        body = _post(sql.replace(*ordering), url, user, password, timeout)
    lines = body.split("\n")
    if len(lines) < 2:
        raise HistoryError("ClickHouse answered without a header")
    names, types = lines[0].split("\t"), lines[1].split("\t")
    rows = [line.split("\t") for line in lines[2:] if line]
    if any(len(r) != len(names) for r in rows):
        raise HistoryError("ClickHouse answered rows of another width than its header")
    columns = {}
    for i, (name, typ) in enumerate(zip(names, types)):
        dtype = _DTYPES.get(typ, "object")
        raw = [r[i] for r in rows]
        if dtype == "object":
            columns[name] = np.array([_unescape(v) for v in raw], dtype=object)
        elif dtype == "float64":
            columns[name] = np.array([float(v) for v in raw], dtype="float64")
        else:
            columns[name] = np.array([int(v) for v in raw], dtype=dtype)
    if as_numpy:
        return columns
    import pandas as pd
    return pd.DataFrame(columns, columns=names)
