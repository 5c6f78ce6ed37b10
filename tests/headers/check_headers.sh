#!/usr/bin/env bash
# The public headers compile without a warning, and a consumer of them runs, for every
# compiler, language standard and prelude a consumer may bring:
#   check_headers.sh INCLUDE_DIR CONSUMER_SOURCE WORK_DIR
set -uo pipefail
include=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work"

# What the includer may have done before including our headers.
preludes=(
    ""
    "#include <stdio.h>\n#include <time.h>\n#include <sys/stat.h>"
    "#define _POSIX_C_SOURCE 200809L\n#include <time.h>"
    "#define _XOPEN_SOURCE 700\n#include <sys/shm.h>\n#include <time.h>"
    "#ifndef _GNU_SOURCE\n#define _GNU_SOURCE\n#endif\n#include <time.h>\n#include <sys/shm.h>"
)
c_compilers=(gcc clang)
cxx_compilers=(g++ clang++)
c_standards=(c99 c11 c17)
cxx_standards=(c++11 c++17 c++20)
flags=(-pedantic -Wall -Wextra -Werror -I"$include")

failed=0 passed=0
try() {  # label, compiler, language, standard, prelude file
    local label=$1 cc=$2 lang=$3 std=$4 prelude=$5
    local exe="$work/$label"
    if ! "$cc" -x "$lang" -std="$std" "${flags[@]}" -include "$prelude" "$source" -o "$exe" >"$exe.log" 2>&1; then
        echo "FAILED to compile: $label"; sed 's/^/    /' "$exe.log" | head -n 20; failed=$((failed + 1)); return
    fi
    if ! "$exe" >"$exe.run" 2>&1; then
        echo "FAILED to run: $label"; sed 's/^/    /' "$exe.run" | head -n 20; failed=$((failed + 1)); return
    fi
    passed=$((passed + 1))
}

for i in "${!preludes[@]}"; do
    prelude="$work/prelude$i.h"
    printf '%b\n' "${preludes[$i]}" >"$prelude"
    for cc in "${c_compilers[@]}"; do
        for std in "${c_standards[@]}"; do try "$cc-$std-prelude$i" "$cc" c "$std" "$prelude"; done
    done
    for cxx in "${cxx_compilers[@]}"; do
        for std in "${cxx_standards[@]}"; do try "$cxx-$std-prelude$i" "$cxx" c++ "$std" "$prelude"; done
    done
done
echo "headers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
