"""mdfanout's wire format (include/mdfeed/mdfanout.h): the checked decoding of a frame and
the encoding of one (for tests and tools)."""
import struct
import time

import numpy as np

from .records import INSTRUMENT_DTYPE, SLOT_COUNT

MAGIC = 0x4F46444D
VERSION = 1
HEADER = struct.Struct("<IHHIIIIQQQQQ")
ENTRY_BYTES = 344
KIND_UPDATE, KIND_EVENT, KIND_HEARTBEAT, KIND_SNAPSHOT_REQUEST, KIND_SNAPSHOT = 1, 2, 3, 4, 5
EVENT_ATTACHED, EVENT_LAPPED, EVENT_RESTARTED, EVENT_PHASE, EVENT_SILENT, EVENT_ALIVE = 1, 2, 3, 4, 5, 6
FLAG_DETACHED, FLAG_SILENT = 1, 2
STATE_NONE, STATE_STARTING, STATE_SNAPSHOT, STATE_REPLAY, STATE_LIVE, STATE_STOPPED = 0, 1, 2, 3, 4, 5
HEADER_FIELDS = ("magic", "version", "kind", "count", "state", "detail", "flags", "fanout_run", "run_id", "epoch",
                 "seq", "send_ns")
ENTRY_DTYPE = np.dtype([("slot", "<u4"), ("reserved", "<u4"), ("record", INSTRUMENT_DTYPE)])
assert HEADER.size == 64 and ENTRY_DTYPE.itemsize == ENTRY_BYTES


class DecodeError(ValueError):
    """A frame that is not a well-formed mdfanout message; `reason` names the check."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def decode(frame):
    """(header dict, numpy array of entries) of a checked frame, or DecodeError."""
    data = bytes(frame)
    if len(data) < HEADER.size:
        raise DecodeError("short")
    h = dict(zip(HEADER_FIELDS, HEADER.unpack_from(data)))
    if h["magic"] != MAGIC:
        raise DecodeError("bad magic")
    if h["version"] != VERSION:
        raise DecodeError("foreign version")
    if not KIND_UPDATE <= h["kind"] <= KIND_SNAPSHOT:
        raise DecodeError("unknown kind")
    if h["count"] > SLOT_COUNT:
        raise DecodeError("bad count")
    if len(data) != HEADER.size + h["count"] * ENTRY_BYTES:
        raise DecodeError("bad length")
    if h["kind"] == KIND_UPDATE and h["count"] == 0:
        raise DecodeError("bad count")
    if h["kind"] in (KIND_EVENT, KIND_HEARTBEAT, KIND_SNAPSHOT_REQUEST) and h["count"] != 0:
        raise DecodeError("bad count")
    if h["kind"] == KIND_EVENT and not EVENT_ATTACHED <= h["detail"] <= EVENT_ALIVE:
        raise DecodeError("bad event")
    entries = np.frombuffer(data, dtype=ENTRY_DTYPE, count=h["count"], offset=HEADER.size)
    if h["count"] and int(entries["slot"].max()) >= SLOT_COUNT:
        raise DecodeError("bad slot")
    return h, entries


def encode(kind, seq, detail=0, entries=(), fanout_run=0, run_id=0, epoch=0, state=STATE_LIVE, flags=0):
    """A frame of the format (for tests and tools): entries are (slot, record) pairs."""
    body = np.zeros(len(entries), dtype=ENTRY_DTYPE)
    for i, (slot, record) in enumerate(entries):
        body[i]["slot"] = slot
        body[i]["record"] = record
    return HEADER.pack(MAGIC, VERSION, kind, len(entries), state, detail, flags, fanout_run, run_id, epoch, seq,
                       time.time_ns()) + body.tobytes()
