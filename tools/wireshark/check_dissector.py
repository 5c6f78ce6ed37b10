#!/usr/bin/env python3
"""Checks tools/wireshark/mdfeed.lua with tshark on a recording of the simulator.

  check_dissector.py BUILD_DIR WORK_DIR

1. Records a few seconds of `exanic-sim serve --record` with faults on both ports while
   mdrecorder drives the card (it switches the snapshot and incremental paths on).
2. Dissects port1.pcap (snapshot TCP) and port0.pcap (decoded frames) and rebuilds every
   instrument from what the dissector shows: its definition and deal info from the last
   snapshot, then every later deal summary, highest/lowest and statistics record. The result
   must equal the simulator's truth file; every frame must be dissected; the faulty frames,
   and only they, carry expert errors; no Lua error anywhere.
3. Dissects cut copies of the captures (frames cut at every length, and snap-length cuts):
   expert errors where a record is cut, never a Lua error.
Standard library only; needs tshark and editcap.
"""
import csv
import math
import os
import shutil
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "mdfeed.lua")
DBL_MAX = sys.float_info.max
SHFE_TOPIC, INE_TOPIC = 1000, 5000
MIRP_SIZES = {0x1001: 16, 0x1002: 32, 0x1011: 8, 0x1012: 8, 0x1019: 16, 0x101A: 16}
DEADLINE = 60.0
SEVERITIES = {0x00200000: "chat", 0x00400000: "note", 0x00600000: "warning", 0x00800000: "error"}

failures = []


def fail(msg):
    failures.append(msg)
    print("FAILED: " + msg)


def wait_until(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise SystemExit("FAILED: gave up after %d s waiting for %s" % (seconds, what))


def tshark(args):
    # Out-of-order reassembly: the recording holds reordered snapshot segments.
    cmd = ["tshark", "-n", "-o", "tcp.reassemble_out_of_order:TRUE", "-X", "lua_script:" + LUA] + args
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if res.returncode != 0:
        raise SystemExit("FAILED: %s exited %d: %s" % (" ".join(cmd), res.returncode, res.stderr[-2000:]))
    if "Lua" in res.stderr and "rror" in res.stderr:
        fail("tshark reported a Lua problem: " + res.stderr[-2000:])
    return res.stdout


def pdml(path, options=()):
    """Packets of a capture as PDML trees."""
    return ET.fromstring(tshark(list(options) + ["-r", path, "-T", "pdml"])).findall("packet")


def lua_errors(packets):
    return [p for p in packets if any(f.get("name") == "_ws.lua.error" for f in p.iter("field"))]


def expert_severities(packet, prefix):
    """(abbrev, severity) of every expert item of `prefix` in packet."""
    out = []
    for f in packet.iter("field"):
        if f.get("name") != "_ws.expert":
            continue
        names = [c.get("name", "") for c in f]
        own = [n for n in names if n.startswith(prefix + ".")]
        sev = [SEVERITIES.get(int(c.get("show"), 0), c.get("show")) for c in f
               if c.get("name") == "_ws.expert.severity"]
        if own:
            out.append((own[0], sev[0] if sev else ""))
    return out


def records(packet, id_field):
    """Every record (node with a direct child `id_field`) as a dict: field name -> PDML node."""
    out = []
    for node in packet.iter():
        kids = list(node)
        if any(k.get("name") == id_field for k in kids):
            out.append({k.get("name"): k for k in kids if k.get("name")})
    return out


def ival(field):
    return int(field.get("show"), 0)


def dval(field):
    return struct.unpack("<d", bytes.fromhex(field.get("value")))[0]


def sval(field):
    return field.get("show").strip('"')


def protocols(packet):
    for f in packet.iter("field"):
        if f.get("name") == "frame.protocols":
            return f.get("show").split(":")
    return []


def frame_len(packet, name="frame.cap_len"):
    for f in packet.iter("field"):
        if f.get("name") == name:
            return int(f.get("show"))
    return -1


# ---------------------------------------------------------------------------------------
def record_market(build, work):
    sim, rec = os.path.join(build, "bin", "exanic-sim"), os.path.join(build, "bin", "mdrecorder")
    for p in (sim, rec):
        if not os.access(p, os.X_OK):
            raise SystemExit("FAILED: %s is missing" % p)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    device = "vexanic-wstest-%d" % os.getpid()
    with open(os.path.join(work, "feed.ini"), "w") as f:
        f.write("[config]\ndevice = %s\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\n"
                "log_level = 7\ntimeout_cnt = 1\n" % device)
    # Round 1 is cut by a reset; rounds 1 and 2 carry short, garbage, reordered, duplicated and
    # retransmitted segments; port 0 carries short and garbage frames. No fault that drops or
    # refuses a change (gap, crossed): the rebuild below needs every change's frame.
    faults = ["--fault-rst", "1", "--fault-short1", "2", "--fault-garbage1", "2", "--fault-reorder", "2",
              "--fault-duplicate", "2", "--fault-retransmit", "2", "--fault-short0", "4/300",
              "--fault-garbage0", "4/300"]
    simlog = open(os.path.join(work, "sim.log"), "w")
    simp = subprocess.Popen([sim, "serve", "--device", device, "--record", "pcap", "--truth", "truth.csv",
                             "--duration", "4", "--instruments", "16", "--resnapshot", "1", "--status", "0"]
                            + faults, cwd=work, stdout=simlog, stderr=subprocess.STDOUT)
    wait_until(lambda: "serving" in open(os.path.join(work, "sim.log")).read() or simp.poll() is not None,
               DEADLINE, "exanic-sim to serve")
    reclog = open(os.path.join(work, "mdrecorder.log"), "w")
    recp = subprocess.Popen([rec, "feed.ini"], cwd=work, stdout=reclog, stderr=subprocess.STDOUT)
    try:
        simp.wait(timeout=DEADLINE)
    finally:
        recp.send_signal(2)
        try:
            recp.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            recp.kill()
            recp.wait()
    if simp.returncode != 0:
        raise SystemExit("FAILED: exanic-sim ended with %d (log %s/sim.log)" % (simp.returncode, work))
    for f in ("pcap/port0.pcap", "pcap/port1.pcap", "truth.csv"):
        if not os.path.getsize(os.path.join(work, f)):
            raise SystemExit("FAILED: %s is empty" % f)


# ---------------------------------------------------------------------------------------
def check_snapshot(path):
    """Dissects port1.pcap; returns {(topic, inst_no): definition} and {(topic, inst_no): base state}."""
    packets = pdml(path)
    if lua_errors(packets):
        fail("Lua errors in %d port-1 frames" % len(lua_errors(packets)))
    stream_topic, defs, base, lasts = {}, {}, {}, {}
    for p in packets:
        stream = None
        for f in p.iter("field"):
            if f.get("name") == "tcp.stream":
                stream = int(f.get("show"))
        for rec in records(p, "mdqp.field_id"):
            fid = ival(rec["mdqp.field_id"])
            if fid == 0x1001:
                stream_topic[stream] = ival(rec["mdqp.topic_id"])
            topic = stream_topic.get(stream)
            if fid == 0x1004:
                lasts[topic] = lasts.get(topic, 0) + 1
            if fid == 0x0101:
                codec = dval(rec["mdqp.codec_price"])
                defs[(topic, ival(rec["mdqp.inst_no"]))] = {
                    "inst_id": sval(rec["mdqp.inst_id"]), "tick": dval(rec["mdqp.price_tick"]),
                    "codec": 0.0 if codec == DBL_MAX else codec, "multi": ival(rec["mdqp.volume_multiple"])}
            if fid == 0x0102:
                key = (topic, ival(rec["mdqp.inst_no"]))
                zero = lambda v: 0.0 if v == DBL_MAX else v
                state = {"change_no": ival(rec["mdqp.change_no"]), "volume": ival(rec["mdqp.volume"]),
                         "turnover": zero(dval(rec["mdqp.turnover"])),
                         "open_interest": dval(rec["mdqp.open_interest"]),
                         "last_px": zero(dval(rec["mdqp.last_price"])),
                         "highest_price": zero(dval(rec["mdqp.highest_price"])),
                         "lowest_price": zero(dval(rec["mdqp.lowest_price"]))}
                if key not in base or state["change_no"] >= base[key]["change_no"]:
                    base[key] = dict(base.get(key, {}), **state)
            if fid == 0x0104:
                key = (topic, ival(rec["mdqp.inst_no"]))
                if key in base:
                    base[key].update(bid_totvol=ival(rec["mdqp.bid_totvol"]), ask_totvol=ival(rec["mdqp.ask_totvol"]),
                                     bid_totamount=dval(rec["mdqp.bid_totamount"]),
                                     ask_totamount=dval(rec["mdqp.ask_totamount"]))
    for topic in (SHFE_TOPIC, INE_TOPIC):
        if not lasts.get(topic):
            fail("no complete snapshot (last message with its packet number) dissected for topic %d" % topic)
    print("port1: %d frames, %d definitions, %d deal infos, last messages %s" % (len(packets), len(defs), len(base),
                                                                                 lasts))
    return defs, base


def check_decoded(path, defs, base, truth):
    packets = pdml(path)
    if lua_errors(packets):
        fail("Lua errors in %d port-0 frames" % len(lua_errors(packets)))
    state = {k: dict(v) for k, v in base.items()}
    short = garbage = applied = 0
    for p in packets:
        n = p.find("proto[@name='frame']/field[@name='frame.number']").get("show")
        if "mirp" not in protocols(p):
            fail("frame %s of port0.pcap is not dissected as MIRP" % n)
            continue
        errs = expert_severities(p, "mirp")
        length = frame_len(p)
        if length < 24:
            short += 1
            if ("mirp.short", "error") not in errs:
                fail("frame %s of %d bytes has no short-frame error: %s" % (n, length, errs))
            continue
        fields = {f.get("name"): f for f in p.iter("field")}
        topic = ival(fields["mirp.topic"])
        if topic not in (SHFE_TOPIC, INE_TOPIC):
            garbage += 1
            if not any(a == "mirp.unknown_topic" for a, _ in errs):
                fail("frame %s of topic %d has no unknown-topic note" % (n, topic))
            continue
        if errs:
            fail("frame %s, a valid frame, carries expert items %s" % (n, errs))
        key = (topic, ival(fields["mirp.instrument_no"]))
        change = ival(fields["mirp.change_no"])
        st, d = state.get(key), defs.get(key)
        if st is None or d is None or change <= st["change_no"]:
            continue  # before the snapshot this instrument was rebuilt from
        if change != st["change_no"] + 1:
            fail("instrument %s: change %d follows %d in the dissected frames" % (key, change, st["change_no"]))
        st["change_no"] = change
        applied += 1
        price = lambda off: float(off) * d["tick"] + d["codec"]
        amount = lambda vol, off: (vol * d["codec"] + float(off) * d["tick"]) * float(d["multi"])
        for rec in records(p, "mirp.field_id"):
            fid = ival(rec["mirp.field_id"])
            if fid == 0x1002:
                vol = ival(rec["mirp.ds.volume_change"])
                st["last_px"] = price(ival(rec["mirp.ds.last_price_offset"]))
                st["volume"] += vol
                st["open_interest"] += float(ival(rec["mirp.ds.open_interest_change"]))
                st["turnover"] += amount(vol, ival(rec["mirp.ds.turnover_offset"]))
            elif fid == 0x1011:
                st["highest_price"] = price(ival(rec["mirp.high_price_offset"]))
            elif fid == 0x1012:
                st["lowest_price"] = price(ival(rec["mirp.low_price_offset"]))
            elif fid == 0x1019:
                vol = ival(rec["mirp.bid.volume_change"])
                st["bid_totvol"] += vol
                st["bid_totamount"] += amount(vol, ival(rec["mirp.bid.amount_offset"]))
            elif fid == 0x101A:
                vol = ival(rec["mirp.ask.volume_change"])
                st["ask_totvol"] += vol
                st["ask_totamount"] += amount(vol, ival(rec["mirp.ask.amount_offset"]))
    print("port0: %d frames, %d short, %d of unknown topic, %d changes applied" % (len(packets), short, garbage,
                                                                                     applied))
    if short == 0 or garbage == 0:
        fail("the recording holds no short (%d) or no garbage (%d) frame: the faults did not happen" % (short, garbage))
    if applied < 1000:
        fail("only %d changes rebuilt from the dissected frames" % applied)

    compared = 0
    for row in truth:
        topic = SHFE_TOPIC if row["exchange"] == "SHFE" else INE_TOPIC
        key = (topic, int(row["inst_no"]))
        if key not in defs or key not in state:
            fail("instrument %s %s: no definition or deal info dissected" % (row["exchange"], row["inst_no"]))
            continue
        if defs[key]["inst_id"] != row["inst_id"]:
            fail("instrument %s: id %r, truth %r" % (key, defs[key]["inst_id"], row["inst_id"]))
        st = state[key]
        for name in ("change_no", "volume", "bid_totvol", "ask_totvol"):
            if st[name] != int(row[name]):
                fail("instrument %s %s: rebuilt %s, truth %s" % (key, name, st[name], row[name]))
        for name in ("last_px", "turnover", "open_interest", "highest_price", "lowest_price", "bid_totamount",
                     "ask_totamount"):
            if not math.isclose(st[name], float(row[name]), rel_tol=1e-12, abs_tol=1e-9):
                fail("instrument %s %s: rebuilt %r, truth %r" % (key, name, st[name], row[name]))
        compared += 1
    print("truth: %d instruments compared" % compared)


# ---------------------------------------------------------------------------------------
def write_pcap(path, linktype, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for i, (data, orig) in enumerate(frames):
            f.write(struct.pack("<IIII", i, 0, len(data), orig))
            f.write(data)


def read_pcap(path):
    with open(path, "rb") as f:
        raw = f.read()
    frames, off = [], 24
    while off + 16 <= len(raw):
        _, _, incl, orig = struct.unpack_from("<IIII", raw, off)
        frames.append(raw[off + 16:off + 16 + incl])
        off += 16 + incl
    return frames


def mirp_cut_expected(frame, cut):
    """Whether a frame cut to `cut` bytes leaves a record (or the header) incomplete."""
    if cut < 24:
        return True
    off = 24
    while off < cut:
        if off + 2 > cut:
            return True
        size = MIRP_SIZES.get(struct.unpack_from("<H", frame, off)[0])
        if size is None or off + size > cut:
            return True
        off += size
    return False


# ---------------------------------------------------------------------------------------
# Hand-made frames: each case gives the expert items (abbreviation, severity) it must
# produce, and a field the dissector must show with its value.
def mirp_frame(topic=SHFE_TOPIC, inst=3, change=9, fields=b""):
    return struct.pack("<HHIi", topic, 7, 93000, 55) + struct.pack("<HIIH", 3, inst, change, 0) + fields


MIRP_CASES = [
    ("no fields", mirp_frame(), [], ("mirp.change_no", "9")),
    ("price change", mirp_frame(fields=struct.pack("<HBBiIBBH", 0x1001, 1, 5, -12, 40, 3, 0, 0)), [],
     ("mirp.pc.price_offset", "-12")),
    ("unknown field after a known one", mirp_frame(fields=struct.pack("<HiH", 0x1011, 77, 0) + b"\x22\x22abcd"),
     [("mirp.unknown_field", "error")], ("mirp.high_price_offset", "77")),
    ("level 11", mirp_frame(fields=struct.pack("<HBBiIBBH", 0x1001, 0, 11, 1, 1, 1, 0, 0)),
     [("mirp.bad_value", "warning")], ("mirp.pc.level", "11")),
    ("INE number out of range", mirp_frame(topic=INE_TOPIC, inst=4096), [("mirp.instrument_range", "warning")],
     ("mirp.instrument_no", "4096")),
    ("unknown topic", mirp_frame(topic=77), [("mirp.unknown_topic", "warning")], ("mirp.topic", "77")),
    ("deal summary cut", mirp_frame(fields=struct.pack("<Hii", 0x1002, 5, 6)), [("mirp.truncated", "error")],
     ("mirp.field_id", "0x1002")),
    ("one byte after the header", mirp_frame() + b"\x01", [("mirp.truncated", "error")], ("mirp.instrument_no", "3")),
]


def mdqp_message(fields, flag=0x11, type_id=0x32, length=None):
    body = b"".join(struct.pack("<HH", fid, len(data) if size is None else size) + data
                    for fid, data, size in fields)
    return struct.pack("<BbHi", flag, type_id, len(body) if length is None else length, 1) + body


PACKET_NO = (0x1004, struct.pack("<i", 4242), None)
MDQP_CASES = [
    ("packet number", mdqp_message([PACKET_NO], flag=0x01), [], ("mdqp.packet_no", "4242")),
    ("ignored field", mdqp_message([(0x1002, b"xyz", None), PACKET_NO]), [], ("mdqp.packet_no", "4242")),
    ("unknown field is skipped", mdqp_message([(0x7777, b"abc", None), PACKET_NO]), [("mdqp.unknown_field", "error")],
     ("mdqp.packet_no", "4242")),
    ("definition too small", mdqp_message([(0x0101, bytes(100), None)]), [("mdqp.field_size", "error")],
     ("mdqp.field_size", "100")),
    ("bad flag and type", mdqp_message([PACKET_NO], flag=0x05, type_id=3), [("mdqp.bad_header", "error")],
     ("mdqp.packet_no", "4242")),
    ("field past the message", mdqp_message([(0x1004, b"\x01\x02", 4)]), [("mdqp.short", "error")],
     ("mdqp.field_size", "4")),
    ("topic", mdqp_message([(0x1001, struct.pack("<hi", 5000, 3), None)]), [], ("mdqp.snap_no", "3")),
]


def tcp_frame(payload, client_port, server_port=33022):
    tcp = struct.pack(">HHIIBBHHH", server_port, client_port, 1, 1, 5 << 4, 0x18, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 1, 0, 64, 6, 0, bytes([10, 1, 1, 1]),
                     bytes([10, 2, 0, 2]))
    eth = bytes(6) + bytes([2, 0, 0, 0, 0, 1]) + b"\x08\x00"
    return eth + ip + tcp + payload


def check_crafted(work):
    for proto, cases, linktype, frame_of in (
            ("mirp", MIRP_CASES, 147, lambda i, data: data),
            ("mdqp", MDQP_CASES, 1, lambda i, data: tcp_frame(data, 50000 + i))):
        path = os.path.join(work, "%s-crafted.pcap" % proto)
        write_pcap(path, linktype, [(frame_of(i, c[1]), len(frame_of(i, c[1]))) for i, c in enumerate(cases)])
        packets = pdml(path)
        if lua_errors(packets) or len(packets) != len(cases):
            fail("%s crafted frames: Lua errors or frames missing" % proto)
            continue
        for (name, _, expected, (field, value)), p in zip(cases, packets):
            got = sorted(set(expert_severities(p, proto)))
            if got != sorted(expected):
                fail("%s case %r: expert items %s, expected %s" % (proto, name, got, expected))
            values = shown(p, field)
            if value not in values:
                fail("%s case %r: %s shows %s, expected %s" % (proto, name, field, values, value))
        print("%s: %d hand-made frames with their expert items and values" % (proto, len(cases)))



def shown(packet, field):
    return [f.get("show") for f in packet.iter("field") if f.get("name") == field]


def check_preferences(work):
    """The snapshot ports and the topics of each exchange are preferences."""
    path = os.path.join(work, "prefs.pcap")
    msg = mdqp_message([PACKET_NO])
    frames = [tcp_frame(msg, 50001, 22000), tcp_frame(msg, 50002, 44000)]
    write_pcap(path, 1, [(f, len(f)) for f in frames])
    for options, expected in (((), [True, False]), (("-o", "mdqp.ports:44000"), [False, True])):
        got = ["mdqp" in protocols(p) for p in pdml(path, options)]
        if got != expected:
            fail("snapshot ports %s: MDQP dissected %s, expected %s" % (options or "default", got, expected))
    path = os.path.join(work, "prefs-topic.pcap")
    write_pcap(path, 147, [(mirp_frame(topic=77), 24)])
    for options, exchange in (((), []), (("-o", "mirp.shfe_topics:77"), ["0"]), (("-o", "mirp.ine_topics:70-80"),
                                                                                ["1"])):
        got = shown(pdml(path, options)[0], "mirp.exchange")
        if got != exchange:
            fail("topic preference %s: exchange %s, expected %s" % (options or "default", got, exchange))
    print("preferences: snapshot ports and topics")


def check_cut_captures(work):
    # Decoded frames cut at every length, recorded as whole (short) frames.
    frames = read_pcap(os.path.join(work, "pcap", "port0.pcap"))
    sample = max((f for f in frames[:2000] if len(f) >= 24 and struct.unpack_from("<H", f, 0)[0]
                  in (SHFE_TOPIC, INE_TOPIC)), key=len)
    cuts = list(range(len(sample)))
    path = os.path.join(work, "port0-cut.pcap")
    write_pcap(path, 147, [(sample[:c], c) for c in cuts])
    packets = pdml(path)
    if lua_errors(packets):
        fail("Lua errors in cut decoded frames")
    for p, c in zip(packets, cuts):
        errs = [a for a, s in expert_severities(p, "mirp") if s == "error"]
        if mirp_cut_expected(sample, c) != bool(errs):
            fail("decoded frame cut to %d bytes: expert errors %s, expected %s" % (c, errs,
                                                                                 mirp_cut_expected(sample, c)))
    print("port0 cut: %d cuts of a %d-byte frame, errors where a record is cut" % (len(cuts), len(sample)))

    # Snap-length cuts of both captures, as `editcap -s` makes them.
    for name, snap, proto in (("port0", 30, "mirp"), ("port0", 10, "mirp"), ("port1", 100, "mdqp"),
                              ("port1", 70, "mdqp")):
        src = os.path.join(work, "pcap", name + ".pcap")
        dst = os.path.join(work, "%s-snap%d.pcap" % (name, snap))
        # The first 2000 frames are plenty and keep the run short.
        subprocess.run(["editcap", "-r", "-s", str(snap), src, dst, "1-2000"], check=True, capture_output=True,
                       timeout=120)
        packets = pdml(dst)
        if lua_errors(packets):
            fail("Lua errors in %s cut at %d bytes" % (name, snap))
        # Every frame our dissector saw cut short must say so; TCP frames cut inside the
        # TCP header never reach it.
        cut = [p for p in packets if proto in protocols(p) and frame_len(p) < frame_len(p, "frame.len")]
        with_err = [p for p in cut if any(s == "error" for _, s in expert_severities(p, proto))]
        if not cut or len(with_err) != len(cut):
            fail("%s cut at %d: %d of %d cut frames carry an expert error" % (name, snap, len(with_err), len(cut)))
        print("%s cut at %d bytes: %d frames, %d cut ones dissected, all with expert errors, no Lua error" %
              (name, snap, len(packets), len(with_err)))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("tshark", "editcap"):
        if shutil.which(tool) is None:
            print("FAILED: %s is not installed (Debian package tshark)" % tool)
            return 1
    record_market(build, work)
    with open(os.path.join(work, "truth.csv")) as f:
        truth = list(csv.DictReader(f))
    defs, base = check_snapshot(os.path.join(work, "pcap", "port1.pcap"))
    check_decoded(os.path.join(work, "pcap", "port0.pcap"), defs, base, truth)
    check_cut_captures(work)
    check_crafted(work)
    check_preferences(work)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("dissector check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
