"""Readers of mdpublisher's shared memory: `Table` (the records, whole copies through the
per-slot seqlock, state and counters) and `follow()` (the updates announced on the ring).

The companion segment makes the table trustworthy: seq[slot] is odd while record `slot`
is written, the state and epoch tell a table being rebuilt from a snapshot, ring_count
and run_id tell where the writer is on the ring and whether it restarted. x86-64 only:
the reader relies on loads staying in program order (TSO), as the C reader's acquire
loads do."""
import collections
import time

import numpy as np

from . import records as R
from .config import key_files
from .shm import AttachError, Segment

COPY_RETRIES = 4096

#: Result of a record read: `record` (a numpy structured scalar, a private copy), `status`
#: ("ok": one state of the record, read while live or replaying; "not_live": the table is
#: being rebuilt, the copy may mix writes; "busy": no stable copy within the retries),
#: the `state` name and `epoch` it was read under, and the retries it took.
RecordCopy = collections.namedtuple("RecordCopy", "record status state epoch retries")

#: One event of follow(): kind "update" (slot, record, status of the copy), "lapped" (the
#: writer overtook the reader; `lost` entries are gone) or "restarted" (a new writer run:
#: the ring was refilled; `lost` is 0 when unknown). `position` is the ring position after
#: the event (follow(start=position) goes on from there in the same writer run).
Event = collections.namedtuple("Event", "kind slot record status lost position")


class Table:
    """mdpublisher's table, ring and companion segment, attached read-only.

    Table(config="feed.ini") reads the key files from the configuration (keys
    shm_table_key_file, shm_ring_key_file, shm_companion_key_file); the key-file arguments
    override it; unset ones are /etc/key_e and /etc/key_f, and without a companion key file
    the companion's key derives from the table key file, as mdpublisher's does. Raises AttachError
    (one-line message) when a segment is missing, of the wrong size, or has no header yet.
    Use as a context manager, or call close(); arrays taken from it are invalid afterwards.
    """

    def __init__(self, config=None, table_key_file=None, ring_key_file=None, companion_key_file=None):
        files = key_files(config, table_key_file, ring_key_file, companion_key_file)
        self._segments = []
        try:
            table = self._attach(files[0], R.SHARE_DTYPE.itemsize, "table")
            ring = self._attach(files[1], R.RING_ENTRIES * 2, "ring")
            if files[2]:
                companion = self._attach(files[2], R.COMPANION_DTYPE.itemsize, "companion")
            else:
                companion = self._attach(files[0], R.COMPANION_DTYPE.itemsize, "companion", R.COMPANION_PROJECT_ID)
            self._bind(table, ring, companion)
        except Exception:
            self.close()
            raise

    @classmethod
    def from_buffers(cls, table, ring, companion):
        """A Table over three buffers laid out as the segments (tests, saved copies)."""
        self = cls.__new__(cls)
        self._segments = []
        self._bind(table, ring, companion)
        return self

    def _attach(self, key_file, size, what, project_id=R.PROJECT_ID):
        seg = Segment(key_file, size, what, project_id)
        self._segments.append(seg)
        return seg.buffer()

    def _bind(self, table, ring, companion):
        share = np.frombuffer(table, dtype=R.SHARE_DTYPE, count=1)
        comp = np.frombuffer(companion, dtype=R.COMPANION_DTYPE, count=1)
        self._share = share
        self._records = share["instmts"][0]
        self._records.flags.writeable = False
        self._ring = np.frombuffer(ring, dtype="<u2", count=R.RING_ENTRIES)
        for arr in (share, comp, self._ring):
            arr.flags.writeable = False
        self._header = comp["header"]
        self._seq = comp["seq"][0]
        # Single 8- and 4-byte words of the header, read with one load each.
        self._u64 = np.frombuffer(companion, dtype="<u8", count=R.HEADER_DTYPE.itemsize // 8)
        self._u32 = np.frombuffer(companion, dtype="<u4", count=R.HEADER_DTYPE.itemsize // 4)
        self._u64.flags.writeable = self._u32.flags.writeable = False
        h = self._header[0]
        if int(h["magic"]) != R.MAGIC or int(h["version"]) != R.VERSION:
            raise AttachError("the companion segment has no mdpublisher header of version %d (magic %x, version %d):"
                              " mdpublisher may not have started yet" % (R.VERSION, int(h["magic"]),
                                                                          int(h["version"])))

    def close(self):
        for seg in getattr(self, "_segments", []):
            seg.detach()
        self._segments = []
        self._share = self._records = self._ring = self._header = self._seq = None
        self._u64 = self._u32 = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- header words ---------------------------------------------------------------------
    def _h64(self, name):
        return int(self._u64[R.HEADER_DTYPE.fields[name][1] // 8])

    def _h32(self, name):
        return int(self._u32[R.HEADER_DTYPE.fields[name][1] // 4])

    @property
    def records(self):
        """All 20480 records: a read-only numpy view of the live table (no copy, no
        consistency: a record may be rewritten while you read it; use read() for that)."""
        return self._records

    @property
    def state_code(self):
        return self._h32("state")

    @property
    def state(self):
        """The handler's state: starting, snapshot, replay, live, stopped (or none)."""
        return R.STATES.get(self.state_code, "none")

    @property
    def epoch(self):
        return self._h64("epoch")

    @property
    def run_id(self):
        return self._h64("run_id")

    @property
    def ring_count(self):
        """Entries published on the ring since the writer started."""
        return self._h64("ring_count")

    @property
    def writer_pid(self):
        return int(np.int32(self._h32("writer_pid")))

    @property
    def writer_start(self):
        """The writer's start, seconds since the epoch."""
        return self._h64("writer_start_ns") / 1e9

    @property
    def heartbeat_age(self):
        """Seconds since the writer's last heartbeat (same host). Above about a second
        while the state is not stopped: the writer is gone or hung."""
        return (time.clock_gettime_ns(time.CLOCK_MONOTONIC) - self._h64("heartbeat_ns")) / 1e9

    @property
    def counters(self):
        """The handler's counters (dict name -> int)."""
        base = R.HEADER_DTYPE.fields["counters"][1] // 8
        return {name: int(self._u64[base + i]) for i, name in enumerate(R.COUNTER_NAMES)}

    @property
    def instrument_counts(self):
        """(SHFE, INE) high-water marks of the instrument numbers registered."""
        s = self._share[0]
        return int(s["shfe_inst_cnt"]), int(s["ine_inst_cnt"])

    @property
    def packet_numbers(self):
        s = self._share[0]
        return int(s["shfe_pktno"]), int(s["ine_pktno"])

    # -- records ------------------------------------------------------------------------------
    def read(self, slot):
        """A whole copy of record `slot` through its seqlock (RecordCopy)."""
        slot = int(slot)
        if not 0 <= slot < R.SLOT_COUNT:
            raise IndexError("slot %d outside 0..%d" % (slot, R.SLOT_COUNT - 1))
        seq, recs = self._seq, self._records
        out = np.empty(1, dtype=R.INSTRUMENT_DTYPE)
        for tries in range(COPY_RETRIES):
            epoch, state = self.epoch, self.state_code
            s1 = int(seq[slot])
            if s1 & 1:
                continue
            out[0] = recs[slot]
            if int(seq[slot]) != s1 or self.state_code != state or self.epoch != epoch:
                continue
            status = "not_live" if state in (0, R.STATE_STARTING, R.STATE_SNAPSHOT) else "ok"
            return RecordCopy(out[0], status, R.STATES.get(state, "none"), epoch, tries)
        return RecordCopy(out[0], "busy", self.state, self.epoch, COPY_RETRIES)

    def record(self, slot):
        """Record `slot`, whole; raises RecordUnavailable when no whole copy of a live table
        can be had (table being rebuilt, or a slot left busy)."""
        copy = self.read(slot)
        if copy.status != "ok":
            raise RecordUnavailable("slot %d: %s (state %s)" % (slot, copy.status, copy.state))
        return copy.record

    def subscribed(self):
        """Slots whose record holds an instrument (id neither empty nor blank)."""
        raw = np.frombuffer(self._records.data if self._records.flags.c_contiguous else self._records.tobytes(),
                            dtype=np.uint8).reshape(R.SLOT_COUNT, R.INSTRUMENT_DTYPE.itemsize)
        return np.flatnonzero((raw[:, 0] & 0xDF) != 0)

    def find(self, inst_id):
        """Slot of instrument `inst_id` (str), or None."""
        key = inst_id.encode("ascii") if isinstance(inst_id, str) else bytes(inst_id)
        hits = np.flatnonzero(self._records["inst_id"] == key)
        return int(hits[0]) if hits.size else None


class RecordUnavailable(Exception):
    pass


def follow(table, from_start=False, poll_interval=0.001, idle_timeout=None, start=None):
    """Yields an Event for every ring entry the writer publishes from now on (or, with
    from_start, from the first entry of the writer's run still on the ring), and one for
    every lap or restart: nothing is skipped silently. Each update carries a whole copy of
    its record. Ends after idle_timeout seconds without an event (None: never). The
    position is taken when follow() is called, not at the first next(); `start` (an
    Event's position) resumes an earlier follow() of the same writer run."""
    run, count = table.run_id, table.ring_count
    while table.run_id != run:
        run, count = table.run_id, table.ring_count
    cursor = start if start is not None else 0 if from_start else count
    return _follow(table, run, cursor, poll_interval, idle_timeout)


def _follow(table, cursor_run, cursor, poll_interval, idle_timeout):
    ring = table._ring
    last_event = time.monotonic()
    while True:
        run, count = table.run_id, table.ring_count
        if run != cursor_run:
            cursor_run, cursor = run, 0
            last_event = time.monotonic()
            yield Event("restarted", None, None, None, 0, cursor)
            continue
        if count <= cursor:
            if idle_timeout is not None and time.monotonic() - last_event > idle_timeout:
                return
            time.sleep(poll_interval)
            continue
        if count - cursor > R.RING_ENTRIES - 1:
            lost, cursor = count - cursor, count
            last_event = time.monotonic()
            yield Event("lapped", None, None, None, lost, cursor)
            continue
        entry = int(ring[cursor & (R.RING_ENTRIES - 1)])
        count2, run2 = table.ring_count, table.run_id
        if run2 != cursor_run:
            continue  # seen as a restart on the next turn
        if count2 - cursor > R.RING_ENTRIES - 1:
            continue  # overwritten while read: seen as a lap on the next turn
        cursor += 1
        if entry >= R.SLOT_COUNT:
            continue
        copy = table.read(entry)
        last_event = time.monotonic()
        yield Event("update", entry, copy.record, copy.status, None, cursor)
