"""adopt-segments: the segments a root run left pass to the service user, and only those."""
import ctypes
import os
import pwd
import subprocess
import sys

import pytest

from mdfeed import adopt as A
from mdfeed import records as R
from mdfeed.shm import _SHMID_DS_BYTES, IPC_STAT, _libc
from conftest import ROOT

IPC_CREAT, IPC_EXCL, IPC_RMID = 0o1000, 0o2000, 0

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="segments change owner only for root")


def make_segment(key_file, project, size, fill, owner=None):
    shmid = _libc.shmget(_libc.ftok(os.fsencode(key_file), project), size, IPC_CREAT | IPC_EXCL | 0o640)
    assert shmid != -1, "shmget of %s: errno %d" % (key_file, ctypes.get_errno())
    addr = _libc.shmat(shmid, None, 0)
    ctypes.memset(addr, fill, size)
    _libc.shmdt(addr)
    if owner is not None:
        ds = ctypes.create_string_buffer(_SHMID_DS_BYTES)
        assert _libc.shmctl(shmid, IPC_STAT, ds) == 0
        ctypes.c_uint32.from_buffer(ds, A._UID_OFFSET).value = owner
        ctypes.c_uint32.from_buffer(ds, A._GID_OFFSET).value = owner
        assert _libc.shmctl(shmid, A.IPC_SET, ds) == 0
    return shmid


def perm(shmid):
    ds = ctypes.create_string_buffer(_SHMID_DS_BYTES)
    assert _libc.shmctl(shmid, IPC_STAT, ds) == 0
    mode = ctypes.c_ushort.from_buffer(ds, 20).value & 0o777
    return (ctypes.c_uint32.from_buffer(ds, A._UID_OFFSET).value, ctypes.c_uint32.from_buffer(ds, A._GID_OFFSET).value,
            mode)


def first_byte(shmid):
    addr = _libc.shmat(shmid, None, 0o10000)
    value = ctypes.c_ubyte.from_address(addr).value
    _libc.shmdt(addr)
    return value


@pytest.fixture
def keys(tmp_path):
    files = [str(tmp_path / k) for k in ("key_e", "key_f")]
    for f in files:
        open(f, "w").close()
    config = tmp_path / "feed.ini"
    config.write_text("[config]\nshm_table_key_file = %s\nshm_ring_key_file = %s\n" % tuple(files))
    made = []
    yield files, str(config), made
    for shmid in made:
        _libc.shmctl(shmid, IPC_RMID, None)


def test_root_segments_of_the_right_size_pass_to_the_user_and_nothing_else(keys):
    (table, ring), config, made = keys
    service = pwd.getpwnam("nobody")
    other = pwd.getpwnam("daemon").pw_uid
    # role -> (segment as found, whether it passes to the service user)
    cases = {
        "table": (make_segment(table, R.PROJECT_ID, R.SHARE_DTYPE.itemsize, 7), True),
        "companion": (make_segment(table, R.COMPANION_PROJECT_ID, R.COMPANION_DTYPE.itemsize, 8), True),
        # a tape of any shm_tape_entries: the publisher judges its size against its own setting
        "tape": (make_segment(table, R.TAPE_PROJECT_ID,
                              R.TAPE_HEADER_DTYPE.itemsize + R.TAPE_MIN_ENTRIES * R.TAPE_ENTRY_DTYPE.itemsize, 6), True),
        # another user's segment and a segment of another size at the ring's key are not ours
        "ring": (make_segment(ring, R.PROJECT_ID, 4096, 9), False),
    }
    made.extend(shmid for shmid, _ in cases.values())
    before = {role: perm(shmid) for role, (shmid, _) in cases.items()}

    res = subprocess.run([sys.executable, "-m", "mdfeed", "adopt-segments", "--config", config, "--user", "nobody"],
                         cwd=os.path.join(ROOT, "python"), capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    for role, (shmid, passes) in cases.items():
        uid, gid, mode = perm(shmid)
        if passes:
            assert (uid, gid) == (service.pw_uid, service.pw_gid), role
            assert "%s segment %d" % (role, shmid) in res.stdout, res.stdout
        else:
            assert (uid, gid) == before[role][:2], role
        assert mode == before[role][2] == 0o640, role
    assert [first_byte(cases[r][0]) for r in ("table", "companion", "tape", "ring")] == [7, 8, 6, 9], "contents changed"

    # A segment another user owns stays theirs; a second run changes nothing.
    _libc.shmctl(cases["ring"][0], IPC_RMID, None)
    theirs = make_segment(ring, R.PROJECT_ID, R.RING_ENTRIES * 2, 3, owner=other)
    made.append(theirs)
    res = subprocess.run([sys.executable, "-m", "mdfeed", "adopt-segments", "--config", config, "--user", "nobody"],
                         cwd=os.path.join(ROOT, "python"), capture_output=True, text=True, timeout=60)
    assert res.returncode == 0 and res.stdout == "", res.stdout + res.stderr
    assert perm(theirs)[:2] == (other, other)


@pytest.mark.parametrize("args,status,message", [
    (["--user", "no-such-user-mdfeed"], 2, "no user no-such-user-mdfeed"),
    (["--user", "nobody", "--config", "/nonexistent/feed.ini"], 1, "cannot read the configuration"),
])
def test_bad_arguments_say_why(args, status, message):
    res = subprocess.run([sys.executable, "-m", "mdfeed", "adopt-segments"] + args,
                         cwd=os.path.join(ROOT, "python"), capture_output=True, text=True, timeout=60)
    assert res.returncode == status and message in res.stderr, res.stderr


def test_a_tape_key_file_of_its_own_names_the_tape(keys, tmp_path):
    (table, ring), config, made = keys
    tape_file = str(tmp_path / "key_t")
    open(tape_file, "w").close()
    with open(config, "a") as f:
        f.write("shm_tape_key_file = %s\n" % tape_file)
    service = pwd.getpwnam("nobody")
    size = R.TAPE_HEADER_DTYPE.itemsize + R.TAPE_MIN_ENTRIES * R.TAPE_ENTRY_DTYPE.itemsize
    named = make_segment(tape_file, R.PROJECT_ID, size, 1)
    derived = make_segment(table, R.TAPE_PROJECT_ID, size, 2)  # not this configuration's tape
    made.extend([named, derived])
    res = subprocess.run([sys.executable, "-m", "mdfeed", "adopt-segments", "--config", config, "--user", "nobody"],
                         cwd=os.path.join(ROOT, "python"), capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert perm(named)[:2] == (service.pw_uid, service.pw_gid), res.stdout
    assert perm(derived)[:2] == (0, 0), res.stdout
