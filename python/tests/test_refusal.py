"""A reader the segment's mode shuts out is told who may read it, not a bare "Permission denied".

Runs the reader as the user nobody (outside the segment's group) against segments root made;
needs root to switch users, and is skipped otherwise."""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import ROOT, DEADLINE
from mdfeed import shm

IPC_CREAT = 0o1000
IPC_RMID = 0

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="switching to the user nobody needs root and setpriv")

ATTACH = """
import sys
sys.path.insert(0, sys.argv[1])
from mdfeed import shm
try:
    shm.Segment(sys.argv[2], 4096, "table")
except shm.AttachError as e:
    print(e)
    sys.exit(1)
print("attached")
"""


@pytest.fixture
def segment():
    """A 4096-byte segment of root's on a key file every user can reach; removed afterwards."""
    folder = tempfile.mkdtemp(prefix="mdfeed-refusal-")  # pytest's own folders are root's alone
    os.chmod(folder, 0o755)
    key_file = os.path.join(folder, "key_e")
    with open(key_file, "w") as f:
        f.write("\n")
    key = shm._libc.ftok(os.fsencode(str(key_file)), shm.PROJECT_ID)
    made = []

    def make(mode):
        shmid = shm._libc.shmget(key, 4096, IPC_CREAT | mode)
        assert shmid != -1, os.strerror(ctypes.get_errno())
        made.append(shmid)
        return shmid

    yield key_file, make
    for shmid in made:
        shm._libc.shmctl(shmid, IPC_RMID, None)
    shutil.rmtree(folder)


def attach_as_nobody(key_file, groups):
    return subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--groups", groups,
                           sys.executable, "-c", ATTACH, os.path.join(ROOT, "python"), key_file],
                          capture_output=True, text=True, timeout=DEADLINE)


@pytest.mark.parametrize("mode, groups, status, message", [
    (0o640, "nogroup", 1, "table segment of key file {key} belongs to group root (mode 0640): permission denied; "
     "add this user to that group (usermod -aG root USER, then log in again)"),
    (0o600, "nogroup", 1, "table segment of key file {key} belongs to user root (mode 0600), which alone may read it"),
    (0o640, "root", 0, "attached"),
])
def test_a_reader_outside_the_group_is_told_which_group_reads(segment, mode, groups, status, message):
    key_file, make = segment
    make(mode)
    run = attach_as_nobody(key_file, groups)
    assert run.returncode == status, run.stdout + run.stderr
    assert message.format(key=key_file) in run.stdout


def test_segment_perm_reads_the_kernels_listing(segment):
    key_file, make = segment
    shmid = make(0o640)
    assert shm.segment_perm(shmid) == (0, 0, 0o640)
    assert shm.segment_perm(-5) is None
