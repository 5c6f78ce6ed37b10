"""Table and follow() over buffers laid out as mdpublisher's segments: the seqlock
statuses, and laps and restarts reported by follow()."""
import itertools

import numpy as np
import pytest

import mdfeed
from mdfeed import records as R


class FakeSegments:
    """Writable buffers a test plays the writer on."""

    def __init__(self):
        self.table_buf = bytearray(R.SHARE_DTYPE.itemsize)
        self.ring_buf = bytearray(R.RING_ENTRIES * 2)
        self.comp_buf = bytearray(R.COMPANION_DTYPE.itemsize)
        self.table = np.frombuffer(self.table_buf, dtype=R.SHARE_DTYPE)[0]
        self.ring = np.frombuffer(self.ring_buf, dtype="<u2")
        self.comp = np.frombuffer(self.comp_buf, dtype=R.COMPANION_DTYPE)[0]
        self.ring[:] = R.RING_END
        h = self.comp["header"]
        h["magic"], h["version"], h["state"], h["run_id"], h["epoch"] = R.MAGIC, R.VERSION, R.STATE_LIVE, 1, 1

    def open(self):
        return mdfeed.Table.from_buffers(self.table_buf, self.ring_buf, self.comp_buf)

    def write(self, slot, inst_id, change_no, last=0.0):
        rec = self.table["instmts"][slot]
        rec["inst_id"], rec["change_no"], rec["last_px"] = inst_id, change_no, last
        self.comp["seq"][slot] += 2

    def publish(self, *slots):
        h = self.comp["header"]
        for slot in slots:
            n = int(h["ring_count"])
            self.ring[(n + 1) % R.RING_ENTRIES] = R.RING_END
            self.ring[n % R.RING_ENTRIES] = slot
            h["ring_count"] = n + 1


@pytest.fixture
def seg():
    return FakeSegments()


def test_a_segment_without_the_writers_header_is_refused(seg):
    seg.comp["header"]["magic"] = 0
    with pytest.raises(mdfeed.AttachError, match="no mdpublisher header"):
        seg.open()


@pytest.mark.parametrize("state,seq,status", [
    (R.STATE_LIVE, 2, "ok"),
    (R.STATE_REPLAY, 4, "ok"),
    (R.STATE_SNAPSHOT, 2, "not_live"),
    (R.STATE_STARTING, 0, "not_live"),
    (R.STATE_LIVE, 3, "busy"),      # a writer stopped in the middle of the record
])
def test_read_reports_how_whole_the_copy_is(seg, state, seq, status):
    seg.write(7, b"cu2409", 42, 71000.5)
    seg.comp["header"]["state"] = state
    seg.comp["seq"][7] = seq
    t = seg.open()
    copy = t.read(7)
    assert copy.status == status
    assert (copy.record["inst_id"], copy.record["change_no"], copy.record["last_px"]) == (b"cu2409", 42, 71000.5)
    if status == "ok":
        assert t.record(7)["change_no"] == 42
    else:
        with pytest.raises(mdfeed.RecordUnavailable):
            t.record(7)


def test_read_returns_a_private_copy(seg):
    seg.write(3, b"al2409", 1)
    t = seg.open()
    rec = t.record(3)
    seg.write(3, b"al2409", 2)
    assert rec["change_no"] == 1 and t.records[3]["change_no"] == 2


def test_the_table_view_is_read_only(seg):
    t = seg.open()
    with pytest.raises(ValueError):
        t.records["last_px"][0] = 1.0


def test_find_and_subscribed(seg):
    seg.write(5, b"cu2409", 1)
    seg.write(20479, b"sc2501", 1)
    seg.write(9, b" ", 1)  # a blank id is no instrument
    t = seg.open()
    assert (t.find("cu2409"), t.find("sc2501"), t.find("zz9999")) == (5, 20479, None)
    assert list(t.subscribed()) == [5, 20479]


def test_state_and_counters(seg):
    h = seg.comp["header"]
    h["state"], h["counters"]["published"], h["counters"]["recoveries"] = R.STATE_REPLAY, 1234, 2
    t = seg.open()
    assert (t.state, t.counters["published"], t.counters["recoveries"], t.counters["dropped"]) == \
        ("replay", 1234, 2, 0)


def test_the_heartbeat_age_is_never_negative(seg):
    """A beat written after the reader took the time is an age of 0, not a negative one."""
    import time
    h = seg.comp["header"]
    t = seg.open()
    h["heartbeat_ns"] = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + 10 ** 9
    assert t.heartbeat_age == 0
    h["heartbeat_ns"] = time.clock_gettime_ns(time.CLOCK_MONOTONIC) - 3 * 10 ** 9
    assert 3.0 <= t.heartbeat_age < 3.0 + 60


def take(gen, n):
    return list(itertools.islice(gen, n))


def test_follow_yields_every_update_in_order_with_its_record(seg):
    t = seg.open()
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5)
    seg.write(1, b"cu2409", 10, 70000.0)
    seg.write(2, b"al2409", 20, 19000.0)
    seg.publish(1, 2, 1)
    evs = take(gen, 3)
    assert [(e.kind, e.slot, e.status) for e in evs] == [("update", 1, "ok"), ("update", 2, "ok"),
                                                         ("update", 1, "ok")]
    assert evs[1].record["last_px"] == 19000.0


def test_follow_resumes_at_a_position(seg):
    seg.write(1, b"cu2409", 1)
    seg.write(2, b"al2409", 1)
    t = seg.open()
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5)
    seg.publish(1, 2, 1, 2)
    first = take(gen, 1)[0]
    assert (first.slot, first.position) == (1, 1)
    rest = take(mdfeed.follow(t, start=first.position), 3)
    assert [(e.slot, e.position) for e in rest] == [(2, 2), (1, 3), (2, 4)]


def test_follow_starts_at_the_writer_unless_asked_for_the_ring(seg):
    seg.write(1, b"cu2409", 10)
    seg.publish(1, 1)
    t = seg.open()
    assert [e.slot for e in take(mdfeed.follow(t, from_start=True), 2)] == [1, 1]
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=0.5)
    seg.publish(1)
    assert len(list(gen)) == 1  # then idle until the timeout


@pytest.mark.parametrize("behind", [R.RING_ENTRIES, R.RING_ENTRIES + 5, 3 * R.RING_ENTRIES])
def test_follow_reports_a_lap_with_what_was_lost(seg, behind):
    seg.write(4, b"cu2409", 1)
    t = seg.open()
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5)
    seg.comp["header"]["ring_count"] = behind  # the writer ran far ahead
    assert [(e.kind, e.lost) for e in take(gen, 1)] == [("lapped", behind)]
    seg.publish(4)  # the reader goes on from the writer's position
    assert [(e.kind, e.slot) for e in take(gen, 1)] == [("update", 4)]


def test_a_reader_just_inside_the_ring_is_not_lapped(seg):
    seg.write(4, b"cu2409", 1)
    t = seg.open()
    gen = mdfeed.follow(t, from_start=True, poll_interval=0.0001, idle_timeout=5)
    # 65535 entries behind: the oldest one is still on the ring (the writer keeps the
    # entry at its position as the end marker).
    seg.ring[:R.RING_ENTRIES - 1] = 4
    seg.comp["header"]["ring_count"] = R.RING_ENTRIES - 1
    evs = take(gen, 3)
    assert [e.kind for e in evs] == ["update"] * 3


def test_follow_reports_a_restart_and_reads_the_new_run_from_its_start(seg):
    seg.write(1, b"cu2409", 1)
    t = seg.open()
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5)
    seg.publish(1, 1)
    assert len(take(gen, 2)) == 2
    # A new writer: ring refilled, count from 0, a new run id.
    seg.ring[:] = R.RING_END
    h = seg.comp["header"]
    h["ring_count"], h["run_id"] = 0, 2
    seg.write(9, b"rb2409", 1)
    seg.publish(9)
    evs = take(gen, 2)
    assert [(e.kind, e.slot) for e in evs] == [("restarted", None), ("update", 9)]


def test_entries_that_are_no_slot_are_skipped(seg):
    seg.write(1, b"cu2409", 1)
    t = seg.open()
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5)
    seg.publish(R.SLOT_COUNT, 1)
    assert [(e.kind, e.slot) for e in take(gen, 1)] == [("update", 1)]


def test_copies_taken_while_a_writer_works_are_never_mixed(seg):
    """A writer thread rewrites one record field by field under the seqlock; every copy
    read() calls whole must hold one write only (all fields from the same k)."""
    import sys
    import threading

    seg.write(5, b"cu2409", 0)
    t = seg.open()
    rec, seq = seg.table["instmts"][5], seg.comp["seq"]
    stop = threading.Event()

    def writer():
        k = 0
        while not stop.is_set():
            k += 1
            seq[5] += 1           # odd: a write is under way
            rec["change_no"] = k
            rec["volume"] = k
            rec["last_px"] = float(k)
            rec["bid_vol"][4] = k
            seq[5] += 1           # even: whole again

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    th = threading.Thread(target=writer)
    th.start()
    try:
        statuses = {}
        for _ in range(3000):
            copy = t.read(5)
            statuses[copy.status] = statuses.get(copy.status, 0) + 1
            if copy.status == "ok":
                r = copy.record
                k = int(r["change_no"])
                assert (int(r["volume"]), float(r["last_px"]), int(r["bid_vol"][4])) == (k, float(k), k)
    finally:
        stop.set()
        th.join()
        sys.setswitchinterval(old)
    assert statuses.get("ok", 0) > 0
