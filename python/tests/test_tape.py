"""follow() over the publisher's tape, on buffers laid out as the segments: every change whole
where the ring gives the state found, laps by the tape's size, entries that are not their
position's, runs that keep no tape, and tape headers that are refused."""
import itertools

import numpy as np
import pytest

import mdfeed
from mdfeed import records as R
from test_table import FakeSegments

ENTRIES = R.TAPE_MIN_ENTRIES


class FakeTape(FakeSegments):
    """The segments and a tape, written as mdpublisher does: the record, the tape entry of the
    ring position, the ring entry, then ring_count."""

    def __init__(self, entries=ENTRIES):
        super().__init__()
        self.tape_buf = bytearray(R.TAPE_HEADER_DTYPE.itemsize + R.TAPE_ENTRY_DTYPE.itemsize * entries)
        self.tape_header = np.frombuffer(self.tape_buf, dtype=R.TAPE_HEADER_DTYPE, count=1)[0]
        self.tape = np.frombuffer(self.tape_buf, dtype=R.TAPE_ENTRY_DTYPE, count=entries,
                                  offset=R.TAPE_HEADER_DTYPE.itemsize)
        th = self.tape_header
        th["magic"], th["version"], th["header_bytes"], th["entry_bytes"] = R.TAPE_MAGIC, R.TAPE_VERSION, 128, 384
        th["entries"], th["run_id"] = entries, self.comp["header"]["run_id"]

    def open(self):
        return mdfeed.Table.from_buffers(self.table_buf, self.ring_buf, self.comp_buf, self.tape_buf)

    def change(self, slot, inst_id, change_no, position=None):
        self.write(slot, inst_id, change_no, float(change_no))
        n = int(self.comp["header"]["ring_count"])
        e = self.tape[n % len(self.tape)]
        e["position"] = n if position is None else position
        e["epoch"], e["slot"] = self.comp["header"]["epoch"], slot
        e["record"] = self.table["instmts"][slot]
        self.publish(slot)


@pytest.fixture
def seg():
    return FakeTape()


def take(gen, n):
    return list(itertools.islice(gen, n))


@pytest.mark.parametrize("every_change,expected", [(True, [1, 2, 3, 1]), (False, [3, 3, 3, 1])])
def test_the_tape_gives_every_change_where_the_ring_gives_the_state_found(seg, every_change, expected):
    t = seg.open()
    assert t.every_change and t.tape_entries == ENTRIES and t.tape_error is None
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5, every_change=every_change)
    for n in (1, 2, 3):
        seg.change(3, b"cu2409", n)
    seg.change(4, b"al2409", 1)
    evs = take(gen, 4)
    assert [(e.kind, e.status) for e in evs] == [("update", "ok")] * 4
    assert [int(e.record["change_no"]) for e in evs] == expected
    assert [e.slot for e in evs] == [3, 3, 3, 4] and [e.position for e in evs] == [1, 2, 3, 4]
    assert float(evs[0].record["last_px"]) == expected[0]


@pytest.mark.parametrize("behind,lapped", [(ENTRIES - 2, False), (ENTRIES - 1, True), (3 * ENTRIES, True)])
def test_a_lap_is_the_tapes_not_the_rings(seg, behind, lapped):
    t = seg.open()
    gen = mdfeed.follow(t, from_start=True, poll_interval=0.0001, idle_timeout=0.5)
    for n in range(behind):
        seg.change(5, b"cu2409", n + 1)
    evs = take(gen, 2)
    if lapped:
        assert [(e.kind, e.lost) for e in evs[:1]] == [("lapped", behind)]
        assert len(evs) == 1 or evs[1].kind != "lapped"
    else:
        assert [(e.kind, int(e.record["change_no"])) for e in evs] == [("update", 1), ("update", 2)]


def test_an_entry_that_is_not_its_positions_is_counted_lost(seg):
    t = seg.open()
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5)
    seg.change(1, b"cu2409", 1)
    seg.change(1, b"cu2409", 2, position=77)
    seg.change(1, b"cu2409", 3)
    evs = take(gen, 3)
    assert [(e.kind, e.lost, e.position) for e in evs] == [("update", None, 1), ("lapped", 1, 2), ("update", None, 3)]
    assert int(evs[2].record["change_no"]) == 3


def test_a_run_that_keeps_no_tape_is_read_from_the_ring(seg):
    seg.tape_header["run_id"] = 0  # behind the companion's: this run writes none
    t = seg.open()
    assert not t.every_change
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=5)
    seg.write(2, b"cu2409", 7, 7.0)
    seg.publish(2, 2)
    assert [int(e.record["change_no"]) for e in take(gen, 2)] == [7, 7]


def test_a_tape_ahead_of_the_run_is_waited_for(seg):
    t = seg.open()
    gen = mdfeed.follow(t, poll_interval=0.0001, idle_timeout=0.3)
    seg.change(2, b"cu2409", 1)
    seg.tape_header["run_id"] = 2  # a new writer sets up; its run id is not yet the companion's
    assert list(gen) == []


@pytest.mark.parametrize("field,value,message", [
    ("magic", 0, "no mdpublisher tape header"),
    ("entry_bytes", 320, "no mdpublisher tape header"),
    ("entries", ENTRIES + 1, "names 1025 entries"),
    ("entries", 2 * ENTRIES, "names 2048 entries, which a segment of"),
    ("entries", 512, "names 512 entries"),
])
def test_tape_headers_that_cannot_be_read_are_refused(seg, field, value, message):
    seg.tape_header[field] = value
    with pytest.raises(mdfeed.AttachError, match=message):
        seg.open()
