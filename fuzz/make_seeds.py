#!/usr/bin/env python3
"""Writes a small seed corpus for fuzz_packet_handler: snapshot streams in its input format."""
import os
import struct
import sys


def msg(flag, fields):
    body = b"".join(struct.pack("<HH", fid, len(data)) + data for fid, data in fields)
    return struct.pack("<BbHi", flag, 0x32, len(body), 0) + body


def inst(id_, no):
    return (id_.encode().ljust(31, b"\0") + b"\0" * 31 + b"1" + struct.pack("<d", 0.0) + b"\0" +
            struct.pack("<idi", 10, 1.0, 1) + b"CNY\0" + struct.pack("<ddi", 1.0, 1000.0 + no, no))


def deal(no, px):
    return (struct.pack("<idi" + "d" * 14, no, px, 5, px * 50, 100.0, px + 5, px - 5, 0, 0, 0, px + 50,
                        px - 50, 0, 0, 0, 0, 0) + b"20240102\0" + b"09:30:00\0" + struct.pack("<ii", 500, 3))


def level(no, side, px, vol):
    return struct.pack("<icdi", no, side, px, vol)


def statis(no):
    return struct.pack("<iidid", no, 10, 1000.0, 20, 2000.0)


def stream(topic, ids):
    out = [msg(0x11, [(0x1001, struct.pack("<hi", topic, 1)), (0x1002, b"\0" * 8), (0x1003, b"\0" * 16)])]
    out.append(msg(0x11, [(0x0101, inst(i, n)) for n, i in enumerate(ids)]))
    for n in range(len(ids)):
        px = 1000.0 + n
        fields = [(0x0102, deal(n, px))]
        fields += [(0x0103, level(n, b"0", px - 1 - k, 1 + k)) for k in range(5)]
        fields += [(0x0103, level(n, b"1", px + 1 + k, 1 + k)) for k in range(5)]
        fields.append((0x0104, statis(n)))
        out.append(msg(0x11, fields))
    out.append(msg(0x01, [(0x1004, struct.pack("<i", 7))]))
    return out


def records(messages, port, mss):
    data = b"".join(messages)
    out = b""
    for at in range(0, len(data), mss):
        piece = data[at:at + mss]
        out += struct.pack("<BH", port, len(piece)) + piece
    return out


def main(dirname):
    os.makedirs(dirname, exist_ok=True)
    shfe = stream(1001, ["cu2409", "cu2410", "al2410", "al2411"])
    ine = stream(2001, ["sc2409", "sc2410"])
    seeds = {
        "two_feeds": b"\x25" + records(shfe, 0, 1448) + records(ine, 1, 1448),
        "small_segments": b"\x21" + records(shfe, 0, 100),
        "options_shield": b"\x55" + records(shfe, 2, 300) + records(ine, 3, 64),
    }
    for name, data in seeds.items():
        with open(os.path.join(dirname, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz-corpus")
