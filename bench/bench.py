#!/usr/bin/env python3
"""Runs every benchmark on one input set and prints one table.

Called by scripts/bench.sh after it has built the Release tree; run that
instead. Every figure beside a peer comes from the same run on the same
bytes, each the median of --reps repetitions taken in turn (ours, peer,
ours, peer, ...) so that load from other users of the machine falls on
both sides alike.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
WIDTH, HEIGHT = 704, 576
BYTES_PER_PICTURE = {"yv12": WIDTH * HEIGHT * 3 // 2, "rgb32": WIDTH * HEIGHT * 4}
# Our RGB32 is blue, green, red, alpha in memory: ffmpeg's bgra.
FFMPEG_PIX_FMT = {"yv12": None, "rgb32": "bgra"}

rows = []  # (section, measurement, ours, peer, ratio, note)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def add(section, what, ours, peer="", ratio="", note=""):
    rows.append((section, what, ours, peer, ratio, note))


def fmt(x, digits=0):
    return f"{x:,.{digits}f}" if isinstance(x, (int, float)) else str(x)


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def median(xs):
    return statistics.median(xs) if xs else 0.0


# ---------------------------------------------------------------- inputs

def long_recording(work, seconds, bitrate, writer):
    """A longer 704x576 stream and its recording, made once and cached."""
    return encoded_recording(work, "h264", WIDTH, HEIGHT, seconds, bitrate, writer)


def encoded_recording(work, codec, width, height, seconds, bitrate, writer):
    """testsrc2 encoded by x264 or ffmpeg's MPEG-4 encoder (no B pictures,
    a key picture each second) and recorded, made once and cached."""
    size = f"{width}x{height}"
    stem = f"{codec}_{size}_{seconds}s_{bitrate}"
    suffix = ".264" if codec == "h264" else ".m4v"
    es, rec = work / f"{stem}{suffix}", work / f"{stem}_a3.urvo"
    if not es.exists():
        log(f"bench: encoding {seconds} s of {size} testsrc2 at {bitrate} ({es.name})")
        tmp = es.with_suffix(".tmp" + suffix)
        if codec == "h264":
            coding = ["-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-bf", "0", "-g", "25",
                      "-keyint_min", "25", "-sc_threshold", "0", "-maxrate", bitrate, "-bufsize", bitrate,
                      "-f", "h264"]
        else:
            coding = ["-c:v", "mpeg4", "-bf", "0", "-g", "25", "-f", "m4v"]
        # A bitrate, or q and a fixed quantiser.
        rate = ["-qscale:v", bitrate[1:]] if bitrate.startswith("q") else ["-b:v", bitrate]
        subprocess.run(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
             "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25:duration={seconds}",
             "-pix_fmt", "yuv420p", *rate, *coding, str(tmp)],
            check=True)
        tmp.rename(es)
    if not rec.exists() or rec.stat().st_mtime < es.stat().st_mtime:
        # Three audio blocks to five pictures: groups of four or more
        # blocks would have the splitter send pictures untimed with a
        # 20 ms pause each, which measures the pause and not the chain.
        write(writer, rec, es, "--stream-type", "both", "--generate-audio", "--audio-format", "adpcm",
              "--audio-blocks-per-group", "3")
    return es, rec


def video_only(work, es, writer):
    """The same elementary stream recorded without audio, so unpaced."""
    rec = work / (es.stem + "_video.urvo")
    if not rec.exists() or rec.stat().st_mtime < es.stat().st_mtime:
        write(writer, rec, es, "--stream-type", "video")
    return rec


def one_group(work, es, writer):
    """The first five pictures of es, recorded as one group without audio."""
    cut, rec = work / (es.stem + "_5.264"), work / (es.stem + "_5.urvo")
    if not rec.exists() or rec.stat().st_mtime < es.stat().st_mtime:
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", str(es),
                        "-c", "copy", "-frames:v", "5", "-f", "h264", str(cut)], check=True)
        write(writer, rec, cut, "--stream-type", "video")
    return rec


def write(writer, rec, es, *options):
    subprocess.run([str(writer), "-y", "-o", str(rec), "--pictures-per-group", "5", *options, str(es)],
                   check=True, stderr=subprocess.DEVNULL)


def count_pictures(es):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", str(es)],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip().split(",")[0])


# ---------------------------------------------------------------- commands

def ffmpeg_cmd(es, fmt_name, threads, output=("-f", "null", "-"), frames=None):
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"]
    if threads is not None:
        # Decoder threads, and the filter graph (the bgra conversion) too.
        cmd += ["-threads", str(threads), "-filter_threads", str(threads)]
    cmd += ["-i", str(es)]
    if frames:
        cmd += ["-frames:v", str(frames)]
    if FFMPEG_PIX_FMT[fmt_name]:
        cmd += ["-pix_fmt", FFMPEG_PIX_FMT[fmt_name]]
    return cmd + list(output)


def play_cmd(player, rec, fmt_name, output=None, jobs=1):
    # Counting, never a window, whatever display the machine has; one
    # graph unless the row measures --jobs.
    cmd = [str(player), "-q", "--no-window", "--jobs", str(jobs), "-f", fmt_name]
    if output:
        cmd += ["-o", output]
    return cmd + [str(rec)]


def delivered(player, rec, fmt_name):
    """Pictures the player's summary says it showed."""
    out = subprocess.run([str(player), "-f", fmt_name, str(rec)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    m = re.search(r"pictures:\s+(\d+)", out.stdout + out.stderr)
    return int(m.group(1)) if m else -1


def wall(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def wall_and_rss(cmd):
    """Wall seconds and peak RSS in kB of one run (through /usr/bin/time,
    whose own cost falls on every command alike)."""
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - t0
    last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "0"
    return seconds, int(last) if last.isdigit() else 0


def peak_rss_kb(cmd):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)) if m else 0


def first_picture(cmd, picture_bytes):
    """Seconds from the process start to the first bytes of picture 0 on
    a pipe, and the number of whole pictures that followed in all."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    first = p.stdout.read(1)
    t1 = time.perf_counter()
    total = len(first)
    while True:
        chunk = p.stdout.read(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    p.wait()
    return t1 - t0, total // picture_bytes


def side_by_side(cmd, count):
    """Wall time of count copies of cmd started together."""
    t0 = time.perf_counter()
    procs = [subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
             for _ in range(count)]
    codes = [p.wait() for p in procs]
    if any(codes):
        raise RuntimeError(f"{cmd[0]} failed in a side-by-side run: {codes}")
    return time.perf_counter() - t0


# ---------------------------------------------------------------- sections

def demux_section(build, reps):
    log("bench: demultiplexing (demux_bench)")
    out = subprocess.run([str(build / "bin" / "demux_bench"), "--benchmark_format=json",
                          f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    med = {b["run_name"]: b["bytes_per_second"] / 1e6
           for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}
    ours, floor = med.get("BM_ProcessBuffer", 0), med.get("BM_MemcpySameBytes", 0)
    add("demux", "ProcessBuffer, 16384-byte buffers, MB/s", fmt(ours), f"memcpy {fmt(floor)}",
        ratio(ours, floor), "target >= 0.50x")
    if "BM_ReassemblyOnly" in med:
        add("demux", "reassembly alone (no copies out), MB/s", fmt(med["BM_ReassemblyOnly"]),
            f"memcpy {fmt(floor)}", ratio(med["BM_ReassemblyOnly"], floor))
    if "BM_GroupIndex" in med:
        add("demux", "key-group map from memory, MB/s", fmt(med["BM_GroupIndex"]),
            f"memcpy {fmt(floor)}", ratio(med["BM_GroupIndex"], floor), "1 GB in under a second: >= 1,000 MB/s")


def colour_section(build):
    log("bench: colour conversions (colour_bench, 704x576 and 1920x1080)")
    out = subprocess.run([str(build / "bin" / "colour_bench"), "--benchmark_color=false",
                          "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    start = next((i for i, l in enumerate(lines) if l.startswith("format/size")), None)
    if start is None:
        return
    # Columns: format/size, ours, reference, sse2, ssse3, avx2, avx512,
    # libyuv, swscale, ours/best peer, ssse3/best ssse3 peer.
    for line in lines[start + 1:]:
        parts = line.split()
        if len(parts) < 11 or "/" not in parts[0]:
            continue
        best = max(float(parts[7]), float(parts[8]))
        note = f"SSSE3 rows against peers held to SSSE3: {parts[10]}" if parts[10] != "-" else ""
        add("colour", f"{parts[0]}, Mpx/s", parts[1], f"best of libyuv/swscale {best:.0f}", parts[9], note)


def chain_section(player, inputs, reps):
    """Pictures per second to a null sink, against ffmpeg on the same
    elementary stream, with the peak RSS of each. Returns {(input,
    format): our median pps}."""
    results = {}
    for label, es, rec, pictures in inputs:
        for f in ("yv12", "rgb32"):
            cmds = {"ffmpeg -threads 1": ffmpeg_cmd(es, f, 1), "ffmpeg default threads": ffmpeg_cmd(es, f, None)}
            if player:
                cmds["urvo-play"] = play_cmd(player, rec, f)
            times = {k: [] for k in cmds}
            rss = {k: 0 for k in cmds}
            log(f"bench: whole chain, {label}, {f}")
            # The player turns the splitter's pauses off when nothing plays
            # in real time, so untimed pictures cost no 20 ms each.
            note = "untimed pictures, unpaced" if "untimed" in label else "target >= 1.05x"
            if player:
                shown = delivered(player, rec, f)
                if shown != pictures:
                    note += f"; urvo-play showed {shown} of {pictures} pictures"
            for _ in range(reps):
                for k, c in cmds.items():
                    seconds, kb = wall_and_rss(c)
                    times[k].append(seconds)
                    rss[k] = max(rss[k], kb)
            pps = {k: pictures / median(v) for k, v in times.items()}
            mb = {k: f"{v / 1024:.0f}" for k, v in rss.items()}
            peer = "ffmpeg -threads 1" + (" -pix_fmt bgra" if FFMPEG_PIX_FMT[f] else "")
            ours = pps.get("urvo-play", 0)
            memory = f"peak RSS MB: ours {mb.get('urvo-play', '-')}, peer {mb['ffmpeg -threads 1']}"
            add("chain", f"{label} {pictures} pictures, {f.upper()}, pictures/s",
                fmt(ours) if ours else "(no urvo-play)", f"{peer} {fmt(pps['ffmpeg -threads 1'])}",
                ratio(ours, pps["ffmpeg -threads 1"]), f"{note}; {memory}")
            add("chain", f"{label} {pictures} pictures, {f.upper()}, pictures/s", fmt(ours) if ours else "-",
                f"ffmpeg default threads {fmt(pps['ffmpeg default threads'])}",
                ratio(ours, pps["ffmpeg default threads"]),
                f"peak RSS MB: peer {mb['ffmpeg default threads']}")
            results[(label, f)] = ours
    return results


def export_section(build, es, rec, label, pictures, reps, work):
    """Lossless MKV export of the recording through source, splitter and
    mux sink, against ffmpeg copying the same elementary stream."""
    ours_cmd = build / "bin" / "mux_export_bench"
    if not ours_cmd.exists():
        log("bench: no mux_export_bench in this tree; no export rows")
        return
    log(f"bench: lossless export, {label}")
    ours_out, peer_out = work / "export-ours.mkv", work / "export-peer.mkv"
    cmds = {"ours": [str(ours_cmd), str(rec), str(ours_out)],
            "peer": ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(es), "-c", "copy", str(peer_out)]}
    times = {k: [] for k in cmds}
    for _ in range(reps):
        for k, c in cmds.items():
            ours_out.unlink(missing_ok=True)  # the mux sink never replaces a file
            times[k].append(wall(c))
    pps = {k: pictures / median(v) for k, v in times.items()}
    add("export", f"{label} {pictures} pictures, MKV, pictures/s", fmt(pps["ours"]),
        f"ffmpeg -c copy {fmt(pps['peer'])}", ratio(pps["ours"], pps["peer"]), "target >= 1.00x")


def unpaced_export_rows(player, es, rec3, label, pictures, reps, work, writer):
    """Y4M export of the same stream recorded with five audio blocks per
    group (the splitter leaves its pictures untimed and, when pacing,
    pauses 20 ms before each) beside three: with no output playing in real
    time the player turns the pauses off, so five must be as fast."""
    if not player:
        return
    rec5 = work / (es.stem + "_a5.urvo")
    if not rec5.exists() or rec5.stat().st_mtime < es.stat().st_mtime:
        write(writer, rec5, es, "--stream-type", "both", "--generate-audio", "--audio-format", "adpcm",
              "--audio-blocks-per-group", "5")
    log(f"bench: Y4M export, five audio blocks per group against three, {label}")
    cmds = {n: [str(player), "-q", "-y", str(r), "-o", "/dev/null", "--y4m"] for n, r in (("5", rec5), ("3", rec3))}
    times = {k: [] for k in cmds}
    for _ in range(reps):
        for k, c in cmds.items():
            times[k].append(wall(c))
    pps = {k: pictures / median(v) for k, v in times.items()}
    add("export", f"{label} {pictures} pictures, Y4M, 5 audio blocks a group, pictures/s", fmt(pps["5"]),
        f"3 audio blocks a group {fmt(pps['3'])}", ratio(pps["5"], pps["3"]),
        "target >= 1.00x: untimed pictures, no pacing for a file")


def snapshot_rows(player, es, label, pictures, reps, work, writer, repeat=10):
    """A snapshot of the last picture of a long recording (the stream
    recorded repeat times over) against one of picture 0: the last one
    starts at its key group, so it costs a scan of the groups and one
    group's decoding more, not the whole recording."""
    if not player:
        return
    rec = work / f"{es.stem}_x{repeat}.urvo"
    if not rec.exists() or rec.stat().st_mtime < es.stat().st_mtime:
        write(writer, rec, es, "--stream-type", "both", "--generate-audio", "--audio-format", "adpcm",
              "--audio-blocks-per-group", "3", "--repeat", str(repeat))
    total = pictures * repeat
    log(f"bench: snapshots of picture {total - 1} and picture 0 of {label} x{repeat}")
    png = work / "snapshot.png"
    cmds = {n: [str(player), "-q", "-y", str(rec), "--snapshot", str(png), "--snapshot-at", str(n)]
            for n in (total - 1, 0)}
    times = {k: [] for k in cmds}
    for _ in range(reps):
        for k, c in cmds.items():
            times[k].append(wall(c))
    last, first = median(times[total - 1]), median(times[0])
    size = rec.stat().st_size / 1e6
    add("export", f"snapshot of picture {total - 1} of {label} x{repeat} ({size:.0f} MB), ms", f"{last * 1e3:.0f}",
        f"picture 0 {first * 1e3:.0f}", ratio(last, first), "target <= 2.00x; lower is better")


def memory_section(player, es, rec, label):
    log("bench: peak memory")
    for f in ("yv12", "rgb32"):
        peer = peak_rss_kb(ffmpeg_cmd(es, f, 1))
        peer_mt = peak_rss_kb(ffmpeg_cmd(es, f, None))
        ours = peak_rss_kb(play_cmd(player, rec, f)) if player else 0
        add("memory", f"{label}, {f.upper()}, peak RSS MB", f"{ours / 1024:.1f}" if ours else "-",
            f"ffmpeg -threads 1 {peer / 1024:.1f}; default {peer_mt / 1024:.1f}", ratio(ours, peer),
            "target < 64 MB; ratio: lower is better")


def first_picture_section(player, es, rec, label, reps):
    log("bench: time to first picture")
    f = "yv12"
    size = BYTES_PER_PICTURE[f]
    ours, peer, counts = [], [], set()
    for _ in range(reps):
        if player:
            t, n = first_picture(play_cmd(player, rec, f, "-"), size)
            ours.append(t)
            counts.add(n)
        t, _ = first_picture(ffmpeg_cmd(es, f, 1, ("-f", "rawvideo", "-")), size)
        peer.append(t)
    note = "process start to first bytes on a pipe (-o -); lower is better"
    if counts:
        note += f"; pictures delivered per run: {'/'.join(map(str, sorted(counts)))}"
    add("first picture", f"{label}, YV12, ms", f"{median(ours) * 1e3:.1f}" if ours else "-",
        f"ffmpeg -threads 1 {median(peer) * 1e3:.1f}", ratio(median(ours), median(peer)), note)


def many_section(player, es, rec, label, pictures, reps):
    counts = sorted({1, 4, os.cpu_count() or 1})
    for name, cmd in (("urvo-play", play_cmd(player, rec, "yv12") if player else None),
                      ("ffmpeg -threads 1", ffmpeg_cmd(es, "yv12", 1))):
        if not cmd:
            continue
        log(f"bench: side by side, {name}, {counts}")
        times = {n: [] for n in counts}
        for _ in range(reps):
            for n in counts:
                times[n].append(side_by_side(cmd, n))
        single = pictures / median(times[1])
        for n in counts:
            total = n * pictures / median(times[n])
            add("many", f"{name} x{n}, {label}, YV12, total pictures/s", fmt(total),
                f"{n} x single {fmt(n * single)}", ratio(total, n * single))


def batch_inputs(work, rec, count):
    """count copies of rec, each its own file as in a recorder's archive,
    made once and cached."""
    folder = work / f"batch-{count}"
    folder.mkdir(exist_ok=True)
    out = []
    for i in range(count):
        dst = folder / f"cam{i + 1:02d}.urvo"
        st = dst.stat() if dst.exists() else None
        if not st or st.st_size != rec.stat().st_size or st.st_mtime < rec.stat().st_mtime:
            tmp = folder / f".cam{i + 1:02d}.tmp"
            shutil.copyfile(rec, tmp)
            tmp.rename(dst)
        out.append(dst)
    return out


def batch_section(player, rec, label, pictures, reps, work, count):
    """urvo-play over a batch of count recordings with --workers 1, 4 and
    all CPUs (decoding to YV12 and counting), total pictures per second
    against one recording's rate times the workers, that rate taken in
    the same run just before each batch."""
    if not player:
        return
    recs = batch_inputs(work, rec, count)
    # One graph for each recording (--jobs 1), so the row is the workers'
    # alone; the CPUs this process may use, as the player counts them.
    workers = sorted({1, 4, len(os.sched_getaffinity(0))})
    log(f"bench: batch of {count}, --workers {workers}")
    single, times = [], {n: [] for n in workers}
    for _ in range(reps):
        for n in workers:
            single.append(wall(play_cmd(player, rec, "yv12")))
            times[n].append(wall([str(player), "-q", "--no-window", "-f", "yv12", "--workers", str(n), "--jobs", "1"] +
                                 [str(r) for r in recs]))
    rate = pictures / median(single)
    for n in workers:
        total = count * pictures / median(times[n])
        add("batch", f"urvo-play --workers {n}, {count} x {label}, YV12, total pictures/s", fmt(total),
            f"{n} x one recording {fmt(n * rate)}", ratio(total, n * rate),
            f"{count} recordings in {median(times[n]):.1f} s")


def jobs_section(player, inputs, reps):
    """--jobs on a long recording (one graph per segment, cut at key
    groups, in one process), counting, against ffmpeg's default threads
    on the same elementary stream; peak RSS of the whole process and per
    worker."""
    cpus = len(os.sched_getaffinity(0))
    for label, es, rec, pictures in inputs:
        for f in ("yv12", "rgb32"):
            log(f"bench: --jobs, {label}, {f}")
            cmds = {"ffmpeg default threads": ffmpeg_cmd(es, f, None)}
            for jobs in sorted({1, 4, cpus}):
                cmds[jobs] = play_cmd(player, rec, f, jobs=jobs)
            times = {k: [] for k in cmds}
            rss = {k: 0 for k in cmds}
            for _ in range(reps):
                for k, c in cmds.items():
                    seconds, kb = wall_and_rss(c)
                    times[k].append(seconds)
                    rss[k] = max(rss[k], kb)
            pps = {k: pictures / median(v) for k, v in times.items()}
            peer = pps["ffmpeg default threads"]
            peer_name = "ffmpeg default threads" + (" -pix_fmt bgra" if FFMPEG_PIX_FMT[f] else "")
            target = "target >= 3x at all CPUs" if "704x576" in label else "target >= 1.5x at all CPUs"
            for jobs in sorted({1, 4, cpus}):
                note = (f"peak RSS MB: ours {rss[jobs] / 1024:.0f} ({rss[jobs] / 1024 / jobs:.1f} a worker), "
                        f"peer {rss['ffmpeg default threads'] / 1024:.0f}")
                if jobs == cpus:
                    note = f"{target}; " + note + ("; per worker target < 64 MB" if "704x576" in label else "")
                add("jobs", f"{label} {pictures} pictures, {f.upper()}, --jobs {jobs}"
                    + (" (all CPUs)" if jobs == cpus else "") + ", pictures/s",
                    fmt(pps[jobs]), f"{peer_name} {fmt(peer)}", ratio(pps[jobs], peer), note)


def profile_section(player, runs, work):
    """Where the time goes, ours beside ffmpeg -threads 1 on the same
    stream: perf's software clock (this machine has no hardware counters),
    CPU milliseconds by module, for each (label, stream, recording,
    format) of runs."""
    if not player or not shutil.which("perf"):
        return
    for label, es, rec, f in runs:
        log(f"bench: profile (perf record -e cpu-clock), {label} {f.upper()}")
        spent = {}
        for name, cmd in (("urvo-play", play_cmd(player, rec, f)), ("ffmpeg", ffmpeg_cmd(es, f, 1))):
            stem = re.sub(r"[^A-Za-z0-9]+", "-", f"{name}-{label}-{f}")
            data = work / f"perf-{stem}.data"
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-o", str(data), "--"] + cmd,
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            rep = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children", "--sort",
                                  "dso,sym"], capture_output=True, text=True).stdout
            (work / f"profile-{stem}.txt").write_text(rep)
            m = re.search(r"# Event count \(approx.\): (\d+)", rep)
            total_ms = int(m.group(1)) / 1e6 if m else 0
            for line in rep.splitlines():
                m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*)", line)
                if m:
                    key = classify(m.group(2), m.group(3).strip())
                    spent.setdefault(key, {}).setdefault(name, 0.0)
                    spent[key][name] += float(m.group(1)) / 100 * total_ms
        for key, by in sorted(spent.items(), key=lambda kv: -kv[1].get("urvo-play", 0)):
            ours, peer = by.get("urvo-play", 0), by.get("ffmpeg", 0)
            add("profile", f"{label} {f.upper()}: {key}, CPU ms", f"{ours:.0f}", f"ffmpeg -threads 1 {peer:.0f}",
                ratio(ours, peer), "perf cpu-clock samples")


def classify(dso, sym):
    s = sym.lower()
    if "avcodec" in dso or "avutil" in dso or s.startswith(("ff_", "h264_", "av_")):
        return "decode (libavcodec/libavutil)"
    if "kernel" in dso:
        return "kernel (reads, page faults, scheduling)"
    if "swscale" in dso or re.search(r"yv12|rgb|uyvy|colour|convert", s):
        return "convert (colour)"
    if re.search(r"memcpy|memmove|memset|copyplane|copy", s):
        return "copies (memcpy, plane copies)"
    if re.search(r"processbuffer|processstream|deliver|group|demux", s):
        return "demux"
    if "ld-linux" in dso or "libc" in dso or "libstdc" in dso:
        return "C/C++ runtime, loader"
    return "framework, filters, other"


# ---------------------------------------------------------------- output

def table():
    head = ("section", "measurement", "ours", "peer (same run)", "ratio", "note")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(head, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(lines)


def machine():
    model = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    ff = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    return f"{os.cpu_count()} logical CPUs, {model}; {ff.split(' Copyright')[0]}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--bitrate", default="2000k")
    ap.add_argument("--only", default="demux,colour,chain,export,memory,first,profile,jobs,batch,many")
    ap.add_argument("--batch-count", type=int, default=64)
    ap.add_argument("--jobs-seconds", type=int, default=240)
    args = ap.parse_args()
    only = set(args.only.split(","))
    build = args.build.resolve()
    work = build / "bench-data"
    work.mkdir(parents=True, exist_ok=True)

    player = build / "bin" / "urvo-play"
    player = player if player.exists() else None
    if not player:
        log("bench: no urvo-play in this tree; the whole-chain rows show ffmpeg alone")

    writer = build / "bin" / "urvo-write"
    short_es, short_rec = DATA / "h264_704x576.264", DATA / "h264_704x576.urvo"
    long_es, long_rec = long_recording(work, args.seconds, args.bitrate, writer)
    short_pictures = count_pictures(short_es)
    inputs = [("bundled 704x576 (untimed)", short_es, short_rec, short_pictures),
              ("bundled 704x576, video only", short_es, video_only(work, short_es, writer),
               short_pictures),
              (f"{args.seconds} s 704x576 {args.bitrate}", long_es, long_rec, count_pictures(long_es))]
    long_label, long_pictures = inputs[-1][0], inputs[-1][3]
    # The chain at both sizes in both codings: the 60 s H.264 recording
    # above, and MPEG-4 beside it; 1080p runs a third as long. MPEG-4 at
    # 1080p gets a fixed quantiser (about 8 Mbit/s): its rate control
    # starts with pictures so large that the first group outgrows the
    # splitter's 512000-byte holding buffer.
    hd_seconds = max(1, args.seconds // 3)
    chain_inputs = [inputs[0], (f"H.264 {long_label}", long_es, long_rec, long_pictures)]
    for codec, width, height, seconds, bitrate in (("h264", 1920, 1080, hd_seconds, "8000k"),
                                                   ("mpeg4", 704, 576, args.seconds, args.bitrate),
                                                   ("mpeg4", 1920, 1080, hd_seconds, "q8")):
        es, rec = encoded_recording(work, codec, width, height, seconds, bitrate, writer)
        name = "H.264" if codec == "h264" else "MPEG-4"
        chain_inputs.append((f"{name} {seconds} s {width}x{height} {bitrate}", es, rec, count_pictures(es)))

    if "demux" in only:
        demux_section(build, args.reps)
    if "colour" in only:
        colour_section(build)
    if "chain" in only:
        chain_section(player, chain_inputs, args.reps)
    if "export" in only:
        export_section(build, long_es, long_rec, long_label, long_pictures, args.reps, work)
        unpaced_export_rows(player, long_es, long_rec, long_label, long_pictures, args.reps, work, writer)
        snapshot_rows(player, long_es, long_label, long_pictures, args.reps, work, writer)
    if "memory" in only:
        memory_section(player, long_es, long_rec, long_label)
    if "first" in only:
        for label, es, rec, _ in inputs[:2]:
            first_picture_section(player, es, rec, label, args.reps)
        if player:
            # What a run costs with next to no decoding: start, register
            # the filters, build and run the graph, tear it down.
            one = one_group(work, short_es, build / "bin" / "urvo-write")
            t = median([wall(play_cmd(player, one, "yv12")) for _ in range(args.reps)])
            peer = median([wall(ffmpeg_cmd(short_es, "yv12", 1, frames=5)) for _ in range(args.reps)])
            add("first picture", "whole run of a 5-picture recording, YV12, ms", f"{t * 1e3:.1f}",
                f"ffmpeg -threads 1 -frames:v 5 {peer * 1e3:.1f}", ratio(t, peer), "the fixed cost of a run")
    if "profile" in only:
        profile_section(player, [(chain_inputs[1][0], long_es, long_rec, "rgb32"),
                                 (chain_inputs[2][0], chain_inputs[2][1], chain_inputs[2][2], "yv12"),
                                 (chain_inputs[3][0], chain_inputs[3][1], chain_inputs[3][2], "yv12")], work)
    if "batch" in only:  # it loads every core too
        batch_section(player, long_rec, long_label, long_pictures, max(1, args.reps // 3), work, args.batch_count)
    if "jobs" in only and player:
        # Every core on one recording: 240 s of H.264 at both sizes.
        jobs_inputs = []
        for width, height, bitrate in ((704, 576, args.bitrate), (1920, 1080, "8000k")):
            es, rec = encoded_recording(work, "h264", width, height, args.jobs_seconds, bitrate, writer)
            jobs_inputs.append((f"H.264 {args.jobs_seconds} s {width}x{height} {bitrate}", es, rec,
                                count_pictures(es)))
        jobs_section(player, jobs_inputs, max(3, args.reps // 2))
    if "many" in only:  # last: it loads every core
        many_section(player, long_es, long_rec, long_label, long_pictures, max(3, args.reps // 2))

    text = (f"Machine: {machine()}; shared with other users, so figures are noisy.\n"
            f"Medians of {args.reps} repetitions, ours and the peer taken in turn in one run "
            f"({time.strftime('%Y-%m-%d %H:%M')}).\n\n" + table() + "\n")
    (work / "results.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
