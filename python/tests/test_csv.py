"""read_csv: the recorder's file as typed columns; a real recording against the truth."""
import numpy as np
import pandas as pd
import pytest

import mdfeed
from mdfeed.csvfile import HEADER


def line(type_=0, inst="cu2409", time_=93000, ms=5, change=7, last="72010.50", volume=12, extra_vol=3):
    levels = ",".join("%d,%.2f" % (extra_vol + k, 72000 - 10 * k) for k in range(5))
    asks = ",".join("%d,%.2f" % (extra_vol + k, 72020 + 10 * k) for k in range(5))
    return ("%d,%s,%d,%d,%s,%s,%s,1234567.00,100.00,%s,%s,15,1080000.00,16,1150000.00,72100.00,71900.00" %
            (type_, inst, time_, ms, change, last, volume, levels, asks))


def write(tmp_path, lines, name="exanic_md_20240603_093000.csv"):
    path = tmp_path / name
    path.write_text(HEADER + "\n" + "".join(l + "\n" for l in lines))
    return path


def test_columns_have_the_record_types(tmp_path):
    df = mdfeed.read_csv(write(tmp_path, [line(), line(type_=1, inst="sc2501", change=8)]))
    expected = {"type": "uint16", "update_time": "uint32", "update_milli_sec": "uint16", "change_no": "uint32",
                "volume": "uint32", "last_px": "float64", "turnover": "float64", "open_interest": "float64",
                "bid1_volume": "int32", "bid5_price": "float64", "ask3_volume": "int32", "bid_volume": "int32",
                "ask_amount": "float64", "highest_price": "float64", "lowest_price": "float64"}
    assert {c: str(df[c].dtype) for c in expected} == expected
    assert list(df["exchange"]) == ["SHFE", "INE"] and str(df["exchange"].dtype) == "category"
    assert list(df["inst_id"]) == ["cu2409", "sc2501"]
    assert df["bid2_price"][0] == 71990.0 and df["ask5_volume"][1] == 7


@pytest.mark.parametrize("text,value", [("12", 12), ("-1", 4294967295), ("-2147483648", 2147483648)])
def test_volume_and_change_no_printed_signed_read_back_unsigned(tmp_path, text, value):
    df = mdfeed.read_csv(write(tmp_path, [line(volume=text, change=text)]))
    assert (int(df["volume"][0]), int(df["change_no"][0])) == (value, value)


@pytest.mark.parametrize("time_,ms,name,date,expected", [
    (93000, 5, "exanic_md_20240603_093000.csv", None, pd.Timestamp("2024-06-03 09:30:00.005")),
    (145959, 999, "exanic_md_20240603_093000.csv", None, pd.Timestamp("2024-06-03 14:59:59.999")),
    (93000, 5, "day.csv", "2024-01-02", pd.Timestamp("2024-01-02 09:30:00.005")),
    (93000, 5, "exanic_md_20240603_093000.csv", "2024-01-02", pd.Timestamp("2024-01-02 09:30:00.005")),
    (93000, 5, "day.csv", None, pd.Timedelta("09:30:00.005")),
    (96100, 0, "exanic_md_20240603_093000.csv", None, pd.NaT),  # not a time of day
])
def test_timestamp_from_update_time_and_milliseconds(tmp_path, time_, ms, name, date, expected):
    df = mdfeed.read_csv(write(tmp_path, [line(time_=time_, ms=ms)], name=name), date=date)
    got = df["timestamp"][0]
    assert (pd.isna(got) and pd.isna(expected)) or got == expected


def test_an_empty_recording_is_an_empty_frame(tmp_path):
    df = mdfeed.read_csv(write(tmp_path, []))
    assert len(df) == 0 and "timestamp" in df.columns


@pytest.mark.parametrize("first,lines,message", [
    ("type,inst_id", [], "not an mdrecorder file"),
    (HEADER, [line(last="abc")], "malformed"),
    (HEADER, [line()[:40]], "malformed|unexpected"),
    (HEADER, [line(type_=2)], "type other than"),
    (HEADER, [line(time_=-5)], "outside"),
])
def test_what_is_no_recording_is_refused(tmp_path, first, lines, message):
    path = tmp_path / "bad.csv"
    path.write_text(first + "\n" + "".join(l + "\n" for l in lines))
    with pytest.raises(ValueError, match=message):
        mdfeed.read_csv(path)


def test_a_recording_ends_as_the_market_did(recorded_market):
    df = mdfeed.read_csv(recorded_market["csv"])
    assert len(df) > 1000, "too few updates recorded"
    last = df.groupby("inst_id", sort=False).tail(1).set_index("inst_id")
    two = lambda v: float("%.2f" % float(v))
    compared = 0
    for row in recorded_market["truth"]:
        assert row["inst_id"] in last.index, "%s never recorded" % row["inst_id"]
        got = last.loc[row["inst_id"]]
        assert got["exchange"] == row["exchange"]
        assert int(got["change_no"]) == int(row["change_no"]), row["inst_id"]
        for col, truth_col in (("volume", "volume"), ("bid_volume", "bid_totvol"), ("ask_volume", "ask_totvol")):
            assert int(got[col]) == int(row[truth_col]), (row["inst_id"], col)
        for col, truth_col in (("last_px", "last_px"), ("turnover", "turnover"), ("open_interest", "open_interest"),
                               ("bid_amount", "bid_totamount"), ("ask_amount", "ask_totamount"),
                               ("highest_price", "highest_price"), ("lowest_price", "lowest_price")):
            assert got[col] == two(row[truth_col]), (row["inst_id"], col)
        for side in ("bid", "ask"):
            for k in range(1, 6):
                assert got["%s%d_price" % (side, k)] == two(row["%s_px%d" % (side, k)]), (row["inst_id"], side, k)
                assert got["%s%d_volume" % (side, k)] == int(row["%s_vol%d" % (side, k)]), (row["inst_id"], side, k)
        compared += 1
    assert compared == len(recorded_market["truth"]) == 32
    # The simulator's clock starts at 09:30:00.000 and moves a millisecond per change.
    assert df["timestamp"].notna().all()
    assert df["timestamp"].min() >= df["timestamp"].iloc[0].normalize() + pd.Timedelta("09:30:00")
