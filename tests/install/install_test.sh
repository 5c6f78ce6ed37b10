#!/usr/bin/env bash
# Installs a build into a prefix, moves the prefix (the installed files must not name the
# place they were installed to), builds a consumer against it with find_package(mdfeed)
# and with pkg-config, and runs both: against exanic-sim when the build has it (each
# consumer must see updates and end its run normally), otherwise against a missing card
# (each must report the card library's failure and vela_recv's -1).
#   install_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# shellcheck source=tools/demo-lib.sh
. "$ROOT/tools/demo-lib.sh"

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR WORK_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd) || exit 2
WORK=$2
FAILED=0
fail() { echo "FAIL: $*" >&2; FAILED=1; }
die() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$WORK" && mkdir -p "$WORK" || die "cannot create $WORK"
WORK=$(cd "$WORK" && pwd)
trap 'stop_children' EXIT

cmake --install "$BUILD" --prefix "$WORK/staging" >"$WORK/install.log" 2>&1 \
    || { cat "$WORK/install.log" >&2; die "cmake --install failed"; }
mv "$WORK/staging" "$WORK/prefix"
P=$WORK/prefix
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
MAJOR=${VERSION%%.*}
[ -n "$VERSION" ] || die "no project version in $BUILD/CMakeCache.txt"

# What an installation holds.
for f in "lib/libmdfeed.so.$VERSION" "lib/libmdfeed.so.$MAJOR" lib/libmdfeed.so \
    include/mdfeed/commonheader.h bin/mdrecorder bin/mdpublisher bin/shm_reader \
    lib/cmake/mdfeed/mdfeedConfig.cmake lib/cmake/mdfeed/mdfeedConfigVersion.cmake lib/pkgconfig/mdfeed.pc \
    share/man/man1/mdrecorder.1 share/man/man1/mdpublisher.1 share/man/man5/mdfeed.ini.5 lib/systemd/system/mdpublisher@.service \
    lib/udev/rules.d/60-mdfeed-exanic.rules \
    share/doc/mdfeed/README.md share/doc/mdfeed/examples/demo.ini share/doc/mdfeed/examples/sim.ini; do
    [ -e "$P/$f" ] || fail "not installed: $f"
done
for h in "$ROOT"/include/mdfeed/*.h; do
    [ -e "$P/include/mdfeed/$(basename "$h")" ] || fail "public header not installed: $(basename "$h")"
done
soname=$(readelf -d "$P/lib/libmdfeed.so.$VERSION" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libmdfeed.so.$MAJOR" ] || fail "SONAME is '$soname', expected libmdfeed.so.$MAJOR"
if grep -rqs --binary-files=without-match -F "$WORK/staging" "$P"; then
    fail "installed text files name the install folder: $(grep -rls --binary-files=without-match -F "$WORK/staging" "$P" | head -3)"
fi

# The installed programs answer on their own, with the library found beside them.
for prog in mdrecorder mdpublisher; do
    out=$("$P/bin/$prog" 2>&1); status=$?
    [ $status -eq 255 ] || fail "$prog without argument: exit status $status, expected 255"
    [ "$out" = "Usage: $prog config.ini" ] || fail "$prog without argument printed '$out'"
done

# The consumer, both ways; a sanitized libmdfeed needs a sanitized program in front of it.
case $(sed -n 's/^MDFEED_SANITIZE:[A-Z]*=//p' "$BUILD/CMakeCache.txt") in
    address) SAN_FLAGS="-fsanitize=address,undefined" ;;
    thread) SAN_FLAGS="-fsanitize=thread" ;;
    *) SAN_FLAGS= ;;
esac
cmake -S "$HERE/consumer" -B "$WORK/consumer-cmake" -DCMAKE_PREFIX_PATH="$P" \
    -DCMAKE_CXX_FLAGS="$SAN_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$SAN_FLAGS" >"$WORK/consumer-cmake.log" 2>&1 \
    && cmake --build "$WORK/consumer-cmake" >>"$WORK/consumer-cmake.log" 2>&1 \
    || { cat "$WORK/consumer-cmake.log" >&2; die "consumer with find_package(mdfeed) did not build"; }
export PKG_CONFIG_PATH=$P/lib/pkgconfig
[ "$(pkg-config --modversion mdfeed)" = "$VERSION" ] || fail "pkg-config --modversion mdfeed is not $VERSION"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror $SAN_FLAGS -o "$WORK/consumer-pkgconfig" "$HERE/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs mdfeed) -Wl,-rpath,"$(pkg-config --variable=libdir mdfeed)" \
    || die "consumer with pkg-config did not build"

# The subscriber library, both ways.
cmake -S "$HERE/subscriber_consumer" -B "$WORK/subscriber-cmake" -DCMAKE_PREFIX_PATH="$P" \
    -DCMAKE_CXX_FLAGS="$SAN_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$SAN_FLAGS" >"$WORK/subscriber-cmake.log" 2>&1 \
    && cmake --build "$WORK/subscriber-cmake" >>"$WORK/subscriber-cmake.log" 2>&1 \
    || { cat "$WORK/subscriber-cmake.log" >&2; die "subscriber consumer with find_package(mdfeed) did not build"; }
c++ -std=c++17 -Wall -Wextra -Werror $SAN_FLAGS -o "$WORK/subscriber-pkgconfig" \
    "$HERE/subscriber_consumer/consumer.cpp" $(pkg-config --cflags --libs mdfeed-subscriber) \
    -Wl,-rpath,"$(pkg-config --variable=libdir mdfeed-subscriber)" \
    || die "subscriber consumer with pkg-config did not build"
for c in "$WORK/subscriber-cmake/subscriber_consumer" "$WORK/subscriber-pkgconfig"; do
    out=$("$c" 2>&1) && [ "$out" = "subscriber consumer: ok" ] || fail "$c: $out"
done
CONSUMERS=("$WORK/consumer-cmake/consumer" "$WORK/consumer-pkgconfig")

DEVICE=vexanic-install-$$
run_consumer() { # NAME BINARY UPDATES: runs it in its own folder, output in NAME.log
    local dir=$WORK/run-$1
    mkdir -p "$dir"
    sed "s/^device *=.*/device = $DEVICE/" "$P/share/doc/mdfeed/examples/demo.ini" >"$dir/feed.ini"
    (cd "$dir" && timeout 120 "$2" feed.ini "$3") >"$WORK/$1.log" 2>&1
}

if [ -x "$P/bin/exanic-sim" ]; then
    start_child SIM_PID "$WORK" "$WORK/exanic-sim.log" "$P/bin/exanic-sim" serve --device "$DEVICE" --rate 2000 --status 0
    wait_for "$SIM_PID" 60 grep -q "exanic-sim: serving" "$WORK/exanic-sim.log" \
        || { cat "$WORK/exanic-sim.log" >&2; die "exanic-sim did not start within 60 s"; }
    for c in "${CONSUMERS[@]}"; do
        name=$(basename "$(dirname "$c")")-$(basename "$c")
        if ! run_consumer "$name" "$c" 200; then
            tail -n 20 "$WORK/$name.log" >&2
            fail "$name: no normal run with 200 updates on the simulator (log: $WORK/$name.log)"
        fi
    done
    stop_child "$SIM_PID" INT 30 || fail "exanic-sim did not stop on SIGINT"
else
    for c in "${CONSUMERS[@]}"; do
        name=$(basename "$(dirname "$c")")-$(basename "$c")
        run_consumer "$name" "$c" 1 && fail "$name: succeeded without a card"
        grep -q "get \[$DEVICE\] handle failed" "$WORK/$name.log" || fail "$name: no 'get [$DEVICE] handle failed' line"
        grep -q "consumer: vela_recv returned -1 after 0 updates" "$WORK/$name.log" \
            || fail "$name: vela_recv did not return -1 (log: $WORK/$name.log)"
    done
fi
[ $FAILED -eq 0 ] && echo "install test passed: $P"
exit $FAILED
