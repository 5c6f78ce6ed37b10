"""Every program answers the command line the same way: --help on stdout with status 0,
--version (the project's version and the build's identity) with status 0, both before
anything is created; a usage error is a line naming the mistake and the usage on stderr,
status 2; messages name the program without its path; the key files are spelt
--table-key-file (and so on) wherever a program reads the publisher's segments.

usage: check_cli.py BIN_DIR VERSION PYTHON_PACKAGE_DIR"""
import os
import subprocess
import sys
import tempfile

BIN, VERSION, PYTHON_DIR = sys.argv[1:4]

# name as messages show it, the command, whether it reads the publisher's key files
PROGRAMS = [
    ("mdpublisher", [os.path.join(BIN, "mdpublisher")], False),
    ("mdrecorder", [os.path.join(BIN, "mdrecorder")], False),
    ("mdtop", [os.path.join(BIN, "mdtop")], True),
    ("mdfanout", [os.path.join(BIN, "mdfanout")], True),
    ("mdsub", [os.path.join(BIN, "mdsub")], False),
    ("mdarchive", [os.path.join(BIN, "mdarchive")], True),
    ("shm_reader", [os.path.join(BIN, "shm_reader")], True),
    ("exanic-sim", [os.path.join(BIN, "exanic-sim")], False),
    ("python3 -m mdfeed", [sys.executable, "-m", "mdfeed"], True),
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(command, args):
    """(status, stdout, stderr, files left in the working directory)."""
    with tempfile.TemporaryDirectory(prefix="mdfeed-cli-") as cwd:
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        env.pop("MDFEED_LOG_DIR", None)
        res = subprocess.run(command + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=60,
                             stdin=subprocess.DEVNULL)
        return res.returncode, res.stdout, res.stderr, sorted(os.listdir(cwd))


for name, command, reads_segments in PROGRAMS:
    where = "%s %%s" % name
    status, out, err, left = run(command, ["--help"])
    check(status == 0, where % "--help: status %d, stderr %r" % (status, err))
    check(out.lower().startswith("usage: ") and name in out, where % "--help: stdout %r" % out[:200])
    check(err == "", where % "--help: stderr %r" % err)
    check(left == [], where % "--help left %s behind" % left)
    check(BIN not in out, where % "--help names the program with its path")

    status, out, err, left = run(command, ["--version"])
    lines = out.splitlines()
    check(status == 0 and err == "", where % "--version: status %d, stderr %r" % (status, err))
    first = "mdfeed" if name.startswith("python3") else name
    check(len(lines) == 2 and lines[0] == "%s (mdfeed) %s" % (first, VERSION) and lines[1].startswith("build ")
          and len(lines[1]) > len("build "), where % "--version printed %r" % out)
    check(left == [], where % "--version left %s behind" % left)

    # A usage error: the mistake on the first line, the usage after it, nothing on stdout.
    status, out, err, left = run(command, ["--no-such-option"])
    check(status == 2, where % "an unknown option: status %d" % status)
    check(out == "", where % "an unknown option: stdout %r" % out)
    check("no-such-option" in err.splitlines()[0] if err else False,
          where % "an unknown option: first line %r" % err[:200])
    check("usage: " in err.lower(), where % "an unknown option: no usage in %r" % err[:300])
    check(BIN not in err, where % "an unknown option names the program with its path: %r" % err[:300])
    check(left == [], where % "an unknown option left %s behind" % left)

    if reads_segments:
        # The shared spelling is taken: only the unknown option is refused.
        status, out, err, left = run(command, ["--table-key-file", "/nonexistent/key_e", "--no-such-option"])
        check(status == 2 and "no-such-option" in err and "table-key-file" not in err.splitlines()[0],
              where % "--table-key-file is not taken: status %d, %r" % (status, err[:300]))

# python3 -m mdfeed takes the segment options after the command as well as before it: a
# configuration that is not there is then a failure to read it (1), not a usage error (2).
PY = [sys.executable, "-m", "mdfeed"]
for args in (["tail", "--config", "/nonexistent/feed.ini", "-n", "1"],
             ["--config", "/nonexistent/feed.ini", "tail", "-n", "1"],
             ["book", "--table-key-file", "/nonexistent/key_e", "cu2409"]):
    status, out, err, left = run(PY, args)
    check(status == 1 and "/nonexistent/" in err and "usage" not in err.lower(),
          "python3 -m mdfeed %s: status %d, %r" % (" ".join(args), status, err[:300]))
status, out, err, left = run(PY, ["tail", "--connect", "tcp://127.0.0.1:1", "--silence-ms", "0"])
check(status == 2 and "--silence-ms" in err.splitlines()[0], "tail --silence-ms 0: status %d, %r" % (status, err[:300]))

# The two programs of one configuration file keep the documented usage line and 255.
for name in ("mdpublisher", "mdrecorder"):
    for args in ([], ["a.ini", "b.ini"]):
        status, out, err, left = run([os.path.join(BIN, name)], args)
        check(status == 255 and err == "Usage: %s config.ini\n" % name and left == [],
              "%s %s: status %d, stderr %r, left %s" % (name, args, status, err, left))

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("all %d programs follow the command-line convention" % len(PROGRAMS))
