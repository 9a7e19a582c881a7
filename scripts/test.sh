#!/usr/bin/env bash
# Builds and runs every test on a fresh Debian machine:
#   1. an optimised g++ build,
#   2. a clang AddressSanitizer + UndefinedBehaviorSanitizer build,
#   3. a clang ThreadSanitizer build of the stress tests,
#   4. the fuzz targets for a bounded time (clang, ASan + UBSan).
# Both compilers build with -Wall -Wextra -Werror.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/setup.sh

stage() { printf '\n=== %s ===\n' "$*"; }

build() { # dir, then cmake options
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DURVO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

stage "release build (g++)"
build build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
ctest --test-dir build/release --output-on-failure -j "$JOBS" --no-tests=error

stage "sanitizer build (clang, ASan + UBSan)"
# The fault guard turns processor faults inside guarded code into failures,
# so ASan must let a user SEGV handler run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:allow_user_segv_handler=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DURVO_SANITIZE=address
ctest --test-dir build/asan --output-on-failure -j "$JOBS" --no-tests=error

if [ -f scripts/stages.d/tsan.sh ]; then source scripts/stages.d/tsan.sh; fi
if [ -f scripts/stages.d/fuzz.sh ]; then source scripts/stages.d/fuzz.sh; fi

stage "all test stages passed"
