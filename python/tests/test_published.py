"""Table and follow() on a real mdpublisher fed by the simulator: the table ends equal to
the simulator's truth, the ring's updates are whole records, the command line works."""
import os
import subprocess
import sys

import pytest

import mdfeed
from conftest import ROOT, DEADLINE

NUMBERS = ("change_no", "volume", "bid_totvol", "ask_totvol")
DOUBLES = ("last_px", "turnover", "open_interest", "bid_totamount", "ask_totamount", "highest_price",
           "lowest_price")


def differences(table, truth):
    out = []
    for row in truth:
        slot = int(row["slot"])
        copy = table.read(slot)
        rec = copy.record
        if copy.status != "ok":
            out.append("slot %d: %s" % (slot, copy.status))
        if rec["inst_id"].decode() != row["inst_id"]:
            out.append("slot %d id %r, truth %s" % (slot, rec["inst_id"], row["inst_id"]))
        for name in NUMBERS:
            if int(rec[name]) != int(row[name]):
                out.append("%s %s %d, truth %s" % (row["inst_id"], name, int(rec[name]), row[name]))
        for name in DOUBLES:
            if float(rec[name]) != float(row[name]):
                out.append("%s %s %r, truth %s" % (row["inst_id"], name, float(rec[name]), row[name]))
        for side in ("bid", "ask"):
            for k in range(5):
                got = (float(rec[side + "_px"][k]), int(rec[side + "_vol"][k]))
                want = (float(row["%s_px%d" % (side, k + 1)]), int(row["%s_vol%d" % (side, k + 1)]))
                if got != want:
                    out.append("%s %s level %d %s, truth %s" % (row["inst_id"], side, k + 1, got, want))
    return out


def test_the_table_ends_as_the_market_did(published_market):
    table, truth = published_market["table"], published_market["truth"]
    assert len(truth) == 32
    diffs = differences(table, truth)
    assert diffs == [], "\n".join(diffs[:20])
    assert table.instrument_counts == (16, 16)
    assert table.state == "live" and table.heartbeat_age < 5.0
    counters = table.counters
    assert counters["published"] == table.ring_count > 1000
    assert counters["snapshot_phases"] >= 1


def test_follow_saw_whole_updates_in_change_order(published_market):
    table, events = published_market["table"], published_market["events"]
    updates = [e for e in events if e.kind == "update"]
    assert len(updates) > 1000, "follow() saw only %d updates" % len(updates)
    assert [e for e in events if e.kind != "update"] == [], "a lap or restart in a quiet run"
    truth_slots = {int(r["slot"]): r for r in published_market["truth"]}
    every_change = published_market["every_change"]
    assert every_change, "mdpublisher keeps a tape by default: " + str(table.tape_error)
    last = {}
    for e in updates:
        assert e.slot in truth_slots and e.status == "ok"
        assert e.record["inst_id"].decode() == truth_slots[e.slot]["inst_id"]
        change = int(e.record["change_no"])
        assert change >= last.get(e.slot, 0), "slot %d went back from %d to %d" % (e.slot, last[e.slot], change)
        # From the tape each change comes once: never the same number twice.
        assert not every_change or change > last.get(e.slot, -1), "slot %d: change %d twice" % (e.slot, change)
        last[e.slot] = change
    # The last update seen of each instrument is its final state.
    for slot, change in last.items():
        assert change == int(truth_slots[slot]["change_no"])


def run_cli(*args, config=None):
    cmd = [sys.executable, "-m", "mdfeed"] + (["--config", config] if config else []) + list(args)
    return subprocess.run(cmd, cwd=os.path.join(ROOT, "python"), capture_output=True, text=True, timeout=DEADLINE)


def test_tail_printed_updates_while_the_market_moved(published_market):
    code, out, err = published_market["tail"]
    assert code == 0, err
    lines = out.splitlines()
    assert len(lines) == 20
    ids = {r["inst_id"] for r in published_market["truth"]}
    for l in lines:
        exchange, inst = l.split()[:2]
        assert exchange in ("SHFE", "INE") and inst in ids, l


def test_book_shows_the_final_levels(published_market):
    row = published_market["truth"][0]
    res = run_cli("book", row["inst_id"], config=published_market["config"])
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0].startswith("%s %s (number %s, slot %s) change %s" % (row["exchange"], row["inst_id"],
                                                                         row["inst_no"], row["slot"],
                                                                         row["change_no"]))
    for k in range(1, 6):
        fields = lines[4 + k].split()
        assert fields == [str(k), "%.2f" % float(row["bid_px%d" % k]), row["bid_vol%d" % k],
                          "%.2f" % float(row["ask_px%d" % k]), row["ask_vol%d" % k]]


@pytest.mark.parametrize("args,message", [
    (["-t", "/nonexistent/key_e"], "table key file /nonexistent/key_e"),
    (["-t", "KEY_F"], "has 131072 bytes, expected 6881296"),   # ring key given as the table's
    (["-t", "FRESH"], "no table segment"),
])
def test_bad_key_files_give_one_line_and_status_1(published_market, tmp_path, args, message):
    fresh = tmp_path / "fresh"
    fresh.write_text("")
    args = [a.replace("KEY_F", published_market["keys"][1]).replace("FRESH", str(fresh)) for a in args]
    res = run_cli(*args, "book", "0", config=published_market["config"])
    assert res.returncode == 1
    assert res.stdout == "" and len(res.stderr.splitlines()) == 1 and message in res.stderr, res.stderr


def test_book_of_an_unknown_instrument_fails(published_market):
    res = run_cli("book", "zz9999", config=published_market["config"])
    assert res.returncode == 1 and "no instrument zz9999" in res.stderr
