#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fixtures and the
# benchmarks need. Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang lld
  libclang-rt-14-dev          # sanitizer and libFuzzer runtimes for clang
  libgtest-dev libgmock-dev libbenchmark-dev
  # engines: real MPEG-4 and H.264 decoding
  libavcodec-dev libavutil-dev libavformat-dev libswscale-dev
  # player snapshots
  libpng-dev
  # command lines and machine-readable reports of the tools
  libcli11-dev nlohmann-json3-dev
  # the window renderer, and a display for its tests
  libsdl2-dev xvfb xauth
  # the GStreamer plugin, and the elements and tools its tests run
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  gstreamer1.0-plugins-base-apps   # gst-discoverer-1.0, gst-play-1.0
  # running the archive batch through an existing scheduler, and joining
  # its tasks' reports
  parallel jq
  # fixtures and end-to-end comparisons
  ffmpeg x264
  # benchmark peers and measurement
  libyuv-dev time python3
  # benchmark profiles (perf's software clock works where counters do not)
  linux-perf valgrind
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages already installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
