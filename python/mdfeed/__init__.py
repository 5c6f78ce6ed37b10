"""mdfeed for Python: the handler's records, mdpublisher's shared memory and mdrecorder's files.

    import mdfeed
    with mdfeed.Table(config="feed.ini") as t:      # or key-file arguments
        print(t.state, t.counters["published"])
        slot = t.find("cu2409")
        book = t.record(slot)                        # a whole copy through the seqlock
        for ev in mdfeed.follow(t):                  # updates, laps and restarts
            ...
    df = mdfeed.read_csv("exanic_md_20240601_093000.csv")
    bars = mdfeed.history("bars", inst_id="cu2409", start="2024-06-01 01:30", end="2024-06-01 02:30")
    for r in mdfeed.playback(start="2024-06-01 09:30", end="2024-06-01 10:30"):   # history as played back
        ...
"""
from .csvfile import read_csv
from .history import HistoryError, history
from .playback import PlaybackError, playback
from .records import (COMPANION_DTYPE, EXCHANGES, HEADER_DTYPE, INSTRUMENT_DTYPE, SHARE_DTYPE, SLOT_COUNT,
                      exchange_of_slot, slot_of)
from .shm import AttachError
from .subscriber import Source, Subscriber, Update
from .table import Event, RecordCopy, RecordUnavailable, Table, follow

# The library's version (the project's, CMakeLists.txt); the package is released with it.
__version__ = "2.1.1"
__all__ = ["AttachError", "COMPANION_DTYPE", "EXCHANGES", "Event", "HEADER_DTYPE", "HistoryError", "INSTRUMENT_DTYPE",
           "PlaybackError", "RecordCopy", "RecordUnavailable", "SHARE_DTYPE", "SLOT_COUNT", "Source", "Subscriber", "Table", "Update",
           "exchange_of_slot", "follow", "history", "playback", "read_csv", "slot_of"]
