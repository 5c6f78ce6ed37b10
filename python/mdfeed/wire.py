"""mdfanout's wire format (include/mdfeed/mdfanout.h): the checked decoding of a frame and
the encoding of one (for tests and tools)."""
import struct
import time

import numpy as np

from .records import INSTRUMENT_DTYPE, SLOT_COUNT

MAGIC = 0x4F46444D
VERSION = 1  # every message of the stream
VERSION_2 = 2  # the requests version 2 adds and their replies (the snapshot socket only)
HEADER = struct.Struct("<IHHIIIIQQQQQ")
ENTRY_BYTES = 344
KIND_UPDATE, KIND_EVENT, KIND_HEARTBEAT, KIND_SNAPSHOT_REQUEST, KIND_SNAPSHOT = 1, 2, 3, 4, 5
KIND_RESUME_REQUEST, KIND_REPLAY, KIND_REPLAYED = 6, 7, 8
EVENT_ATTACHED, EVENT_LAPPED, EVENT_RESTARTED, EVENT_PHASE, EVENT_SILENT, EVENT_ALIVE = 1, 2, 3, 4, 5, 6
FLAG_DETACHED, FLAG_SILENT, FLAG_EVERY_CHANGE = 1, 2, 4
FLAG_RECV_NS, FLAG_RESUME = 16, 32  # 8 is the playback flag's
RESUME_ASKED_SNAPSHOT, RESUME_SERVED, RESUME_NOT_HELD, RESUME_OTHER_RUN, RESUME_OTHER_EPOCH = 0, 1, 2, 3, 4
RESUME_NO_TAPE, RESUME_AHEAD = 5, 6
#: A version-2 reply's block after the header.
REPLY = struct.Struct("<QQQII")
REPLY_FIELDS = ("next_position", "first_position", "requested", "reason", "reserved")
STATE_NONE, STATE_STARTING, STATE_SNAPSHOT, STATE_REPLAY, STATE_LIVE, STATE_STOPPED = 0, 1, 2, 3, 4, 5
HEADER_FIELDS = ("magic", "version", "kind", "count", "state", "detail", "flags", "fanout_run", "run_id", "epoch",
                 "seq", "send_ns")
ENTRY_DTYPE = np.dtype([("slot", "<u4"), ("reserved", "<u4"), ("record", INSTRUMENT_DTYPE)])
#: A version-2 reply's entry: the card's receive time beside the record.
STAMPED_DTYPE = np.dtype([("slot", "<u4"), ("reserved", "<u4"), ("recv_ns", "<u8"), ("record", INSTRUMENT_DTYPE)])
assert HEADER.size == 64 and ENTRY_DTYPE.itemsize == ENTRY_BYTES
assert REPLY.size == 32 and STAMPED_DTYPE.itemsize == 352


class DecodeError(ValueError):
    """A frame that is not a well-formed mdfanout message; `reason` names the check."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def is_reply(h):
    """A version-2 reply: a block after the header, entries with their receive times."""
    return h["version"] == VERSION_2 and h["kind"] in (KIND_SNAPSHOT, KIND_REPLAY, KIND_REPLAYED)


def decode(frame):
    """(header dict, numpy array of entries) of a checked frame, or DecodeError. A version-2
    reply's header has its block under "reply" and entries of STAMPED_DTYPE."""
    data = bytes(frame)
    if len(data) < HEADER.size:
        raise DecodeError("short")
    h = dict(zip(HEADER_FIELDS, HEADER.unpack_from(data)))
    if h["magic"] != MAGIC:
        raise DecodeError("bad magic")
    if h["version"] not in (VERSION, VERSION_2):
        raise DecodeError("foreign version")
    if h["version"] == VERSION and not KIND_UPDATE <= h["kind"] <= KIND_SNAPSHOT:
        raise DecodeError("unknown kind")
    if h["version"] == VERSION_2 and KIND_UPDATE <= h["kind"] < KIND_SNAPSHOT_REQUEST:
        raise DecodeError("foreign version")  # version 2 adds replies only: no stream message of it
    if h["version"] == VERSION_2 and not KIND_SNAPSHOT_REQUEST <= h["kind"] <= KIND_REPLAYED:
        raise DecodeError("unknown kind")
    if h["count"] > SLOT_COUNT:
        raise DecodeError("bad count")
    reply = is_reply(h)
    head = HEADER.size + (REPLY.size if reply else 0)
    dtype = STAMPED_DTYPE if reply else ENTRY_DTYPE
    if len(data) != head + h["count"] * dtype.itemsize:
        raise DecodeError("bad length")
    if h["kind"] in (KIND_UPDATE, KIND_REPLAY) and h["count"] == 0:
        raise DecodeError("bad count")
    if h["kind"] in (KIND_EVENT, KIND_HEARTBEAT, KIND_SNAPSHOT_REQUEST, KIND_RESUME_REQUEST,
                     KIND_REPLAYED) and h["count"] != 0:
        raise DecodeError("bad count")
    if h["kind"] == KIND_EVENT and not EVENT_ATTACHED <= h["detail"] <= EVENT_ALIVE:
        raise DecodeError("bad event")
    if reply:
        h["reply"] = dict(zip(REPLY_FIELDS, REPLY.unpack_from(data, HEADER.size)))
    entries = np.frombuffer(data, dtype=dtype, count=h["count"], offset=head)
    if h["count"] and int(entries["slot"].max()) >= SLOT_COUNT:
        raise DecodeError("bad slot")
    return h, entries


def recv_ns(h, entries):
    """The card's receive time of each entry (numpy uint64, ns since the epoch; 0: none, or
    not sent): a version-2 reply's stamps, an update's halves under FLAG_RECV_NS."""
    if "reply" in h:
        return entries["recv_ns"].astype(np.uint64)
    if h["kind"] != KIND_UPDATE or not h["flags"] & FLAG_RECV_NS:
        return np.zeros(len(entries), dtype=np.uint64)
    return (np.uint64(h["detail"]) << np.uint64(32)) | entries["reserved"].astype(np.uint64)


def encode(kind, seq, detail=0, entries=(), fanout_run=0, run_id=0, epoch=0, state=STATE_LIVE, flags=0,
           version=VERSION, reply=None):
    """A frame of the format (for tests and tools): entries are (slot, record) pairs, or
    (slot, record, recv_ns) for a version-2 reply (reply: its block's fields as a dict)."""
    if version == VERSION_2 and kind in (KIND_SNAPSHOT, KIND_REPLAY, KIND_REPLAYED):
        body = np.zeros(len(entries), dtype=STAMPED_DTYPE)
        for i, (slot, record, stamp) in enumerate(entries):
            body[i]["slot"], body[i]["record"], body[i]["recv_ns"] = slot, record, stamp
        r = dict.fromkeys(REPLY_FIELDS, 0)
        r.update(reply or {})
        block = REPLY.pack(*(r[f] for f in REPLY_FIELDS))
    else:
        body = np.zeros(len(entries), dtype=ENTRY_DTYPE)
        for i, (slot, record) in enumerate(entries):
            body[i]["slot"] = slot
            body[i]["record"] = record
        block = b""
    return HEADER.pack(MAGIC, version, kind, len(entries), state, detail, flags, fanout_run, run_id, epoch, seq,
                       time.time_ns()) + block + body.tobytes()
