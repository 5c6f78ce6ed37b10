#!/usr/bin/env bash
# Checks the Debian packages of mdfeed that ./run package made (libmdfeed2,
# libmdfeed-subscriber2, libmdfeed-dev, mdfeed, python3-mdfeed and their -dbgsym): lintian
# (no error, no warning left without its override), their control fields and contents,
# the programs unpacked and run without a card (a build against the card's library), the
# services' user, every systemd unit verified and its exposure rated where systemd-analyze
# is installed; then, as root on a host without them, the packages installed, upgraded from
# an earlier version, removed and purged, with what an installation gives checked between.
#   check_package.sh PACKAGE_DIR WORK_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PACKAGE_DIR WORK_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DIR=$(cd "$1" && pwd) || exit 2
WORK=$2
FAILED=0
fail() { echo "FAIL: $*" >&2; FAILED=1; }
rm -rf "$WORK" && mkdir -p "$WORK" || exit 2
WORK=$(cd "$WORK" && pwd)

UPSTREAM=$(sed -n 's/^project(mdfeed VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
MAJOR=${UPSTREAM%%.*}
MA=x86_64-linux-gnu
PACKAGES=(libmdfeed2 libmdfeed-subscriber2 libmdfeed-dev mdfeed python3-mdfeed)
declare -A DEB
for p in "${PACKAGES[@]}" libmdfeed2-dbgsym libmdfeed-subscriber2-dbgsym mdfeed-dbgsym; do
    f=$(ls "$DIR/${p}_"*.deb 2>/dev/null | head -n 1)
    [ -n "$f" ] || { echo "FAIL: no package $p in $DIR" >&2; exit 1; }
    DEB[$p]=$f
done
field() { dpkg-deb -f "${DEB[$1]}" "$2"; }
# Package names of a relation field, without versions.
names() { field "$1" "$2" | tr ',' '\n' | sed 's/^ *//; s/[ :].*//'; }
has_dep() { names "$1" "$2" | grep -qx "$3" || fail "$1: $2 lacks $3: '$(field "$1" "$2")'"; }
version=$(field mdfeed Version)
[ "${version%-*}" = "$UPSTREAM" ] || fail "the packages are at $version, the project at $UPSTREAM"
for p in "${PACKAGES[@]}"; do
    [ "$(field "$p" Version)" = "$version" ] || fail "$p is at $(field "$p" Version), mdfeed at $version"
    [ "$(field "$p" Maintainer)" = "$(field mdfeed Maintainer)" ] || fail "$p has another maintainer"
done
[ "$(field python3-mdfeed Architecture)" = all ] || fail "python3-mdfeed is not Architecture: all"

# lintian: errors and warnings fail, each accepted warning has its override (with the
# reason) in tools/packaging/debian/PACKAGE.lintian-overrides.
if command -v lintian >/dev/null 2>&1; then
    changes=$(ls "$DIR"/*.changes 2>/dev/null | head -n 1)
    out=$(lintian --fail-on error,warning --tag-display-limit 0 "${changes:-${DEB[@]}}" 2>&1)
    status=$?
    echo "$out" | grep -v 'running with root privileges' >"$WORK/lintian.log"
    if [ $status -eq 0 ]; then
        echo "lintian: no error, no warning left ($WORK/lintian.log)"
    else
        fail "lintian (status $status): $(grep -E '^[EW]:' "$WORK/lintian.log")"
    fi
else
    fail "lintian is not installed (./run package installs it)"
fi

# Contents, package by package.
for p in "${PACKAGES[@]}"; do
    dpkg-deb -c "${DEB[$p]}" | awk '{ print $6 }' | sed 's#^\./#/#; s#\(.\)/$#\1#' >"$WORK/$p.contents"
done
expect() { # PACKAGE PATH...
    local p=$1 f
    shift
    for f in "$@"; do grep -qx "$f" "$WORK/$p.contents" || fail "not in $p: $f"; done
}
expect libmdfeed2 "/usr/lib/$MA/libmdfeed.so.$UPSTREAM" "/usr/lib/$MA/libmdfeed.so.$MAJOR"
expect libmdfeed-subscriber2 "/usr/lib/$MA/libmdfeed-subscriber.so.$UPSTREAM" "/usr/lib/$MA/libmdfeed-subscriber.so.$MAJOR"
expect libmdfeed-dev "/usr/lib/$MA/libmdfeed.so" "/usr/lib/$MA/libmdfeed-subscriber.so" \
    "/usr/lib/$MA/pkgconfig/mdfeed.pc" "/usr/lib/$MA/pkgconfig/mdfeed-subscriber.pc" \
    "/usr/lib/$MA/cmake/mdfeed/mdfeedConfig.cmake" /usr/include/mdfeed/subscriber.hpp
for h in "$ROOT"/include/mdfeed/*.h; do
    expect libmdfeed-dev "/usr/include/mdfeed/$(basename "$h")"
done
expect mdfeed /usr/bin/mdrecorder /usr/bin/mdpublisher /usr/bin/shm_reader /usr/bin/mdtop /usr/bin/mdfanout \
    /usr/bin/mdsub /usr/bin/mdarchive /lib/udev/rules.d/60-mdfeed-exanic.rules /etc/mdfeed \
    /usr/share/doc/mdfeed/README.md /usr/share/doc/mdfeed/history.md /usr/share/doc/mdfeed/fanout.md \
    /usr/share/doc/mdfeed/copyright /usr/share/doc/mdfeed/changelog.Debian.gz \
    /usr/share/doc/mdfeed/examples/sim.ini /usr/share/doc/mdfeed/examples/demo.ini \
    /usr/share/doc/mdfeed/examples/sim-service.ini \
    /usr/share/doc/mdfeed/prometheus/mdfeed-alerts.yml /usr/share/doc/mdfeed/prometheus/mdfeed-services-alerts.yml \
    /usr/share/man/man5/mdfeed.ini.5.gz
for page in mdrecorder mdpublisher shm_reader mdtop mdfanout mdsub mdarchive; do
    expect mdfeed "/usr/share/man/man1/$page.1.gz"
done
for unit in mdpublisher@ mdfanout@ mdfeed-exporter@ mdarchive@; do
    expect mdfeed "/lib/systemd/system/$unit.service"
done
SIM=no
grep -qx /usr/bin/exanic-sim "$WORK/mdfeed.contents" && SIM=yes
if [ $SIM = yes ]; then
    expect mdfeed /usr/share/man/man1/exanic-sim.1.gz /lib/systemd/system/exanic-sim@.service
fi
for m in py __main__.py exporter.py history.py subscriber.py adopt.py; do
    [ "$m" = py ] && m=__init__.py
    expect python3-mdfeed "/usr/lib/python3/dist-packages/mdfeed/$m"
done
cat "$WORK"/*.contents | grep -q '/__pycache__' && fail "compiled Python files in a package"
grep -h '/libmdfeed' "$WORK/mdfeed.contents" "$WORK/python3-mdfeed.contents" && fail "a library outside its package"
grep -qE '^/usr/(include|lib/[^p])' "$WORK/mdfeed.contents" && fail "mdfeed holds development files"

# Relations: shlibs for the libraries, what the Python module imports, the services' user.
has_dep mdfeed Depends libmdfeed2
has_dep mdfeed Depends libmdfeed-subscriber2
has_dep mdfeed Depends libzmq5
has_dep mdfeed Depends adduser
has_dep mdfeed Depends python3-mdfeed
has_dep mdfeed Recommends python3-prometheus-client
has_dep libmdfeed-dev Depends libmdfeed2
has_dep libmdfeed-dev Depends libzmq3-dev
has_dep python3-mdfeed Depends python3
has_dep python3-mdfeed Depends python3-numpy
has_dep python3-mdfeed Recommends python3-pandas
has_dep python3-mdfeed Recommends python3-zmq
mkdir -p "$WORK/control"
for p in libmdfeed2 libmdfeed-subscriber2 mdfeed; do
    mkdir -p "$WORK/control/$p" && dpkg-deb -e "${DEB[$p]}" "$WORK/control/$p" || fail "dpkg-deb -e $p failed"
done
for p in libmdfeed2 libmdfeed-subscriber2; do
    grep -q "^libmdfeed[a-z-]* $MAJOR $p " "$WORK/control/$p/shlibs" || fail "$p has no shlibs entry"
    grep -qx 'activate-noawait ldconfig' "$WORK/control/$p/triggers" || fail "$p does not trigger ldconfig"
done
grep -q '^ *adduser .*--system .*mdfeed' "$WORK/control/mdfeed/postinst" || fail "postinst does not create the system user mdfeed"
grep -vE '^ *(#|echo)' "$WORK/control/mdfeed/postrm" | grep -qE '(deluser|userdel|delgroup|groupdel) ' \
    && fail "postrm removes the user or group mdfeed"

# Unpacked into a temporary root: the programs find the libraries through LD_LIBRARY_PATH.
for p in "${PACKAGES[@]}"; do
    dpkg-deb -x "${DEB[$p]}" "$WORK/root" || fail "dpkg-deb -x $p failed"
done
R=$WORK/root
for f in "$R"/usr/bin/* "$R/usr/lib/$MA"/*.so.*.*; do
    readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)' && fail "$(basename "$f") has a RUNPATH"
    readelf -S "$f" | grep -q '\.debug_info' && fail "$(basename "$f") is not stripped"
done
# The debug symbols apart: one build id in the -dbgsym package for every program and library.
for p in mdfeed libmdfeed2 libmdfeed-subscriber2; do
    ids=$(field "$p-dbgsym" Build-Ids | wc -w)
    elves=$(grep -cE '^/usr/(bin/|lib/[^/]*/lib[^/]*\.so\.[0-9]+\.)' "$WORK/$p.contents")
    [ "$ids" -eq "$elves" ] && [ "$ids" -gt 0 ] || fail "$p-dbgsym has $ids build ids for $elves programs and libraries"
done
export LD_LIBRARY_PATH=$R/usr/lib/$MA
if [ $SIM = no ]; then
    "$ROOT/tests/install/missing_card.sh" "$R/usr/bin" "$WORK/missing-card" || fail "the unpacked programs"
fi
# --version: the project's version, and the build's identity with the packages' version.
for prog in mdpublisher mdrecorder mdarchive; do
    out=$("$R/usr/bin/$prog" --version 2>&1)
    [ "$(echo "$out" | head -n 1)" = "$prog (mdfeed) $UPSTREAM" ] && echo "$out" | grep -q "^build .*(Debian $version)\$" \
        || fail "$prog --version: $out"
done
out=$("$R/usr/bin/mdarchive" --print-schema 2>&1) && echo "$out" | grep -q 'ReplacingMergeTree' \
    || fail "the packaged mdarchive does not print its schema: $out"
site=$R/usr/lib/python3/dist-packages
out=$(cd / && PYTHONPATH=$site /usr/bin/python3 -c 'import mdfeed.exporter, mdfeed; print(mdfeed.__file__)' 2>&1)
[ "$out" = "$site/mdfeed/__init__.py" ] || fail "the packaged Python module does not import: $out"
out=$(cd / && PYTHONPATH=$site /usr/bin/python3 -m mdfeed adopt-segments --user no-such-user-mdfeed 2>&1)
[ "$out" = "mdfeed: no user no-such-user-mdfeed" ] || fail "the packaged adopt-segments does not run: $out"
unset LD_LIBRARY_PATH
rule=$R/lib/udev/rules.d/60-mdfeed-exanic.rules
grep -q '^KERNEL=="exanic\[0-9\]\*", GROUP="mdfeed", MODE="0660"$' "$rule" 2>/dev/null \
    || fail "no udev rule giving the group mdfeed the card's nodes"

# The units: how each starts, then the baseline of tools/packaging/README.md for all.
U=$R/lib/systemd/system
unit_line() { grep -qxF "$2" "$U/$1" || fail "$1 lacks the line: $2"; }
unit_line mdpublisher@.service "ExecStart=/usr/bin/mdpublisher /etc/mdfeed/%i.ini"
unit_line mdpublisher@.service "Restart=on-failure"
unit_line mdpublisher@.service 'ExecStartPre=-+/usr/bin/python3 -m mdfeed adopt-segments --config /etc/mdfeed/%i.ini --user mdfeed'
unit_line mdfanout@.service "ExecStart=/usr/bin/mdfanout --config /etc/mdfeed/%i.ini"
unit_line mdfeed-exporter@.service 'ExecStart=/usr/bin/python3 -m mdfeed exporter --config /etc/mdfeed/%i.ini --address ${MDFEED_EXPORTER_ADDRESS} --port ${MDFEED_EXPORTER_PORT}'
if [ $SIM = yes ]; then
    unit_line exanic-sim@.service 'ExecStart=/usr/bin/exanic-sim serve --device %i $EXANIC_SIM_OPTIONS'
    # The simulator's card must be open to the publisher's user: the same user, a group mask.
    unit_line exanic-sim@.service 'UMask=0007'
    out=$(LD_LIBRARY_PATH=$R/usr/lib/$MA "$R/usr/bin/exanic-sim" serve --help 2>&1) || fail "exanic-sim serve --help: $out"
    echo "$out" | grep -q -- '--status' || fail "exanic-sim has no --status, which its unit passes"
fi
mkdir -p "$WORK/unit"
units=$(cd "$U" && ls ./*.service | sed 's#^\./##')
for name in $units; do
    file=$U/$name
    grep -qx 'User=mdfeed' "$file" || fail "$name does not run as the user mdfeed"
    grep -qx 'Group=mdfeed' "$file" || fail "$name does not run in the group mdfeed"
    grep -q '^DynamicUser=yes' "$file" && fail "$name runs as a dynamic user, not mdfeed"
    grep -q '^SupplementaryGroups=.*root' "$file" && fail "$name runs in the group root"
    grep -q '^PrivateIPC=yes' "$file" && fail "$name hides the host's System V IPC, where the segments are"
    grep -q '^RemoveIPC=yes' "$file" && fail "$name removes the segments of the user mdfeed when it stops"
    grep -q "^KillSignal=" "$file" && fail "$name stops its program with another signal than SIGTERM"
    # The package's programs where they were unpacked (the host's python3 stays).
    prog=$(sed -n 's#^ExecStart=/usr/bin/\([a-z_-]*\).*#\1#p' "$file")
    if [ -n "$prog" ] && [ -x "$R/usr/bin/$prog" ]; then
        sed "s#^ExecStart=/usr/bin/#ExecStart=$R/usr/bin/#" "$file" >"$WORK/unit/$name"
    else
        cp "$file" "$WORK/unit/$name"
    fi
done
if command -v systemd-analyze >/dev/null 2>&1; then
    for name in $units; do
        instance=${name/@./@check.}
        out=$(cd "$WORK/unit" && LD_LIBRARY_PATH=$R/usr/lib/$MA systemd-analyze verify --man=no "$instance" 2>&1)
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
if command -v promtool >/dev/null 2>&1; then
    for rules in mdfeed-alerts.yml mdfeed-services-alerts.yml; do
        out=$(promtool check rules "$R/usr/share/doc/mdfeed/prometheus/$rules" 2>&1) || fail "promtool check rules: $out"
        echo "promtool check rules: $rules is valid"
    done
else
    echo "promtool not installed: the alert rules are not checked"
fi

# Installed for real: from an earlier version (the same packages renumbered) upgraded to
# these, removed and purged. Only as root, and never over packages the host has already.
installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c 'install ok installed'; }
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the packages are not installed, upgraded and purged"
elif [ "$(installed "${PACKAGES[@]}")" -ne 0 ]; then
    echo "mdfeed packages are installed on this host: not installed, upgraded and purged here"
else
    "$ROOT/tools/packaging/check_install.sh" "$DIR" "$WORK/install" || fail "install, upgrade and purge"
fi

[ $FAILED -eq 0 ] && echo "package check passed: $version in $DIR"
exit $FAILED
