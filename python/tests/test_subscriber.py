"""mdfeed.Subscriber: the decoding table, the protocol against a scripted fan-out in this
process, and a replica kept from the real mdfanout over mdpublisher on the simulator, equal
to the shared-memory table and the truth once the market has stopped."""
import os
import signal
import struct
import time

import numpy as np
import pytest

import mdfeed
from mdfeed import subscriber as fs
from conftest import DEADLINE, Child, _ftok, program, remove_segments, read_truth, start_sim, wait_for, write_config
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
    (poke(GOOD, 4, "<H", 2), "foreign version"),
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


class Scripted:
    """The fan-out's side: a table and a seq, a PUB, and a ROUTER answering from the table."""

    def __init__(self, tmp_path):
        self.ctx = zmq.Context()
        self.pub = self.ctx.socket(zmq.PUB)
        self.router = self.ctx.socket(zmq.ROUTER)
        self.updates, self.snapshots = "ipc://%s/u" % tmp_path, "ipc://%s/s" % tmp_path
        self.pub.bind(self.updates)
        self.router.bind(self.snapshots)
        self.seq, self.table, self.kw, self.last_beat = 10, {1: record(1, 100), 2: record(2, 200)}, {}, 0.0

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
        token = fs.decode(req)[0]["detail"]
        self.router.send_multipart([ident, frame(fs.KIND_SNAPSHOT, self.seq, token, sorted(self.table.items()),
                                                 **self.kw)])

    def close(self):
        self.pub.close(0)
        self.router.close(0)
        self.ctx.term()


@pytest.fixture
def scripted(tmp_path):
    server = Scripted(tmp_path)
    sub = mdfeed.Subscriber(server.updates, server.snapshots, snapshot_retry=0.02, context=server.ctx)

    def pump(cond, what):
        end = time.monotonic() + DEADLINE
        while not cond():
            assert time.monotonic() < end, "timed out waiting for " + what
            server.step()
            sub.poll(1)
    pump(lambda: sub.state == "live", "the first snapshot")
    yield server, sub, pump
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


def test_replica_of_the_real_fanout_equals_table_and_truth(tmp_path):
    work = str(tmp_path)
    keys = [os.path.join(work, k) for k in ("key_e", "key_f")]
    for k in keys:
        open(k, "w").close()
    device = "vexanic-pytest-fanout-%d" % os.getpid()
    config = write_config(work, device, "shm_table_key_file = %s\nshm_ring_key_file = %s\n" % tuple(keys))
    updates, snapshots = "ipc://%s/updates" % work, "ipc://%s/snapshots" % work
    sim = start_sim(work, device, seconds=6)
    pub = Child([program("mdpublisher"), config], work, "mdpublisher")
    fan = Child([program("mdfanout"), "--table-key", keys[0], "--ring-key", keys[1], "--updates", updates,
                 "--snapshots", snapshots], work, "mdfanout")
    sub = mdfeed.Subscriber(updates, snapshots)
    table = None
    try:
        def live():
            sub.poll(10)
            return sub.state == "live"
        wait_for(live, "the subscriber going live")
        assert sim.proc.poll() is None, "the market should still be running"
        table = mdfeed.Table(config=config)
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
        assert sub.counters["updates_applied"] > 0
        assert sub.counters["malformed"] == sub.counters["foreign_version"] == 0
    finally:
        sub.close()
        if table is not None:
            table.close()
        fan.stop(signal.SIGTERM)
        pub.stop()
        sim.stop(signal.SIGTERM)
        remove_segments(keys)
