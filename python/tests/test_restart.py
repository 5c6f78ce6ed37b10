"""A real mdpublisher starting again over the same segments: follow() reports the restart,
the state and identity of the writer follow. No card is needed: a publisher whose
configuration is refused still sets up its segments, then stops."""
import itertools
import os
import subprocess

import mdfeed
from conftest import DEADLINE, _ftok, program, remove_segments


def run_publisher(config):
    proc = subprocess.run([program("mdpublisher"), config], cwd=os.path.dirname(config), capture_output=True,
                          text=True, timeout=DEADLINE)
    return proc


def test_follow_reports_a_new_writer_run(tmp_path):
    keys = [tmp_path / k for k in ("key_e", "key_f", "key_s")]
    for k in keys:
        k.write_text("")
    config = tmp_path / "feed.ini"
    # No such card: the run is refused after the segments are set up (the configuration is sound).
    config.write_text("[config]\ndevice = vexanic-pytest-none\ninsts = all\nshfe2ps = enabled\ncpucore = -1\n"
                      "log_level = 1\n"
                      "shm_table_key_file = %s\nshm_ring_key_file = %s\nshm_companion_key_file = %s\n" %
                      tuple(map(str, keys)))
    try:
        first = run_publisher(str(config))
        with mdfeed.Table(config=str(config)) as t:
            run, epoch = t.run_id, t.epoch
            assert t.state == "stopped", first.stdout + first.stderr
            gen = mdfeed.follow(t, poll_interval=0.01, idle_timeout=DEADLINE)
            run_publisher(str(config))
            events = list(itertools.islice(gen, 1))
            assert [(e.kind, e.position) for e in events] == [("restarted", 0)]
            assert t.run_id == run + 1 and t.epoch > epoch and t.state == "stopped"
    finally:
        remove_segments(keys)
