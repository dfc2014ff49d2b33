#!/usr/bin/python3
"""Times OpenCV, Pillow and vips on the codec work of bench_codecs, on the very same files,
and prints each beside our own time.

    ZORVEL_BENCH_IMAGES=DIR build/bin/bench_codecs --benchmark_out=ours.json --benchmark_out_format=json
    bench/peers_codecs.py --images DIR --ours ours.json

bench_codecs writes its images into DIR (photo-6000x4000.png, .jpg, .bmp, the same at 900x520,
and drawing.svg); this script only reads them. Our times are Google Benchmark's real time per
iteration (or processor time with --clock cpu); a peer's time is the median of --repeat runs.
Decoding is timed from the file to the library's own decoded pixels; encoding from pixels in
memory to encoded bytes in memory: PNG at zlib level 6 (Pillow's default, which our file sizes
are held against), JPEG at quality 75 with 4:2:0 sampling, 32-bit BMP. vips is run as its command-line tool, so its times
include starting the process and reading its input (a raw .v copy for the encoders); it uses
every core.
"""

import argparse
import io
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = ["6000x4000", "900x520"]
FORMATS = [("png", "png"), ("jpeg", "jpg"), ("bmp", "bmp")]
PEERS = ["OpenCV", "Pillow", "vips"]


def load_ours(path, clock):
    """Benchmark name -> (milliseconds, counters) from Google Benchmark's JSON output."""
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    ours = {}
    for run in data.get("benchmarks", []):
        if run.get("error_occurred"):
            continue
        # With repetitions, the median stands for the task.
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        name = run.get("run_name", run["name"])
        name = re.sub(r"/(real_time|process_time|min_warmup_time:[^/]*)", "", name)
        ms = run[f"{clock}_time"] * scale[run.get("time_unit", "ns")]
        if run.get("run_type") == "aggregate" or name not in ours:
            ours[name] = (ms, run)
    return ours


def cpu_seconds():
    """Processor time of this process and of its finished children (the vips tool)."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


CLOCKS = {"real": time.perf_counter, "cpu": cpu_seconds}


def median_ms(fn, repeat, clock):
    now = CLOCKS[clock]
    times = []
    for _ in range(repeat):
        start = now()
        fn()
        times.append((now() - start) * 1e3)
    return statistics.median(times)


class Peers:
    def __init__(self, images, repeat, use_vips, clock):
        self.images = images
        self.repeat = repeat
        self.clock = clock
        self.work = tempfile.mkdtemp(prefix="zorvel-peers-")
        self.sizes = {}  # (peer, task) -> encoded bytes
        try:
            import cv2
            import numpy
            from PIL import Image
        except ImportError as error:
            sys.exit(f"peers_codecs: {error}; run scripts/install-deps --bench")
        self.cv2, self.numpy, self.Image = cv2, numpy, Image
        cv2.setNumThreads(1)
        self.vips = shutil.which("vips") if use_vips else None

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, size, ext):
        return os.path.join(self.images, f"photo-{size}.{ext}")

    def run_vips(self, *args):
        subprocess.run([self.vips, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def measure(self, fmt, ext, size):
        """Yields (task, peer, milliseconds or None)."""
        cv2, Image = self.cv2, self.Image
        source = self.path(size, ext)
        png_source = self.path(size, "png")
        rgba = self.numpy.asarray(Image.open(png_source).convert("RGBA"))
        pil_rgba = Image.fromarray(rgba, "RGBA")
        pil_rgb = pil_rgba.convert("RGB")
        bgra = cv2.cvtColor(rgba, cv2.COLOR_RGBA2BGRA)
        bgr = cv2.cvtColor(rgba, cv2.COLOR_RGBA2BGR)

        decode = f"{fmt}_decode/{size}"
        yield decode, "OpenCV", median_ms(lambda: cv2.imread(source, cv2.IMREAD_UNCHANGED),
                                          self.repeat, self.clock)

        def pillow_decode():
            with Image.open(source) as im:
                im.load()

        yield decode, "Pillow", median_ms(pillow_decode, self.repeat, self.clock)
        if self.vips:
            yield decode, "vips", median_ms(lambda: self.run_vips("avg", source), self.repeat, self.clock)

        encode = f"{fmt}_encode/{size}"
        extension = {"png": ".png", "jpeg": ".jpg", "bmp": ".bmp"}[fmt]
        params = {"png": [cv2.IMWRITE_PNG_COMPRESSION, 6], "jpeg": [cv2.IMWRITE_JPEG_QUALITY, 75], "bmp": []}[fmt]
        image = {"png": bgra, "jpeg": bgr, "bmp": bgra}[fmt]
        pil_image = pil_rgb if fmt == "jpeg" else pil_rgba
        pil_args = {"png": {"format": "PNG"},
                    "jpeg": {"format": "JPEG", "quality": 75, "subsampling": 2},
                    "bmp": {"format": "BMP"}}[fmt]

        def opencv_encode():
            ok, out = cv2.imencode(extension, image, params)
            self.sizes[("OpenCV", encode)] = len(out)

        yield encode, "OpenCV", median_ms(opencv_encode, self.repeat, self.clock)

        def pillow_encode():
            buffer = io.BytesIO()
            pil_image.save(buffer, **pil_args)
            self.sizes[("Pillow", encode)] = buffer.tell()

        yield encode, "Pillow", median_ms(pillow_encode, self.repeat, self.clock)

        if self.vips:
            raw = os.path.join(self.work, f"source-{size}.v")
            if not os.path.exists(raw):
                self.run_vips("copy", png_source, raw)
            target = os.path.join(self.work, f"out-{size}.{ext}")
            if fmt == "png":
                args = ["pngsave", raw, target, "--compression", "6"]
            elif fmt == "jpeg":
                args = ["jpegsave", raw, target, "--Q", "75", "--subsample-mode", "on"]
            else:
                args = ["magicksave", raw, target, "--format", "BMP"]

            def vips_encode():
                self.run_vips(*args)
                self.sizes[("vips", encode)] = os.path.getsize(target)

            try:
                yield encode, "vips", median_ms(vips_encode, self.repeat, self.clock)
            except subprocess.CalledProcessError:
                yield encode, "vips", None

    def measure_svg(self):
        if not self.vips:
            return
        drawing = os.path.join(self.images, "drawing.svg")
        # Rendered to the same 900 x 520 pixels as ours.
        yield "svg_open/900x520", "vips", median_ms(lambda: self.run_vips("avg", f"{drawing}[scale=0.5]"),
                                                    self.repeat, self.clock)


def format_ms(value):
    if value is None:
        return "n/a"
    return f"{value:.1f}" if value < 100 else f"{value:.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", required=True, help="folder that bench_codecs wrote its images into")
    parser.add_argument("--ours", required=True, help="bench_codecs output in Google Benchmark's JSON format")
    parser.add_argument("--repeat", type=int, default=3, help="runs per peer and task (median reported)")
    parser.add_argument("--filter", default="", help="only tasks whose name matches this regular expression")
    parser.add_argument("--no-vips", action="store_true", help="leave out the vips command-line tool")
    parser.add_argument("--clock", choices=["real", "cpu"], default="real",
                        help="wall-clock time, or processor time (steadier on a busy machine; "
                             "counts every thread, so it favours no library for using several cores)")
    args = parser.parse_args()

    ours = load_ours(args.ours, args.clock)
    if not os.path.isdir(args.images):
        sys.exit(f"peers_codecs: no image folder {args.images}")
    wanted = re.compile(args.filter)
    peers = Peers(args.images, max(1, args.repeat), not args.no_vips, args.clock)
    results = {}  # task -> peer -> ms
    try:
        for size in SIZES:
            for fmt, ext in FORMATS:
                if not any(wanted.search(f"{fmt}_{task}/{size}") for task in ("decode", "encode")):
                    continue
                if not os.path.exists(peers.path(size, ext)):
                    sys.exit(f"peers_codecs: {peers.path(size, ext)} is missing; run bench_codecs with "
                             "ZORVEL_BENCH_IMAGES set to that folder first")
                for task, peer, ms in peers.measure(fmt, ext, size):
                    if wanted.search(task):
                        results.setdefault(task, {})[peer] = ms
        if wanted.search("svg_open/900x520"):
            for task, peer, ms in peers.measure_svg():
                results.setdefault(task, {})[peer] = ms
    finally:
        peers.close()

    print(f"{args.clock} time, milliseconds; peers: median of {args.repeat} runs")
    header = f"{'task':<22}{'ours ms':>10}" + "".join(f"{p + ' ms':>12}" for p in PEERS) + f"{'ours/fastest':>14}"
    print(header)
    print("-" * len(header))
    for task, by_peer in results.items():
        mine = ours.get(task, (None, None))[0]
        times = [by_peer.get(p) for p in PEERS]
        known = [t for t in times if t is not None]
        ratio = f"{mine / min(known):.2f}" if mine is not None and known else "n/a"
        print(f"{task:<22}{format_ms(mine):>10}" + "".join(f"{format_ms(t):>12}" for t in times) + f"{ratio:>14}")

    encodes = [task for task in results if "_encode/" in task]
    if encodes:
        print()
        print(f"{'encoded size':<22}{'ours MB':>10}" + "".join(f"{p + ' MB':>12}" for p in PEERS) +
              f"{'ours/Pillow':>14}")
        for task in encodes:
            mine = ours.get(task, (None, {}))[1] or {}
            mine_bytes = mine.get("file_bytes")
            cells = [peers.sizes.get((p, task)) for p in PEERS]
            pillow = peers.sizes.get(("Pillow", task))
            ratio = f"{mine_bytes / pillow:.3f}" if mine_bytes and pillow else "n/a"
            print(f"{task:<22}{(f'{mine_bytes / 1e6:.2f}' if mine_bytes else 'n/a'):>10}" +
                  "".join(f"{(f'{b / 1e6:.2f}' if b else 'n/a'):>12}" for b in cells) + f"{ratio:>14}")
    missing = [task for task in results if task not in ours]
    if missing:
        print(f"\nnot in {args.ours}: {', '.join(missing)}", file=sys.stderr)


if __name__ == "__main__":
    main()
