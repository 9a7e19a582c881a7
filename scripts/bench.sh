#!/usr/bin/env bash
# The one benchmark command: builds a Release tree in build/bench, then
# measures demultiplexing, the colour routines, the whole chain against
# ffmpeg, peak memory, the time to the first picture and many players at
# once, a batch of recordings at several --workers, and prints one table
# (also left in build/bench/bench-data/results.md).
#
#   scripts/bench.sh [--reps N] [--seconds N] [--bitrate RATE] [--only LIST] [--batch-count N]
#
# LIST is a comma-separated choice of demux,colour,chain,export,memory,
# first,profile,jobs,batch,many; --batch-count N sizes the batch (default
# 64), --jobs-seconds N the recording of the jobs rows (--jobs 1, 4 and
# every CPU; default 240). Nothing here passes or fails: it reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
bash "$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >&2
exec python3 "$root/bench/bench.py" --build "$build" "$@"
