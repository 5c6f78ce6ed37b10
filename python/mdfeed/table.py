"""Readers of mdpublisher's shared memory: `Table` (the records, whole copies through the
per-slot seqlock, state and counters) and `follow()` (the updates announced on the ring,
each change whole from the tape where the publisher keeps one).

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
from .config import tape_key_file as _tape_key_file
from .shm import AttachError, Segment

COPY_RETRIES = 4096

#: Result of a record read: `record` (a numpy structured scalar, a private copy), `status`
#: ("ok": one state of the record, read while live or replaying; "not_live": the table is
#: being rebuilt, the copy may mix writes; "busy": no stable copy within the retries),
#: the `state` name and `epoch` it was read under, and the retries it took.
RecordCopy = collections.namedtuple("RecordCopy", "record status state epoch retries")

#: One event of follow(): kind "update" (slot, record, status of the copy; from the tape,
#: the record as that change left it, status "ok"), "lapped" (the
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

    The tape (every published record whole) is attached too where there is one: by
    tape_key_file or the configuration's shm_tape_key_file, else by the key derived from the
    table key file. It is optional: without one (`tape_error` says why) follow() reads the ring.
    """

    def __init__(self, config=None, table_key_file=None, ring_key_file=None, companion_key_file=None,
                 tape_key_file=None):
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
        self._attach_tape(files[0], _tape_key_file(config, tape_key_file))

    @classmethod
    def from_buffers(cls, table, ring, companion, tape=None):
        """A Table over buffers laid out as the segments (tests, saved copies); tape: a
        buffer laid out as the tape segment, or None."""
        self = cls.__new__(cls)
        self._segments = []
        self._bind(table, ring, companion)
        self._tape = self._tape_u64 = None
        self.tape_error = "no tape given"
        if tape is not None:
            self._bind_tape(tape)
        return self

    def _attach_tape(self, table_key_file, tape_key_file):
        self._tape = self._tape_u64 = None
        try:
            if tape_key_file:
                seg = Segment(tape_key_file, None, "tape")
            else:
                seg = Segment(table_key_file, None, "tape", R.TAPE_PROJECT_ID)
        except AttachError as e:
            self.tape_error = str(e)
            return
        try:
            self._bind_tape(seg.buffer())
        except AttachError as e:
            seg.detach()
            self.tape_error = str(e)
            return
        self._segments.append(seg)

    def _bind_tape(self, buf):
        size = len(buf)
        if size < R.TAPE_HEADER_DTYPE.itemsize:
            raise AttachError("the tape segment has %d bytes, less than its header" % size)
        h = np.frombuffer(buf, dtype=R.TAPE_HEADER_DTYPE, count=1)[0]
        if (int(h["magic"]) != R.TAPE_MAGIC or int(h["version"]) != R.TAPE_VERSION or
                int(h["header_bytes"]) != R.TAPE_HEADER_DTYPE.itemsize or
                int(h["entry_bytes"]) != R.TAPE_ENTRY_DTYPE.itemsize):
            raise AttachError("the tape segment has no mdpublisher tape header of version %d (magic %x, version %d, "
                              "entry bytes %d): mdpublisher may not have started yet" % (
                                  R.TAPE_VERSION, int(h["magic"]), int(h["version"]), int(h["entry_bytes"])))
        n = int(h["entries"])
        if (not R.TAPE_MIN_ENTRIES <= n <= R.TAPE_MAX_ENTRIES or n & (n - 1) or
                R.TAPE_HEADER_DTYPE.itemsize + R.TAPE_ENTRY_DTYPE.itemsize * n > size):
            raise AttachError("the tape segment's header names %d entries, which a segment of %d bytes cannot hold"
                              % (n, size))
        self._tape_u64 = np.frombuffer(buf, dtype="<u8", count=R.TAPE_HEADER_DTYPE.itemsize // 8)
        self._tape = np.frombuffer(buf, dtype=R.TAPE_ENTRY_DTYPE, count=n, offset=R.TAPE_HEADER_DTYPE.itemsize)
        self._tape_u64.flags.writeable = self._tape.flags.writeable = False
        self.tape_error = None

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
        self._tape = self._tape_u64 = None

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
    def playback(self):
        """True when the publisher plays history back (an archive or recorder files), not a card's feed."""
        return bool(self._h64("flags") & R.FLAG_PLAYBACK)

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
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        # A beat written after `now` was read is no age at all, never a negative one.
        return max(0, now - self._h64("heartbeat_ns")) / 1e9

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
    def tape_entries(self):
        """Entries of the tape; 0 without one."""
        return 0 if self._tape is None else len(self._tape)

    @property
    def tape_run_id(self):
        """The writer run that writes the tape (behind run_id: this run keeps none); 0 without."""
        return 0 if self._tape_u64 is None else int(self._tape_u64[R.TAPE_HEADER_DTYPE.fields["run_id"][1] // 8])

    @property
    def every_change(self):
        """True while the writer run keeps the tape: follow() gets every change from it."""
        return self._tape is not None and self.tape_run_id == self.run_id

    @property
    def packet_numbers(self):
        s = self._share[0]
        return int(s["shfe_pktno"]), int(s["ine_pktno"])

    def tape_since(self, cursor, limit):
        """Whole copies of the tape's entries from ring position `cursor` on, at most the newest
        `limit` of them (older ones are skipped: a sample), and the position after them.
        Entries the writer may have rewritten while they were copied are left out. Nothing
        while this writer run keeps no tape (or `cursor` is of another run: the caller tracks
        run_id)."""
        empty = np.empty(0, dtype=R.TAPE_ENTRY_DTYPE)
        if not self.every_change:
            return empty, cursor
        run, count = self.run_id, self.ring_count
        size = len(self._tape)
        first = max(int(cursor), count - min(int(limit), size - 2), 0)
        if first >= count:
            return empty, count
        positions = np.arange(first, count, dtype=np.uint64)
        copy = self._tape[positions % np.uint64(size)]
        count2 = self.ring_count
        if self.run_id != run or count2 < count:
            return empty, cursor
        whole = (copy["position"] == positions) & (positions + np.uint64(size - 2) >= np.uint64(count2))
        return copy[whole], count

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


def follow(table, from_start=False, poll_interval=0.001, idle_timeout=None, start=None, every_change=True):
    """Yields an Event for every ring entry the writer publishes from now on (or, with
    from_start, from the first entry of the writer's run still on the ring), and one for
    every lap or restart: nothing is skipped silently. Each update carries a whole copy of
    its record: from the tape, while the writer run keeps one (and every_change), the record
    as that change left it, so that a reader that keeps up sees every change exactly once;
    else the record as it stands when the entry is read. Ends after idle_timeout seconds
    without an event (None: never). The position is taken when follow() is called, not at
    the first next(); `start` (an Event's position) resumes an earlier follow() of the same
    writer run."""
    run, count = table.run_id, table.ring_count
    while table.run_id != run:
        run, count = table.run_id, table.ring_count
    cursor = start if start is not None else 0 if from_start else count
    return _follow(table, run, cursor, poll_interval, idle_timeout, every_change)


def _follow(table, cursor_run, cursor, poll_interval, idle_timeout, every_change):
    ring, tape = table._ring, table._tape if every_change else None
    last_event = time.monotonic()
    while True:
        run, count = table.run_id, table.ring_count
        if run != cursor_run:
            cursor_run, cursor = run, 0
            last_event = time.monotonic()
            yield Event("restarted", None, None, None, 0, cursor)
            continue
        tape_run = table.tape_run_id if tape is not None else 0
        from_tape = tape is not None and tape_run == run
        # A tape ahead of the run: a new writer sets up, and announces its run next.
        if count <= cursor or (tape is not None and tape_run > run):
            if idle_timeout is not None and time.monotonic() - last_event > idle_timeout:
                return
            time.sleep(poll_interval)
            continue
        # The writer begins the tape's entry one lap on once ring_count reaches cursor +
        # entries; one entry more of margin, as mdshm_tape_next keeps.
        limit = len(tape) - 2 if from_tape else R.RING_ENTRIES - 1
        if count - cursor > limit:
            lost, cursor = count - cursor, count
            last_event = time.monotonic()
            yield Event("lapped", None, None, None, lost, cursor)
            continue
        if from_tape:
            index = cursor & (len(tape) - 1)
            entry = tape[index:index + 1].copy()[0]
        else:
            slot = int(ring[cursor & (R.RING_ENTRIES - 1)])
        count2, run2 = table.ring_count, table.run_id
        if run2 != cursor_run:
            continue  # seen as a restart on the next turn
        if count2 - cursor > limit:
            continue  # overwritten while read: seen as a lap on the next turn
        if from_tape:
            if count2 < count or table.tape_run_id != run:
                continue  # a new writer sets up: its run id follows
            if int(entry["position"]) != cursor or int(entry["slot"]) >= R.SLOT_COUNT:
                # Not the entry of this position (a writer that broke the protocol): lost.
                cursor += 1
                last_event = time.monotonic()
                yield Event("lapped", None, None, None, 1, cursor)
                continue
            cursor += 1
            last_event = time.monotonic()
            yield Event("update", int(entry["slot"]), entry["record"], "ok", None, cursor)
            continue
        cursor += 1
        if slot >= R.SLOT_COUNT:
            continue
        copy = table.read(slot)
        last_event = time.monotonic()
        yield Event("update", slot, copy.record, copy.status, None, cursor)
