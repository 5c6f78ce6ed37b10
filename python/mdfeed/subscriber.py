"""A replica of mdpublisher's table on another host, kept from mdfanout's ZeroMQ stream
(include/mdfeed/mdfanout.h), with the semantics of the C++ mdfeed::Subscriber:

    import mdfeed
    sub = mdfeed.Subscriber("tcp://feedhost:7570", "tcp://feedhost:7571")
    sub.on_update = lambda slot, record, header: ...
    while True:
        sub.poll(100)                    # milliseconds; callbacks run inside
        if sub.state == "live":
            rec = sub.copy(slot)         # a whole copy (numpy record) or None

It fetches a snapshot, applies the updates after the snapshot's sequence number and takes a
fresh snapshot on anything it cannot trust (a gap, a new fan-out or publisher run, another
epoch, an event saying updates were lost, silence). Dropped messages are counted in
`counters`. Needs pyzmq (Debian's python3-zmq)."""
import struct
import time

import numpy as np

from .records import INSTRUMENT_DTYPE, SLOT_COUNT

MAGIC = 0x4F46444D
VERSION = 1
HEADER = struct.Struct("<IHHIIIIQQQQQ")
ENTRY_BYTES = 344
KIND_UPDATE, KIND_EVENT, KIND_HEARTBEAT, KIND_SNAPSHOT_REQUEST, KIND_SNAPSHOT = 1, 2, 3, 4, 5
EVENT_ATTACHED, EVENT_LAPPED, EVENT_RESTARTED, EVENT_PHASE, EVENT_SILENT, EVENT_ALIVE = 1, 2, 3, 4, 5, 6
FLAG_DETACHED, FLAG_SILENT = 1, 2
STATE_NONE, STATE_STARTING, STATE_SNAPSHOT, STATE_REPLAY, STATE_LIVE, STATE_STOPPED = 0, 1, 2, 3, 4, 5
HEADER_FIELDS = ("magic", "version", "kind", "count", "state", "detail", "flags", "fanout_run", "run_id", "epoch",
                 "seq", "send_ns")
ENTRY_DTYPE = np.dtype([("slot", "<u4"), ("reserved", "<u4"), ("record", INSTRUMENT_DTYPE)])
assert HEADER.size == 64 and ENTRY_DTYPE.itemsize == ENTRY_BYTES


class DecodeError(ValueError):
    """A frame that is not a well-formed mdfanout message; `reason` names the check."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def decode(frame):
    """(header dict, numpy array of entries) of a checked frame, or DecodeError."""
    data = bytes(frame)
    if len(data) < HEADER.size:
        raise DecodeError("short")
    h = dict(zip(HEADER_FIELDS, HEADER.unpack_from(data)))
    if h["magic"] != MAGIC:
        raise DecodeError("bad magic")
    if h["version"] != VERSION:
        raise DecodeError("foreign version")
    if not KIND_UPDATE <= h["kind"] <= KIND_SNAPSHOT:
        raise DecodeError("unknown kind")
    if h["count"] > SLOT_COUNT:
        raise DecodeError("bad count")
    if len(data) != HEADER.size + h["count"] * ENTRY_BYTES:
        raise DecodeError("bad length")
    if h["kind"] == KIND_UPDATE and h["count"] == 0:
        raise DecodeError("bad count")
    if h["kind"] in (KIND_EVENT, KIND_HEARTBEAT, KIND_SNAPSHOT_REQUEST) and h["count"] != 0:
        raise DecodeError("bad count")
    if h["kind"] == KIND_EVENT and not EVENT_ATTACHED <= h["detail"] <= EVENT_ALIVE:
        raise DecodeError("bad event")
    entries = np.frombuffer(data, dtype=ENTRY_DTYPE, count=h["count"], offset=HEADER.size)
    if h["count"] and int(entries["slot"].max()) >= SLOT_COUNT:
        raise DecodeError("bad slot")
    return h, entries


def encode(kind, seq, detail=0, entries=(), fanout_run=0, run_id=0, epoch=0, state=STATE_LIVE, flags=0):
    """A frame of the format (for tests and tools): entries are (slot, record) pairs."""
    body = np.zeros(len(entries), dtype=ENTRY_DTYPE)
    for i, (slot, record) in enumerate(entries):
        body[i]["slot"] = slot
        body[i]["record"] = record
    return HEADER.pack(MAGIC, VERSION, kind, len(entries), state, detail, flags, fanout_run, run_id, epoch, seq,
                       time.time_ns()) + body.tobytes()


class Subscriber:
    """The replica; single-threaded: poll() does the work and runs the callbacks."""

    def __init__(self, updates="tcp://127.0.0.1:7570", snapshots="tcp://127.0.0.1:7571", silence=2.0,
                 snapshot_timeout=3.0, snapshot_retry=0.2, receive_hwm=100000, curve=None, context=None):
        """curve: None, or (server_public, client_public, client_secret) Z85 keys as bytes.
        silence: seconds without a message while live before resynchronising; keep it well
        above the fan-out's heartbeat_ms (0.1 s by default). Only snapshots of a live
        publisher are loaded; snapshot_retry spaces the requests after one that was not."""
        import zmq  # Debian's python3-zmq; only the subscriber needs it
        self._zmq = zmq
        self._context = context or zmq.Context.instance()
        self.sub = self._context.socket(zmq.SUB)
        self.dealer = self._context.socket(zmq.DEALER)
        for s in (self.sub, self.dealer):
            s.setsockopt(zmq.LINGER, 0)
            if curve is not None:
                s.curve_serverkey, s.curve_publickey, s.curve_secretkey = curve
        self.sub.setsockopt(zmq.RCVHWM, receive_hwm)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"")
        if updates.startswith(("epgm://", "pgm://")):
            # A PGM receiver's window is rate x recovery interval: mdfanout's defaults, not
            # ZeroMQ's (100 kbit/s, about 80 packets), so that a burst is repaired, not lost.
            self.sub.setsockopt(zmq.RATE, 100000)
            self.sub.setsockopt(zmq.RECOVERY_IVL, 2000)
        self.sub.connect(updates)
        self.dealer.connect(snapshots)
        self._poller = zmq.Poller()
        self._poller.register(self.sub, zmq.POLLIN)
        self._poller.register(self.dealer, zmq.POLLIN)
        self.silence, self.snapshot_timeout, self.snapshot_retry = silence, snapshot_timeout, snapshot_retry
        self.table = np.zeros(SLOT_COUNT, dtype=INSTRUMENT_DTYPE)
        self.present = np.zeros(SLOT_COUNT, dtype=bool)
        self.state = "synchronising"
        self.last_seq = self.fanout_run = self.publisher_run = self.epoch = 0
        self.publisher_state = 0
        self.publisher_silent = False
        self.counters = dict.fromkeys(("messages", "updates_applied", "records_applied", "snapshots", "resyncs",
                                       "gaps", "malformed", "foreign_version", "out_of_order", "mismatched",
                                       "events", "stale_snapshots"), 0)
        self.on_update = None  # (slot, record, header)
        self.on_state = None  # (state, why)
        self.on_log = None  # (line)
        self._stream_seen = False
        self._token = 0
        self._next_token = 1
        self._stream_loadable = False  # the last message on the stream showed a live publisher
        self._request_at = time.monotonic()
        self._last_message = time.monotonic()
        # Silence is time spent listening without a message: a pause of this thread (the
        # process stopped, or the caller away from poll) counts for at most a quarter of the
        # limit, since what came meanwhile is still queued and is read first.
        self._quiet = 0.0
        self._last_look = time.monotonic()
        self._buffered = []

    def close(self):
        self.sub.close()
        self.dealer.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- what callers read ----
    def copy(self, slot):
        """A whole copy of the record in `slot`, or None."""
        return self.table[slot].copy() if 0 <= slot < SLOT_COUNT and self.present[slot] else None

    def slots(self):
        return [int(s) for s in np.flatnonzero(self.present)]

    # ---- the work ----
    def poll(self, timeout_ms=0):
        """Handles what arrives within timeout_ms; returns the number of messages handled."""
        handled = 0
        events = dict(self._poller.poll(min(timeout_ms, 50)))
        if self.sub in events:
            for _ in range(4096):
                try:
                    frame = self.sub.recv(self._zmq.NOBLOCK, copy=True)
                except self._zmq.Again:
                    break
                handled += 1
                self.counters["messages"] += 1
                self._on_sub(frame)
        if self.dealer in events:
            while True:
                try:
                    frame = self.dealer.recv(self._zmq.NOBLOCK, copy=True)
                except self._zmq.Again:
                    break
                handled += 1
                self.counters["messages"] += 1
                decoded = self._decode(frame, "snapshot")
                if decoded is not None:
                    self._on_snapshot(*decoded)
        now = time.monotonic()
        self._quiet += min(now - self._last_look, self.silence / 4)
        self._last_look = now
        self._timers()
        return handled

    def _log(self, line):
        if self.on_log:
            self.on_log(line)

    def _set_state(self, state, why):
        if state != self.state:
            self.state = state
            if self.on_state:
                self.on_state(state, why)

    def _resync(self, why, stream_flowing):
        if self.state == "live" or self._token:
            self.counters["resyncs"] += 1
        self._log("resynchronising: " + why)
        self._buffered = []
        self._token = 0
        self._stream_seen = stream_flowing
        self._request_at = time.monotonic()
        self._set_state("synchronising", why)

    def _decode(self, frame, where):
        try:
            return decode(frame)
        except DecodeError as e:
            self.counters["foreign_version" if e.reason == "foreign version" else "malformed"] += 1
            self._log(f"dropped a {len(frame)}-byte message on the {where} socket: {e.reason}")
            return None

    def _send_request(self):
        self._token = self._next_token
        self._next_token = (self._next_token + 1) & 0xFFFFFFFF or 1
        self._request_at = time.monotonic()
        self.dealer.send(encode(KIND_SNAPSHOT_REQUEST, 0, detail=self._token, state=0), self._zmq.NOBLOCK)

    @staticmethod
    def loadable(h):
        """Only a snapshot of a live publisher is a live replica: not one of a table being
        rebuilt (starting, snapshot), of cached frames being replayed (the move to live that
        follows is a phase event, which resynchronises anyway), of a stopped publisher, or
        taken without a publisher."""
        return not h["flags"] & FLAG_DETACHED and h["state"] == STATE_LIVE

    def _apply(self, h, entries):
        for e in entries:
            slot = int(e["slot"])
            self.table[slot] = e["record"]
            self.present[slot] = e["record"]["inst_id"] != b""
            self.counters["records_applied"] += 1
            if self.on_update:
                self.on_update(slot, self.table[slot], h)

    def _live(self, h, entries):
        if h["fanout_run"] != self.fanout_run:
            return self._resync("a new fan-out run", True)
        if h["kind"] == KIND_HEARTBEAT:
            self.publisher_state = h["state"]
            self.publisher_silent = bool(h["flags"] & FLAG_SILENT)
            if h["seq"] < self.last_seq:
                self.counters["out_of_order"] += 1
            elif h["seq"] > self.last_seq:
                self.counters["gaps"] += 1
                self._resync(f"the heartbeat says seq {h['seq']}, last applied {self.last_seq}", True)
            elif h["run_id"] != self.publisher_run or h["epoch"] != self.epoch:
                self.counters["mismatched"] += 1
                self._resync("the publisher's run or epoch changed", True)
            return None
        if h["kind"] not in (KIND_UPDATE, KIND_EVENT):
            self.counters["malformed"] += 1
            return None
        if h["seq"] <= self.last_seq:
            self.counters["out_of_order"] += 1
            return None
        if h["seq"] != self.last_seq + 1:
            self.counters["gaps"] += 1
            return self._resync(f"seq {h['seq']} after {self.last_seq}", True)
        if h["kind"] == KIND_EVENT:
            self.counters["events"] += 1
            self.last_seq = h["seq"]
            self.publisher_state = h["state"]
            if h["detail"] in (EVENT_SILENT, EVENT_ALIVE):
                self.publisher_silent = h["detail"] == EVENT_SILENT
                return None
            return self._resync(f"event {h['detail']} from the fan-out", True)
        if h["run_id"] != self.publisher_run or h["epoch"] != self.epoch:
            self.counters["mismatched"] += 1
            return self._resync("an update of another publisher run or epoch", True)
        self.last_seq = h["seq"]
        self.publisher_state = h["state"]
        self.counters["updates_applied"] += 1
        self._apply(h, entries)
        return None

    def _on_sub(self, frame):
        decoded = self._decode(frame, "updates")
        if decoded is None:
            return
        h, entries = decoded
        self._last_message = self._last_look = time.monotonic()
        self._quiet = 0.0
        self._stream_loadable = self.loadable(h)
        if self.state == "live":
            self._live(h, entries)
            return
        self._stream_seen = True
        if h["kind"] == KIND_HEARTBEAT:
            self.publisher_state = h["state"]
        elif self._token:
            self._buffered.append((h, entries))

    def _on_snapshot(self, h, entries):
        if h["kind"] != KIND_SNAPSHOT or not self._token or h["detail"] != self._token:
            self.counters["stale_snapshots"] += 1
            return
        self._token = 0
        if not self.loadable(h):
            # Asked again once the stream shows a live publisher, and not before snapshot_retry.
            self.publisher_state = h["state"]
            self._stream_loadable = False
            self._request_at = time.monotonic() + self.snapshot_retry
            return
        self.table[:] = np.zeros(1, dtype=INSTRUMENT_DTYPE)
        self.present[:] = False
        if len(entries):
            slots = entries["slot"].astype(np.int64)
            self.table[slots] = entries["record"]
            self.present[slots] = entries["record"]["inst_id"] != b""
            self.table[~self.present] = np.zeros(1, dtype=INSTRUMENT_DTYPE)
        self.counters["snapshots"] += 1
        self.fanout_run, self.publisher_run, self.epoch = h["fanout_run"], h["run_id"], h["epoch"]
        self.last_seq, self.publisher_state = h["seq"], h["state"]
        self.publisher_silent = bool(h["flags"] & FLAG_SILENT)
        self._quiet = 0.0
        self._set_state("live", f"snapshot at seq {h['seq']} loaded")
        pending, self._buffered = self._buffered, []
        for bh, be in pending:
            if bh["fanout_run"] != self.fanout_run or bh["seq"] <= self.last_seq:
                continue
            self._live(bh, be)
            if self.state != "live":
                break

    def _timers(self):
        now = time.monotonic()
        if self.state == "live":
            # Messages still queued are read first: the stream is not silent.
            if self._quiet > self.silence and not self.sub.getsockopt(self._zmq.EVENTS) & self._zmq.POLLIN:
                self._quiet = 0.0
                self._resync(f"no message from the fan-out for {self.silence} s", False)
            return
        if not self._stream_seen or (not self._token and not self._stream_loadable):
            return
        if not self._token and now >= self._request_at:
            self._send_request()
        elif self._token and now - self._request_at > self.snapshot_timeout:
            self._log(f"snapshot request {self._token} unanswered; asking again")
            self._send_request()
