#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_playback_sources: recorder CSV files and Native answers of
the playback's 42 columns, as ClickHouse writes them over HTTP."""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def recorder_header():
    text = open(os.path.join(HERE, "..", "apps", "mdrecorder", "RecorderCsv.h")).read()
    define = text[text.index("#define MDFEED_RECORDER_CSV_HEADER"):]
    define = define[:define.index('\\n"')]
    return "".join(re.findall(r'"([^"]*)"', define + '"'))


def csv_line(type_, inst, hhmmss, ms, no, px):
    levels = []
    for side in (-1, 1):
        for k in range(5):
            levels += [str(1 + k), "%.1f" % (px + side * (k + 1))]
    fields = [str(type_), inst, str(hhmmss), str(ms), str(no), "%.1f" % px, str(10 * no), "%.1f" % (px * 50),
              "1200.0"] + levels + ["15", "15000.0", "15", "15100.0", "%.1f" % (px + 40), "%.1f" % (px - 40)]
    return ",".join(fields)


COLUMNS = ([("run_id", "UInt64"), ("seq", "UInt64"), ("source", "UInt8"), ("exchange", "UInt8"),
            ("inst_id", "String"), ("exchange_ns", "UInt64"), ("recv_ns", "UInt64"), ("update_time", "UInt32"),
            ("update_milli_sec", "UInt16"), ("change_no", "UInt32"), ("last_px", "Float64"),
            ("volume", "UInt32"), ("turnover", "Float64"), ("open_interest", "Float64")] +
           [(f"{side}{k}_{what}", t) for side in ("bid", "ask") for k in range(1, 6)
            for what, t in (("volume", "Int32"), ("price", "Float64"))] +
           [("bid_volume", "Int32"), ("bid_amount", "Float64"), ("ask_volume", "Int32"), ("ask_amount", "Float64"),
            ("highest_price", "Float64"), ("lowest_price", "Float64"), ("toUInt16(slot)", "UInt16"),
            ("toUInt64(card_recv_ns)", "UInt64")])
PACK = {"UInt64": "<Q", "UInt32": "<I", "UInt16": "<H", "UInt8": "<B", "Int32": "<i", "Float64": "<d"}


def varuint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def text(s):
    return varuint(len(s)) + s


def native_block(rows):
    out = varuint(len(COLUMNS)) + varuint(len(rows))
    for c, (name, type_) in enumerate(COLUMNS):
        out += text(name.encode()) + text(type_.encode())
        for row in rows:
            out += text(row[c]) if type_ == "String" else struct.pack(PACK[type_], row[c])
    return out


def native_row(run, seq, source, inst, exchange_ns, no, px):
    levels = []
    for side in (-1, 1):
        for k in range(5):
            levels += [1 + k, px + side * (k + 1)]
    return ([run, seq, source, 0, inst, exchange_ns, exchange_ns + 5000, 93000, 500, no, px, 10 * no, px * 50,
             1200.0] + levels + [15, 15000.0, 15, 15100.0, px + 40, px - 40, 3, exchange_ns + 7000])


def main(dirname):
    os.makedirs(dirname, exist_ok=True)
    header = recorder_header()
    from_ns = (19724 * 86400 + 9 * 3600 + 30 * 60 - 8 * 3600) * 10**9
    seeds = {
        "csv_day": "\n".join([header, csv_line(0, "cu2409", 92959, 500, 1, 70000.0),
                              csv_line(0, "cu2409", 93001, 0, 2, 70010.0),
                              csv_line(1, "sc2409", 93002, 250, 1, 550.5)]) + "\n",
        "csv_night_crlf": "\r\n".join([header, csv_line(0, "al2410", 235959, 999, 7, 19000.0),
                                       csv_line(0, "al2410", 1, 0, 8, 19005.0)]) + "\r\n",
        "native_two_blocks": native_block([native_row(1, 1, 1, b"cu2409", from_ns - 10**9, 1, 70000.0),
                                           native_row(1, 2, 0, b"cu2410", from_ns + 10**9, 2, 70100.0)]) +
                             native_block([native_row(2, 1, 3, b"sc2409", from_ns + 2 * 10**9, 1, 550.5)]),
        "native_empty_block": native_block([]),
    }
    for name, data in seeds.items():
        with open(os.path.join(dirname, name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus", "fuzz_playback_sources"))
