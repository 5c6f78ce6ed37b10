#!/usr/bin/env bash
# Checks a Debian package of mdfeed: its control fields and contents, then unpacks it
# into a temporary root and runs its programs from there without a card
# (tests/install/missing_card.sh), checks the services' user, and verifies every systemd
# unit and its exposure where systemd-analyze is installed.
#   check_package.sh PACKAGE.deb WORK_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PACKAGE.deb WORK_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DEB=$1
WORK=$2
[ -f "$DEB" ] || { echo "check_package: no package $DEB" >&2; exit 2; }
FAILED=0
fail() { echo "FAIL: $*" >&2; FAILED=1; }
rm -rf "$WORK" && mkdir -p "$WORK" || exit 2
WORK=$(cd "$WORK" && pwd)

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = mdfeed ] || fail "package name is '$(field Package)'"
[ "$(field Architecture)" = amd64 ] || fail "architecture is '$(field Architecture)'"
field Depends | grep -q libc6 || fail "no dependency on libc6: '$(field Depends)'"
version=$(field Version)
major=${version%%.*}

dpkg-deb -c "$DEB" | awk '{ print $6 }' | sed 's#^\./#/#' >"$WORK/contents"
for f in /usr/bin/mdrecorder /usr/bin/mdpublisher /usr/bin/shm_reader \
    "/usr/lib/libmdfeed.so.$version" "/usr/lib/libmdfeed.so.$major" /usr/lib/libmdfeed.so \
    /usr/include/mdfeed/commonheader.h /usr/lib/pkgconfig/mdfeed.pc /usr/lib/cmake/mdfeed/mdfeedConfig.cmake \
    /usr/lib/systemd/system/mdpublisher@.service /usr/share/man/man1/mdpublisher.1 \
    /usr/share/doc/mdfeed/README.md /usr/share/doc/mdfeed/examples/sim.ini; do
    grep -qx "$f" "$WORK/contents" || fail "not in the package: $f"
done
for h in "$ROOT"/include/mdfeed/*.h; do
    grep -qx "/usr/include/mdfeed/$(basename "$h")" "$WORK/contents" || fail "public header not packaged: $(basename "$h")"
done
outside=$(grep -v '^/usr/' "$WORK/contents" | grep -vx '/')
[ -z "$outside" ] || fail "files outside /usr: $outside"

dpkg-deb -x "$DEB" "$WORK/root" || { echo "FAIL: dpkg-deb -x failed" >&2; exit 1; }
"$ROOT/tests/install/missing_card.sh" "$WORK/root/usr/bin" "$WORK/missing-card" || fail "the unpacked programs"

unit=$WORK/root/usr/lib/systemd/system/mdpublisher@.service
grep -qx "ExecStart=/usr/bin/mdpublisher /etc/mdfeed/%i.ini" "$unit" || fail "the unit does not start /usr/bin/mdpublisher"
grep -qx "Restart=on-failure" "$unit" || fail "the unit does not restart mdpublisher after a failed run"
grep -qx 'ExecStartPre=-+/usr/bin/python3 -m mdfeed adopt-segments --config /etc/mdfeed/%i.ini --user mdfeed' "$unit" \
    || fail "the unit does not hand a root run's segments to mdfeed before it starts"
out=$(cd / && PYTHONPATH=$WORK/root/usr/lib/python3/dist-packages /usr/bin/python3 -m mdfeed adopt-segments \
    --user no-such-user-mdfeed 2>&1)
[ "$out" = "mdfeed: no user no-such-user-mdfeed" ] || fail "the packaged adopt-segments does not run: $out"
grep -q "^KillSignal=" "$unit" && fail "the unit stops mdpublisher with another signal than SIGTERM, which it handles"

# The services' user: made by postinst, kept on purge; the card's nodes for its group.
mkdir -p "$WORK/control"
dpkg-deb -e "$DEB" "$WORK/control" || fail "dpkg-deb -e failed"
grep -q '^ *adduser .*--system .*mdfeed' "$WORK/control/postinst" || fail "postinst does not create the system user mdfeed"
grep -vE '^ *(#|echo)' "$WORK/control/postrm" | grep -qE '(deluser|userdel|delgroup|groupdel) ' \
    && fail "postrm removes the user or group mdfeed"
field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx adduser || fail "no dependency on adduser: '$(field Depends)'"
rule=$WORK/root/usr/lib/udev/rules.d/60-mdfeed-exanic.rules
grep -q '^KERNEL=="exanic\[0-9\]\*", GROUP="mdfeed", MODE="0660"$' "$rule" 2>/dev/null \
    || fail "no udev rule giving the group mdfeed the card's nodes"

# Every unit of the package (mdpublisher@, the exporter and those to come) runs as mdfeed in
# the sandbox of the baseline (tools/packaging/README.md): verified as installed, with the
# programs where they were unpacked, and rated by systemd-analyze security at most 3.0.
units=$(grep '^/usr/lib/systemd/system/.*\.service$' "$WORK/contents")
[ -n "$units" ] || fail "no systemd unit in the package"
mkdir -p "$WORK/unit"
for path in $units; do
    file=$WORK/root$path
    name=$(basename "$path")
    grep -qx 'User=mdfeed' "$file" || fail "$name does not run as the user mdfeed"
    grep -qx 'Group=mdfeed' "$file" || fail "$name does not run in the group mdfeed"
    grep -q '^DynamicUser=yes' "$file" && fail "$name runs as a dynamic user, not mdfeed"
    grep -q '^SupplementaryGroups=.*root' "$file" && fail "$name runs in the group root"
    grep -q '^PrivateIPC=yes' "$file" && fail "$name hides the host's System V IPC, where the segments are"
    grep -q '^RemoveIPC=yes' "$file" && fail "$name removes the segments of the user mdfeed when it stops"
    sed "s#^ExecStart=/usr/bin/md#ExecStart=$WORK/root/usr/bin/md#" "$file" >"$WORK/unit/$name"
done
if command -v systemd-analyze >/dev/null 2>&1; then
    for path in $units; do
        name=$(basename "$path")
        instance=${name/@./@check.}
        out=$(cd "$WORK/unit" && systemd-analyze verify --man=no "$instance" 2>&1)
        status=$?
        [ $status -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify $name (status $status): $out"
        # --threshold counts tenths: an exposure above 3.0 fails.
        out=$(systemd-analyze security --offline=true --threshold=30 "$WORK/unit/$name" 2>&1)
        status=$?
        [ $status -eq 0 ] || fail "systemd-analyze security rates $name above 3.0: $(echo "$out" | tail -n 1)"
        echo "systemd-analyze: $name is clean, $(echo "$out" | grep -o 'exposure level.*')"
    done
else
    echo "systemd-analyze not installed: the units are not verified"
fi

# The fan-out and the subscriber library: programs, pages, library, pkg-config and unit.
for f in /usr/bin/mdfanout /usr/bin/mdsub /usr/share/man/man1/mdfanout.1 /usr/share/man/man1/mdsub.1 \
    "/usr/lib/libmdfeed-subscriber.so.$version" /usr/lib/libmdfeed-subscriber.so /usr/include/mdfeed/subscriber.hpp \
    /usr/lib/pkgconfig/mdfeed-subscriber.pc /usr/lib/systemd/system/mdfanout@.service; do
    grep -qx "$f" "$WORK/contents" || fail "not in the package: $f"
done
field Depends | grep -q libzmq5 || fail "no dependency on libzmq5: '$(field Depends)'"
fanout_unit=$WORK/root/usr/lib/systemd/system/mdfanout@.service
grep -qx "ExecStart=/usr/bin/mdfanout --config /etc/mdfeed/%i.ini" "$fanout_unit" \
    || fail "the fan-out's unit does not start /usr/bin/mdfanout"

# The Prometheus exporter: the Python package where Debian's python3 finds it, its unit,
# the example alert rules, and the dependencies it needs.
for f in /usr/lib/python3/dist-packages/mdfeed/__init__.py /usr/lib/python3/dist-packages/mdfeed/__main__.py \
    /usr/lib/python3/dist-packages/mdfeed/exporter.py /usr/lib/systemd/system/mdfeed-exporter@.service \
    /usr/share/doc/mdfeed/prometheus/mdfeed-alerts.yml /usr/share/doc/mdfeed/prometheus/mdfeed-services-alerts.yml; do
    grep -qx "$f" "$WORK/contents" || fail "not in the package: $f"
done
grep -q '/__pycache__' "$WORK/contents" && fail "compiled Python files in the package"
for dep in python3 python3-numpy python3-prometheus-client; do
    field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$dep" || fail "no dependency on $dep: '$(field Depends)'"
done
site=$WORK/root/usr/lib/python3/dist-packages
out=$(cd / && PYTHONPATH=$site /usr/bin/python3 -c 'import mdfeed.exporter, mdfeed; print(mdfeed.__file__)' 2>&1)
[ "$out" = "$site/mdfeed/__init__.py" ] || fail "the packaged exporter does not import: $out"
exporter_unit=$WORK/root/usr/lib/systemd/system/mdfeed-exporter@.service
grep -qx 'ExecStart=/usr/bin/python3 -m mdfeed exporter --config /etc/mdfeed/%i.ini --address ${MDFEED_EXPORTER_ADDRESS} --port ${MDFEED_EXPORTER_PORT}' \
    "$exporter_unit" || fail "the exporter's unit does not start python3 -m mdfeed exporter"
grep -q '^PrivateIPC=yes' "$exporter_unit" && fail "the exporter's unit hides the host's System V IPC"
if command -v promtool >/dev/null 2>&1; then
    for rules in mdfeed-alerts.yml mdfeed-services-alerts.yml; do
        out=$(promtool check rules "$WORK/root/usr/share/doc/mdfeed/prometheus/$rules" 2>&1) \
            || fail "promtool check rules: $out"
        echo "promtool check rules: $rules is valid"
    done
else
    echo "promtool not installed: the alert rules are not checked"
fi
# The archiver: program, manual page, unit; its unit verified and rated like the exporter's.
for f in /usr/bin/mdarchive /usr/share/man/man1/mdarchive.1 /usr/share/doc/mdfeed/history.md \
    /usr/lib/python3/dist-packages/mdfeed/history.py /usr/lib/systemd/system/mdarchive@.service; do
    [ -e "$WORK/root$f" ] || fail "the package lacks $f"
done
archive_unit=$WORK/root/usr/lib/systemd/system/mdarchive@.service
out=$(LD_LIBRARY_PATH="$WORK/root/usr/lib" "$WORK/root/usr/bin/mdarchive" --print-schema 2>&1) && echo "$out" | grep -q 'ReplacingMergeTree' \
    || fail "the packaged mdarchive does not print its schema: $out"
[ $FAILED -eq 0 ] && echo "package check passed: $DEB"
exit $FAILED
