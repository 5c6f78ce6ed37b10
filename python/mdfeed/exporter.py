"""Prometheus exporter of mdpublisher's companion segment: `python3 -m mdfeed exporter`.

Every scrape attaches the segments, reads the header and detaches again. Attaching costs a
few system calls; holding nothing between scrapes means a publisher that starts, restarts
or has its segments removed and created again is simply seen as it is at the next scrape,
and the exporter never keeps a removed segment alive or counts as a reader between scrapes.
A publisher that is absent is the metric mdfeed_up 0, never an error of the scrape.

Latency histograms come from the tape's entries published since the last scrape (at most the
newest SAMPLE_LIMIT of them a scrape: a sample when changes come faster): the handler's own
(receive to publication, from the entries whose publication delay the writer measured, about
one a heartbeat turn) and the line's (exchange time to receive, from every entry with a
receive time; the exchange's time is in whole milliseconds, so this one has millisecond
resolution). They are cumulative over the exporter's life, across restarts of the publisher.

Needs the prometheus_client library (Debian: python3-prometheus-client); the rest of the
package does not."""
import signal
import socket
import sys
import threading
from socketserver import ThreadingMixIn
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from prometheus_client import CollectorRegistry, make_wsgi_app
import numpy as np
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily, InfoMetricFamily
from prometheus_client.process_collector import ProcessCollector

from . import __version__
from . import records as R
from .shm import AttachError
from .table import Table

DEFAULT_PORT = 9108
DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_UTC_OFFSET_MINUTES = 480  # the exchanges' clock: UTC+8

#: Tape entries read at most per scrape (the newest): about 40 MB of copies, some 10 ms.
SAMPLE_LIMIT = 100000

#: Upper bounds (ns) of the handler's latency buckets, receive to publication.
PUBLICATION_BUCKETS_NS = (1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000, 2000000,
                          5000000, 10000000, 100000000, 1000000000)
#: Upper bounds (ns) of the line's latency buckets, exchange time to receive; 0 holds the
#: receives not after the exchange's millisecond (the two clocks disagree).
LINE_BUCKETS_NS = (0, 1000000, 2000000, 5000000, 10000000, 20000000, 50000000, 100000000, 200000000, 500000000,
                   1000000000, 2000000000, 5000000000)

#: State names in the order of their codes (mdshm_state).
STATE_NAMES = tuple(R.STATES[code] for code in sorted(R.STATES))

#: The header's counters exported as Prometheus counters: (field, metric, help).
COUNTERS = (
    ("frames_received", "mdfeed_frames_received_total", "Usable incremental frames taken from the card."),
    ("published", "mdfeed_published_total", "Updates announced on the ring."),
    ("stale", "mdfeed_stale_total", "Frames whose change number was already applied."),
    ("not_subscribed", "mdfeed_not_subscribed_total",
     "Frames for an empty slot, or for an option while options are off."),
    ("undone", "mdfeed_undone_total", "Frames undone by the book check."),
    ("dropped", "mdfeed_dropped_total", "Frames dropped as short, truncated, aborted or corrupt."),
    ("ring_laps", "mdfeed_ring_laps_total", "Overruns of the card's receive ring: frames were lost."),
    ("recoveries", "mdfeed_recoveries_total", "Passes started again after lost incremental data."),
    ("snapshot_phases", "mdfeed_snapshot_phases_total", "Snapshot phases begun."),
)
assert {c[0] for c in COUNTERS} | {"last_snapshot_ns"} == set(R.COUNTER_NAMES)


def open_table(config=None, table_key_file=None, ring_key_file=None, companion_key_file=None, tape_key_file=None):
    """A function attaching the publisher's segments as the arguments name them."""
    def attach():
        return Table(config=config, table_key_file=table_key_file, ring_key_file=ring_key_file,
                     companion_key_file=companion_key_file, tape_key_file=tape_key_file)
    return attach


def exchange_ns(update_time, milli, recv_ns, utc_offset_minutes=DEFAULT_UTC_OFFSET_MINUTES):
    """The exchange's time of records (HHMMSS, ms) as ns since the epoch, on the exchange
    clock's day nearest to the receive time (as mdarchive's exchange_ns). Arrays in, int64 out."""
    offset = np.int64(utc_offset_minutes) * 60
    local = (np.asarray(recv_ns, dtype=np.uint64) // np.uint64(10**9)).astype(np.int64) + offset
    day = np.floor_divide(local, 86400)
    clock = local - day * 86400
    t = np.asarray(update_time, dtype=np.int64)
    tod = t // 10000 * 3600 + t // 100 % 100 * 60 + t % 100
    day = day - (tod - clock > 43200) + (clock - tod > 43200)
    return (day * 86400 + tod - offset) * 10**9 + np.asarray(milli, dtype=np.int64) % 1000 * 10**6


class Histogram:
    """Cumulative counts of values (ns, integers) under fixed bounds, exported in seconds."""

    def __init__(self, bounds_ns):
        self.bounds = np.asarray(bounds_ns, dtype=np.int64)
        self.counts = np.zeros(len(bounds_ns) + 1, dtype=np.int64)  # the last: above every bound
        self.sum_ns = 0

    def observe(self, values_ns):
        values = np.asarray(values_ns, dtype=np.int64)
        if values.size:
            self.counts += np.bincount(np.searchsorted(self.bounds, values, side="left"),
                                       minlength=len(self.counts))
            self.sum_ns += int(values.sum())

    def family(self, name, text):
        cumulative = np.cumsum(self.counts)
        buckets = [(repr(float(b) / 1e9), int(c)) for b, c in zip(self.bounds, cumulative)]
        buckets.append(("+Inf", int(cumulative[-1])))
        return HistogramMetricFamily(name, text, buckets=buckets, sum_value=self.sum_ns / 1e9)


class PublisherCollector:
    """Custom collector: each collect() attaches through `attach` (a function returning a
    Table, or raising AttachError/OSError when the publisher is absent), reads it and
    closes it. `log` gets one line whenever the publisher appears, goes or restarts."""

    def __init__(self, attach, log=None, utc_offset_minutes=DEFAULT_UTC_OFFSET_MINUTES, sample_limit=SAMPLE_LIMIT):
        self._attach = attach
        self._log = log
        self._lock = threading.Lock()
        self._last = None  # (up, reason or run_id) of the last scrape, for the log lines
        self._utc_offset = utc_offset_minutes
        self._sample_limit = sample_limit
        self._tape_at = None  # (run_id, ring position) the next scrape's tape entries start at
        self._publication = Histogram(PUBLICATION_BUCKETS_NS)
        self._line = Histogram(LINE_BUCKETS_NS)

    def collect(self):
        # Which exporter answers, whatever the publisher's state: the package's (the library's) version.
        build = InfoMetricFamily("mdfeed_exporter_build", "The exporter's version (the library's) and build.")
        build.add_metric([], {"version": __version__, "build": "python package"})
        yield build
        up = GaugeMetricFamily("mdfeed_up", "1 when mdpublisher's segments are attached with a header, else 0.")
        try:
            table = self._attach()
        except (AttachError, OSError) as e:
            self._note((0, str(e)), "publisher absent: %s" % e)
            up.add_metric([], 0)
            yield up
            return
        try:
            metrics = self._read(table)
        finally:
            table.close()
        up.add_metric([], 1)
        yield up
        yield from metrics

    def _read(self, t):
        # Everything is read before anything is yielded, so the table is closed whatever the
        # caller does with the generator.
        state_code, counters = t.state_code, t.counters
        run_id, pid = t.run_id, t.writer_pid
        self._note((1, run_id), "publisher attached: pid %d, run %d, state %s" % (pid, run_id, t.state))
        out = []

        info = InfoMetricFamily("mdfeed_publisher", "The publisher's run: run id (new at every start), pid, "
                                                    "the version of its shared-memory layout, and its source: "
                                                    "card, or playback (history played back, not the live market).")
        # Table refuses any other layout version than the one it reads.
        info.add_metric([], {"run_id": str(run_id), "pid": str(pid), "version": str(R.VERSION),
                             "source": "playback" if t.playback else "card"})
        out.append(info)

        state = GaugeMetricFamily("mdfeed_state", "The handler's state: 1 for the current one.", labels=["state"])
        for code, name in enumerate(STATE_NAMES):
            state.add_metric([name], 1 if code == state_code else 0)
        out.append(state)
        out.append(GaugeMetricFamily("mdfeed_state_code", "The handler's state as a number: 0 none, 1 starting, "
                                     "2 snapshot, 3 replay, 4 live, 5 stopped.", value=state_code))
        out.append(GaugeMetricFamily("mdfeed_epoch", "Run epoch: changes at every start and every snapshot phase.",
                                     value=t.epoch))
        out.append(GaugeMetricFamily("mdfeed_heartbeat_age_seconds", "Seconds since the publisher's last heartbeat "
                                     "(refreshed at least every 100 ms while it runs).", value=t.heartbeat_age))
        out.append(GaugeMetricFamily("mdfeed_publisher_start_time_seconds", "Start of the publisher's run, seconds "
                                     "since the Unix epoch.", value=t.writer_start))

        shfe, ine = t.instrument_counts
        counts = GaugeMetricFamily("mdfeed_instruments", "Instruments registered per exchange.", labels=["exchange"])
        counts.add_metric(["SHFE"], shfe)
        counts.add_metric(["INE"], ine)
        out.append(counts)

        for field, name, text in COUNTERS:
            out.append(CounterMetricFamily(name, text + " Since the publisher's start.", value=counters[field]))
        out.append(GaugeMetricFamily("mdfeed_last_snapshot_duration_seconds",
                                     "Duration of the last completed snapshot phase.",
                                     value=counters["last_snapshot_ns"] / 1e9))
        out.extend(self._latencies(t, run_id))
        return out

    def _latencies(self, t, run_id):
        with self._lock:  # scrapes may come on two threads: each entry counted once
            at = self._tape_at[1] if self._tape_at and self._tape_at[0] == run_id else 0
            entries, at = t.tape_since(at, self._sample_limit)
            self._tape_at = (run_id, at)
            delay = entries["pub_delay_ns"]
            self._publication.observe(delay[delay != 0])
            stamped = entries[entries["recv_ns"] != 0]
            rec = stamped["record"]
            self._line.observe(stamped["recv_ns"].astype(np.int64) -
                               exchange_ns(rec["update_time"], rec["update_milli_sec"], stamped["recv_ns"],
                                           self._utc_offset))
            return [
                self._publication.family(
                    "mdfeed_receive_to_publication_seconds",
                    "The handler's own latency: from the card's receive time of a change's frame to its "
                    "publication on the tape, for the changes whose delay the publisher measured (about one a "
                    "heartbeat turn), sampled from the tape at each scrape."),
                self._line.family(
                    "mdfeed_exchange_to_receive_seconds",
                    "The line's latency: from the exchange's time of a change (whole milliseconds: this "
                    "histogram has millisecond resolution) to the card's receive time of its frame, sampled "
                    "from the tape at each scrape; le 0 holds receives not after the exchange's millisecond."),
            ]

    def _note(self, status, line):
        with self._lock:
            changed, self._last = status != self._last, status
        if changed and self._log:
            self._log(line)


def make_registry(collector, process_metrics=True):
    registry = CollectorRegistry(auto_describe=False)
    registry.register(collector)
    if process_metrics:
        ProcessCollector(registry=registry)  # the exporter's own CPU, memory, descriptors
    return registry


class _Server(ThreadingMixIn, WSGIServer):
    daemon_threads = True


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def start_server(registry, address=DEFAULT_ADDRESS, port=DEFAULT_PORT):
    """An HTTP server of `registry` on address:port (port 0: a free one), serving on a thread
    of its own. Returns the server; its server_address holds the port bound."""
    family = socket.getaddrinfo(address, port, type=socket.SOCK_STREAM)[0][0]
    server_class = type("Server", (_Server,), {"address_family": family})
    httpd = make_server(address, port, make_wsgi_app(registry), server_class, handler_class=_QuietHandler)
    threading.Thread(target=httpd.serve_forever, name="mdfeed-exporter", daemon=True).start()
    return httpd


def run(address=DEFAULT_ADDRESS, port=DEFAULT_PORT, config=None, table_key_file=None, ring_key_file=None,
        companion_key_file=None, tape_key_file=None, utc_offset_minutes=DEFAULT_UTC_OFFSET_MINUTES):
    """Serves until SIGTERM, SIGINT or SIGHUP; exit status 0, or 1 when it cannot start."""
    def log(line):
        print("mdfeed exporter: %s" % line, file=sys.stderr, flush=True)

    if config:
        # A configuration that cannot be read is a mistake to report now, not a publisher
        # that looks absent forever.
        try:
            open(config, "rb").close()
        except OSError as e:
            log("cannot read the configuration %s: %s" % (config, e.strerror))
            return 1
    collector = PublisherCollector(open_table(config, table_key_file, ring_key_file, companion_key_file,
                                              tape_key_file), log, utc_offset_minutes)
    try:
        httpd = start_server(make_registry(collector), address, port)
    except OSError as e:
        log("cannot listen on %s port %d: %s" % (address, port, e.strerror or e))
        return 1
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    host, bound = httpd.server_address[:2]
    given = ["configuration %s" % config] if config else []
    given += ["key file %s" % f for f in (table_key_file, ring_key_file, companion_key_file, tape_key_file) if f]
    source = ", ".join(given) or "the default key files"
    log("serving http://%s:%d/metrics (%s)" % ("[%s]" % host if ":" in host else host, bound, source))
    while not stop.wait(3600):
        pass
    httpd.shutdown()
    httpd.server_close()
    log("stopped")
    return 0
