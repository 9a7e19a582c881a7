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
# Heights that are not a multiple of 16: decoded at the aligned height.
h264 h264_704x570.264        704x570 testsrc2 160k
mpeg4 mpeg4_358x300.m4v       358x300 testsrc2  1 24

[ "$streams_only" -eq 1 ] && exit 0

if [ -z "$writer" ]; then
  cmake -S "$root" -B "$root/build-fixtures" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-fixtures" --target urvo-write urvo-probe >/dev/null
  writer=$root/build-fixtures/bin/urvo-write
fi
probe=$(dirname "$writer")/urvo-probe
w() { "$writer" -y "$@" 2>/dev/null; }

# The bundled sample: 5 pictures and 5 ADPCM blocks per group, so every
# group holds the full 10 packets and every other group starts on a key
# picture.
w -o "$data/h264_704x576.urvo" --stream-type both --generate-audio --audio-format adpcm \
  --pictures-per-group 5 "$data/h264_704x576.264"
# Field stream, newer layout (the decoder doubles its lines). Groups of 4
# break early at every key picture, so short groups occur too.
w -o "$data/h264_704x288_field.urvo" --stream-type both --generate-audio --audio-format g722_16 \
  --pictures-per-group 4 --quant 4,6,8 "$data/h264_704x288_field.264"
w -o "$data/mpeg4_352x288.urvo" --layout older --video-standard 4097 --resolution 0 \
  "$data/mpeg4_352x288.m4v"
w -o "$data/mpeg4_352x240.urvo" --layout older --video-standard 0 --resolution 0 \
  --pictures-per-group 10 "$data/mpeg4_352x240.m4v"
w -o "$data/mpeg4_176x144.urvo" --layout older --video-standard 4097 --resolution 4098 \
  --pictures-per-group 3 "$data/mpeg4_176x144.m4v"
w -o "$data/mpeg4_704x288_field.urvo" --layout older --video-standard 4097 --resolution 4100 \
  "$data/mpeg4_704x288_field.m4v"
w -o "$data/h264_704x570.urvo" --stream-type both --generate-audio --audio-format g722_32 \
  --audio-blocks-per-group 2 "$data/h264_704x570.264"
w -o "$data/mpeg4_358x300.urvo" --stream-type both --generate-audio --audio-format adpcm \
  --pictures-per-group 4 --audio-blocks-per-group 3 "$data/mpeg4_358x300.m4v"
w -o "$data/audio_only.urvo" --stream-type audio --generate-audio --audio-format g722_24 \
  --audio-blocks 50 --audio-blocks-per-group 8 --audio-packet-type 4098

# The damaged copy of the sample and, beside it, which groups were hurt.
"$probe" --json --groups "$data/h264_704x576.urvo" > "$data/.sample-scan.json"
python3 - "$data" <<'PY'
import json, struct, sys
data = sys.argv[1]
scan = json.load(open(f"{data}/.sample-scan.json"))["scan"]["group_list"]
src = open(f"{data}/h264_704x576.urvo", "rb").read()
garbage = bytes((i * 37 + 11) % 251 + 2 for i in range(123))  # never 01 00 00 00
assert b"\x01\x00\x00\x00" not in garbage
GARBAGE_BEFORE, BAD_TYPE, BAD_PACKET = 3, 5, 2
out = bytearray(src[:40])
groups = []
for i, g in enumerate(scan):
    body = bytearray(src[g["offset"]:g["offset"] + g["length"]])
    entry = {"index": i, "offset": 0, "length": 0, "pictures": g["pictures"], "audio_blocks": g["audio_blocks"],
             "key": g["key"], "damage": "none"}
    if i == GARBAGE_BEFORE:
        out += garbage
        entry["garbage_before"] = {"offset": len(out) - len(garbage), "length": len(garbage)}
    if i == BAD_TYPE:
        p = 48
        for _ in range(BAD_PACKET):
            p += 20 + struct.unpack_from("<I", body, p + 16)[0]
        struct.pack_into("<H", body, p, 0x2000)
        entry["damage"] = "bad_packet_type"
        entry["bad_packet"] = BAD_PACKET
    if i == len(scan) - 1:
        body = body[:len(body) // 2]
        entry["damage"] = "truncated"
    entry["offset"] = len(out)
    entry["length"] = len(body)
    out += body
    groups.append(entry)
open(f"{data}/h264_704x576_damaged.urvo", "wb").write(out)
doc = {
    "source": "h264_704x576.urvo",
    "about": "group offsets are in the damaged file; 'key' groups pass the first-group rule",
    "groups": groups,
}
open(f"{data}/h264_704x576_damaged.json", "w").write(json.dumps(doc, indent=2) + "\n")
PY
rm -f "$data/.sample-scan.json"
echo "fixtures written to $data"
