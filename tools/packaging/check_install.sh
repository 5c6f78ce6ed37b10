#!/usr/bin/env bash
# Installs the Debian packages of PACKAGE_DIR on this host (root, none of them installed
# yet): first the single package mdfeed of the release before (made here of the same files),
# then these as its upgrade, which take its files over; checks what an installation gives (the libraries for ld.so, pkg-config and
# find_package without extra paths, the Python module for Debian's python3, the services'
# user); with a build against the virtual card, runs exanic-sim and mdpublisher as the
# units do (user mdfeed, the example configuration's settings, key files outside /tmp) and
# reads the updates; then removes and purges them all, /etc/mdfeed with them when empty.
# Whatever happens, nothing of the packages stays installed.
#   check_install.sh PACKAGE_DIR WORK_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PACKAGE_DIR WORK_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/demo-lib.sh
. "$ROOT/tools/demo-lib.sh"
DIR=$(cd "$1" && pwd) || exit 2
WORK=$2
FAILED=0
fail() { echo "FAIL: $*" >&2; FAILED=1; }
die() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "check_install.sh installs packages: run it as root"
rm -rf "$WORK" && mkdir -p "$WORK/old" || exit 2
WORK=$(cd "$WORK" && pwd)
PACKAGES=(libmdfeed2 libmdfeed-subscriber2 libmdfeed-dev mdfeed python3-mdfeed)
NEW=()
for p in "${PACKAGES[@]}"; do
    f=$(ls "$DIR/${p}_"*.deb 2>/dev/null | head -n 1)
    [ -n "$f" ] || die "no package $p in $DIR"
    NEW+=("$f")
done
dpkg-query -W -f='${Status}\n' "${PACKAGES[@]}" 2>/dev/null | grep -q 'install ok installed' \
    && die "mdfeed packages are installed on this host already"
version=$(dpkg-deb -f "${NEW[0]}" Version)
# The release before: the single package mdfeed of earlier builds, at the project's version
# without a Debian revision, holding what the packages hold now.
old_version=${version%-*}
cleanup() {
    stop_children
    for k in "${KEYS[@]:-}"; do [ -n "$k" ] && ipcs -m | awk '{ print $1 }' | grep -qix "$k" && ipcrm -M "$k"; done
    rm -f /dev/shm/mdfeed-vcard-vexanic-pkgcheck
    if dpkg-query -W -f='${Status}\n' "${PACKAGES[@]}" 2>/dev/null | grep -q 'installed'; then
        dpkg --purge "${PACKAGES[@]}" >>"$WORK/dpkg.log" 2>&1 || echo "check_install: could not purge the packages (see $WORK/dpkg.log)" >&2
    fi
}
trap cleanup EXIT

# The single package of the release before, made of these packages' files, its fields and
# maintainer scripts those of mdfeed (less the dependencies on its new siblings).
O=$WORK/old/mdfeed
for f in "${NEW[@]}"; do
    dpkg-deb -x "$f" "$O" || die "dpkg-deb -x $f failed"
done
mkdir -p "$WORK/old/control" && dpkg-deb -e "${NEW[3]}" "$WORK/old/control" || die "dpkg-deb -e mdfeed failed"
mkdir -p "$O/DEBIAN" && cp "$WORK/old/control"/post* "$O/DEBIAN/" || die "no maintainer scripts in mdfeed"
depends=$(dpkg-deb -f "${NEW[3]}" Depends | tr ',' '\n' | sed 's/^ *//' | grep -vE '^(libmdfeed|python3-mdfeed)' | paste -sd, - | sed 's/,/, /g')
cat >"$O/DEBIAN/control" <<CONTROL
Package: mdfeed
Version: $old_version
Architecture: amd64
Maintainer: $(dpkg-deb -f "${NEW[3]}" Maintainer)
Depends: $depends, python3, python3-numpy
Description: mdfeed as one package (the release before, for the upgrade check)
CONTROL
dpkg-deb --root-owner-group -b "$O" "$WORK/old/mdfeed_${old_version}_amd64.deb" >/dev/null || die "dpkg-deb -b $O failed"

dpkg -i "$WORK/old/mdfeed_${old_version}_amd64.deb" >"$WORK/dpkg.log" 2>&1 \
    || { tail -n 20 "$WORK/dpkg.log" >&2; die "dpkg -i of the single package $old_version failed"; }
echo "installed the single package mdfeed $old_version"
# mdfeed first: the packages that take its files break its older version.
dpkg -i "${NEW[3]}" "${NEW[@]:0:3}" "${NEW[4]}" >>"$WORK/dpkg.log" 2>&1 \
    || { tail -n 20 "$WORK/dpkg.log" >&2; die "the upgrade to $version failed"; }
for p in "${PACKAGES[@]}"; do
    [ "$(dpkg-query -W -f='${Version} ${Status}' "$p")" = "$version install ok installed" ] \
        || fail "$p after the upgrade: $(dpkg-query -W -f='${Version} ${Status}' "$p")"
done
[ "$(dpkg -S /usr/include/mdfeed/mdshm.h 2>&1)" = "libmdfeed-dev:amd64: /usr/include/mdfeed/mdshm.h" ] \
    || fail "the header is not libmdfeed-dev's after the upgrade: $(dpkg -S /usr/include/mdfeed/mdshm.h 2>&1)"
[ "$(dpkg -S /usr/lib/python3/dist-packages/mdfeed/__init__.py 2>&1)" = "python3-mdfeed: /usr/lib/python3/dist-packages/mdfeed/__init__.py" ] \
    || fail "the Python package is not python3-mdfeed's after the upgrade"
echo "upgraded to $version"

# What an installation gives.
getent passwd mdfeed >/dev/null || fail "no system user mdfeed"
[ -d /etc/mdfeed ] || fail "no folder /etc/mdfeed"
# (/lib is /usr/lib on a merged system; ldconfig names the first in its list.)
ldconfig -p | grep -qE '^\s*libmdfeed\.so\.2 .*=> (/usr)?/lib/x86_64-linux-gnu/libmdfeed\.so\.2$' \
    || fail "ld.so does not know libmdfeed.so.2: $(ldconfig -p | grep mdfeed)"
# No -L or -I of the system's own folders (pkg-config leaves them out when the file names
# them as they are).
libs=$(pkg-config --libs mdfeed | xargs)
cflags=$(pkg-config --cflags mdfeed | xargs)
[ "$libs" = "-lmdfeed" ] || fail "pkg-config --libs mdfeed: '$libs'"
[ -z "$cflags" ] || fail "pkg-config --cflags mdfeed: '$cflags'"
[ "$(pkg-config --modversion mdfeed)" = "${version%-*}" ] || fail "pkg-config --modversion mdfeed: $(pkg-config --modversion mdfeed)"
# shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
c++ -std=c++17 -Wall -Wextra -Werror -o "$WORK/consumer-pkgconfig" "$ROOT/tests/install/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs mdfeed) || fail "a consumer does not build with pkg-config mdfeed"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$WORK/subscriber-pkgconfig" "$ROOT/tests/install/subscriber_consumer/consumer.cpp" \
    $(pkg-config --cflags --libs mdfeed-subscriber) || fail "a consumer does not build with pkg-config mdfeed-subscriber"
out=$("$WORK/subscriber-pkgconfig" 2>&1) && [ "$out" = "subscriber consumer: ok" ] || fail "the subscriber consumer: $out"
cmake -S "$ROOT/tests/install/consumer" -B "$WORK/consumer-cmake" >"$WORK/cmake.log" 2>&1 \
    && cmake --build "$WORK/consumer-cmake" >>"$WORK/cmake.log" 2>&1 || fail "a consumer does not build with find_package(mdfeed) (log: $WORK/cmake.log)"
out=$(cd / && /usr/bin/python3 -c 'import mdfeed; print(mdfeed.__file__)' 2>&1)
[ "$out" = /usr/lib/python3/dist-packages/mdfeed/__init__.py ] || fail "Debian's python3 does not import the packaged mdfeed: $out"
ls /usr/lib/python3/dist-packages/mdfeed/__pycache__/*.pyc >/dev/null 2>&1 || fail "python3-mdfeed was not compiled at its installation"

# The services on the simulator, as the units run them.
if [ -x /usr/bin/exanic-sim ]; then
    S=$WORK/sim
    mkdir -p "$S/publisher" && touch "$S/key_e" "$S/key_f" && chown -R mdfeed:mdfeed "$S" && chmod 0755 "$WORK" "$S"
    as_mdfeed=(setpriv --reuid=mdfeed --regid=mdfeed --init-groups)
    DEVICE=vexanic-pkgcheck
    sed "s/^device *=.*/device = $DEVICE/; s#/etc/mdfeed/sim\.key_#$S/key_#" \
        /usr/share/doc/mdfeed/examples/sim-service.ini >"$S/sim.ini"
    grep -q "^shm_table_key_file = $S/key_e\$" "$S/sim.ini" || fail "the example configuration names no table key file"
    ftok_key() { local d i; read -r d i < <(stat -c '%d %i' "$1"); printf '0x%08x' $(( (82 << 24) | ((d & 0xff) << 16) | (i & 0xffff) )); }
    KEYS=("$(ftok_key "$S/key_e")" "$(ftok_key "$S/key_f")")
    KEYS+=("$(printf '0x%08x' $(( (83 << 24) | ($(ftok_key "$S/key_e") & 0xffffff) )))")
    KEYS+=("$(printf '0x%08x' $(( (84 << 24) | ($(ftok_key "$S/key_e") & 0xffffff) )))")
    # The unit's umask: the card is the group's.
    start_child SIM_PID "$S" "$S/exanic-sim.log" "${as_mdfeed[@]}" sh -c "umask 0007 && exec /usr/bin/exanic-sim serve --device $DEVICE --status=0"
    wait_for "$SIM_PID" 60 grep -q "exanic-sim: serving" "$S/exanic-sim.log" || fail "exanic-sim as mdfeed did not start: $(cat "$S/exanic-sim.log")"
    card=/dev/shm/mdfeed-vcard-$DEVICE
    [ "$(stat -c '%U:%G %a' "$card" 2>/dev/null)" = "mdfeed:mdfeed 660" ] \
        || fail "the simulator's card is not the group mdfeed's: $(stat -c '%U:%G %a' "$card" 2>&1)"
    start_child PUB_PID "$S/publisher" "$S/mdpublisher.log" "${as_mdfeed[@]}" /usr/bin/mdpublisher "$S/sim.ini"
    read_updates() { /usr/bin/shm_reader -t "$S/key_e" -r "$S/key_f" -n 20 -w 10 >"$S/reader.out" 2>"$S/reader.err"; }
    if wait_for "$PUB_PID" 120 read_updates && [ "$(wc -l <"$S/reader.out")" -eq 20 ]; then
        echo "services on the simulator: mdpublisher as mdfeed on exanic-sim's card, 20 updates read"
    else
        fail "no 20 updates from mdpublisher on the simulator (logs in $S: $(tail -n 3 "$S/mdpublisher.log"))"
    fi
    stop_child "$PUB_PID" TERM 30 && [ "$EXIT_STATUS" -eq 0 ] || fail "mdpublisher did not end its run on SIGTERM (status ${EXIT_STATUS:-none})"
    stop_child "$SIM_PID" TERM 30 || fail "exanic-sim did not stop on SIGTERM"
    [ -e "$card" ] && fail "exanic-sim left its card behind"
fi

dpkg --remove "${PACKAGES[@]}" >>"$WORK/dpkg.log" 2>&1 || fail "dpkg --remove failed (see $WORK/dpkg.log)"
for f in /usr/bin/mdpublisher /usr/lib/x86_64-linux-gnu/libmdfeed.so.2 /usr/include/mdfeed /usr/lib/python3/dist-packages/mdfeed; do
    [ -e "$f" ] && fail "$f is left after the removal"
done
mkdir -p /etc/mdfeed  # an earlier release made it outside dpkg's records: purge removes it
dpkg --purge "${PACKAGES[@]}" >>"$WORK/dpkg.log" 2>&1 || fail "dpkg --purge failed (see $WORK/dpkg.log)"
[ -e /etc/mdfeed ] && fail "/etc/mdfeed is left after the purge, empty: $(ls -A /etc/mdfeed)"
remaining=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null | grep -v 'not-installed$')
[ -z "$remaining" ] || fail "after the purge: $remaining"
getent passwd mdfeed >/dev/null || fail "the purge removed the user mdfeed"
[ $FAILED -eq 0 ] && echo "install check passed: mdfeed $old_version, upgraded to the packages $version, removed and purged"
exit $FAILED
