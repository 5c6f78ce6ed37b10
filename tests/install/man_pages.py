#!/usr/bin/env python3
"""The manual pages against the code: every page has its sections and names every other page
under SEE ALSO; mdfeed.ini(5) names every key the programs read from an INI file ([config]: the known
keys of src/config/ConfigKeys.cpp, CConfigParse's get/GetSetting calls and the feeds'
switches; [fanout]: mdfanout's settings);
and, where man is installed, every page renders without a warning.
    man_pages.py SOURCE_DIR
Exit status 0: all well; 1: a fault (each one printed). Without man the rendering is left
out, with a note."""
import pathlib
import re
import shutil
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXAMPLES", "SEE ALSO"]


def page_text(path):
    """The page without roff comments, with the escapes of '-' undone."""
    lines = [line for line in path.read_text().splitlines() if not line.startswith('.\\"')]
    return "\n".join(lines).replace("\\-", "-")


def config_keys(root):
    """Keys of [config]: the list of known keys, the parser's own reads, every GetSetting, and
    the feed switches."""
    keys = set()
    for path in list((root / "src").rglob("*.cpp")) + list((root / "src").rglob("*.h")) + \
            list((root / "apps").rglob("*.cpp")):
        text = path.read_text(errors="replace")
        keys.update(re.findall(r'GetSetting\("([a-z0-9_]+)"', text))
        if path.name == "ConfigParse.cpp":
            keys.update(re.findall(r'\bget\("([a-z0-9_]+)"', text))
    table = root / "src/config/ConfigKeys.cpp"
    if table.exists():  # the list of known keys, where the configuration's check has one
        keys.update(re.findall(r'^\s*\{"([a-z0-9_]+)", [A-Z],', table.read_text(), re.M))
    feeds = (root / "src/dev/FeedTable.h").read_text()
    keys.update(re.findall(r'^\s*\{"([a-z0-9]+)", EExchange::', feeds, re.M))
    return keys


def fanout_keys(root):
    text = (root / "apps/mdfanout/FanoutOptions.cpp").read_text()
    return {k.replace("-", "_") for k in re.findall(r'key == "([a-z-]+)"', text)}


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    man = root / "docs/man"
    pages = sorted(man.glob("*.[15]"))
    names = {p.name.rsplit(".", 1)[0]: p.name.rsplit(".", 1)[1] for p in pages}
    faults = []
    for p in pages:
        text = page_text(p)
        found = re.findall(r"^\.SH (.+)$", text, re.M)
        for s in SECTIONS:
            if s not in found:
                faults.append(f"{p.name}: no section {s}")
        see = text.split(".SH SEE ALSO", 1)[-1]
        me = p.name.rsplit(".", 1)[0]
        for other, sec in names.items():
            if other != me and not re.search(rf"^\.BR {re.escape(other)} \({sec}\)", see, re.M):
                faults.append(f"{p.name}: SEE ALSO does not name {other}({sec})")
        for ref, sec in re.findall(r"^\.BR ([a-z_.-]+) \((\d)\)", see, re.M):
            if ref.startswith(("md", "shm_", "exanic")) and names.get(ref) != sec:
                faults.append(f"{p.name}: SEE ALSO names {ref}({sec}), which has no page")

    ini = page_text(man / "mdfeed.ini.5")
    config = ini.split(".SH THE [config] SECTION", 1)[-1].split(".SH THE [fanout] SECTION", 1)[0]
    fanout = ini.split(".SH THE [fanout] SECTION", 1)[-1].split(".SH FILES", 1)[0]
    ckeys, fkeys = config_keys(root), fanout_keys(root)
    if len(ckeys) < 20 or len(fkeys) < 10:
        faults.append(f"only {len(ckeys)} [config] and {len(fkeys)} [fanout] keys found in the code: the scan is broken")
    for k in sorted(ckeys):
        if not re.search(rf"(?<![a-z0-9_]){re.escape(k)}(?![a-z0-9_])", config):
            faults.append(f"mdfeed.ini.5: the [config] key {k} is read by the code but not described")
    for k in sorted(fkeys):
        if not re.search(rf"(?<![a-z0-9_]){re.escape(k)}(?![a-z0-9_])", fanout):
            faults.append(f"mdfeed.ini.5: the [fanout] key {k} is read by mdfanout but not described")

    if shutil.which("man"):
        for p in pages:
            r = subprocess.run(["man", "--warnings=all", "-l", str(p)], capture_output=True, text=True,
                               env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"})
            if r.returncode != 0 or r.stderr.strip():
                faults.append(f"{p.name}: man -l warns: {r.stderr.strip()[:300]}")
    else:
        print("man is not installed: the pages' rendering is not checked")

    for f in faults:
        print("FAIL:", f)
    print(f"{len(pages)} pages, {len(ckeys)} [config] and {len(fkeys)} [fanout] keys: "
          f"{'all described' if not faults else str(len(faults)) + ' faults'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
