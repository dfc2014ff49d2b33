"""Shared pieces of the side-by-side scripts: timing peers and printing our figures beside them."""

import json
import statistics
import subprocess
import time


def time_call(fn, repeat=5):
    """Median wall time of fn() in milliseconds, after one warm-up call."""
    fn()
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(samples)


def time_command(args, repeat=3):
    """Median wall time of a whole command in milliseconds (process start included)."""
    def run():
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return time_call(run, repeat)
    except (OSError, subprocess.CalledProcessError):
        return None


def load_ours(path):
    """Google Benchmark JSON: benchmark name (without arguments) -> real time in ms."""
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b["name"].split("/")[0]
        out[name] = b["real_time"] * scale[b.get("time_unit", "ns")]
    return out


def print_table(title, rows):
    """rows: (task, ours_ms, {peer: ms or None})."""
    print()
    print(title)
    peers = sorted({p for _, _, times in rows for p in times})
    header = f"{'task':<34}{'Zorvel':>10}" + "".join(f"{p:>16}" for p in peers) + f"{'vs fastest peer':>18}"
    print(header)
    print("-" * len(header))
    for task, ours, times in rows:
        cells = "".join(f"{times[p]:>14.1f}ms" if times.get(p) is not None else f"{'n/a':>16}" for p in peers)
        known = [t for t in times.values() if t is not None]
        ratio = f"{ours / min(known):>17.2f}x" if known and ours is not None else f"{'n/a':>18}"
        ours_cell = f"{ours:>8.1f}ms" if ours is not None else f"{'n/a':>10}"
        print(f"{task:<34}{ours_cell}{cells}{ratio}")
    print("(ratio = our time / fastest peer's time; below 1 means Zorvel is faster; vips runs as a command, start-up included)")
