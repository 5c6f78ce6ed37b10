"""The arbitration of several sources' copies of each instrument, by the exchange's change
number: per slot the first copy of each change wins, later copies are dropped (and compared
with the winner: a copy that differs is a divergence), and the merged number never goes back
but at a counted restart of the numbering.

Per slot it keeps the winning record, its number, a numbering generation and the source
that gave it, and the last HISTORY winners' numbers with a hash of their whole record but its
stamp (update time, milliseconds and exchange type, which a host that loaded the exchange's
snapshot holds apart for the same change); per source per slot the last number of that source's updates
and the generation it is in. A copy that would skip changes another source is still
streaming (a source just back from a snapshot) is held back until that stream brings them,
or stops (release_held).

A source's own numbers for an instrument go back only when the numbering starts again: its
updates come in publication order, and a snapshot is copied after every update before it
was sent. A snapshot record may however be ahead of the updates that follow it (a fan-out
reading the publisher's tape sends the changes made while it copied after the snapshot), so
a snapshot record is checked against the source's updates but never becomes their mark."""
import collections
import time

import numpy as np

from .records import INSTRUMENT_DTYPE, SLOT_COUNT

HISTORY = 8
MERGED_COUNTERS = ("accepted", "duplicates", "stale", "divergences", "restarts", "held")
_STAMP = slice(28, 36)  # update_time, update_milli_sec, type


def _fingerprint(record):
    raw = bytearray(record.tobytes())
    raw[_STAMP] = bytes(8)
    return hash(bytes(raw))
SOURCE_COUNTERS = ("wins", "duplicates", "stale", "divergences")


def _text(raw):
    return bytes(raw).split(b"\0", 1)[0].decode("ascii", "replace")


class Arbiter:
    def __init__(self, sources, log):
        """sources: objects with `name`, `health` and a `counters` dict (the counters of
        SOURCE_COUNTERS are added to it); log(line) takes the divergence and restart lines."""
        self.sources = sources
        self._log_line = log
        self._logged = 0
        self.table = np.zeros(SLOT_COUNT, dtype=INSTRUMENT_DTYPE)
        self.present = np.zeros(SLOT_COUNT, dtype=bool)
        self.counters = dict.fromkeys(MERGED_COUNTERS, 0)
        self.number = [0] * SLOT_COUNT
        self.gen = [0] * SLOT_COUNT
        self.winner = [-1] * SLOT_COUNT  # the source of the slot's record; -1: none yet
        self.history = [None] * SLOT_COUNT  # deque of (number, hash, source)
        self.held = {}  # slot: (source, number, monotonic time, awaited source) of a held copy
        self._releasing = False
        self._last = [[-1] * SLOT_COUNT for _ in sources]  # per source; -1: no copy yet
        self._gen = [[0] * SLOT_COUNT for _ in sources]
        for s in sources:
            for name in SOURCE_COUNTERS:
                s.counters.setdefault(name, 0)

    def offer(self, s, slot, record, from_snapshot=False):
        """Source index s offers its copy of `slot` (an applied update, or a record of a
        snapshot it loaded): True when it won (the merged record is now a copy of it), False
        when it was dropped."""
        n = int(record["change_no"])
        last, sgen = self._last[s], self._gen[s]
        if self.winner[slot] < 0:
            last[slot], sgen[slot] = -1 if from_snapshot else n, 0
            return self._accept(s, slot, record, n)
        if last[slot] < 0:
            sgen[slot] = self.gen[slot]
        elif n < last[slot]:
            # This source's own numbers went back: only a numbering that starts again does
            # that. Its updates are marked again from the next one.
            went_back_from = last[slot]
            last[slot] = -1 if from_snapshot else n
            if sgen[slot] >= self.gen[slot]:
                return self._restart(s, slot, record, n, "after %d" % went_back_from)
            sgen[slot] = self.gen[slot]  # joins the numbering another source started
        if not from_snapshot:
            last[slot] = n
        if sgen[slot] < self.gen[slot]:
            digest = _fingerprint(record)
            if any(number == n and d == digest for number, d, _ in self.history[slot]):
                # A copy equal to one the new numbering took: this source is in it too.
                sgen[slot] = self.gen[slot]
                return self._drop(s, "duplicates")
            return self._unless_winner_gone(s, slot, record, n, "of the numbering before")
        if n > self.number[slot]:
            awaited = self._streamer(s, slot) if n > self.number[slot] + 1 and not self._releasing else None
            if awaited is not None:
                # A stream in sequence never skips a number: this source is just back (its
                # snapshot, or its publisher's table rebuilt from the exchange's) and ahead of
                # another source's stream, which brings each change between; so too when it
                # gave the merged record itself before it went away.
                held = self.held.get(slot)
                if held is None or n >= held[1]:
                    self.held[slot] = (s, n, time.monotonic(), awaited)
                self.counters["held"] += 1
                return False
            return self._accept(s, slot, record, n)
        history = self.history[slot]
        for number, digest, by in history:
            if number == n:
                self._drop(s, "duplicates")
                if _fingerprint(record) != digest:
                    self._diverged(s, by, slot, record, n)
                return False
        if n >= history[0][0]:
            return self._drop(s, "duplicates")  # a change the merged view went past
        return self._unless_winner_gone(s, slot, record, n, "below %d" % self.number[slot])

    def _streaming(self, i):
        src = self.sources[i]
        return src.health == "live" and not getattr(src, "publisher_silent", False)

    def _streamer(self, s, slot):
        """Another source than s that gave the slot in its numbering and streams in sequence
        (so brings each of its changes), or None."""
        for j in range(len(self.sources)):
            if (j != s and self._gen[j][slot] == self.gen[slot] and self._streaming(j)
                    and (self._last[j][slot] >= 0 or self.winner[slot] == j)):
                return j
        return None

    def release_held(self, patience, again):
        """Gives back the held copies that can no longer wait (the stream they wait
        for stopped, or is later than `patience` seconds): again(source index, slot) offers that
        source's copy once more. Those the stream caught up with are forgotten."""
        now = time.monotonic()
        for slot, (s, n, since, awaited) in list(self.held.items()):
            if self.number[slot] >= n:
                del self.held[slot]
            elif not self._streaming(awaited) or now - since >= patience:
                del self.held[slot]
                self._releasing = True
                try:
                    again(s, slot)
                finally:
                    self._releasing = False

    def _unless_winner_gone(self, s, slot, record, n, how):
        """A copy that would be stale: taken instead, as a new numbering, when the source that
        gave the merged record is gone or its publisher silent (it gives nothing new). A live
        source below it is then in a numbering started again while that one was away (a
        source that never gave the instrument cannot say so by going back), or the gone one
        had started a numbering nobody else followed; either way the instrument follows the
        host that is alive instead of freezing."""
        w = self.winner[slot]
        holder = self.sources[w]
        if w == s or (holder.health != "gone" and not getattr(holder, "publisher_silent", False)):
            return self._drop(s, "stale")
        why = "which is gone" if holder.health == "gone" else "whose publisher is silent"
        return self._restart(s, slot, record, n, "%s from %s, %s" % (how, holder.name, why))

    def _log(self, line):
        # Hosts configured apart diverge on every change: the first hundred lines, then every
        # thousandth (the counters count them all).
        self._logged += 1
        if self._logged <= 100 or self._logged % 1000 == 0:
            self._log_line(line)

    def _accept(self, s, slot, record, n):
        self.table[slot] = record
        self.present[slot] = True
        self.number[slot] = n
        self.winner[slot] = s
        history = self.history[slot]
        if history is None:
            history = self.history[slot] = collections.deque(maxlen=HISTORY)
        history.append((n, _fingerprint(record), s))
        held = self.held.get(slot)
        if held is not None and n >= held[1]:
            del self.held[slot]  # the stream caught up
        self.counters["accepted"] += 1
        self.sources[s].counters["wins"] += 1
        return True

    def _restart(self, s, slot, record, n, why):
        self.gen[slot] += 1
        self._gen[s][slot] = self.gen[slot]
        self.history[slot].clear()
        self.held.pop(slot, None)
        self.counters["restarts"] += 1
        self._log("numbering restarted: %s (slot %d) change %d from %s %s" % (
            _text(record["inst_id"]), slot, n, self.sources[s].name, why))
        return self._accept(s, slot, record, n)

    def _drop(self, s, counter):
        self.counters[counter] += 1
        self.sources[s].counters[counter] += 1
        return False

    def _diverged(self, s, by, slot, record, n):
        self.counters["divergences"] += 1
        self.sources[s].counters["divergences"] += 1
        self._log("divergence: %s (slot %d) change %d from %s differs from %s's, which won" % (
            _text(record["inst_id"]), slot, n, self.sources[s].name, self.sources[by].name))
