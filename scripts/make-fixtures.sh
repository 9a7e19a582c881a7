#!/usr/bin/env bash
# Regenerates the test recordings in tests/data from video we encode
# ourselves. Every setting is pinned (single thread, bitexact, fixed GOP)
# so reruns produce byte-identical files.
#
#   scripts/make-fixtures.sh [--streams-only] [URVO_WRITE]
#
# URVO_WRITE is the writer binary; without it the script builds one in
# build-fixtures/. --streams-only regenerates just the elementary streams.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
data=$root/tests/data
streams_only=0
writer=
for arg in "$@"; do
  case $arg in
    --streams-only) streams_only=1 ;;
    *) writer=$arg ;;
  esac
done

mkdir -p "$data"
ff=(ffmpeg -hide_banner -loglevel error -y -threads 1)

# H.264 Annex B, baseline-like: no B pictures, a key picture every 10
# pictures so groups of 5 always start on a key picture at 0, 10, 20, ...
h264() { # out size source
  "${ff[@]}" -f lavfi -i "$3=size=$2:rate=25:duration=2" \
    -pix_fmt yuv420p -c:v libx264 -threads 1 -preset medium -profile:v main \
    -bf 0 -g 10 -keyint_min 10 -sc_threshold 0 -b:v "$4" -maxrate "$4" -bufsize "$4" \
    -x264-params "threads=1:lookahead-threads=1:sliced-threads=0" \
    -flags +bitexact -fflags +bitexact -f h264 "$data/$1"
}

# MPEG-4 Part 2 elementary stream, no B pictures, key picture every 10,
# fixed quantiser (its rate control overshoots small targets badly).
mpeg4() { # out size source seconds quantiser
  "${ff[@]}" -f lavfi -i "$3=size=$2:rate=25:duration=$4" \
    -pix_fmt yuv420p -c:v mpeg4 -bf 0 -g 10 -qscale:v "$5" \
    -flags +bitexact -fflags +bitexact -f m4v "$data/$1"
}

h264 h264_704x576.264        704x576 testsrc2 160k
h264 h264_704x288_field.264  704x288 testsrc2 80k
mpeg4 mpeg4_352x288.m4v       352x288 testsrc2  2 24
mpeg4 mpeg4_352x240.m4v       352x240 smptebars 1 20
mpeg4 mpeg4_176x144.m4v       176x144 testsrc2  1 24
mpeg4 mpeg4_704x288_field.m4v 704x288 testsrc2  1 28

[ "$streams_only" -eq 1 ] && exit 0
