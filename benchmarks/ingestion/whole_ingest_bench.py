#!/usr/bin/python3
"""Whole ingest of the demo clip, split into phases with CPU and wall time.

Runs ostrevane cold on the demo's 5-minute 640x360 clip with the stand-in
models (laid out by scripts/demo_layout.sh, as scripts/demo.sh does) and
prints, per phase, the wall time and the CPU time of the whole process tree
(ostrevane, its threads and every ffmpeg/ffprobe child) spent inside it, with
/proc/loadavg before and after each run. Phases come from the run's own log
lines; CPU is sampled from /proc every 50 ms and read at the phase bounds.

  /usr/bin/python3 benchmarks/ingestion/whole_ingest_bench.py --build build
  /usr/bin/python3 benchmarks/ingestion/whole_ingest_bench.py \\
      --program today=/path/to/main/ostrevane --program mine=build/bundle/Contents/MacOS/ostrevane --runs 2

With several programs the runs alternate (A B A B ...), so a machine whose
load changes slows them alike. Nothing is left behind but the demo layout,
which is kept in <build>/demo for the next run (scripts/demo.sh uses it too).

--floor adds, in each round, the floor an ingest is measured against: one
decode of the source, the proxy command run by hand (the arguments the proxy
step gives ffmpeg for this clip, audio copied) and the run's model time (its
visual-pipeline and finalizing phases, where the image-text model runs),
and prints each run's whole wall time over that floor and its proxy phase
over the first program's whole run; then, per program, the median and range
over the rounds of its CPU over the proxy command's CPU of the same round
(both measured on the same machine minutes apart, so a load that comes and
goes weighs on both) and of its finalizing phase.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z ")
ELAPSED = re.compile(r"elapsed_ms=(\d+)")

# (phase, start marker, end marker); markers are substrings of log lines.
PHASES = [
    ("proxy re-encode", "Executing FFmpeg (async)", "[Proxy] Proxy generated successfully"),
    ("prescan", "Moment prescan started", "Moment prescan completed"),
    ("visual pipeline", "Optimized pipeline started", "Optimized pipeline finished"),
    ("indexing and import", "Optimized pipeline finished", "Finalizing imported local results"),
    ("finalizing", "Finalizing imported local results", "notification: Ingestion Complete"),
]
FRAME_EXTRACTION_END = "Prescan frame collection finished"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def proc_stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: split after the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    ppid = int(fields[1])
    cpu = sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICKS  # utime stime cutime cstime
    return ppid, cpu


def tree_cpu(root):
    """CPU seconds of `root` and its live descendants (reaped children are in root's cutime)."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = proc_stat(int(name))
            if s:
                stats[int(name)] = s
    children = {}
    for pid, (ppid, _) in stats.items():
        children.setdefault(ppid, []).append(pid)
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        if pid in stats:
            total += stats[pid][1]
        todo.extend(children.get(pid, []))
    return total


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stop = pid, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.samples.append((time.time(), tree_cpu(self.pid)))
            time.sleep(0.05)

    def cpu_at(self, t):
        s = self.samples
        if not s:
            return 0.0
        if t <= s[0][0]:
            return s[0][1]
        for (t0, c0), (t1, c1) in zip(s, s[1:]):
            if t0 <= t <= t1:
                return c0 + (c1 - c0) * ((t - t0) / (t1 - t0) if t1 > t0 else 0)
        return s[-1][1]


# The proxy step's command for the demo clip (640x360, AAC mono): height kept,
# 24 fps, the AAC track copied. Kept in step with proxy_base_args and
# proxy_first_attempt_args in src/ingestion/steps/proxy_task.cc.
def proxy_command(ffmpeg, source, out):
    return [ffmpeg, "-nostdin", "-y", "-analyzeduration", "100M", "-probesize", "100M", "-v", "error",
            "-i", source, "-vf", "scale=-2:360,fps=24", "-c:v", "libx264", "-crf", "28", "-preset", "veryfast",
            "-tune", "fastdecode", "-map", "0:v:0", "-map", "0:1?", "-c:a", "copy", "-movflags", "+faststart",
            "-f", "mp4", out]


def timed(command):
    """Wall and CPU seconds of one child run to its end."""
    started = time.time()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if status != 0:
        raise SystemExit(f"{command[0]} failed ({status >> 8}): {err[-2000:]}")
    return time.time() - started, usage.ru_utime + usage.ru_stime


def floor_once(ffmpeg, demo):
    source = os.path.join(demo, "sample-5min.mp4")
    scratch = tempfile.mkdtemp(prefix="zarvo-floor-")
    try:
        load = loadavg()
        decode = timed([ffmpeg, "-nostdin", "-v", "error", "-i", source, "-f", "null", "-"])
        proxy = timed(proxy_command(ffmpeg, source, os.path.join(scratch, "proxy.mp4")))
        print(f"== floor: loadavg {load}; source decode {decode[0]:.2f} s wall {decode[1]:.2f} s CPU; "
              f"proxy command by hand {proxy[0]:.2f} s wall {proxy[1]:.2f} s CPU")
        return decode, proxy
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def spread(values, spec):
    """'median [lowest-highest]' of the values, each written with `spec`."""
    return f"{statistics.median(values):{spec}} [{min(values):{spec}}-{max(values):{spec}}]"


def stamp_of(line):
    m = STAMP.match(line)
    if not m:
        return None
    dt = datetime.datetime.strptime(m.group(1)[:26], "%Y-%m-%dT%H:%M:%S.%f")
    return dt.replace(tzinfo=datetime.timezone.utc).timestamp()


def run_once(program, demo, label, keep_log=None):
    scratch = tempfile.mkdtemp(prefix="zarvo-whole-ingest-")
    try:
        env = dict(os.environ)
        env.update({
            "ZARVO_EXTERNAL_INGESTION_WORKER": "",
            "ZARVO_WORKER_MODEL_CACHE": os.path.join(demo, "models"),
            "ZARVO_MODEL_DIGEST_OVERRIDES": os.path.join(demo, "digest-overrides.json"),
            # The proxy folder lives in the data directory: keep it in the scratch folder.
            "XDG_DATA_HOME": os.path.join(scratch, "xdg-data"),
        })
        report = os.path.join(scratch, "report.json")
        log_path = os.path.join(scratch, "stderr.log")
        load_before = loadavg()
        started = time.time()
        with open(log_path, "w") as log, open(os.devnull, "w") as out:
            child = subprocess.Popen(
                [program, "--video-path", os.path.join(demo, "sample-5min.mp4"),
                 "--app-data-dir", os.path.join(scratch, "app-data"), "--output-json", report,
                 "--mode", "cold"], stdout=out, stderr=log, env=env)
            sampler = Sampler(child.pid)
            sampler.start()
            _, status, usage = os.wait4(child.pid, 0)
            ended = time.time()
            sampler.stop.set()
            sampler.join()
        load_after = loadavg()
        with open(log_path, errors="replace") as f:
            lines = f.readlines()
        if keep_log:
            shutil.copy(log_path, keep_log)
        if status != 0:
            sys.stderr.write("".join(lines[-20:]))
            raise SystemExit(f"{label}: ostrevane exited with status {status >> 8}")

        def first(marker):
            for line in lines:
                if marker in line:
                    return line, stamp_of(line)
            return None, None

        rows = []
        for name, begin, end in PHASES:
            _, a = first(begin)
            _, b = first(end)
            rows.append((name, a, b))
        extraction_line, extraction_end = first(FRAME_EXTRACTION_END)
        if extraction_line:
            m = ELAPSED.search(extraction_line)
            if m:
                rows.insert(1, ("  prescan frame extraction", extraction_end - int(m.group(1)) / 1000.0,
                                extraction_end))
        total_cpu = usage.ru_utime + usage.ru_stime
        phase_wall = {name: (b - a) for name, a, b in rows if a is not None and b is not None}
        print(f"== {label}: {program}")
        print(f"   loadavg before {load_before}, after {load_after}")
        print(f"   {'phase':<28}{'wall s':>8}{'CPU s':>8}")
        for name, a, b in rows:
            if a is None or b is None:
                print(f"   {name:<28}{'n/a':>8}{'n/a':>8}")
                continue
            print(f"   {name:<28}{b - a:8.2f}{sampler.cpu_at(b) - sampler.cpu_at(a):8.2f}")
        print(f"   {'whole run':<28}{ended - started:8.2f}{total_cpu:8.2f}"
              f"   (user {usage.ru_utime:.2f}, system {usage.ru_stime:.2f})")
        try:
            with open(report) as f:
                r = json.load(f)
            phases = ", ".join(f"{p['id']} {p['durationMs']} ms" for p in r.get("phaseTimings", []))
            print(f"   report: elapsedMs {r.get('elapsedMs')}; {phases}")
        except (OSError, ValueError) as e:
            print(f"   report unreadable: {e}")
        return ended - started, total_cpu, phase_wall
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build"), help="build folder (default: ./build)")
    parser.add_argument("--program", action="append", default=[],
                        help="LABEL=PATH of an ostrevane to run (repeatable; default: the build's bundle)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each program")
    parser.add_argument("--demo-dir", help="demo layout folder (default: <build>/demo)")
    parser.add_argument("--keep-logs", help="folder to copy each run's log into")
    parser.add_argument("--floor", action="store_true",
                        help="also measure the floor in each round (source decode + proxy command + model time)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    demo = os.path.abspath(args.demo_dir or os.path.join(build, "demo"))
    programs = []
    for spec in args.program or [f"this=" + os.path.join(build, "bundle/Contents/MacOS/ostrevane")]:
        label, _, path = spec.partition("=")
        programs.append((label, os.path.abspath(path)))
    for label, path in programs:
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{label}: no program at {path} (build the ostrevane and zarvo_bundle targets)")
    subprocess.run(["bash", os.path.join(root, "scripts/demo_layout.sh"), demo], check=True,
                   stdout=subprocess.DEVNULL)

    ffmpeg = os.path.join(build, "bundle/Contents/Resources/binaries/ffmpeg/ffmpeg")
    totals = {label: [] for label, _ in programs}
    floors = []
    for i in range(args.runs):
        if args.floor:
            floors.append(floor_once(ffmpeg, demo))
        for label, path in programs:
            keep = os.path.join(args.keep_logs, f"{label}-{i + 1}.log") if args.keep_logs else None
            totals[label].append(run_once(path, demo, f"{label} run {i + 1}", keep))
    print("== summary (wall s / CPU s per run)")
    for label, runs in totals.items():
        print(f"   {label:<14} " + "  ".join(f"{w:.1f}/{c:.1f}" for w, c, _ in runs))
    first_label = programs[0][0]
    for label, runs in totals.items():
        shares = [r[2].get("proxy re-encode", float("nan")) / totals[first_label][i][0] for i, r in enumerate(runs)]
        print(f"   {label:<14} proxy phase over {first_label}'s whole run, per round: "
              + "  ".join(f"{x:.2f}" for x in shares))
    if floors:
        print("== whole run over the floor (source decode + proxy command + model time), per round")
        for label, runs in totals.items():
            ratios = []
            for (decode, proxy), (wall, _, phases) in zip(floors, runs):
                model = phases.get("visual pipeline", 0.0) + phases.get("finalizing", 0.0)
                ratios.append((wall / (decode[0] + proxy[0] + model), decode[0] + proxy[0] + model))
            print(f"   {label:<14} " + "  ".join(f"{r:.2f} ({f:.1f} s)" for r, f in ratios)
                  + f"   range {min(r for r, _ in ratios):.2f}-{max(r for r, _ in ratios):.2f}")
        print("== whole run's CPU over the proxy command's CPU in the same round; finalizing wall s; "
              "median [range]")
        for label, runs in totals.items():
            cpu = [cpu / proxy[1] for (_, proxy), (_, cpu, _) in zip(floors, runs)]
            final = [phases.get("finalizing", float("nan")) for _, _, phases in runs]
            print(f"   {label:<14} CPU ratio {spread(cpu, '.3f')}   finalizing {spread(final, '.2f')} s")


if __name__ == "__main__":
    main()
