"""mdfeed.Subscriber over several fan-outs of one market: the arbitration by change number
against two scripted fan-outs in this process (first copy wins, divergences, restarts and
recoveries of one source, the numbering starting again, one source's gap, a dead source),
and a merged replica of two real mdfanout processes over one mdpublisher, one of them
killed, equal to the table and the truth."""
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import mdfeed
from mdfeed import merge
from mdfeed import subscriber as fs
from conftest import DEADLINE, ROOT, remove_segments, wait_for
from test_subscriber import Scripted, frame, replica_ends_equal, start_fanout, start_publisher, zmq

SILENCE = 0.5


def rec(slot, n, px=None):
    """Change n of instrument `slot`: the same record on every host unless px says otherwise."""
    r = np.zeros(1, dtype=mdfeed.INSTRUMENT_DTYPE)[0]
    r["inst_id"] = b"I%d" % slot
    r["change_no"] = n
    r["last_px"] = 100 + n if px is None else px
    return r


def publish(server, slot, n, px=None):
    server.seq += 1
    server.table[slot] = rec(slot, n, px)
    server.send(frame(fs.KIND_UPDATE, server.seq, entries=[(slot, server.table[slot])], **server.kw))


class Merged:
    """Two scripted fan-outs A and B of one market and a subscriber of both, with what its
    callbacks saw."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.a, self.b = self.server("a"), self.server("b")
        self.sub = mdfeed.Subscriber(sources=[(s.updates, s.snapshots) for s in (self.a, self.b)], silence=SILENCE,
                                     snapshot_retry=0.02)
        self.seen, self.log, self.health, self.states = [], [], [], []
        self.sub.on_update = lambda slot, r, h: self.seen.append((slot, int(r["change_no"]), h["source"],
                                                                 float(r["last_px"]), h["kind"]))
        self.sub.on_log = self.log.append
        self.sub.on_health = lambda name, health, why: self.health.append((name, health))
        self.sub.on_state = lambda state, why: self.states.append(state)
        # A first, so that its snapshot gives the market and B's copies of it are duplicates.
        self.running = [self.a]
        self.pump(lambda: self.sub.health["A"] == "live", "A live")
        self.running = [self.a, self.b]
        self.pump(lambda: self.sub.health == {"A": "live", "B": "live"}, "both sources live")

    def server(self, name, fanout_run=11):
        path = self.tmp_path / name
        path.mkdir(exist_ok=True)
        server = Scripted(path)
        server.kw["fanout_run"] = fanout_run
        server.table = {1: rec(1, 1), 2: rec(2, 1)}
        return server

    def pump(self, cond, what):
        end = time.monotonic() + DEADLINE
        while not cond():
            assert time.monotonic() < end, "timed out waiting for " + what
            for server in self.running:
                server.step()
            self.sub.poll(1)

    def kill(self, name):
        """Fan-out A or B goes away; returns once the subscriber calls it gone."""
        server = self.a if name == "A" else self.b
        server.close()
        self.running = [s for s in self.running if s is not server]
        self.pump(lambda: self.sub.health[name] == "gone", name + " gone")

    def updates(self, slot):
        return [(n, source) for s, n, source, _, kind in self.seen if s == slot and kind == fs.KIND_UPDATE]

    def close(self):
        self.sub.close()
        for server in (self.a, self.b):
            if not server.pub.closed:
                server.close()


@pytest.fixture
def merged(tmp_path):
    m = Merged(tmp_path)
    yield m
    m.close()


def never_backwards(seen, restarts=()):
    """Slots whose change number went down at the callback, but at the (slot, number) restarts."""
    last, out = {}, []
    for slot, n, *_ in seen:
        if slot in last and n <= last[slot] and (slot, n) not in restarts:
            out.append((slot, last[slot], n))
        last[slot] = n
    return out


def test_the_first_snapshot_gives_each_instrument_once(merged):
    assert sorted((s, n) for s, n, *_ in merged.seen) == [(1, 1), (2, 1)]
    assert {kind for *_, kind in merged.seen} == {fs.KIND_SNAPSHOT}
    c = merged.sub.counters
    assert (c["accepted"], c["duplicates"], c["stale"], c["divergences"]) == (2, 2, 0, 0)
    assert merged.states == ["live"]
    assert [h for h in merged.health if h[0] == "A"] == [("A", "recovering"), ("A", "live")]


def test_first_copy_of_each_change_wins_and_later_ones_are_counted(merged):
    a, b, sub = merged.a, merged.b, merged.sub
    # (first, second) for changes 2..5 of slot 1; change 6 reaches B only.
    for n, (first, second) in enumerate([(a, b), (b, a), (b, a), (a, b)], start=2):
        publish(first, 1, n)
        merged.pump(lambda: sub.copy(1)["change_no"] == n, "change %d" % n)
        dups = sub.counters["duplicates"]
        publish(second, 1, n)
        merged.pump(lambda: sub.counters["duplicates"] == dups + 1, "the second copy of change %d" % n)
    publish(b, 1, 6)
    merged.pump(lambda: sub.copy(1)["change_no"] == 6, "change 6")
    assert merged.updates(1) == [(2, "A"), (3, "B"), (4, "B"), (5, "A"), (6, "B")]
    assert sub.source_of(1) == "B" and sub.copy(1)["last_px"] == 106
    A, B = (s.counters for s in sub.sources)
    assert (A["wins"], A["duplicates"], B["wins"], B["duplicates"]) == (2 + 2, 2, 3, 2 + 2)
    assert sub.counters["divergences"] == 0 and sub.counters["stale"] == 0
    assert A["updates_applied"] == 4 and B["updates_applied"] == 5


def test_a_differing_later_copy_is_a_divergence_and_never_applied(merged):
    a, b, sub = merged.a, merged.b, merged.sub
    publish(a, 1, 2)
    merged.pump(lambda: sub.copy(1)["change_no"] == 2, "change 2 from A")
    publish(b, 1, 2, px=999.0)
    merged.pump(lambda: sub.counters["divergences"] == 1, "the divergence")
    assert sub.copy(1)["last_px"] == 102 and sub.source_of(1) == "A"
    assert sub.sources[1].counters["divergences"] == 1 and sub.sources[0].counters["divergences"] == 0
    lines = [x for x in merged.log if "divergence" in x]
    assert len(lines) == 1 and all(w in lines[0] for w in ("I1", "slot 1", "change 2", "from B", "A's")), lines
    # The same change again, equal to the winner: a duplicate only.
    publish(b, 1, 3)
    merged.pump(lambda: sub.copy(1)["change_no"] == 3, "change 3 from B")
    publish(a, 1, 3)
    merged.pump(lambda: sub.sources[0].counters["duplicates"] == 1, "A's copy of change 3")
    assert sub.counters["divergences"] == 1
    assert merged.updates(1) == [(2, "A"), (3, "B")]


def gap(server):
    server.seq += 3
    return frame(fs.KIND_UPDATE, server.seq, entries=[(2, server.table[2])], **server.kw)


def new_fanout_run(server):
    server.kw["fanout_run"] += 1
    server.seq = 1
    return frame(fs.KIND_HEARTBEAT, 1, **server.kw)


def new_publisher_run(server):
    server.kw.update(run_id=server.kw.get("run_id", 22) + 1, epoch=server.kw.get("epoch", 33) + 1)
    server.seq += 1
    return frame(fs.KIND_EVENT, server.seq, fs.EVENT_RESTARTED, **server.kw)


def test_a_source_that_resynchronises_never_moves_an_instrument_back(merged):
    """B lags: A took slot 1 to change 12; B's snapshots after each provocation hold slot 1
    at older changes (inside and beyond the history); none of them is delivered, and B's
    replay of the changes it missed is all duplicates, until it has a newer one."""
    a, b, sub = merged.a, merged.b, merged.sub
    for n in range(2, 13):
        publish(a, 1, n)
    merged.pump(lambda: sub.copy(1)["change_no"] == 12, "A's change 12")
    for number, provoke in ((3, gap), (10, new_fanout_run), (11, new_publisher_run)):
        b.table[1] = rec(1, number)
        snapshots, seen = sub.sources[1].counters["snapshots"], len(merged.seen)
        b.send(provoke(b))
        merged.pump(lambda: sub.sources[1].counters["snapshots"] == snapshots + 1 and sub.sources[1].state == "live",
                    "B's snapshot after " + provoke.__name__)
        assert merged.seen[seen:] == [], provoke.__name__
        assert sub.copy(1)["change_no"] == 12 and sub.state == "live"
    assert sub.counters["stale"] == 1  # change 3: older than the history
    for n in range(11, 14):
        publish(b, 1, n)
    merged.pump(lambda: sub.copy(1)["change_no"] == 13, "B's change 13")
    assert merged.updates(1)[-2:] == [(12, "A"), (13, "B")]
    assert never_backwards(merged.seen) == []
    assert merged.states == ["live"]
    assert sub.counters["divergences"] == 0


def changes_2_and_3_from_a_then_b(merged):
    a, b, sub = merged.a, merged.b, merged.sub
    for n in (2, 3):
        publish(a, 1, n)
        merged.pump(lambda: sub.copy(1)["change_no"] == n, "A's change %d" % n)
        publish(b, 1, n)
        merged.pump(lambda: sub.counters["duplicates"] == 2 + n - 1, "B's change %d" % n)


def test_a_snapshot_ahead_of_the_updates_after_it_is_no_restart(merged):
    """A fan-out reading the tape copies its snapshot after the last update it sent, and sends
    the changes made meanwhile after it: B's snapshot holds change 5 of slot 1, its next
    updates carry changes 4, 5 and 6. Change 4 is older, not a new numbering."""
    b, sub = merged.b, merged.sub
    changes_2_and_3_from_a_then_b(merged)
    b.table[1] = rec(1, 5)
    b.send(gap(b))
    merged.pump(lambda: sub.copy(1)["change_no"] == 5, "B's snapshot with change 5")
    for n in (4, 5, 6):
        publish(b, 1, n)
    merged.pump(lambda: sub.copy(1)["change_no"] == 6, "B's change 6")
    assert merged.updates(1)[-1] == (6, "B") and (1, 5, "B", 105.0, fs.KIND_SNAPSHOT) in merged.seen
    assert never_backwards(merged.seen) == []
    # Change 4, older than B's own replica held, never leaves B's source; 5 is a duplicate
    # (B's others: the first snapshot's two records, changes 2 and 3, slot 2 in its second
    # snapshot).
    assert sub.sources[1].older == 1
    assert sub.counters["restarts"] == 0 and sub.sources[1].counters["stale"] == 0
    assert sub.sources[1].counters["duplicates"] == 2 + 2 + 1 + 1


def test_one_sources_gap_asks_that_source_only_and_the_merged_view_stays_live(merged):
    a, b, sub = merged.a, merged.b, merged.sub
    requests, health = (a.requests, b.requests), len(merged.health)
    a.table[2] = rec(2, 2)
    a.send(gap(a))
    merged.pump(lambda: sub.sources[0].counters["gaps"] == 1, "A's gap")
    publish(b, 1, 2)  # while A recovers
    merged.pump(lambda: sub.copy(1)["change_no"] == 2 and sub.sources[0].state == "live", "A live again")
    assert (a.requests, b.requests) == (requests[0] + 1, requests[1])
    assert sub.sources[1].counters["resyncs"] == 0 and sub.sources[0].counters["resyncs"] == 1
    assert merged.health[health:] == [("A", "recovering"), ("A", "live")] and merged.states == ["live"]
    assert (2, 2, "A", 102.0, fs.KIND_SNAPSHOT) in merged.seen  # A's snapshot had what B had not


def test_a_dead_source_goes_silent_then_gone_while_the_merged_view_stays_live(merged):
    a, sub = merged.a, merged.sub
    merged.kill("B")
    publish(a, 1, 2)
    merged.pump(lambda: sub.copy(1)["change_no"] == 2, "A's change 2")
    b_health = [h for n, h in merged.health if n == "B"]
    assert b_health == ["recovering", "live", "silent", "gone"]
    assert merged.states == ["live"] and sub.health["A"] == "live"
    assert sub.sources[0].counters["resyncs"] == 0 and sub.sources[1].counters["resyncs"] == 1
    assert any(x.startswith("source B: resynchronising: no message") for x in merged.log), merged.log
    # B comes back (a new fan-out run) lagging: live again, nothing delivered backwards.
    merged.b = merged.server("b", fanout_run=12)
    merged.running = [a, merged.b]
    merged.pump(lambda: sub.health["B"] == "live", "B live again")
    publish(merged.b, 1, 3)
    merged.pump(lambda: sub.copy(1)["change_no"] == 3, "B's change 3")
    assert merged.updates(1) == [(2, "A"), (3, "B")] and never_backwards(merged.seen) == []


def renumber(merged, index, slot, n, px=None):
    """The exchange numbers `slot` again from n on source `index`'s host: its publisher drops
    the lower numbers as stale until it rebuilds from a snapshot, which moves its epoch; the
    source resynchronises and loads that snapshot."""
    server = (merged.a, merged.b)[index]
    server.table[slot] = rec(slot, n, px)
    server.kw["epoch"] = server.kw.get("epoch", 33) + 1
    src = merged.sub.sources[index]
    merged.pump(lambda: src.epoch == server.kw["epoch"] and src.state == "live",
                "source %s live on its publisher's new epoch" % src.name)


def test_numbering_that_starts_again_never_freezes_an_instrument(merged):
    """The exchange numbers afresh (a new session): the first source to go back starts the
    new numbering, the other joins it when it goes back too, and its copies of the old
    numbering still in flight are stale."""
    a, b, sub = merged.a, merged.b, merged.sub
    changes_2_and_3_from_a_then_b(merged)
    renumber(merged, 0, 1, 1, px=7.0)  # the new session's change 1, in A's rebuilt table
    assert sub.counters["restarts"] == 1
    assert sub.copy(1)["last_px"] == 7.0 and sub.source_of(1) == "A"
    lines = [x for x in merged.log if "numbering restarted" in x]
    assert len(lines) == 1 and all(w in lines[0] for w in ("I1", "slot 1", "change 1", "from A", "after 3")), lines
    publish(b, 1, 4)  # the old session's last change, late
    merged.pump(lambda: sub.sources[1].counters["stale"] == 1, "B's late change of the old numbering")
    duplicates = sub.sources[1].counters["duplicates"]
    renumber(merged, 1, 1, 1, px=7.0)  # B goes back too: it joins
    assert sub.sources[1].counters["duplicates"] > duplicates, "B's change 1 of the new numbering"
    publish(b, 1, 2, px=8.0)
    merged.pump(lambda: sub.copy(1)["change_no"] == 2, "the new numbering's change 2 from B")
    assert merged.updates(1) == [(2, "A"), (3, "A"), (2, "B")]
    assert (1, 1, "A", 7.0, fs.KIND_SNAPSHOT) in merged.seen
    assert never_backwards(merged.seen, restarts={(1, 1)}) == []
    assert sub.counters["restarts"] == 1 and sub.counters["divergences"] == 0


def test_a_copy_equal_to_one_of_the_new_numbering_joins_it(merged):
    """A numbers slot 1 again from 1 and goes on to 5; B, whose numbers never went back, gives
    a copy of change 5 equal to A's: it is in A's numbering, and races A again."""
    a, b, sub = merged.a, merged.b, merged.sub
    changes_2_and_3_from_a_then_b(merged)
    renumber(merged, 0, 1, 1)
    for n in (2, 3, 4, 5):
        publish(a, 1, n)
    merged.pump(lambda: sub.copy(1)["change_no"] == 5 and sub.counters["restarts"] == 1, "A's new numbering")
    duplicates = sub.sources[1].counters["duplicates"]
    publish(b, 1, 5)
    merged.pump(lambda: sub.sources[1].counters["duplicates"] == duplicates + 1, "B's copy of change 5")
    publish(b, 1, 6)
    merged.pump(lambda: sub.source_of(1) == "B", "B's change 6")
    assert merged.updates(1)[-2:] == [(5, "A"), (6, "B")] and sub.sources[1].counters["stale"] == 0


def test_a_numbering_started_by_a_source_now_gone_does_not_hold_the_others(merged):
    """A numbers slot 1 again and dies; B's copies, of the numbering before, are stale while A
    is there and followed once A is gone."""
    a, b, sub = merged.a, merged.b, merged.sub
    changes_2_and_3_from_a_then_b(merged)
    renumber(merged, 0, 1, 1)
    assert sub.counters["restarts"] == 1, "A's new numbering"
    publish(b, 1, 4)
    merged.pump(lambda: sub.sources[1].counters["stale"] == 1, "B's change 4 of the numbering before")
    merged.kill("A")
    publish(b, 1, 5)
    merged.pump(lambda: sub.source_of(1) == "B", "B's change 5")
    assert merged.updates(1) == [(2, "A"), (3, "A"), (5, "B")] and sub.counters["restarts"] == 2
    assert any("of the numbering before from A, which is gone" in x for x in merged.log), merged.log
    publish(b, 1, 6)
    merged.pump(lambda: sub.copy(1)["change_no"] == 6, "B's change 6")


def test_a_source_without_history_is_not_frozen_below_a_gone_sources_numbers(merged):
    """Slot 7 came from B only, up to change 50; the session starts again while B is away, and
    A, which never had slot 7, gives it from change 2. While B is live that copy is older
    than B's; once B is gone, A's numbers are the instrument's."""
    a, b, sub = merged.a, merged.b, merged.sub
    publish(b, 7, 50)
    merged.pump(lambda: sub.source_of(7) == "B", "B's slot 7")
    publish(a, 7, 2)
    merged.pump(lambda: sub.sources[0].counters["stale"] == 1, "A's change 2 of slot 7, while B is live")
    merged.kill("B")
    publish(a, 7, 3)
    merged.pump(lambda: sub.source_of(7) == "A", "A's change 3 of slot 7")
    assert merged.updates(7) == [(50, "B"), (3, "A")] and sub.counters["restarts"] == 1
    assert any("numbering restarted" in x and "which is gone" in x for x in merged.log), merged.log


class FakeSource:
    def __init__(self, name):
        self.name, self.health, self.counters = name, "live", {}


def test_a_flood_of_divergences_is_counted_whole_and_logged_a_hundred_and_one_times():
    """Hosts configured apart differ on every change: each is counted, the log takes the first
    hundred lines and then every thousandth."""
    lines = []
    arbiter = merge.Arbiter([FakeSource("A"), FakeSource("B")], lines.append)
    for n in range(1, 1201):  # each slot's changes numbered one by one, as a publisher does
        slot, change = n % 16, n // 16 + 1
        assert arbiter.offer(0, slot, rec(slot, change))
        assert not arbiter.offer(1, slot, rec(slot, change, px=-1.0))
    assert arbiter.counters["divergences"] == 1200 and arbiter.counters["duplicates"] == 1200
    assert len(lines) == 101 and "change %d " % (1000 // 16 + 1) in lines[-1] and all("divergence" in x for x in lines)


def stamped(slot, n, time_of_day=93000 + 7, kind=1, px=None):
    r = rec(slot, n, px)
    r["update_time"], r["update_milli_sec"], r["type"] = time_of_day, 500, kind
    return r


def test_a_copy_stamped_by_the_exchanges_snapshot_is_the_same_change_and_another_book_a_divergence():
    """A host that loaded the exchange's snapshot holds the snapshot's time and no exchange
    type for an instrument until its next change: its copy of a change is no divergence. A
    copy with another book is."""
    arbiter = merge.Arbiter([FakeSource("A"), FakeSource("B")], [].append)
    assert arbiter.offer(0, 3, stamped(3, 10))
    assert not arbiter.offer(1, 3, stamped(3, 10, time_of_day=90000, kind=0), from_snapshot=True)
    assert arbiter.offer(1, 3, stamped(3, 11, time_of_day=90000, kind=0), from_snapshot=True)
    assert not arbiter.offer(0, 3, stamped(3, 11))
    assert arbiter.counters["divergences"] == 0 and arbiter.counters["duplicates"] == 2
    assert arbiter.offer(0, 3, stamped(3, 12))
    assert not arbiter.offer(1, 3, stamped(3, 12, time_of_day=90000, kind=0, px=1.0))
    assert arbiter.counters["divergences"] == 1


@pytest.mark.parametrize("stream_stops,late,streamed,given_back", [
    (False, False, 12, False),
    (True, False, 12, True),
    (False, True, 12, True),
    (True, True, 14, False),
], ids=["waits", "stream-stopped", "stream-late", "caught-up"])
@pytest.mark.parametrize("from_snapshot", [True, False], ids=["snapshot", "update"])
def test_a_copy_ahead_of_a_streaming_source_is_held(stream_stops, late, streamed, given_back, from_snapshot):
    """A's copy of change 14 (of its snapshot, or its first update after it) while B, whose
    copy of 11 was taken, streams: held, so that B's 12 and 13 are not skipped; given back once
    B's stream stops or is late, forgotten once B brought 14."""
    a, b = FakeSource("A"), FakeSource("B")
    arbiter = merge.Arbiter([a, b], [].append)
    assert arbiter.offer(1, 3, rec(3, 11))
    assert not arbiter.offer(0, 3, rec(3, 14), from_snapshot=from_snapshot)
    assert arbiter.counters["held"] == 1 and arbiter.winner[3] == 1
    for n in range(12, streamed + 1):
        assert arbiter.offer(1, 3, rec(3, n))
    if stream_stops:
        b.health = "silent"
    again = []
    arbiter.release_held(0.0 if late else 60.0,
                         lambda s, slot: again.append(arbiter.offer(s, slot, rec(3, 14), from_snapshot=True)))
    assert again == ([True] if given_back else [])
    assert arbiter.number[3] == max(streamed, 14 if given_back else 0)
    assert bool(arbiter.held) == (not given_back and streamed < 14)


def test_the_winners_own_source_back_ahead_is_held_and_a_skip_no_stream_fills_is_taken():
    """A gave change 11 (B's copy a duplicate) and comes back at 14: held for B's 12 and 13.
    Once A has stopped streaming, B's own skip is taken: nothing else would bring it."""
    a, b = FakeSource("A"), FakeSource("B")
    arbiter = merge.Arbiter([a, b], [].append)
    assert arbiter.offer(0, 3, rec(3, 11)) and not arbiter.offer(1, 3, rec(3, 11))
    assert not arbiter.offer(0, 3, rec(3, 14), from_snapshot=True) and arbiter.counters["held"] == 1
    assert all(arbiter.offer(1, 3, rec(3, n)) for n in (12, 13, 14)) and not arbiter.held
    assert not arbiter.offer(1, 3, rec(3, 17)) and arbiter.counters["held"] == 2
    a.health = "gone"
    assert arbiter.offer(1, 3, rec(3, 18)) and arbiter.number[3] == 18


def test_one_source_named_in_sources_is_the_single_source_subscriber(tmp_path):
    server = Scripted(tmp_path)
    sub = mdfeed.Subscriber(sources=[mdfeed.Source(server.updates, server.snapshots, name="east")],
                            context=server.ctx)
    try:
        seen = []
        sub.on_update = lambda slot, r, h: seen.append((slot, float(r["last_px"]), h["source"]))
        end = time.monotonic() + DEADLINE
        while not (sub.state == "live" and seen):
            assert time.monotonic() < end, "the update after the snapshot"
            server.step()
            if sub.state == "live" and server.seq == 10:
                publish(server, 1, 5)
            sub.poll(1)
        assert seen == [(1, 105.0, "east")]  # the snapshot is loaded, not delivered, as always
        assert sub.last_seq == 11 and sub.counters["updates_applied"] == 1 and "accepted" not in sub.counters
        assert sub.health == {"east": "live"}
    finally:
        sub.close()
        server.close()


@pytest.mark.parametrize("kwargs,error", [
    ({"sources": []}, "no source"),
    ({"sources": ["ipc:///tmp/x"]}, "no snapshot endpoint"),
    ({"sources": [("tcp://127.0.0.1:1", None, "A"), ("tcp://127.0.0.1:3", None, "A")]}, "two sources of one name"),
    ({"updates": "tcp://127.0.0.1:1", "sources": ["tcp://127.0.0.1:3"]}, "not both"),
])
def test_sources_that_cannot_be_subscribed_to_are_refused(kwargs, error):
    with pytest.raises(ValueError, match=error):
        mdfeed.Subscriber(**kwargs)


def key_files(tmp_path, name, secret_mode=0o600):
    """A CURVE key pair in NAME.pub and NAME.key, as mdfanout --keygen writes them: (files, secret key)."""
    public, secret = zmq.curve_keypair()
    pub, key = tmp_path / (name + ".pub"), tmp_path / (name + ".key")
    pub.write_bytes(public + b"\n")
    key.write_bytes(secret + b"\n")
    key.chmod(secret_mode)
    return (str(pub), str(key)), secret


@pytest.mark.parametrize("curve", [False, True], ids=["plain", "curve"])
def test_tail_prints_the_merged_feed_of_two_fanouts(tmp_path, curve):
    """python3 -m mdfeed tail with two --connect: the market of the first snapshot, then each
    change once, tagged with the source whose copy won; the counters at the end. With CURVE,
    each fan-out has its own server key."""
    servers, args = [], [sys.executable, "-m", "mdfeed", "tail", "-n", "6", "--silence", "0.5"]
    if curve:
        (client_pub, client_key), _ = key_files(tmp_path, "client")
        args += ["--curve-public-key", client_pub, "--curve-secret-key", client_key]
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        server_secret = None
        if curve:
            (server_pub, _), server_secret = key_files(tmp_path, name)
            args += ["--curve-server-key", server_pub]
        servers.append(Scripted(tmp_path / name, server_secret))
        servers[-1].table = {1: rec(1, 1), 2: rec(2, 1)}
    out, err = tmp_path / "tail.out", tmp_path / "tail.err"
    for server in servers:
        args += ["--connect", server.updates, "--snapshots", server.snapshots]
    with open(out, "w") as o, open(err, "w") as e:
        tail = subprocess.Popen(args, cwd=os.path.join(ROOT, "python"), stdout=o, stderr=e)
    try:
        def pump(cond, what):
            end = time.monotonic() + DEADLINE
            while not cond():
                assert time.monotonic() < end, "timed out waiting for %s: %s" % (what, err.read_text())
                for server in servers:
                    server.step()
                time.sleep(0.005)
        pump(lambda: all("source %s: live" % n in err.read_text() for n in "AB"), "both sources live")
        for n in range(2, 6):
            for server in servers:
                publish(server, 1, n)
        pump(lambda: tail.poll() is not None, "tail to stop after six updates")
        assert tail.returncode == 0, err.read_text()
        lines = out.read_text().splitlines()
        changes = [(int(x.split()[3]), int(x.split()[5])) for x in lines]
        assert sorted(changes[:2]) == [(1, 1), (2, 1)] and changes[2:] == [(1, n) for n in range(2, 6)], lines
        assert all(x.startswith("SHFE I") and x[-4:] in (" [A]", " [B]") for x in lines), lines
        # The second copies of the last changes may come after tail has stopped.
        assert re.search(r"^mdfeed: merged: 6 accepted, \d+ duplicates, 0 stale, 0 divergences, 0 restarts, 0 held$",
                         err.read_text(), re.M), err.read_text()
    finally:
        if tail.poll() is None:
            tail.kill()
            tail.wait()
        for server in servers:
            server.close()


TWO = ["--connect", "tcp://127.0.0.1:1", "--connect", "tcp://127.0.0.1:3"]


@pytest.mark.parametrize("args,message", [
    (["--snapshots", "ipc:///tmp/s"], "--snapshots given for no --connect"),
    (["--connect", "ipc:///tmp/u"], "no snapshot endpoint for ipc:///tmp/u"),
    (TWO + ["--curve-server-key", "PUB"], "CURVE needs --curve-server-key, --curve-public-key and"),
    (TWO + ["--curve-server-key", "PUB"] * 3 + ["--curve-public-key", "PUB", "--curve-secret-key", "KEY"],
     "3 --curve-server-key for 2 --connect"),
    (TWO + ["--curve-server-key", "PUB", "--curve-public-key", "PUB", "--curve-secret-key", "OPEN"],
     "secret key file OPEN is readable by others"),
    (TWO + ["--curve-server-key", "SHORT", "--curve-public-key", "PUB", "--curve-secret-key", "KEY"],
     "key file SHORT does not hold a 40-character Z85 key"),
    (TWO + ["--curve-server-key", "NONE", "--curve-public-key", "PUB", "--curve-secret-key", "KEY"],
     "key file NONE: No such file"),
])
def test_tail_refuses_fanouts_it_cannot_follow(tmp_path, args, message):
    (pub, key), _ = key_files(tmp_path, "good")
    (_, open_key), _ = key_files(tmp_path, "open", secret_mode=0o644)
    (tmp_path / "short.pub").write_text("abc\n")
    files = {"PUB": pub, "KEY": key, "OPEN": open_key, "SHORT": str(tmp_path / "short.pub"),
             "NONE": str(tmp_path / "none.pub")}
    args = [files.get(a, a) for a in args]
    for placeholder, path in files.items():
        message = message.replace(placeholder, path)
    res = subprocess.run([sys.executable, "-m", "mdfeed", "tail"] + args, cwd=os.path.join(ROOT, "python"),
                         capture_output=True, text=True, timeout=DEADLINE)
    assert (res.returncode, res.stdout) == (2, "") and message in res.stderr, res.stderr


def test_the_merged_replica_of_two_real_fanouts_equals_table_and_truth(tmp_path):
    """Two mdfanout processes over one mdpublisher on the simulator; fan-out B killed (-9) while
    the market moves. Every change reaches the callback at most once and never backwards; B
    goes gone, the merged view stays live, and ends equal to the table and the truth."""
    work = str(tmp_path)
    config, keys, sim, pub = start_publisher(work, "merged", seconds=10)
    fans, sources = [], []
    for name in ("a", "b"):
        fan, updates, snapshots = start_fanout(work, keys, "mdfanout-" + name)
        fans.append(fan)
        sources.append((updates, snapshots))
    sub = mdfeed.Subscriber(sources=sources, silence=SILENCE)
    seen, states = [], []
    sub.on_update = lambda slot, r, h: seen.append((slot, int(r["change_no"])))
    sub.on_state = lambda state, why: states.append(state)
    try:
        def polled(cond):
            def check():
                sub.poll(10)
                return cond()
            return check
        wait_for(polled(lambda: sub.health == {"A": "live", "B": "live"}), "both sources live")
        wait_for(polled(lambda: sub.sources[1].counters["updates_applied"] > 20), "B applying updates")
        assert sim.proc.poll() is None, "the market should still be running"
        fans[1].proc.kill()
        wait_for(polled(lambda: sub.health["B"] == "gone"), "B gone")
        replica_ends_equal(sub, config, work, sim)
        assert never_backwards(seen) == []
        c = sub.counters
        assert c["divergences"] == 0 and c["restarts"] == 0 and c["duplicates"] > 0, c
        assert states == ["live"]
        assert sub.sources[0].counters["resyncs"] == 0, sub.sources[0].counters
    finally:
        sub.close()
        for fan in fans:
            fan.stop(signal.SIGTERM)
        pub.stop()
        sim.stop(signal.SIGTERM)
        remove_segments(keys)
