"""numpy layouts of the shared records: `instrument`, the table `share_t` and the
companion segment of mdpublisher (include/mdfeed/commonheader.h, include/mdfeed/mdshm.h).
Little-endian x86-64, natural alignment, no gaps: the offsets are the C ones."""
import numpy as np

SLOT_COUNT = 20480
SHFE_SLOTS = 16384
INE_SLOTS = 4096
RING_ENTRIES = 65536
RING_END = 0xFFFF
PROJECT_ID = 82  # ftok project id of every named key file
COMPANION_PROJECT_ID = 83  # the companion's key from the table key file, when no file is named for it
TAPE_PROJECT_ID = 84  # the tape's key from the table key file, when no file is named for it

EXCHANGES = ("SHFE", "INE")  # the record's `type`

INSTRUMENT_DTYPE = np.dtype([
    ("inst_id", "S16"),
    ("last_px", "<f8"),
    ("volume", "<u4"),
    ("update_time", "<u4"),
    ("update_milli_sec", "<u2"),
    ("type", "<u2"),
    ("change_no", "<u4"),
    ("turnover", "<f8"),
    ("open_interest", "<f8"),
    ("bid_totvol", "<i4"),
    ("ask_totvol", "<i4"),
    ("bid_totamount", "<f8"),
    ("ask_totamount", "<f8"),
    ("highest_price", "<f8"),
    ("lowest_price", "<f8"),
    ("bid_px", "<f8", (10,)),
    ("bid_vol", "<i4", (10,)),
    ("ask_vol", "<i4", (10,)),
    ("ask_px", "<f8", (10,)),
], align=True)

SHARE_DTYPE = np.dtype([
    ("instmts", INSTRUMENT_DTYPE, (SLOT_COUNT,)),
    ("shfe_inst_cnt", "<i4"),
    ("ine_inst_cnt", "<i4"),
    ("shfe_pktno", "<i4"),
    ("ine_pktno", "<i4"),
], align=True)

COUNTER_NAMES = ("frames_received", "published", "stale", "not_subscribed", "undone", "dropped", "ring_laps",
                 "recoveries", "snapshot_phases", "last_snapshot_ns")
COUNTERS_DTYPE = np.dtype([(name, "<u8") for name in COUNTER_NAMES])

HEADER_DTYPE = np.dtype([
    ("magic", "<u8"),
    ("version", "<u4"),
    ("header_bytes", "<u4"),
    ("slot_count", "<u4"),
    ("ring_entries", "<u4"),
    ("writer_pid", "<i4"),
    ("state", "<u4"),
    ("writer_start_ns", "<u8"),
    ("run_id", "<u8"),
    ("epoch", "<u8"),
    (("reserved0", "flags"), "<u8"),  # the title: the name of earlier releases
    ("ring_count", "<u8"),
    ("reserved1", "<u8", (7,)),
    ("heartbeat_ns", "<u8"),
    ("counters", COUNTERS_DTYPE),
    ("playback_from_ns", "<u8"),
    ("playback_to_ns", "<u8"),
    ("playback_speed_milli", "<u8"),
    ("playback_at_ns", "<u8"),
    ("playback_end", "<u8"),
], align=True)

COMPANION_DTYPE = np.dtype([
    ("header", HEADER_DTYPE),
    ("seq", "<u8", (SLOT_COUNT,)),
], align=True)

MAGIC = 0x4D4F43534D48444D
FLAG_PLAYBACK = 1  # the companion's flags: the writer plays history back, not a card's feed
VERSION = 1

# The tape: every published record whole, the entry of ring position p at p mod entries.
TAPE_HEADER_DTYPE = np.dtype([
    ("magic", "<u8"),
    ("version", "<u4"),
    ("header_bytes", "<u4"),
    ("entry_bytes", "<u4"),
    ("reserved0", "<u4"),
    ("entries", "<u8"),
    ("run_id", "<u8"),
    ("reserved1", "<u8", (11,)),
], align=True)

TAPE_ENTRY_DTYPE = np.dtype([
    ("position", "<u8"),
    ("epoch", "<u8"),
    ("slot", "<u4"),
    (("reserved0", "pub_delay_ns"), "<u4"),  # sampled publication less recv_ns; 0: not measured
    (("reserved1", "recv_ns"), "<u8"),  # the card's receive time of the change's frame; 0: none
    ("record", INSTRUMENT_DTYPE),
    ("reserved2", "<u8", (2,)),
], align=True)

TAPE_MAGIC = 0x45504154534D444D
TAPE_VERSION = 1
TAPE_MIN_ENTRIES, TAPE_MAX_ENTRIES = 1024, 8388608

STATES = {0: "none", 1: "starting", 2: "snapshot", 3: "replay", 4: "live", 5: "stopped"}
STATE_STARTING, STATE_SNAPSHOT, STATE_REPLAY, STATE_LIVE, STATE_STOPPED = 1, 2, 3, 4, 5

assert INSTRUMENT_DTYPE.itemsize == 336
assert SHARE_DTYPE.itemsize == 6881296
assert HEADER_DTYPE.itemsize == 256
assert COMPANION_DTYPE.itemsize == 256 + 8 * SLOT_COUNT
assert TAPE_HEADER_DTYPE.itemsize == 128 and TAPE_ENTRY_DTYPE.itemsize == 384


def slot_of(exchange, inst_no):
    """Table slot of an exchange's instrument number: SHFE n in n, INE n in 20479 - n."""
    exchange = exchange.upper() if isinstance(exchange, str) else EXCHANGES[exchange]
    limit = SHFE_SLOTS if exchange == "SHFE" else INE_SLOTS if exchange == "INE" else None
    if limit is None:
        raise ValueError("unknown exchange %r (SHFE or INE)" % (exchange,))
    if not 0 <= inst_no < limit:
        raise ValueError("%s instrument number %d outside 0..%d" % (exchange, inst_no, limit - 1))
    return inst_no if exchange == "SHFE" else SLOT_COUNT - 1 - inst_no


def exchange_of_slot(slot):
    """(exchange, instrument number) of a slot."""
    if not 0 <= slot < SLOT_COUNT:
        raise ValueError("slot %d outside 0..%d" % (slot, SLOT_COUNT - 1))
    return ("SHFE", slot) if slot < SHFE_SLOTS else ("INE", SLOT_COUNT - 1 - slot)
