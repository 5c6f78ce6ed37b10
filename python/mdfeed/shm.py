"""Read-only System V attachment of mdpublisher's segments through libc (ctypes)."""
import ctypes
import ctypes.util
import errno
import grp
import os
import pwd
import stat

from .records import PROJECT_ID

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.ftok.restype = ctypes.c_int
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmget.restype = ctypes.c_int
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmdt.restype = ctypes.c_int
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_libc.shmctl.restype = ctypes.c_int

IPC_STAT = 2
SHM_RDONLY = 0o10000
# struct shmid_ds on x86-64 Linux: ipc_perm (48 bytes), then size_t shm_segsz.
_SHMID_DS_BYTES = 112
_SEGSZ_OFFSET = 48


class AttachError(Exception):
    """A segment cannot be attached; the message is one line saying why."""


def _err():
    e = ctypes.get_errno()
    return os.strerror(e) if e else "unknown error"


def segment_perm(shmid, listing="/proc/sysvipc/shm"):
    """(uid, gid, mode) of a segment as the kernel lists it for every user (IPC_STAT needs
    read permission on the segment), or None."""
    try:
        with open(listing) as f:
            next(f, None)  # the heading
            for line in f:
                fields = line.split()
                if len(fields) >= 9 and fields[1] == str(shmid):
                    return int(fields[7]), int(fields[8]), int(fields[2], 8) & 0o777
    except (OSError, ValueError):
        pass
    return None


def refusal(shmid, what, key_file):
    """The reason a segment refused this user, naming who may read it (the mdshm.h text)."""
    perm = segment_perm(shmid)
    if perm is None:
        return "%s segment %d (key file %s): %s" % (what, shmid, key_file, os.strerror(errno.EACCES))
    uid, gid, mode = perm
    if mode & 0o040:
        try:
            group = grp.getgrgid(gid).gr_name
        except KeyError:
            group = str(gid)
        return ("%s segment of key file %s belongs to group %s (mode %04o): permission denied; add this user to "
                "that group (usermod -aG %s USER, then log in again) or run the reader in it" %
                (what, key_file, group, mode, group))
    try:
        user = pwd.getpwuid(uid).pw_name
    except KeyError:
        user = str(uid)
    return ("%s segment of key file %s belongs to user %s (mode %04o), which alone may read it: permission denied; "
            "run the reader as that user, or have the publisher set a group-readable shm_mode" %
            (what, key_file, user, mode))


class Segment:
    """One segment attached read-only; `address` and `size` while attached. size None: any
    size (the segment's own)."""

    def __init__(self, key_file, size, what, project_id=PROJECT_ID):
        self.address = None
        self.size = size
        try:
            st = os.stat(key_file)
        except OSError as e:
            raise AttachError("%s key file %s: %s (mdpublisher may not be running, or the path is wrong)" %
                              (what, key_file, e.strerror)) from None
        if not stat.S_ISREG(st.st_mode):
            raise AttachError("%s key file %s is not a regular file" % (what, key_file))
        key = _libc.ftok(os.fsencode(key_file), project_id)
        if key == -1:
            raise AttachError("%s key file %s: ftok: %s" % (what, key_file, _err()))
        shmid = _libc.shmget(key, 0, 0)
        if shmid == -1:
            raise AttachError("no %s segment for key file %s%s (%s): mdpublisher may not be running, or runs with "
                              "other key files" % (what, key_file, "" if project_id == PROJECT_ID else " (derived key)",
                                                   _err()))
        ds = ctypes.create_string_buffer(_SHMID_DS_BYTES)
        if _libc.shmctl(shmid, IPC_STAT, ds) != 0:
            if ctypes.get_errno() == errno.EACCES:
                raise AttachError(refusal(shmid, what, key_file))
            raise AttachError("%s segment %d (key file %s): %s" % (what, shmid, key_file, _err()))
        segsz = ctypes.c_size_t.from_buffer(ds, _SEGSZ_OFFSET).value
        if size is None:
            self.size = size = segsz
        if segsz != size:
            raise AttachError("%s segment %d (key file %s) has %d bytes, expected %d: the key files may be swapped, "
                              "or mdpublisher may not be running with them" % (what, shmid, key_file, segsz, size))
        addr = _libc.shmat(shmid, None, SHM_RDONLY)
        if addr is None or addr == ctypes.c_void_p(-1).value:
            if ctypes.get_errno() == errno.EACCES:
                raise AttachError(refusal(shmid, what, key_file))
            raise AttachError("%s segment %d (key file %s): shmat: %s" % (what, shmid, key_file, _err()))
        self.address = addr

    def buffer(self):
        """The segment's bytes (no copy). Valid until detach()."""
        return (ctypes.c_char * self.size).from_address(self.address)

    def detach(self):
        if self.address is not None:
            _libc.shmdt(self.address)
            self.address = None


__all__ = ["AttachError", "Segment"]
