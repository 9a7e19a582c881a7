#!/usr/bin/env bash
# The main job: set up, build, and play the bundled sample recording into
# out/: its pictures as YUV4MPEG2, a snapshot, the audio and the times.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release
mkdir -p out
sample=tests/data/h264_704x576.urvo
build/release/bin/urvo-play "$sample" \
  -o out/h264_704x576.y4m \
  --snapshot out/h264_704x576.png --snapshot-at 10 \
  --audio out/h264_704x576.audio \
  --timestamps out/h264_704x576.csv
echo "run: played $sample into $(pwd)/out/"
echo "     pictures out/h264_704x576.y4m, snapshot out/h264_704x576.png,"
echo "     audio out/h264_704x576.audio, times out/h264_704x576.csv"
