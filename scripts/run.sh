#!/usr/bin/env bash
# The main job: set up, build, and play the bundled sample recording into
# out/: its pictures as YUV4MPEG2, a snapshot, the audio and the times.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Configured exactly as scripts/test.sh configures build/release, so that
# neither rebuilds what the other built; only the player and its two
# modules are built here.
cmake -S . -B build/release -G Ninja -DURVO_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/release --target urvo-play Ombrix Tavelin
mkdir -p out
sample=tests/data/h264_704x576.urvo
# -y: each run replaces the outputs of the one before.
build/release/bin/urvo-play -y "$sample" \
  -o out/h264_704x576.y4m \
  --snapshot out/h264_704x576.png --snapshot-at 10 \
  --audio out/h264_704x576.audio \
  --timestamps out/h264_704x576.csv
echo "run: played $sample into $(pwd)/out/"
echo "     pictures out/h264_704x576.y4m, snapshot out/h264_704x576.png,"
echo "     audio out/h264_704x576.audio, times out/h264_704x576.csv"
