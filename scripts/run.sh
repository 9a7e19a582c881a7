#!/usr/bin/env bash
# The main job: set up, build, and play the bundled sample recording.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
echo "run: the player does not exist yet; running the tests that there are instead"
ctest --test-dir build/release --output-on-failure
