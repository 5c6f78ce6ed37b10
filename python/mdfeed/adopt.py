"""Hands the segments a root run left to the service user: `python3 -m mdfeed adopt-segments`.

mdpublisher@ runs as the system user mdfeed, and segments that a root run (of an earlier
release, or a try by hand) created (mode 0640, owner root) refuse it: the table, the ring, the
companion and the tape. Run as root before the service starts, this gives
exactly those segments (at the configuration's keys, of their role's size, owned by root) to
the service user and its group, keeping their mode and contents, so an upgrade needs no step by
hand. Segments of any other owner, or of another size, are left alone: the publisher's own
refusal then names them."""
import ctypes
import os

from . import records as R
from .config import key_files, tape_key_file
from .shm import _SHMID_DS_BYTES, _SEGSZ_OFFSET, IPC_STAT, _err, _libc

IPC_SET = 1
# struct ipc_perm on x86-64 Linux, at the start of struct shmid_ds: key, uid, gid, ...
_UID_OFFSET = 4
_GID_OFFSET = 8


# Every size a tape can have: its entries are a power of two within bounds, and the
# configuration may have changed them since the segment was made (the publisher then
# refuses it with its own message, which names the segment).
_TAPE_SIZES = frozenset(R.TAPE_HEADER_DTYPE.itemsize + (R.TAPE_MIN_ENTRIES << k) * R.TAPE_ENTRY_DTYPE.itemsize
                        for k in range((R.TAPE_MAX_ENTRIES // R.TAPE_MIN_ENTRIES).bit_length()))


def segment_roles(config=None, table=None, ring=None, companion=None, tape=None):
    """(role, key file, ftok project id, sizes) of the segments a configuration names: the
    table, the ring, the companion and the tape."""
    tape = tape_key_file(config, tape)
    table, ring, companion = key_files(config, table, ring, companion)
    roles = [("table", table, R.PROJECT_ID, {R.SHARE_DTYPE.itemsize}), ("ring", ring, R.PROJECT_ID,
                                                                         {R.RING_ENTRIES * 2})]
    if companion:
        roles.append(("companion", companion, R.PROJECT_ID, {R.COMPANION_DTYPE.itemsize}))
    else:
        roles.append(("companion", table, R.COMPANION_PROJECT_ID, {R.COMPANION_DTYPE.itemsize}))
    if tape:
        roles.append(("tape", tape, R.PROJECT_ID, _TAPE_SIZES))
    else:
        roles.append(("tape", table, R.TAPE_PROJECT_ID, _TAPE_SIZES))
    return roles


def adopt(roles, uid, gid, log):
    """Gives the root-owned segments of `roles` to uid:gid. Returns (handed, failed)."""
    handed = failed = 0
    for what, key_file, project, sizes in roles:
        if not os.path.isfile(key_file):
            continue  # the publisher reports a missing key file
        key = _libc.ftok(os.fsencode(key_file), project)
        shmid = _libc.shmget(key, 0, 0) if key != -1 else -1
        if shmid == -1:
            continue  # no segment yet: the publisher creates it as its own user
        ds = ctypes.create_string_buffer(_SHMID_DS_BYTES)
        if _libc.shmctl(shmid, IPC_STAT, ds) != 0:
            log("%s segment %d (key file %s): %s" % (what, shmid, key_file, _err()))
            failed += 1
            continue
        owner = ctypes.c_uint32.from_buffer(ds, _UID_OFFSET)
        group = ctypes.c_uint32.from_buffer(ds, _GID_OFFSET)
        segsz = ctypes.c_size_t.from_buffer(ds, _SEGSZ_OFFSET).value
        if segsz not in sizes or owner.value != 0 or (owner.value, group.value) == (uid, gid):
            continue
        owner.value, group.value = uid, gid
        if _libc.shmctl(shmid, IPC_SET, ds) != 0:
            log("%s segment %d (key file %s) stays root's: %s" % (what, shmid, key_file, _err()))
            failed += 1
            continue
        log("%s segment %d (key file %s) handed from root to uid %d gid %d" % (what, shmid, key_file, uid, gid))
        handed += 1
    return handed, failed
