"""mdrecorder's CSV files as pandas DataFrames."""
import os
import re

import numpy as np

HEADER = ("type,inst_id,update_time,update_milli_sec,change_no,last_px,volume,turnover,open_interest,"
          "bid1_volume,bid1_price,bid2_volume,bid2_price,bid3_volume,bid3_price,bid4_volume,bid4_price,"
          "bid5_volume,bid5_price,ask1_volume,ask1_price,ask2_volume,ask2_price,ask3_volume,ask3_price,"
          "ask4_volume,ask4_price,ask5_volume,ask5_price,bid_volume,bid_amount,ask_volume,ask_amount,"
          "highest_price,lowest_price")
COLUMNS = HEADER.split(",")

# Parsed wide enough for anything the recorder prints, then narrowed. `volume` and
# `change_no` are unsigned in the record but printed as signed: they are taken modulo 2^32.
_UNSIGNED_AS_SIGNED = ("volume", "change_no")
_DTYPES = {"type": "uint16", "update_time": "uint32", "update_milli_sec": "uint16", "change_no": "uint32",
           "volume": "uint32"}
for _c in COLUMNS:
    if _c.endswith(("_price", "_px", "_amount")) or _c in ("turnover", "open_interest"):
        _DTYPES[_c] = "float64"
    elif _c.endswith("_volume"):
        _DTYPES[_c] = "int32"

_FILE_DATE = re.compile(r"exanic_md_(\d{8})_\d{6}\.csv$")


def _timestamps(pd, update_time, milli, date):
    """date + HHMMSS + milliseconds; NaT where update_time is not a time of day."""
    t = update_time.astype("int64")
    hh, mm, ss = t // 10000, t // 100 % 100, t % 100
    valid = (hh < 24) & (mm < 60) & (ss < 60) & (milli.astype("int64") < 1000)
    offset = pd.to_timedelta(((hh * 3600 + mm * 60 + ss) * 1000 + milli.astype("int64")).where(valid), unit="ms")
    if date is None:
        return offset
    return pd.Timestamp(date) + offset


def read_csv(path, date=None):
    """An mdrecorder file as a DataFrame, one row per published update, in file order.

    Columns: those of the file with their record types (prices and amounts float64,
    volumes integers, `volume`/`change_no` uint32, `inst_id` str) plus
    - `exchange`: "SHFE" or "INE" (categorical, from `type`);
    - `timestamp`: `update_time` (the exchange's HHMMSS) and `update_milli_sec` on `date`
      (a date, "YYYY-MM-DD", or None: the date in the recorder's file name
      exanic_md_YYYYMMDD_HHMMSS.csv). datetime64 when a date is known, else the time of
      day as timedelta64. NaT where `update_time` is not a time of day.
    Raises ValueError on a file that is not an mdrecorder recording (header) or a malformed line.
    """
    import pandas as pd

    with open(path, encoding="ascii", errors="replace") as f:
        first = f.readline().rstrip("\r\n")
    if first != HEADER:
        raise ValueError("%s: not an mdrecorder file (first line is %r)" % (path, first[:80]))
    if date is None:
        m = _FILE_DATE.search(os.path.basename(str(path)))
        if m:
            date = pd.to_datetime(m.group(1), format="%Y%m%d")
    wide = {c: ("int64" if t.startswith(("int", "uint")) else t) for c, t in _DTYPES.items()}
    wide["inst_id"] = str
    try:
        df = pd.read_csv(path, dtype=wide, keep_default_na=False, na_filter=False, engine="c")
    except (ValueError, pd.errors.ParserError) as e:
        raise ValueError("%s: malformed line: %s" % (path, e)) from None
    if list(df.columns) != COLUMNS:
        raise ValueError("%s: unexpected columns %s" % (path, list(df.columns)))
    for col in _UNSIGNED_AS_SIGNED:
        df[col] = (df[col] % (1 << 32)).astype("uint32")
    for col, t in _DTYPES.items():
        if col not in _UNSIGNED_AS_SIGNED:
            info = np.iinfo(t) if t != "float64" else None
            if info is not None and ((df[col] < info.min) | (df[col] > info.max)).any():
                raise ValueError("%s: column %s holds values outside %s" % (path, col, t))
            df[col] = df[col].astype(t)
    types = df["type"]
    if not types.isin([0, 1]).all():
        raise ValueError("%s: type other than 0 (SHFE) or 1 (INE) on line %d" %
                         (path, int(np.flatnonzero(~types.isin([0, 1]).to_numpy())[0]) + 2))
    df["exchange"] = pd.Categorical.from_codes(types.astype("int8"), categories=["SHFE", "INE"])
    df["timestamp"] = _timestamps(pd, df["update_time"], df["update_milli_sec"], date)
    return df
