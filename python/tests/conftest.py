"""Fixtures: the project's programs on the simulator, each on a virtual card of its own.

MDFEED_BUILD_DIR names the build folder (default: build/ of the source tree)."""
import csv
import os
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import mdfeed  # noqa: E402
from loopback_ports import loopback_port, loopback_ports  # noqa: E402,F401  (servers' ports)

DEADLINE = 60.0  # seconds for anything the tests wait for


def build_dir():
    return os.path.abspath(os.environ.get("MDFEED_BUILD_DIR", os.path.join(ROOT, "build")))


def program(name):
    path = os.path.join(build_dir(), "bin", name)
    if not os.access(path, os.X_OK):
        pytest.fail("%s is missing: build the project first (./run build)" % path)
    return path


def wait_for(cond, what, seconds=DEADLINE):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    pytest.fail("gave up after %d s waiting for %s" % (seconds, what))


class Child:
    def __init__(self, args, cwd, name):
        self.name = name
        self.log = os.path.join(cwd, name + ".log")
        self._out = open(self.log, "w")
        self.proc = subprocess.Popen(args, cwd=cwd, stdout=self._out, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode


def read_truth(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def start_sim(work, device, seconds, instruments=16):
    sim = Child([program("exanic-sim"), "serve", "--device", device, "--duration", str(seconds), "--instruments",
                 str(instruments), "--truth", "truth.csv", "--status", "0", "--seed", "7"], work, "sim")
    wait_for(lambda: "serving" in sim.text() or sim.proc.poll() is not None, "exanic-sim to serve")
    assert sim.proc.poll() is None, sim.text()
    return sim


def write_config(work, device, extra=""):
    path = os.path.join(work, "feed.ini")
    with open(path, "w") as f:
        f.write("[config]\ndevice = %s\ninsts = all\nshfe2ps = enabled\nine2ps = enabled\ncpucore = -1\n"
                "log_level = 3\ntimeout_cnt = 1\n%s" % (device, extra))
    return path


@pytest.fixture(scope="session")
def published_market(tmp_path_factory):
    """mdpublisher on a simulated market that ran and stopped. Yields a dict: table (a
    mdfeed.Table), truth rows, the events follow() saw while the market moved, the
    output of `python3 -m mdfeed tail -n 20` run meanwhile, and the configuration.
    The configuration names two key files and no companion one, as those written before the
    companion segment existed do: its key derives from the table key file."""
    work = str(tmp_path_factory.mktemp("publisher"))
    keys = [os.path.join(work, k) for k in ("key_e", "key_f")]
    for k in keys:
        open(k, "w").close()
    device = "vexanic-pytest-pub-%d" % os.getpid()
    config = write_config(work, device, "shm_table_key_file = %s\nshm_ring_key_file = %s\n" % tuple(keys))
    sim = start_sim(work, device, seconds=5)
    pub = Child([program("mdpublisher"), config], work, "mdpublisher")
    table = None
    try:
        def attached_live():
            nonlocal table
            if table is None:
                try:
                    table = mdfeed.Table(config=config)
                except mdfeed.AttachError:
                    return False
            return table.state == "live"
        wait_for(attached_live, "mdpublisher to attach its segments and go live")
        tail = subprocess.Popen([sys.executable, "-m", "mdfeed", "--config", config, "tail", "-n", "20"],
                                cwd=os.path.join(ROOT, "python"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        events = []
        start = time.monotonic()
        # Everything the ring announces until the market has stopped and the ring is quiet
        # (a quiet second while the market still runs only resumes the follow).
        position = table.ring_count
        every_change = table.every_change  # follow() reads the tape: every change once
        while True:
            market_stopped = sim.proc.poll() is not None
            seen = 0
            for ev in mdfeed.follow(table, start=position, idle_timeout=1.0):
                events.append(ev)
                position = ev.position
                seen += 1
                assert time.monotonic() - start < 4 * DEADLINE, "the ring never went quiet"
            if market_stopped and seen == 0:
                break
            assert time.monotonic() - start < 4 * DEADLINE, "the market never stopped"
        tail_out, tail_err = tail.communicate(timeout=DEADLINE)
        assert sim.proc.wait(timeout=DEADLINE) == 0, sim.text()
        yield {"table": table, "truth": read_truth(os.path.join(work, "truth.csv")), "events": events,
               "every_change": every_change,
               "tail": (tail.returncode, tail_out, tail_err), "config": config, "keys": keys, "work": work}
    finally:
        if table is not None:
            table.close()
        pub.stop()
        sim.stop(signal.SIGTERM)
        remove_segments(keys)


def remove_segments(key_files):
    """Removes the segments of these key files and those derived from them (companion 83, tape 84)."""
    for k in key_files:
        for project in (82, 83, 84):
            subprocess.run(["ipcrm", "-M", "0x%08x" % _ftok(str(k), project)], capture_output=True)


def _ftok(path, project=82):
    return mdfeed.shm._libc.ftok(os.fsencode(path), project) & 0xFFFFFFFF


@pytest.fixture(scope="session")
def recorded_market(tmp_path_factory):
    """mdrecorder's CSV of a simulated market that ran and stopped, with its truth rows."""
    work = str(tmp_path_factory.mktemp("recorder"))
    device = "vexanic-pytest-rec-%d" % os.getpid()
    config = write_config(work, device)
    sim = start_sim(work, device, seconds=3)
    rec = Child([program("mdrecorder"), config], work, "mdrecorder")
    try:
        assert sim.proc.wait(timeout=DEADLINE) == 0, sim.text()
        csv_path = wait_for(lambda: next((os.path.join(work, f) for f in os.listdir(work)
                                          if f.startswith("exanic_md_")), None), "mdrecorder's CSV file")
        # The market has stopped; the recorder is done once its file stops growing.
        last, since = -1, time.monotonic()

        def settled():
            nonlocal last, since
            size = os.path.getsize(csv_path)
            if size != last:
                last, since = size, time.monotonic()
            return time.monotonic() - since > 1.0
        wait_for(settled, "mdrecorder to finish writing")
        assert rec.stop() == 0, rec.text()
        yield {"csv": csv_path, "truth": read_truth(os.path.join(work, "truth.csv"))}
    finally:
        rec.stop()
        sim.stop(signal.SIGTERM)
