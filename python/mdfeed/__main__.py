"""python3 -m mdfeed tail|book|exporter: a quick look at mdpublisher's shared memory or at
fan-outs on other hosts, and the publisher's Prometheus exporter."""
import argparse
import os
import sys

from . import __version__
from . import records as R
from .shm import AttachError
from .table import Table, follow


def _text(raw):
    return bytes(raw).split(b"\0", 1)[0].decode("ascii", "replace")


def update_line(slot, rec):
    exchange = R.EXCHANGES[int(rec["type"])] if int(rec["type"]) < 2 else "?"
    return "%s %s slot %d change %d last %.2f volume %d bid %.2f x %d ask %.2f x %d" % (
        exchange, _text(rec["inst_id"]), slot, int(rec["change_no"]), float(rec["last_px"]), int(rec["volume"]),
        float(rec["bid_px"][0]), int(rec["bid_vol"][0]), float(rec["ask_px"][0]), int(rec["ask_vol"][0]))


def book_lines(slot, rec):
    exchange, inst_no = R.exchange_of_slot(slot)
    out = ["%s %s (number %d, slot %d) change %d" % (exchange, _text(rec["inst_id"]), inst_no, slot,
                                                      int(rec["change_no"])),
           "last %.2f  volume %d  turnover %.2f  open interest %.2f" % (
               float(rec["last_px"]), int(rec["volume"]), float(rec["turnover"]), float(rec["open_interest"])),
           "highest %.2f  lowest %.2f" % (float(rec["highest_price"]), float(rec["lowest_price"])),
           "orders: bid %d (%.2f)  ask %d (%.2f)" % (int(rec["bid_totvol"]), float(rec["bid_totamount"]),
                                                    int(rec["ask_totvol"]), float(rec["ask_totamount"])),
           "level        bid  volume        ask  volume"]
    for k in range(5):
        out.append("%5d %10.2f %7d %10.2f %7d" % (k + 1, float(rec["bid_px"][k]), int(rec["bid_vol"][k]),
                                                  float(rec["ask_px"][k]), int(rec["ask_vol"][k])))
    return out


def _adopt_segments(args):
    import pwd

    from . import adopt
    try:
        user = pwd.getpwnam(args.user)
    except KeyError:
        print("mdfeed: no user %s" % args.user, file=sys.stderr)
        return 2
    try:
        roles = adopt.segment_roles(args.config, args.table_key_file, args.ring_key_file, args.companion_key_file,
                                    args.tape_key_file)
    except OSError as e:
        print("mdfeed: cannot read the configuration %s: %s" % (args.config, e.strerror), file=sys.stderr)
        return 1
    _, failed = adopt.adopt(roles, user.pw_uid, user.pw_gid, lambda line: print("mdfeed: %s" % line, flush=True))
    return 1 if failed else 0


def _say(line):
    print("mdfeed: %s" % line, file=sys.stderr, flush=True)


def _curve_keys(args, sources):
    """Each source's (server public, client public, client secret) keys, or None each."""
    from .subscriber import read_key_file
    servers = args.curve_server_key or []
    if not (servers or args.curve_public_key or args.curve_secret_key):
        return [None] * sources
    if not (servers and args.curve_public_key and args.curve_secret_key):
        raise ValueError("CURVE needs --curve-server-key, --curve-public-key and --curve-secret-key")
    if len(servers) not in (1, sources):
        raise ValueError("%d --curve-server-key for %d --connect: give one for each, or one for all" % (
            len(servers), sources))
    public, _ = read_key_file(args.curve_public_key)
    secret, warning = read_key_file(args.curve_secret_key, secret=True)
    if warning:
        _say("warning: " + warning)
    keys = [read_key_file(f)[0] for f in servers]
    return [(keys[i if len(keys) > 1 else 0], public, secret) for i in range(sources)]


def _tail_fanouts(args):
    from .subscriber import Source, Subscriber, snapshots_of
    connect, snapshots = args.connect or [], args.snapshots or []
    if len(snapshots) > len(connect):
        _say("--snapshots given for no --connect")
        return 2
    try:
        curve = _curve_keys(args, len(connect))
        sources = [Source(u, snapshots[i] if i < len(snapshots) else snapshots_of(u), None, curve[i])
                   for i, u in enumerate(connect)]
        sub = Subscriber(sources=sources, silence=args.silence)
    except ImportError as e:
        _say("following a fan-out needs pyzmq (Debian: python3-zmq): %s" % e)
        return 1
    except ValueError as e:
        _say(str(e))
        return 2
    several = len(sources) > 1
    sub.on_log = _say
    sub.on_state = lambda state, why: _say("%s (%s)" % (state, why))
    if not several:  # with several, the subscriber logs each source's health itself
        sub.on_health = lambda name, health, why: _say("source %s: %s (%s)" % (name, health, why))
    seen = 0
    with sub:
        try:
            for u in sub.follow(idle_timeout=args.wait):
                print(update_line(u.slot, u.record) + (" [%s]" % u.source if several else ""), flush=True)
                seen += 1
                if args.count and seen >= args.count:
                    break
        except KeyboardInterrupt:
            pass
        except BrokenPipeError:
            return 0
        for src in sub.sources:
            c = src.counters
            _say("source %s: %s, %d messages, %d updates applied, %d snapshots, %d resyncs, %d gaps%s" % (
                src.name, src.health, c["messages"], c["updates_applied"], c["snapshots"], c["resyncs"], c["gaps"],
                ", %d wins, %d duplicates, %d divergences" % (c["wins"], c["duplicates"], c["divergences"])
                if several else ""))
        if several:
            _say("merged: " + ", ".join("%d %s" % (v, k) for k, v in sub.counters.items()))
    return 0


class _Version(argparse.Action):
    """--version as every program of the project prints it: two lines on stdout, status 0."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write("mdfeed (mdfeed) %s\nbuild python package in %s\n" % (
            __version__, os.path.dirname(os.path.abspath(__file__))))
        sys.stdout.flush()
        parser.exit(0)


class _Parser(argparse.ArgumentParser):
    """A usage error as every program of the project gives it: the mistake on one line,
    then the usage, on stderr, status 2."""

    def error(self, message):
        sys.stderr.write("%s: %s\n" % (self.prog, message))
        self.print_usage(sys.stderr)
        self.exit(2)


def _program():
    """The name the command was run by: the console script's, else python3 -m mdfeed."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "python3 -m mdfeed" if name in ("", "__main__.py", "-c", "-m") else name


def main(argv=None):
    p = _Parser(prog=_program(), description="A quick look at mdpublisher's shared memory.")
    p.add_argument("--version", action=_Version, help="the version (the library's) and where the package is")
    p.add_argument("--config", help="mdpublisher's INI file (its shm_*_key_file keys)")
    p.add_argument("-t", "--table-key-file")
    p.add_argument("-r", "--ring-key-file")
    p.add_argument("-c", "--companion-key-file")
    p.add_argument("--tape-key-file", help="the tape's key file (default: the configuration's, else derived from "
                                           "the table key file)")
    sub = p.add_subparsers(dest="command")
    tail = sub.add_parser("tail", help="print every update as it is published")
    tail.add_argument("-n", "--count", type=int, default=0, help="stop after this many updates (0: never)")
    tail.add_argument("-w", "--wait", type=float, default=None, help="stop after this many idle seconds")
    tail.add_argument("--connect", action="append", metavar="ENDPOINT",
                      help="follow the fan-out (mdfanout) at this updates endpoint instead of the shared memory; "
                           "repeated: one merged feed of several card hosts, the first copy of each change")
    tail.add_argument("--snapshots", action="append", metavar="ENDPOINT",
                      help="the snapshot endpoint of the --connect of the same rank (default: the port after a "
                           "tcp:// one)")
    tail.add_argument("--curve-server-key", action="append", metavar="FILE",
                      help="with --connect: the fan-out's CURVE public key file, one for every --connect in their "
                           "order, or one for all")
    tail.add_argument("--curve-public-key", metavar="FILE", help="with --connect: this client's CURVE public key file")
    tail.add_argument("--curve-secret-key", metavar="FILE",
                      help="with --connect: this client's CURVE secret key file (mode 600)")
    tail.add_argument("--silence", type=float, default=2.0,
                      help="seconds without a message before a source resynchronises (default 2; keep it well "
                           "above the fan-out's heartbeat_ms)")
    tail.add_argument("--silence-ms", type=int, dest="silence_ms", metavar="N",
                      help="the same in milliseconds, as mdtop, mdsub and mdarchive spell it")
    book = sub.add_parser("book", help="print one instrument's book")
    book.add_argument("id", help="instrument id (cu2409) or slot number")
    exporter = sub.add_parser(
        "exporter", help="serve the publisher's state and counters to Prometheus",
        description="Serves mdpublisher's state, heartbeat and counters at http://ADDRESS:PORT/metrics, read "
                    "afresh at every scrape; an absent publisher is mdfeed_up 0. Needs python3-prometheus-client.")
    exporter.add_argument("--port", type=int, default=9108, help="TCP port (default 9108; 0: any free port)")
    exporter.add_argument("--address", default="127.0.0.1",
                          help="address to listen on (default 127.0.0.1, this host only; 0.0.0.0 or :: lets other "
                               "hosts scrape it)")
    exporter.add_argument("--utc-offset-minutes", type=int, default=480,
                          help="the exchange clock's offset from UTC, for the line's latency (default 480)")
    adopt = sub.add_parser(
        "adopt-segments", help="give the segments a root run left to the service user (run as root)",
        description="Gives the segments at the configuration's keys that root owns (a run of an earlier release) "
                    "to USER and its group, keeping mode and contents; segments of other owners or sizes stay as "
                    "they are. mdpublisher@ runs it before it starts.")
    adopt.add_argument("--user", required=True, help="the service's user (its primary group is taken too)")
    # The segments' options are taken after the subcommand too (there they win), so that a
    # service names everything in one place.
    for command in (tail, book, exporter, adopt):
        for flags, dest, metavar, text in (
                (("--config",), "config", "INI", "mdpublisher's INI file (its shm_*_key_file keys)"),
                (("-t", "--table-key-file"), "table_key_file", "FILE", "the table's key file"),
                (("-r", "--ring-key-file"), "ring_key_file", "FILE", "the ring's key file"),
                (("-c", "--companion-key-file"), "companion_key_file", "FILE", "the companion's key file"),
                (("--tape-key-file",), "tape_key_file", "FILE", "the tape's key file")):
            command.add_argument(*flags, dest=dest, metavar=metavar, default=argparse.SUPPRESS, help=text)
    args = p.parse_args(argv)
    if args.command is None:
        p.error("a command is needed: tail, book, exporter or adopt-segments")
    if getattr(args, "silence_ms", None) is not None:
        if args.silence_ms < 1:
            p.error("--silence-ms wants a whole number of milliseconds above 0")
        args.silence = args.silence_ms / 1000.0

    if args.command == "adopt-segments":
        return _adopt_segments(args)

    if args.command == "exporter":
        # Starts without a publisher: the segments are attached at every scrape, not here.
        try:
            from . import exporter as _exporter
        except ImportError as e:
            print("mdfeed: the exporter needs the prometheus_client library (Debian: python3-prometheus-client): %s"
                  % e, file=sys.stderr)
            return 1
        return _exporter.run(args.address, args.port, args.config, args.table_key_file, args.ring_key_file,
                             args.companion_key_file, args.tape_key_file, args.utc_offset_minutes)

    if args.command == "tail" and (args.connect or args.snapshots):
        return _tail_fanouts(args)

    try:
        table = Table(config=args.config, table_key_file=args.table_key_file, ring_key_file=args.ring_key_file,
                      companion_key_file=args.companion_key_file, tape_key_file=args.tape_key_file)
    except (AttachError, OSError) as e:
        print("mdfeed: %s" % e, file=sys.stderr)
        return 1
    with table:
        if args.command == "book":
            slot = int(args.id) if args.id.isdigit() else table.find(args.id)
            if slot is None or not 0 <= slot < R.SLOT_COUNT:
                print("mdfeed: no instrument %s in the table" % args.id, file=sys.stderr)
                return 1
            copy = table.read(slot)
            if copy.status != "ok":
                print("mdfeed: note: %s while %s" % (copy.status, copy.state), file=sys.stderr)
            print("\n".join(book_lines(slot, copy.record)))
            return 0
        print("mdfeed: state %s, epoch %d, run %d" % (table.state, table.epoch, table.run_id), file=sys.stderr)
        seen = 0
        try:
            for ev in follow(table, idle_timeout=args.wait):
                if ev.kind == "update":
                    print(update_line(ev.slot, ev.record), flush=True)
                    seen += 1
                    if args.count and seen >= args.count:
                        break
                elif ev.kind == "lapped":
                    print("mdfeed: lapped: %d updates lost" % ev.lost, file=sys.stderr, flush=True)
                else:
                    print("mdfeed: the publisher restarted (run %d)" % table.run_id, file=sys.stderr, flush=True)
        except KeyboardInterrupt:
            pass
        except BrokenPipeError:
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
