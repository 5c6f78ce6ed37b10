"""One fan-out source of a subscriber: its two sockets, its sequence checks, its snapshot
requests and resynchronisation, its replica of that fan-out's table and its health. The
work is driven from outside (Subscriber.poll), so that several sources share one poll;
what it applies goes to the hooks its owner sets."""
import time

import numpy as np

from .records import INSTRUMENT_DTYPE, SLOT_COUNT
from .wire import (EVENT_ALIVE, EVENT_SILENT, FLAG_DETACHED, FLAG_EVERY_CHANGE, FLAG_RESUME, FLAG_SILENT, KIND_EVENT,
                   KIND_HEARTBEAT, KIND_REPLAY, KIND_REPLAYED, KIND_RESUME_REQUEST, KIND_SNAPSHOT,
                   KIND_SNAPSHOT_REQUEST, KIND_UPDATE, STATE_LIVE, VERSION, VERSION_2, DecodeError, decode, encode,
                   recv_ns)

#: A source silent this many silence limits (or never heard from) is "gone".
GONE_SILENCES = 5

COUNTER_NAMES = ("messages", "updates_applied", "records_applied", "snapshots", "resyncs", "gaps", "malformed",
                 "foreign_version", "out_of_order", "mismatched", "events", "stale_snapshots")
#: How a source came back (fan-outs of version 2): resume requests sent, those served from
#: the fan-out host's tape and the changes they handed back, those answered with a snapshot
#: and the changes it stood for (0 where unknown).
RESUME_NAMES = ("requests", "served", "handed_back", "refused", "not_handed_back")


class SourceReplica:
    """The replica of one fan-out; single-threaded. Health: "live" (in sequence, applying),
    "recovering" (the stream flows; awaiting a snapshot or a loadable publisher), "silent"
    (no message for the silence limit), "gone" (none for GONE_SILENCES limits, or never)."""

    def __init__(self, zmq, context, updates, snapshots, name, silence, snapshot_timeout, snapshot_retry, receive_hwm,
                 curve, resume=True):
        self._zmq = zmq
        self.name, self.updates, self.snapshots = name, updates, snapshots
        self.sub = context.socket(zmq.SUB)
        self.dealer = context.socket(zmq.DEALER)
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
        self.silence, self.snapshot_timeout, self.snapshot_retry = silence, snapshot_timeout, snapshot_retry
        self.table = np.zeros(SLOT_COUNT, dtype=INSTRUMENT_DTYPE)
        self.present = np.zeros(SLOT_COUNT, dtype=bool)
        self.stamps = np.zeros(SLOT_COUNT, dtype=np.uint64)  # the card's receive time of each held change
        # Where the replica stands on the publisher's tape (known after a version-2 snapshot or
        # a replay, moved on by every update from the tape applied): (run, epoch, position of
        # the first change not held), or None.
        self.position = None
        self.resume = resume
        self.resumes = dict.fromkeys(RESUME_NAMES, 0)
        self.on_resume = None  # (source, from_tape, changes, why)
        self._stream_resumes = False
        self._resume_asked = False
        self._resume_from = self._handed_back = 0
        self.state = "synchronising"
        self.health = "gone"
        self.last_seq = self.fanout_run = self.publisher_run = self.epoch = 0
        self.publisher_state = 0
        self.publisher_silent = False
        self.counters = dict.fromkeys(COUNTER_NAMES, 0)
        self.older = 0  # update records skipped: the replica held a later change
        # Hooks of the owner: (source, slot, record, header) per applied record; (source,
        # header, entries) per loaded snapshot; (source, state, why); (source, health, why);
        # (source, line).
        self.on_record = self.on_snapshot = self.on_state = self.on_health = self.on_log = None
        self._heard = False
        self._stream_seen = False
        self._paused_only = False  # resynchronised by silence alone
        self._token = 0
        self._next_token = 1
        self._stream_loadable = False  # the last message on the stream showed a live publisher
        self._request_at = time.monotonic()
        # Silence is time spent listening without a message: a pause of this thread (the
        # process stopped, or the caller away from poll) counts for at most a quarter of the
        # limit, since what came meanwhile is still queued and is read first. `_quiet` is
        # judged while live; `_unheard` (never reset but by a message) gives the health.
        self._quiet = self._unheard = 0.0
        self._last_look = time.monotonic()
        self._buffered = []
        self._rate_mark = (time.monotonic(), 0)
        self.message_rate = 0.0  # messages a second, over the last second or so

    def close(self):
        self.sub.close()
        self.dealer.close()

    # ---- driven by the owner's poll ----
    def read(self, ready):
        """Handles what waits on this source's sockets among `ready`; the messages handled."""
        handled = 0
        if self.sub in ready:
            for _ in range(4096):
                try:
                    frame = self.sub.recv(self._zmq.NOBLOCK, copy=True)
                except self._zmq.Again:
                    break
                handled += 1
                self.counters["messages"] += 1
                self._on_sub(frame)
        if self.dealer in ready:
            # A replay comes in messages of hundreds of changes: a few at a turn, so that
            # the stream and the other sources get theirs while it catches up.
            for _ in range(16):
                try:
                    frame = self.dealer.recv(self._zmq.NOBLOCK, copy=True)
                except self._zmq.Again:
                    break
                handled += 1
                self.counters["messages"] += 1
                decoded = self._decode(frame, "snapshot")
                if decoded is not None:
                    self._heard_now()
                    self._on_snapshot(*decoded)
        return handled

    def look(self):
        """Time passes: silence, snapshot requests and their retries, the health."""
        now = time.monotonic()
        step = min(now - self._last_look, self.silence / 4)
        self._quiet += step
        self._unheard += step
        self._last_look = now
        self._timers()
        if now - self._rate_mark[0] >= 1.0:
            self.message_rate = (self.counters["messages"] - self._rate_mark[1]) / (now - self._rate_mark[0])
            self._rate_mark = (now, self.counters["messages"])
        self._judge_health()

    # ---- the single-source protocol ----
    def _log(self, line):
        if self.on_log:
            self.on_log(self, line)

    def _heard_now(self):
        self._heard = True
        self._unheard = 0.0

    def _judge_health(self, why=None):
        if self.state == "live":
            health = "live"
        elif not self._heard or self._unheard > GONE_SILENCES * self.silence:
            health = "gone"
        elif self._unheard > self.silence:
            health = "silent"
        else:
            health = "recovering"
        if health != self.health:
            self.health = health
            if why is None:
                why = "the stream flows" if health == "recovering" else (
                    "no message for %.1f s" % self._unheard if self._heard else "never heard from")
            if self.on_health:
                self.on_health(self, health, why)

    def _set_state(self, state, why):
        if state != self.state:
            self.state = state
            if self.on_state:
                self.on_state(self, state, why)
            self._judge_health(why)

    def _resync(self, why, stream_flowing):
        if self.state == "live" or self._token:
            self.counters["resyncs"] += 1
        self._log("resynchronising: " + why)
        self._buffered = []
        self._paused_only = False
        self._token = 0
        self._stream_seen = stream_flowing
        self._request_at = time.monotonic()
        self._set_state("synchronising", why)

    def _decode(self, frame, where):
        try:
            h, entries = decode(frame)
        except DecodeError as e:
            self.counters["foreign_version" if e.reason == "foreign version" else "malformed"] += 1
            self._log(f"dropped a {len(frame)}-byte message on the {where} socket: {e.reason}")
            return None
        h["source"] = self.name
        return h, entries

    def _send_request(self):
        """The changes after the last one held, where the fan-out can resume and the replica
        knows its position; else a snapshot (of version 2 there, to learn the position)."""
        self._token = self._next_token
        self._next_token = (self._next_token + 1) & 0xFFFFFFFF or 1
        self._request_at = time.monotonic()
        v2 = self.resume and self._stream_resumes
        self._resume_asked = v2 and self.position is not None
        if self._resume_asked:
            run, epoch, self._resume_from = self.position
            self._handed_back = 0
            self.resumes["requests"] += 1
            frame = encode(KIND_RESUME_REQUEST, self._resume_from, detail=self._token, state=0, run_id=run,
                           epoch=epoch, version=VERSION_2)
        else:
            frame = encode(KIND_SNAPSHOT_REQUEST, 0, detail=self._token, state=0, version=VERSION_2 if v2 else VERSION)
        self.dealer.send(frame, self._zmq.NOBLOCK)

    @staticmethod
    def loadable(h):
        """Only a snapshot of a live publisher is a live replica: not one of a table being
        rebuilt (starting, snapshot), of cached frames being replayed (the move to live that
        follows is a phase event, which resynchronises anyway), of a stopped publisher, or
        taken without a publisher."""
        return not h["flags"] & FLAG_DETACHED and h["state"] == STATE_LIVE

    def _apply(self, h, entries):
        # Within one publisher run and epoch an instrument's change number never goes down
        # (older changes are dropped as stale, and a gap makes the publisher rebuild, which
        # moves the epoch): a record below the one held is a state already gone past. A snapshot copied from the live table can hold
        # changes that the tape's stream, a little behind it, sends again after the snapshot's
        # seq; they are skipped (counted in `older`), so replica and callback never step back.
        stamps = recv_ns(h, entries)
        for i, e in enumerate(entries):
            slot = int(e["slot"])
            rec, held = e["record"], self.table[slot]
            if self.present[slot] and rec["change_no"] < held["change_no"] and rec["inst_id"] == held["inst_id"]:
                self.older += 1
                continue
            self.table[slot] = e["record"]
            self.present[slot] = e["record"]["inst_id"] != b""
            self.stamps[slot] = stamps[i]
            self.counters["records_applied"] += 1
            if self.on_record:
                self.on_record(self, slot, self.table[slot], h)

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
        if self.position is not None:
            # An update from the tape holds the next `count` positions (skipped records too).
            run, epoch, at = self.position
            self.position = (run, epoch, at + h["count"]) if h["flags"] & FLAG_EVERY_CHANGE else None
        self._apply(h, entries)
        return None

    def _on_sub(self, frame):
        decoded = self._decode(frame, "updates")
        if decoded is None:
            return
        h, entries = decoded
        self._heard_now()
        self._last_look = time.monotonic()
        self._quiet = 0.0
        self._stream_loadable = self.loadable(h)
        self._stream_resumes = bool(h["flags"] & FLAG_RESUME)
        if self._paused_only and self.state != "live" and not self._token:
            # A fan-out that was only quiet (stopped, its link down while its queue held) goes
            # on where it was: nothing was lost.
            self._paused_only = False
            if self._continues(h):
                self._log(f"the stream carries on in sequence after the silence, at seq {h['seq']}: nothing lost, "
                          "no request")
                self._set_state("live", f"the stream carries on in sequence at seq {h['seq']}")
        if self.state == "live":
            self._live(h, entries)
            return
        self._stream_seen = True
        if h["kind"] == KIND_HEARTBEAT:
            self.publisher_state = h["state"]
        elif self._token:
            self._buffered.append((h, entries))

    def _continues(self, h):
        """A message after a silence that carries on from the last one applied."""
        if h["fanout_run"] != self.fanout_run:
            return False
        same = h["run_id"] == self.publisher_run and h["epoch"] == self.epoch
        if h["kind"] == KIND_HEARTBEAT:
            return h["seq"] == self.last_seq and same
        if h["kind"] == KIND_UPDATE:
            return h["seq"] == self.last_seq + 1 and same
        # Other events say something was lost or rebuilt.
        return h["kind"] == KIND_EVENT and h["seq"] == self.last_seq + 1 and h["detail"] in (EVENT_SILENT, EVENT_ALIVE)

    def _resumed(self, from_tape, changes, why):
        self._log(why)
        if self.on_resume:
            self.on_resume(self, from_tape, changes, why)

    def _on_replay(self, h, entries):
        first = h["reply"]["first_position"]
        if self.position is None or first != self.position[2]:
            self.position = None
            return self._resync("a replay from position %d, expected another" % first, self._stream_seen)
        self._request_at = time.monotonic()  # the answer is coming: no need to ask again
        self._apply(h, entries)
        run, epoch, at = self.position
        self.position = (run, epoch, at + h["count"])
        self._handed_back += h["count"]
        self.resumes["handed_back"] += h["count"]
        return None

    def _on_replayed(self, h):
        self._token = 0
        nxt = h["reply"]["next_position"]
        if self.position != (h["run_id"], h["epoch"], nxt) or not self.loadable(h):
            self.position = None
            return self._resync("a replay that ends at position %d, expected another" % nxt, self._stream_seen)
        self.fanout_run, self.publisher_run, self.epoch = h["fanout_run"], h["run_id"], h["epoch"]
        self.last_seq, self.publisher_state = h["seq"], h["state"]
        self.publisher_silent = bool(h["flags"] & FLAG_SILENT)
        self._quiet = 0.0
        self.resumes["served"] += 1
        why = ("resumed from the fan-out host's tape at position %d: %d changes handed back, stream at seq %d"
               % (self._resume_from, self._handed_back, h["seq"]))
        self._resumed(True, self._handed_back, why)
        self._set_state("live", why)
        self._replay_buffered()
        return None

    def _on_snapshot(self, h, entries):
        answer = h["kind"] in (KIND_SNAPSHOT, KIND_REPLAY, KIND_REPLAYED)
        if (not answer or not self._token or h["detail"] != self._token
                or (h["kind"] != KIND_SNAPSHOT and (not self._resume_asked or "reply" not in h))):
            self.counters["stale_snapshots"] += 1
            return
        if h["kind"] == KIND_REPLAY:
            self._on_replay(h, entries)
            return
        if h["kind"] == KIND_REPLAYED:
            self._on_replayed(h)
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
        self.stamps[:] = 0
        if len(entries):
            slots = entries["slot"].astype(np.int64)
            self.table[slots] = entries["record"]
            self.present[slots] = entries["record"]["inst_id"] != b""
            self.stamps[slots] = recv_ns(h, entries)
            self.table[~self.present] = np.zeros(1, dtype=INSTRUMENT_DTYPE)
            self.stamps[~self.present] = 0
        reply = h.get("reply")
        if self._resume_asked:
            # A resume the tape could not serve: the snapshot stands for the changes between.
            lost = 0
            if reply is not None and self.position is not None and h["run_id"] == self.position[0]:
                lost = max(0, reply["next_position"] - reply["requested"] - self._handed_back)
            self.resumes["refused"] += 1
            self.resumes["not_handed_back"] += lost
            self._resumed(False, lost, "the fan-out could not resume at position %d (reason %d): a snapshot stands "
                          "for %s changes" % (reply["requested"] if reply else 0, reply["reason"] if reply else 0,
                                              lost if lost else "an unknown number of"))
        self._resume_asked = False
        self.position = ((h["run_id"], h["epoch"], reply["next_position"])
                         if reply is not None and h["flags"] & FLAG_RESUME else None)
        self.counters["snapshots"] += 1
        self.fanout_run, self.publisher_run, self.epoch = h["fanout_run"], h["run_id"], h["epoch"]
        self.last_seq, self.publisher_state = h["seq"], h["state"]
        self.publisher_silent = bool(h["flags"] & FLAG_SILENT)
        self._quiet = 0.0
        if self.on_snapshot:
            self.on_snapshot(self, h, entries)
        self._set_state("live", f"snapshot at seq {h['seq']} loaded")
        self._replay_buffered()

    def _replay_buffered(self):
        """The updates that came while the request was out: those the snapshot or the replay
        already holds are skipped."""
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
                # The replica and the last seq are kept: a stream that carries on in sequence
                # is followed again without a request.
                self._paused_only = True
            return
        if not self._stream_seen or (not self._token and not self._stream_loadable):
            return
        if not self._token and now >= self._request_at:
            self._send_request()
        elif self._token and now - self._request_at > self.snapshot_timeout:
            self._log(f"snapshot request {self._token} unanswered; asking again")
            self._send_request()
