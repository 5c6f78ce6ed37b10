"""mdfeed.Subscriber: the decoding table, the protocol against a scripted fan-out in this
process, and a replica kept from the real mdfanout over mdpublisher on the simulator, equal
to the shared-memory table and the truth once the market has stopped."""
import json
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import mdfeed
from mdfeed import subscriber as fs
from conftest import DEADLINE, Child, program, remove_segments, read_truth, start_sim, wait_for, write_config
from test_published import differences

zmq = pytest.importorskip("zmq") if os.environ.get("MDFEED_ALLOW_NO_ZMQ") else __import__("zmq")


def record(slot, px):
    r = np.zeros(1, dtype=mdfeed.INSTRUMENT_DTYPE)[0]
    r["inst_id"] = b"I%d" % slot
    r["last_px"] = px
    return r


def frame(kind, seq, detail=0, entries=(), **kw):
    return fs.encode(kind, seq, detail, entries, **{"fanout_run": 11, "run_id": 22, "epoch": 33, **kw})


def poke(data, offset, fmt, value):
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


GOOD = frame(fs.KIND_UPDATE, 5, entries=[(3, record(3, 1.0)), (4, record(4, 2.0))])


@pytest.mark.parametrize("data,reason", [
    (b"", "short"),
    (GOOD[:40], "short"),
    (poke(GOOD, 0, "<I", 0x12345678), "bad magic"),
    (poke(GOOD, 4, "<H", 3), "foreign version"),
    (poke(GOOD, 4, "<H", 2), "foreign version"),  # version 2 adds replies only
    (poke(frame(fs.KIND_REPLAY, 5, 1, [(1, record(1, 1.0), 7)], version=2, reply={}), 64 + 32, "<I", 20480),
     "bad slot"),
    (frame(fs.KIND_REPLAYED, 5, 1, [(1, record(1, 1.0), 7)], version=2, reply={}), "bad count"),
    (poke(GOOD, 6, "<H", 99), "unknown kind"),
    (GOOD[:-1], "bad length"),
    (GOOD + b"\0", "bad length"),
    (poke(GOOD, 8, "<I", 0xFFFFFFFF), "bad count"),
    (frame(fs.KIND_UPDATE, 5), "bad count"),
    (frame(fs.KIND_HEARTBEAT, 5, entries=[(1, record(1, 1.0))]), "bad count"),
    (frame(fs.KIND_EVENT, 5, 77), "bad event"),
    (poke(GOOD, 64, "<I", 20480), "bad slot"),
])
def test_decode_refuses_malformed_frames(data, reason):
    with pytest.raises(fs.DecodeError) as e:
        fs.decode(data)
    assert e.value.reason == reason


def test_decode_keeps_the_entries():
    h, entries = fs.decode(GOOD)
    assert (h["kind"], h["seq"], h["count"], h["fanout_run"]) == (fs.KIND_UPDATE, 5, 2, 11)
    assert list(entries["slot"]) == [3, 4]
    assert list(entries["record"]["last_px"]) == [1.0, 2.0]


def test_receive_times_come_out_whole():
    hi, lows = 0x18A2B3C4, [0, 0xFFFFFFFF, 0x12345678]
    data = bytearray(frame(fs.KIND_UPDATE, 5, hi, [(s, record(s, s)) for s in (1, 2, 3)],
                           flags=fs.FLAG_RECV_NS | fs.FLAG_EVERY_CHANGE))
    for i, low in enumerate(lows):
        struct.pack_into("<I", data, 64 + 344 * i + 4, low)
    h, entries = fs.decode(data)
    assert [int(x) for x in fs.recv_ns(h, entries)] == [hi << 32 | low for low in lows]
    h, entries = fs.decode(poke(data, 20, "<I", 0))
    assert [int(x) for x in fs.recv_ns(h, entries)] == [0, 0, 0], "without the flag the halves mean nothing"
    h, entries = fs.decode(frame(fs.KIND_REPLAY, 5, 9, [(4, record(4, 1.0), 1767225600123456789)], version=2,
                                 reply={"first_position": 1000, "requested": 990, "reason": 1}))
    assert h["reply"]["first_position"] == 1000 and h["reply"]["requested"] == 990
    assert int(fs.recv_ns(h, entries)[0]) == 1767225600123456789


class Scripted:
    """The fan-out's side: a table and a seq, a PUB, and a ROUTER answering from the table;
    with curve_secret (a Z85 secret key), CURVE servers both."""

    def __init__(self, tmp_path, curve_secret=None):
        self.ctx = zmq.Context()
        self.pub = self.ctx.socket(zmq.PUB)
        self.router = self.ctx.socket(zmq.ROUTER)
        if curve_secret is not None:
            for s in (self.pub, self.router):
                s.curve_server, s.curve_secretkey = True, curve_secret
        self.pub.setsockopt(zmq.SNDHWM, 100000)  # mdfanout's: a stopped subscriber loses nothing
        self.updates, self.snapshots = "ipc://%s/u" % tmp_path, "ipc://%s/s" % tmp_path
        self.pub.bind(self.updates)
        self.router.bind(self.snapshots)
        self.seq, self.table, self.kw, self.last_beat = 10, {1: record(1, 100), 2: record(2, 200)}, {}, 0.0
        self.snapshot_kw = None  # the snapshots' header fields when not the stream's
        self.requests = 0
        self.answer = None  # request header -> the replies, in order (else the table's snapshot)

    def send(self, data):
        self.pub.send(data)

    def step(self):
        if time.monotonic() - self.last_beat > 0.02:
            self.send(frame(fs.KIND_HEARTBEAT, self.seq, **self.kw))
            self.last_beat = time.monotonic()
        try:
            ident, req = self.router.recv_multipart(zmq.NOBLOCK)
        except zmq.Again:
            return
        self.requests += 1
        if self.answer is not None:
            for reply in self.answer(fs.decode(req)[0]):
                self.router.send_multipart([ident, reply])
            return
        token = fs.decode(req)[0]["detail"]
        kw = self.kw if self.snapshot_kw is None else self.snapshot_kw
        self.router.send_multipart([ident, frame(fs.KIND_SNAPSHOT, self.seq, token, sorted(self.table.items()), **kw)])

    def close(self):
        self.pub.close(0)
        self.router.close(0)
        self.ctx.term()


def pumper(server, sub):
    """pump(cond, what): runs both sides until cond() holds, failing after DEADLINE."""
    def pump(cond, what):
        end = time.monotonic() + DEADLINE
        while not cond():
            assert time.monotonic() < end, "timed out waiting for " + what
            server.step()
            sub.poll(1)
    return pump


@pytest.fixture
def scripted(tmp_path):
    server = Scripted(tmp_path)
    sub = mdfeed.Subscriber(server.updates, server.snapshots, snapshot_retry=0.02, context=server.ctx)
    pump = pumper(server, sub)
    pump(lambda: sub.state == "live", "the first snapshot")
    yield server, sub, pump
    sub.close()
    server.close()


def test_a_gap_is_mended_from_the_tape_and_only_beyond_it_by_snapshot(tmp_path):
    """As the C++ subscriber: the position from a version-2 snapshot, moved on by every update
    from the tape; a gap answered by a replay (in order, stamps and all, no snapshot); one the
    tape no longer holds by a snapshot that counts what it stands for."""
    server = Scripted(tmp_path)
    flags = fs.FLAG_EVERY_CHANGE | fs.FLAG_RECV_NS | fs.FLAG_RESUME
    server.kw = {"flags": flags}
    asked, answers = [], []

    def answer(h):
        asked.append(h)
        return answers[len(asked) - 1](h["detail"]) if len(asked) <= len(answers) else []
    server.answer = answer
    t0 = 1767225600000000000

    def reply(kind, seq, token, entries=(), **block):
        return frame(kind, seq, token, entries, flags=flags, version=2, reply=block)

    def update(seq, entries, stamp):
        data = bytearray(frame(fs.KIND_UPDATE, seq, stamp >> 32, entries, flags=flags))
        for i in range(len(entries)):
            struct.pack_into("<I", data, 64 + 344 * i + 4, (stamp + i) & 0xFFFFFFFF)
        return bytes(data)
    answers.append(lambda t: [reply(fs.KIND_SNAPSHOT, 10, t, [(1, record(1, 100), 0)], next_position=500)])
    sub = mdfeed.Subscriber(server.updates, server.snapshots, context=server.ctx)
    seen, outcomes = [], []
    sub.on_update = lambda slot, rec, h: seen.append((slot, float(rec["last_px"]), sub.recv_ns(slot)))
    sub.on_resume = lambda name, from_tape, changes, why: outcomes.append((from_tape, changes))
    pump = pumper(server, sub)
    try:
        pump(lambda: sub.state == "live", "the first snapshot")
        assert (asked[0]["version"], asked[0]["kind"]) == (2, fs.KIND_SNAPSHOT_REQUEST)
        server.send(update(11, [(1, record(1, 101)), (2, record(2, 201))], t0 + 0xFFFFFFFE))
        pump(lambda: sub.last_seq == 11, "update 11")
        answers.append(lambda t: [
            reply(fs.KIND_REPLAY, 13, t, [(1, record(1, 102), t0 + 7), (2, record(2, 202), t0 + 8)],
                  first_position=502, requested=502, reason=1),
            reply(fs.KIND_REPLAYED, 13, t, next_position=504, requested=502, reason=1)])
        server.send(update(13, [(2, record(2, 202))], t0 + 8))  # 12 (position 502) lost
        pump(lambda: len(asked) == 2 and sub.state == "live", "the resume")
        assert (asked[1]["version"], asked[1]["kind"], asked[1]["seq"]) == (2, fs.KIND_RESUME_REQUEST, 502)
        assert (asked[1]["run_id"], asked[1]["epoch"]) == (22, 33)
        server.send(update(14, [(1, record(1, 104))], t0 + 9))
        pump(lambda: sub.last_seq == 14, "update 14 after the replay")
        assert seen == [(1, 101.0, t0 + 0xFFFFFFFE), (2, 201.0, t0 + 0xFFFFFFFF), (1, 102.0, t0 + 7),
                        (2, 202.0, t0 + 8), (1, 104.0, t0 + 9)]
        assert sub.counters["snapshots"] == 1
        answers.append(lambda t: [reply(fs.KIND_SNAPSHOT, 20, t, [(1, record(1, 150), 0)], next_position=600,
                                        requested=505, reason=fs.RESUME_NOT_HELD)])
        server.seq = 20
        server.send(update(16, [(1, record(1, 106))], t0 + 10))  # 15 (position 505) lost
        pump(lambda: sub.counters["snapshots"] == 2 and sub.state == "live", "the snapshot instead")
        assert asked[2]["seq"] == 505
        assert outcomes == [(True, 2), (False, 95)]
        assert sub.resumes["served"] == 1 and sub.resumes["handed_back"] == 2 and sub.resumes["not_handed_back"] == 95
        assert sub.recv_ns(1) == 0, "a snapshot's record has no receive time"
    finally:
        sub.close()
        server.close()


def test_bad_messages_are_counted_and_never_applied(scripted):
    server, sub, pump = scripted
    cases = [
        (poke(frame(fs.KIND_UPDATE, 11, entries=[(1, record(1, 999))]), 4, "<H", 2), "foreign_version"),
        (frame(fs.KIND_UPDATE, 11, entries=[(1, record(1, 999))])[:-8], "malformed"),
        (frame(fs.KIND_UPDATE, 10, entries=[(1, record(1, 999))]), "out_of_order"),
        (frame(fs.KIND_UPDATE, 3, entries=[(1, record(1, 999))]), "out_of_order"),
    ]
    for data, counter in cases:
        before = sub.counters[counter]
        server.send(data)
        pump(lambda: sub.counters[counter] == before + 1, counter)
        assert sub.copy(1)["last_px"] == 100 and sub.last_seq == 10 and sub.state == "live"
    server.send(frame(fs.KIND_UPDATE, 11, entries=[(1, record(1, 101))]))
    pump(lambda: sub.last_seq == 11, "update 11")
    assert sub.copy(1)["last_px"] == 101
    assert sub.counters["resyncs"] == 0


def test_gap_and_new_runs_resynchronise(scripted):
    server, sub, pump = scripted
    provocations = [
        ("gap", lambda: (setattr(server, "seq", server.seq + 3), frame(fs.KIND_UPDATE, server.seq,
                                                                       entries=[(1, record(1, 5))]))[1]),
        ("lap event", lambda: (setattr(server, "seq", server.seq + 1),
                               frame(fs.KIND_EVENT, server.seq, fs.EVENT_LAPPED))[1]),
        ("new fan-out run", lambda: (server.kw.update(fanout_run=99), setattr(server, "seq", 1),
                                     frame(fs.KIND_HEARTBEAT, 1, **server.kw))[2]),
    ]
    for n, (what, provoke) in enumerate(provocations, start=1):
        server.table[1] = record(1, 1000 + n)
        server.send(provoke())
        pump(lambda: sub.counters["resyncs"] == n and sub.state == "live" and sub.last_seq == server.seq, what)
        assert sub.copy(1)["last_px"] == 1000 + n, what
    assert sub.fanout_run == 99
    assert sub.counters["updates_applied"] == 0


@pytest.mark.parametrize("kind,moves,fields,carries_on", [
    (fs.KIND_UPDATE, 1, {}, True),
    (fs.KIND_HEARTBEAT, 0, {}, True),
    (fs.KIND_UPDATE, 2, {}, False),
    (fs.KIND_UPDATE, 1, {"fanout_run": 99}, False),
    (fs.KIND_HEARTBEAT, 0, {"epoch": 98}, False),
    (fs.KIND_EVENT, 1, {}, False),
], ids=["next update", "heartbeat of the last seq", "a gap", "a new fan-out run", "another epoch", "a phase"])
def test_after_a_silence_a_stream_that_carries_on_is_followed_without_a_request(tmp_path, kind, moves, fields,
                                                                                 carries_on):
    """As the C++ subscriber: the first message after the silence decides. One that carries on
    from the last applied is followed at once (nothing was lost); any other asks as ever."""
    server = Scripted(tmp_path)
    sub = mdfeed.Subscriber(server.updates, server.snapshots, silence=0.2, snapshot_retry=0.02, context=server.ctx)
    log = []
    sub.on_log = log.append
    try:
        pump = pumper(server, sub)
        pump(lambda: sub.state == "live", "the first snapshot")
        end = time.monotonic() + DEADLINE
        while sub.state == "live":  # the fan-out quiet: no heartbeats
            assert time.monotonic() < end, "timed out waiting for the silence to be judged"
            sub.poll(10)
        asked = server.requests
        server.seq += moves
        entries = [(2, record(2, 7))] if kind == fs.KIND_UPDATE else ()
        detail = fs.EVENT_PHASE if kind == fs.KIND_EVENT else 0
        server.send(frame(kind, server.seq, detail, entries, **fields))
        pump(lambda: server.requests > asked or sub.state == "live", "the subscriber live again or asking")
        if carries_on:
            assert sub.state == "live" and server.requests == asked and sub.last_seq == server.seq, log
            assert any("carries on in sequence" in x for x in log), log
        else:
            assert server.requests > asked, log
    finally:
        sub.close()
        server.close()


@pytest.mark.parametrize("state,flags", [
    (fs.STATE_STARTING, 0),
    (fs.STATE_SNAPSHOT, 0),
    (fs.STATE_REPLAY, 0),
    (fs.STATE_STOPPED, 0),
    (fs.STATE_NONE, fs.FLAG_DETACHED),
])
def test_only_a_snapshot_of_a_live_publisher_is_loaded(scripted, state, flags):
    """Nothing is asked for while the stream shows no live publisher; a snapshot that shows
    none is not loaded and is asked for again once the stream shows the publisher live."""
    server, sub, pump = scripted
    server.kw.update(epoch=34, state=state, flags=flags)
    server.seq += 1
    server.send(frame(fs.KIND_EVENT, server.seq, fs.EVENT_PHASE, **server.kw))
    pump(lambda: sub.state == "synchronising", "the phase event")
    requests, messages = server.requests, sub.counters["messages"]
    pump(lambda: sub.counters["messages"] >= messages + 20, "twenty heartbeats (400 ms)")
    assert server.requests == requests, "asked while the stream showed no live publisher"

    server.snapshot_kw = dict(server.kw)
    server.kw.update(state=fs.STATE_LIVE, flags=0)
    pump(lambda: server.requests >= requests + 2, "two snapshot requests")
    assert sub.state == "synchronising" and sub.counters["snapshots"] == 1

    server.snapshot_kw = None
    server.table[1] = record(1, 555)
    pump(lambda: sub.state == "live", "live again")
    assert sub.copy(1)["last_px"] == 555 and sub.counters["snapshots"] == 2 and sub.publisher_state == fs.STATE_LIVE


STOPPED_SUBSCRIBER = r"""
import json, signal, sys
sys.path.insert(0, sys.argv[3])
import mdfeed
sub = mdfeed.Subscriber(sys.argv[1], sys.argv[2], silence=0.5)
log, applied, running = [], [0], [True]
sub.on_log = log.append
def on_update(slot, record, header):
    applied[0] += 1
    if slot == 99:
        print("last update", flush=True)
sub.on_update = on_update
sub.on_state = lambda state, why: print(state, flush=True)
signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
while running[0]:
    sub.poll(20)
print(json.dumps({"counters": sub.counters, "applied": applied[0], "log": log}), flush=True)
"""


def test_a_stopped_subscriber_reads_what_waited_instead_of_resynchronising(tmp_path):
    """A subscriber process stopped (SIGSTOP) for longer than its silence limit while the
    fan-out goes on sending reads what waited when it runs again: no snapshot, no resync,
    nothing dropped. Its ZeroMQ I/O thread stops with it, and races it on resumption."""
    server = Scripted(tmp_path)
    out = os.path.join(str(tmp_path), "child.out")
    with open(out, "w") as f:
        child = subprocess.Popen(
            ["taskset", "-c", "0", sys.executable, "-c", STOPPED_SUBSCRIBER, server.updates, server.snapshots,
             os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))], stdout=f)
    text = lambda: open(out).read()  # noqa: E731
    published = 0

    def run_for(seconds):
        nonlocal published
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            server.step()
            server.seq += 1
            server.table[3] = record(3, server.seq)
            server.send(frame(fs.KIND_UPDATE, server.seq, entries=[(3, server.table[3])]))
            published += 1
            time.sleep(0.001)
    try:
        end = time.monotonic() + DEADLINE
        while "live" not in text():
            assert time.monotonic() < end and child.poll() is None, "the subscriber going live: " + text()
            server.step()
            time.sleep(0.005)
        published = 0
        for _ in range(6):
            run_for(0.1)
            child.send_signal(signal.SIGSTOP)
            wait_for(lambda: open("/proc/%d/stat" % child.pid).read().rsplit(")", 1)[1].split()[0] == "T",
                     "the subscriber stopping")
            run_for(0.7)
            child.send_signal(signal.SIGCONT)
        run_for(0.1)
        server.seq += 1
        server.send(frame(fs.KIND_UPDATE, server.seq, entries=[(99, record(99, 1))]))
        published += 1
        end = time.monotonic() + DEADLINE
        while "last update" not in text():
            assert time.monotonic() < end, "the last update reaching the subscriber: " + text()
            server.step()
            time.sleep(0.005)
        child.send_signal(signal.SIGTERM)
        child.wait(timeout=DEADLINE)
        result = json.loads(text().splitlines()[-1])
        assert result["log"] == []
        c = result["counters"]
        assert (c["snapshots"], c["resyncs"], c["gaps"], c["out_of_order"]) == (1, 0, 0, 0)
        assert result["applied"] == published
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        server.close()


def start_publisher(work, name, seconds):
    """Key files, a configuration, the simulator on a card of this test's own and mdpublisher:
    (config, keys, sim, pub)."""
    keys = [os.path.join(work, k) for k in ("key_e", "key_f")]
    for k in keys:
        open(k, "w").close()
    device = "vexanic-pytest-%s-%d" % (name, os.getpid())
    config = write_config(work, device, "shm_table_key_file = %s\nshm_ring_key_file = %s\n" % tuple(keys))
    sim = start_sim(work, device, seconds=seconds)
    return config, keys, sim, Child([program("mdpublisher"), config], work, "mdpublisher")


def start_fanout(work, keys, name="mdfanout"):
    """mdfanout over the publisher of `keys` on ipc endpoints of its own: (child, updates, snapshots)."""
    updates, snapshots = "ipc://%s/%s-updates" % (work, name), "ipc://%s/%s-snapshots" % (work, name)
    child = Child([program("mdfanout"), "--table-key", keys[0], "--ring-key", keys[1], "--updates", updates,
                   "--snapshots", snapshots], work, name)
    return child, updates, snapshots


def replica_ends_equal(sub, config, work, sim):
    """Once the market has stopped and the publisher's ring is quiet, the subscriber's replica
    equals the shared-memory table and the truth file."""
    with mdfeed.Table(config=config) as table:
        quiet_since, last = time.monotonic(), table.ring_count
        end = time.monotonic() + 4 * DEADLINE
        while sim.proc.poll() is None or time.monotonic() - quiet_since < 1.0:
            assert time.monotonic() < end, "the market never stopped"
            sub.poll(10)
            if table.ring_count != last:
                last, quiet_since = table.ring_count, time.monotonic()

        present = table.records["inst_id"] != b""

        def equal():
            sub.poll(10)
            return sub.state == "live" and sub.slots() == [int(x) for x in np.flatnonzero(present)] and all(
                sub.copy(s).tobytes() == table.record(s).tobytes() for s in sub.slots())
        wait_for(equal, "the replica to equal the shared-memory table")

    class Replica:  # the subscriber seen as a table, for the truth comparison
        @staticmethod
        def read(slot):
            rec = sub.copy(slot)
            return type("Copy", (), {"status": "ok" if rec is not None else "absent",
                                     "record": rec if rec is not None else np.zeros(1, mdfeed.INSTRUMENT_DTYPE)[0]})
    truth = read_truth(os.path.join(work, "truth.csv"))
    assert len(sub.slots()) == len(truth)
    assert differences(Replica, truth) == []


def test_replica_of_the_real_fanout_equals_table_and_truth(tmp_path):
    work = str(tmp_path)
    config, keys, sim, pub = start_publisher(work, "fanout", seconds=6)
    fan, updates, snapshots = start_fanout(work, keys)
    sub = mdfeed.Subscriber(updates, snapshots)
    try:
        def live():
            sub.poll(10)
            return sub.state == "live"
        wait_for(live, "the subscriber going live")
        assert sim.proc.poll() is None, "the market should still be running"
        replica_ends_equal(sub, config, work, sim)
        assert sub.counters["updates_applied"] > 0
        assert sub.counters["malformed"] == sub.counters["foreign_version"] == 0
    finally:
        sub.close()
        fan.stop(signal.SIGTERM)
        pub.stop()
        sim.stop(signal.SIGTERM)
        remove_segments(keys)
