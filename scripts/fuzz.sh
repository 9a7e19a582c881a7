#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# time budget: scripts/fuzz.sh [seconds per target, default 60].
# The targets run side by side. Saved crash inputs in fuzz/regressions/
# are replayed first; any finding fails the run, and the input that
# found it is left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_TARGET=${1:-60}
BUILD=$ROOT/build/fuzz

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DURVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DURVO_SANITIZE=address -DURVO_FUZZ=ON >/dev/null
TARGETS=(demux header decoder)
cmake --build "$BUILD" --target "${TARGETS[@]/%/_fuzz}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allow_user_segv_handler=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Seeds from the fixtures: each recording's stream (behind control bytes
# that pick file or net play, the stream type and plain cuts) and its
# 40-byte header.
seed() { # target, name, control bytes (printf format) and a file tail
  local dir=$BUILD/corpus/$1; mkdir -p "$dir"
  { printf "$3"; [ -n "${4:-}" ] && cat "$4"; } >"$dir/$2"
}
for f in tests/data/*.urvo; do
  n=$(basename "$f" .urvo)
  tail -c +41 "$f" >"$BUILD/$n.stream"
  head -c 40 "$f" >"$BUILD/$n.header"
  seed demux "$n.file" '\x04\x00\x40\x11\x80\xff\x07\x00' "$BUILD/$n.stream"
  seed demux "$n.net" '\x05\x00\x40\xfe\x80\x20\x07\x00' "$BUILD/$n.stream"
  seed header "$n" '' "$BUILD/$n.header"
  # The decoder takes a mode byte (output format and options) and the
  # whole recording.
  seed decoder "$n.yv12" '\x00' "$f"
  seed decoder "$n.rgb32" '\x8a' "$f"
done

status=0
pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/artifacts/$t" "fuzz/regressions/$t"
  (
    bin=$BUILD/bin/${t}_fuzz
    # Inputs that once failed must keep passing.
    if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
      "$bin" -runs=0 fuzz/regressions/$t/* >"$BUILD/$t.replay.log" 2>&1 || {
        echo "$t: a regression input fails again"; tail -40 "$BUILD/$t.replay.log"; exit 1; }
    fi
    "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$BUILD/artifacts/$t/" "$BUILD/corpus/$t" fuzz/regressions/$t >"$BUILD/$t.log" 2>&1 || {
      echo "$t: finding (see $BUILD/$t.log)"; tail -60 "$BUILD/$t.log"; exit 1; }
    echo "$t: $(grep -ah 'stat::number_of_executed_units' "$BUILD/$t.log" | awk '{print $2}' | tail -1) executions in ${SECONDS_PER_TARGET}s, clean"
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
