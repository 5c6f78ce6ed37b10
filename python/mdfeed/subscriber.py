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
`counters`. Needs pyzmq (Debian's python3-zmq).

Several fan-outs of the same market (card hosts A and B) merge into one replica:

    sub = mdfeed.Subscriber(sources=["tcp://hosta:7570", "tcp://hostb:7570"])

Each source is a whole single-source replica of its own (sockets, sequence checks,
snapshots, health); per instrument the first copy of each exchange change number wins and
later ones are dropped (mdfeed/merge.py). The merged view is live while one source is."""
import collections
import os

import numpy as np
import stat
import time

from .merge import Arbiter
from .source import SourceReplica
from .wire import (ENTRY_BYTES, ENTRY_DTYPE, EVENT_ALIVE, EVENT_ATTACHED, EVENT_LAPPED, EVENT_PHASE, EVENT_RESTARTED,
                   EVENT_SILENT, FLAG_DETACHED, FLAG_EVERY_CHANGE, FLAG_RECV_NS, FLAG_RESUME, FLAG_SILENT, HEADER,
                   HEADER_FIELDS, KIND_EVENT, KIND_HEARTBEAT, KIND_REPLAY, KIND_REPLAYED, KIND_RESUME_REQUEST,
                   KIND_SNAPSHOT, KIND_SNAPSHOT_REQUEST, KIND_UPDATE, MAGIC, RESUME_NOT_HELD, STAMPED_DTYPE,
                   STATE_LIVE, STATE_NONE, STATE_REPLAY, STATE_SNAPSHOT, STATE_STARTING, STATE_STOPPED, VERSION,
                   VERSION_2, DecodeError, decode, encode, recv_ns)

# The wire's names stay importable from here, where they always were.
__all__ = ["ENTRY_BYTES", "ENTRY_DTYPE", "EVENT_ALIVE", "EVENT_ATTACHED", "EVENT_LAPPED", "EVENT_PHASE",
           "EVENT_RESTARTED", "EVENT_SILENT", "FLAG_DETACHED", "FLAG_SILENT", "HEADER", "HEADER_FIELDS", "KIND_EVENT",
           "KIND_HEARTBEAT", "KIND_SNAPSHOT", "KIND_SNAPSHOT_REQUEST", "KIND_UPDATE", "MAGIC", "STATE_LIVE",
           "STATE_NONE", "STATE_REPLAY", "STATE_SNAPSHOT", "STATE_STARTING", "STATE_STOPPED", "VERSION",
           "DecodeError", "Source", "Subscriber", "Update", "decode", "encode", "read_key_file", "snapshots_of",
           "FLAG_EVERY_CHANGE", "FLAG_RECV_NS", "FLAG_RESUME", "KIND_REPLAY", "KIND_REPLAYED", "KIND_RESUME_REQUEST",
           "RESUME_NOT_HELD", "STAMPED_DTYPE", "VERSION_2", "recv_ns"]

#: One fan-out to subscribe to: its PUB and ROUTER endpoints (snapshots None: the port after
#: a tcp:// updates endpoint's), a name for logs and callbacks (None: "A", "B", ... in
#: order), and CURVE keys (None: the subscriber's `curve`).
Source = collections.namedtuple("Source", "updates snapshots name curve", defaults=(None, None, None))

class Update(collections.namedtuple("Update", "slot record source header")):
    """What Subscriber.follow() yields: the slot, a copy of its record, the name of the source
    whose copy it is, and the header of the message that carried it (kind 5 for a snapshot);
    and as an attribute `recv_ns`, the card's receive time of the change (0: unknown)."""
    recv_ns = 0


def snapshots_of(updates):
    """The snapshot endpoint beside a tcp:// updates endpoint: the next port."""
    head, sep, port = updates.rpartition(":")
    if not updates.startswith("tcp://") or not sep or not port.isdigit():
        raise ValueError("no snapshot endpoint for %s: name it (only a tcp:// one has a next port)" % updates)
    return "%s:%d" % (head, int(port) + 1)


def read_key_file(path, secret=False):
    """The Z85 key (40 characters, bytes) on the first line of a file made by `mdfanout
    --keygen`, and a warning or None. A secret key file that others may read is refused
    (ValueError), one its group may read is warned about."""
    try:
        mode = os.stat(path).st_mode
        with open(path, "rb") as f:
            line = f.readline().rstrip(b"\r\n \t")
    except OSError as e:
        raise ValueError("key file %s: %s" % (path, e.strerror)) from None
    if secret and mode & stat.S_IROTH:
        raise ValueError("secret key file %s is readable by others (chmod 600 it)" % path)
    if len(line) != 40:
        raise ValueError("key file %s does not hold a 40-character Z85 key" % path)
    return line, ("secret key file %s is readable by its group" % path if secret and mode & stat.S_IRGRP else None)


def _sources(updates, snapshots, sources, curve):
    if sources is None:
        return [Source(updates or "tcp://127.0.0.1:7570", snapshots or "tcp://127.0.0.1:7571", "A", curve)]
    if updates is not None or snapshots is not None:
        raise ValueError("give either updates and snapshots or sources, not both")
    out = []
    for i, s in enumerate(sources):
        s = Source(s) if isinstance(s, str) else Source(*s)
        default_name = chr(ord("A") + i) if i < 26 else s.updates
        out.append(Source(s.updates, s.snapshots or snapshots_of(s.updates), s.name or default_name,
                          s.curve if s.curve is not None else curve))
    if not out:
        raise ValueError("no source to subscribe to")
    if len({s.name for s in out}) != len(out):
        raise ValueError("two sources of one name: %s" % ", ".join(s.name for s in out))
    return out


class Subscriber:
    """The replica; single-threaded: poll() does the work and runs the callbacks.

    One source (updates, snapshots) is exactly the single-source subscriber. With several
    (`sources`), state, table, counters, copy() and slots() are the merged view's, and each
    source (`sources[i]`: name, state, health, counters, last_seq, ...) keeps its own."""

    def __init__(self, updates=None, snapshots=None, silence=2.0, snapshot_timeout=3.0, snapshot_retry=0.2,
                 receive_hwm=100000, curve=None, context=None, sources=None, resume=True):
        """curve: None, or (server_public, client_public, client_secret) Z85 keys as bytes.
        silence: seconds without a message while live before resynchronising; keep it well
        above the fan-out's heartbeat_ms (0.1 s by default). Only snapshots of a live
        publisher are loaded; snapshot_retry spaces the requests after one that was not.
        sources: several fan-outs instead of updates and snapshots: Source tuples, (updates,
        snapshots) pairs or tcp:// updates endpoints. resume: a source that comes back asks
        a fan-out that can (version 2) for the changes after its last one, handed back from
        its host's tape; False: every recovery is a snapshot."""
        import zmq  # Debian's python3-zmq; only the subscriber needs it
        self._zmq = zmq
        self._context = context or zmq.Context.instance()
        self.on_update = None  # (slot, record, header); header["source"] names the source
        self.on_state = None  # (state, why)
        self.on_log = None  # (line)
        self.on_health = None  # (source name, health, why)
        self.on_resume = None  # (source name, from_tape, changes, why): how a source came back
        self._queues = []
        self._silence = silence
        self.sources = []
        try:
            for i, s in enumerate(_sources(updates, snapshots, sources, curve)):
                src = SourceReplica(zmq, self._context, s.updates, s.snapshots, s.name, silence, snapshot_timeout,
                                    snapshot_retry, receive_hwm, s.curve, resume)
                src.index = i
                self.sources.append(src)
        except Exception:
            self.close()
            raise
        self._poller = zmq.Poller()
        for src in self.sources:
            self._poller.register(src.sub, zmq.POLLIN)
            self._poller.register(src.dealer, zmq.POLLIN)
            src.on_health = self._source_health
            src.on_resume = self._source_resumed
        self._merged = None
        if len(self.sources) == 1:
            only = self.sources[0]
            only.on_record = lambda src, slot, record, h: self._deliver(slot, record, h)
            only.on_state = lambda src, state, why: self.on_state and self.on_state(state, why)
            only.on_log = lambda src, line: self._log(line)
            return
        self._merged = Arbiter(self.sources, self._log)
        self._stamps = np.zeros(len(self.present), dtype=np.uint64)
        self._state = "synchronising"
        for src in self.sources:
            src.on_record = self._offer
            src.on_snapshot = self._offer_snapshot
            src.on_state = self._source_state
            src.on_log = lambda src, line: self._log("source %s: %s" % (src.name, line))

    def close(self):
        for src in self.sources:
            src.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getattr__(self, name):
        # One source: its attributes (last_seq, fanout_run, publisher_state, sub, ...) are
        # the subscriber's, as they always were.
        sources = self.__dict__.get("sources")
        if sources and len(sources) == 1 and not name.startswith("_"):
            return getattr(sources[0], name)
        raise AttributeError("%s: with several sources, ask each of `sources`" % name)

    loadable = staticmethod(SourceReplica.loadable)

    # ---- what callers read ----
    @property
    def state(self):
        """"live" (with several sources: while one of them is) or "synchronising"."""
        return self.sources[0].state if self._merged is None else self._state

    @property
    def table(self):
        return self.sources[0].table if self._merged is None else self._merged.table

    @property
    def present(self):
        return self.sources[0].present if self._merged is None else self._merged.present

    @property
    def counters(self):
        """One source: its counters. Several: the merged view's (accepted, duplicates, stale,
        divergences, restarts); each source's are in sources[i].counters."""
        return self.sources[0].counters if self._merged is None else self._merged.counters

    @property
    def health(self):
        """{source name: live, recovering, silent or gone}."""
        return {s.name: s.health for s in self.sources}

    def source_of(self, slot):
        """The name of the source whose copy `slot` holds, or None."""
        if self._merged is None:
            return self.sources[0].name if self.present[slot] else None
        w = self._merged.winner[slot]
        return self.sources[w].name if w >= 0 else None

    def recv_ns(self, slot):
        """The card's receive time of the change held in `slot` (in on_update: of the change
        delivered), ns since the epoch; 0 when unknown (a snapshot's record, a change no frame
        made, a fan-out that sends none)."""
        if not 0 <= slot < len(self.present):
            return 0
        return int(self.sources[0].stamps[slot] if self._merged is None else self._stamps[slot])

    @property
    def resumes(self):
        """How the sources came back, summed: requests, served (from the fan-out host's tape),
        handed_back (changes), refused (a snapshot instead), not_handed_back (changes it stood for)."""
        out = dict.fromkeys(self.sources[0].resumes, 0)
        for s in self.sources:
            for k, v in s.resumes.items():
                out[k] += v
        return out

    def copy(self, slot):
        """A whole copy of the record in `slot`, or None."""
        return self.table[slot].copy() if 0 <= slot < len(self.present) and self.present[slot] else None

    def slots(self):
        return [int(s) for s in self.present.nonzero()[0]]

    # ---- the work ----
    def poll(self, timeout_ms=0):
        """Handles what arrives within timeout_ms on every source; returns the number of
        messages handled."""
        ready = dict(self._poller.poll(min(timeout_ms, 50)))
        handled = 0
        for src in self.sources:
            handled += src.read(ready)
        for src in self.sources:
            src.look()
        if self._merged is not None and self._merged.held:
            # A held copy waits for the stream it is ahead of at most the silence limit.
            self._merged.release_held(self._silence, self._offer_again)
        return handled

    def _offer_again(self, s, slot):
        src = self.sources[s]
        if src.present[slot]:
            self._offer(src, slot, src.table[slot].copy(), src.snapshot_header, True)

    def follow(self, idle_timeout=None, poll_ms=50):
        """Yields an Update for every record delivered from now on (with several sources,
        every change that won; a source's snapshot yields the records it brought that were
        newer); ends after idle_timeout seconds without one (None: never). Callbacks still
        run."""
        queue = collections.deque()
        self._queues.append(queue)
        try:
            last = time.monotonic()
            while True:
                while queue:
                    last = time.monotonic()
                    yield queue.popleft()
                if idle_timeout is not None and time.monotonic() - last > idle_timeout:
                    return
                self.poll(poll_ms)
        finally:
            self._queues.remove(queue)

    # ---- delivery ----
    def _log(self, line):
        if self.on_log:
            self.on_log(line)

    def _deliver(self, slot, record, h):
        if self.on_update:
            self.on_update(slot, record, h)
        stamp = self.recv_ns(slot)
        for queue in self._queues:
            u = Update(slot, record.copy(), h["source"], h)
            u.recv_ns = stamp
            queue.append(u)

    def _offer(self, src, slot, record, h, from_snapshot=False):
        if record["inst_id"] != b"" and self._merged.offer(src.index, slot, record, from_snapshot):
            self._stamps[slot] = src.stamps[slot]
            self._deliver(slot, self._merged.table[slot], h)

    def _offer_snapshot(self, src, h, entries):
        src.snapshot_header = h
        for slot, record in zip(entries["slot"].tolist(), entries["record"]):
            self._offer(src, slot, record, h, True)

    def _source_state(self, src, state, why):
        merged = "live" if any(s.state == "live" for s in self.sources) else "synchronising"
        if merged != self._state:
            self._state = merged
            if self.on_state:
                self.on_state(merged, "source %s: %s" % (src.name, why))

    def _source_resumed(self, src, from_tape, changes, why):
        if self.on_resume:
            self.on_resume(src.name, from_tape, changes, why)

    def _source_health(self, src, health, why):
        if self._merged is not None:
            self._log("source %s: %s (%s)" % (src.name, health, why))
        if self.on_health:
            self.on_health(src.name, health, why)
