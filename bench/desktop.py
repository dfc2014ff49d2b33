#!/usr/bin/python3
"""Starts Zorvel and mtPaint as a person would and times what shows on screen.

    bench/desktop.py [--zorvel build/bin/zorvel] [--baseline OTHER/bin/zorvel] [--runs 3] [--images DIR]
                     [--cpus 0,1] [--baseline-renderer NAME]

Both programs run in the same private Xvfb (black root, no window manager), pinned to the
same --cpus with taskset, and are watched from outside by the same method, so neither needs
to cooperate:

  window mapped        launch -> MapNotify of a top-level window (events on the root window)
  first painted frame  launch -> the window's area on screen is no longer one flat colour
                       (a flat fill is the X server painting the background, not the program)
  image visible        launch -> most of the window shows the image's colours: the share of
                       its pixels whose colour occurs in the image reaches 90% of the share
                       once idle (the image is shown at whatever zoom the program picks)
  memory once idle     after the window's pixels stayed unchanged for --idle seconds:
                       RSS, PSS (smaps_rollup) and the program's own anonymous memory: the
                       Anonymous of every mapping not backed by the GL driver's files
  pencil trail         once idle with no file, the pointer is dragged with the button held
                       across the blank canvas at --drag-speed px/ms (XTest, one step every
                       --drag-step ms, from the program's own pencil: mtPaint's is picked with
                       F4, Zorvel starts with it); screen grabs at known moments during the
                       drag tell how far behind the pointer the drawn line ends (median px)

ZORVEL_RENDERER from the environment reaches every Zorvel launch; --baseline-renderer gives
the baseline its own, so one run can put two renderers of the same build side by side.

Each launch gets a fresh HOME and XDG_RUNTIME_DIR and LANG=C.UTF-8, so both start as for a
new user. Each figure is the median of --runs launches; the programs take turns.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image
from Xlib import X, display as xdisplay, error as xerror

REPO = Path(__file__).resolve().parent.parent
IMAGE_NAME = "photo-6000x4000"
# Mappings of the GL driver: its copy-on-write pages are not the program's own memory.
DRIVER_MAPPING = re.compile(r"dri|llvm|gallium", re.IGNORECASE)
# Colours are compared at 6 bits a channel, with one step of slack for scaling and JPEG.
COLOUR_BITS = 6
# What picks each program's pencil (keys sent with the pointer over its canvas).
PENCIL_KEYS = {"mtPaint": ["F4"]}


# ---- the images ----

def synthetic_photo(width=6000, height=4000, seed=12345):
    """A stand-in for a camera picture: smooth gradients with a little noise, like the one bench_codecs draws."""
    x = np.arange(width, dtype=np.float32)
    y = np.arange(height, dtype=np.float32)
    base = 128.0 + 60.0 * np.sin(x / 310.0)[None, :] + 50.0 * np.cos(y / 170.0)[:, None]
    noise = (np.random.default_rng(seed).integers(0, 16, (height, width)).astype(np.float32) - 8.0) * 0.75
    rgb = np.empty((height, width, 3), dtype=np.uint8)
    rgb[..., 0] = np.clip(base + 20.0 + noise, 0, 255)
    rgb[..., 1] = np.clip(base * 0.8 + y[:, None] * 0.01 + noise, 0, 255)
    rgb[..., 2] = np.clip(255.0 - base * 0.7 + x[None, :] * 0.005 + noise, 0, 255)
    return Image.fromarray(rgb, "RGB")


def find_images(images_dir):
    """The PNG and JPEG that bench_codecs wrote, or an equivalent pair made here."""
    chosen = Path(images_dir).resolve()
    png, jpg = chosen / f"{IMAGE_NAME}.png", chosen / f"{IMAGE_NAME}.jpg"
    if png.exists() and jpg.exists():
        return png, jpg
    # A folder of our own, so bench_codecs never mistakes these files for its own encodes.
    own = REPO / "build" / "bench-results" / "desktop-images"
    png, jpg = own / f"{IMAGE_NAME}.png", own / f"{IMAGE_NAME}.jpg"
    if not (png.exists() and jpg.exists()):
        print(f"desktop: no images in {chosen}; drawing a synthetic 6000x4000 photo into {own}", flush=True)
        own.mkdir(parents=True, exist_ok=True)
        picture = synthetic_photo()
        picture.save(png, compress_level=6)
        picture.save(jpg, quality=75, subsampling=2)
    return png, jpg


def colour_table(path):
    """Which colours (at COLOUR_BITS a channel) the image holds, with a step of slack."""
    with Image.open(path) as im:
        im = im.convert("RGB")
        full = np.asarray(im)[::4, ::4]
        reduced = np.asarray(im.reduce(8))
    levels = 1 << COLOUR_BITS
    present = np.zeros((levels,) * 3, dtype=bool)
    for pixels in (full, reduced):
        q = pixels.reshape(-1, 3) >> (8 - COLOUR_BITS)
        present[q[:, 0], q[:, 1], q[:, 2]] = True
    grown = present.copy()
    for axis in range(3):
        for shift in (-1, 1):
            grown |= np.roll(present, shift, axis=axis)
    return grown


# ---- the display ----

class Xvfb:
    """A private X server on a free display number, which it picks itself."""

    def __init__(self, size):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-br", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.close()
            sys.exit("desktop: Xvfb did not start")
        self.name = ":" + number.decode().strip()
        self.connection = xdisplay.Display(self.name)
        self.root = self.connection.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.connection.sync()
        self.grabber = Grabber(self.name)
        self.park_pointer()

    def park_pointer(self):
        """The pointer in the bottom left corner, away from both programs' windows and canvases."""
        self.grabber.move(0, self.connection.screen().height_in_pixels - 1)

    def close(self):
        if getattr(self, "grabber", None):
            self.grabber.close()
        if getattr(self, "connection", None):
            self.connection.close()
        stop_process(self.process)

    def drain_events(self):
        while self.connection.pending_events():
            self.connection.next_event()

    def wait_for_map(self, process, deadline):
        """Time of the first top-level MapNotify, or None if the program quit or time ran out."""
        fd = self.connection.fileno()
        while time.perf_counter() < deadline:
            while self.connection.pending_events():
                event = self.connection.next_event()
                if event.type == X.MapNotify and not event.override:
                    return time.perf_counter()
            if process.poll() is not None:
                return None
            select.select([fd], [], [], 0.005)
        return None

    def wait_until_empty(self, limit=5.0):
        """Until the last program's windows are gone, so the next one is not mistaken for it."""
        deadline = time.monotonic() + limit
        while self.main_window() is not None and time.monotonic() < deadline:
            time.sleep(0.01)

    def main_window(self):
        """The largest viewable top-level window: only the program under test runs here."""
        best, best_area = None, 0
        for window in self.root.query_tree().children:
            try:
                attributes = window.get_attributes()
                if attributes.map_state != X.IsViewable or attributes.override_redirect:
                    continue
                geometry = window.get_geometry()
            except xerror.XError:
                continue
            area = geometry.width * geometry.height
            if area > best_area:
                best, best_area = geometry, area
        return best

    def capture(self, geometry):
        """The window's area as the screen shows it: an (h, w, 3) RGB array."""
        screen = self.connection.screen()
        x0, y0 = max(geometry.x, 0), max(geometry.y, 0)
        x1 = min(geometry.x + geometry.width + 2 * geometry.border_width, screen.width_in_pixels)
        y1 = min(geometry.y + geometry.height + 2 * geometry.border_width, screen.height_in_pixels)
        if x1 <= x0 or y1 <= y0:
            return None
        return self.grabber.grab(x0, y0, x1 - x0, y1 - y0)


class XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage, all that is read here."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Grabber:
    """XGetImage through libX11 itself: python-xlib takes four times as long to unpack the
    pixels, which would coarsen every time measured here."""

    ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self, display_name):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XGetImage.restype = ctypes.POINTER(XImage)
        self.lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.lib.XFree.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # Xlib's default handler would end this script on a window vanishing mid-grab.
        self.ignore_errors = self.ERROR_HANDLER(lambda display, event: 0)
        self.lib.XSetErrorHandler(self.ignore_errors)
        self.display = self.lib.XOpenDisplay(display_name.encode())
        self.root = self.lib.XDefaultRootWindow(self.display)
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XStringToKeysym.restype = ctypes.c_ulong
        self.lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        # Input goes through this connection too: the server handles requests of one connection
        # in order, so a grab sent after a motion sees the screen once the pointer is there.
        self.xtest = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                    ctypes.c_ulong]
        self.xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    def move(self, x, y):
        self.xtest.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        self.lib.XFlush(self.display)

    def button(self, pressed):
        self.xtest.XTestFakeButtonEvent(self.display, 1, int(pressed), 0)
        self.lib.XFlush(self.display)

    def key(self, name):
        code = self.lib.XKeysymToKeycode(self.display, self.lib.XStringToKeysym(name.encode()))
        for pressed in (1, 0):
            self.xtest.XTestFakeKeyEvent(self.display, code, pressed, 0)
        self.lib.XSync(self.display, 0)

    def grab(self, x, y, width, height):
        image = self.lib.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, X.ZPixmap)
        if not image:
            return None
        try:
            header = image.contents
            if header.bits_per_pixel != 32:
                sys.exit("desktop: the screen should hold 32 bits a pixel")
            raw = ctypes.string_at(header.data, header.bytes_per_line * header.height)
        finally:
            self.lib.XFree(image.contents.data)
            self.lib.XFree(image)
        pixels = np.frombuffer(raw, dtype=np.uint8).reshape(height, header.bytes_per_line // 4, 4)
        return pixels[:, :width, 2::-1]  # BGRX, little-endian

    def close(self):
        self.lib.XCloseDisplay(self.display)


# ---- one launch ----

def stop_process(process, grace=5.0):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    # Helpers the program may have left in its own session.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def fresh_environment(root, display_name, extra):
    home, runtime = root / "home", root / "run"
    home.mkdir()
    runtime.mkdir(mode=0o700)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display_name,
        "HOME": str(home),
        "XDG_RUNTIME_DIR": str(runtime),
        "LANG": "C.UTF-8",
        **extra,
    }
    # ZORVEL_RENDERER=cpu|gl on this script's command line measures that renderer.
    if "ZORVEL_RENDERER" in os.environ:
        env["ZORVEL_RENDERER"] = os.environ["ZORVEL_RENDERER"]
    return env


def memory_of(pid):
    """Resident, proportional and own anonymous memory in MiB."""
    def kib(text, key):
        match = re.search(rf"^{key}:\s+(\d+) kB", text, re.MULTILINE)
        return int(match.group(1)) if match else 0

    rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
    own = 0
    mapping_is_driver = False
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            path = fields[5] if len(fields) > 5 else ""
            mapping_is_driver = path.startswith("/") and DRIVER_MAPPING.search(os.path.basename(path)) is not None
        elif fields and fields[0] == "Anonymous:" and not mapping_is_driver:
            own += int(fields[1])
    return {"rss": kib(rollup, "Rss") / 1024, "pss": kib(rollup, "Pss") / 1024, "own_anon": own / 1024}


def is_flat(pixels):
    return bool((pixels == pixels[0, 0]).all())


def image_share(pixels, table):
    # Every fourth pixel each way tells the share well enough, at a sixteenth of the work.
    q = pixels[::4, ::4].reshape(-1, 3) >> (8 - COLOUR_BITS)
    return float(table[q[:, 0], q[:, 1], q[:, 2]].mean())


def launch_once(xvfb, program, table, args, extra_arguments=(), pencil=False):
    """One launch of the program, watched until idle, then (with pencil) one drag of its
    pencil. Times in ms from launch, memory in MiB, the trail in px."""
    result = {"mapped": None, "first_frame": None, "image_visible": None, "rss": None, "pss": None,
              "own_anon": None, "trail": None, "window": None, "idle": False}
    command = ["taskset", "-c", args.cpus] + program["command"] + list(extra_arguments)
    with tempfile.TemporaryDirectory(prefix="zorvel-desktop-") as tmp:
        root = Path(tmp)
        env = fresh_environment(root, xvfb.name, program["env"])
        with open(root / "output.log", "wb") as log:
            xvfb.drain_events()
            start = time.perf_counter()
            deadline = start + args.timeout
            process = subprocess.Popen(command, env=env, cwd=root, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            try:
                mapped = xvfb.wait_for_map(process, deadline)
                if mapped is not None:
                    result["mapped"] = (mapped - start) * 1e3
                    watch_screen(xvfb, process, start, deadline, table, args, result)
                    if process.poll() is None:
                        try:
                            result.update(memory_of(process.pid))
                        except OSError:  # it quit just now
                            pass
                    if pencil and result["idle"] and process.poll() is None:
                        result["trail"] = pencil_trail(xvfb, program["name"], args)
            finally:
                stop_process(process)
                xvfb.wait_until_empty()
        if result["mapped"] is None:
            tail = (root / "output.log").read_text(errors="replace")[-600:].strip()
            print(f"desktop: {program['command'][0]} showed no window within {args.timeout:.0f} s", flush=True)
            if tail:
                print(tail, flush=True)
    return result


def watch_screen(xvfb, process, start, deadline, table, args, result):
    """Polls the window's pixels until they stay the same for args.idle seconds."""
    shares = []  # (ms since launch, share of image colours)
    previous, unchanged_since, last = None, None, None
    while time.perf_counter() < deadline and process.poll() is None:
        geometry = xvfb.main_window()
        try:
            pixels = xvfb.capture(geometry) if geometry else None
        except xerror.XError:
            pixels = None
        now = time.perf_counter()
        if pixels is not None:
            last = pixels
            result["window"] = f"{geometry.width}x{geometry.height}"
            if result["first_frame"] is None and not is_flat(pixels):
                result["first_frame"] = (now - start) * 1e3
            if table is not None:
                shares.append(((now - start) * 1e3, image_share(pixels, table)))
            if previous is not None and previous.shape == pixels.shape and np.array_equal(previous, pixels):
                # With an image to show, a still screen before any of it appears is not idle.
                waiting_for_image = table is not None and shares[-1][1] < args.min_share
                if now - unchanged_since >= args.idle and result["first_frame"] and not waiting_for_image:
                    result["idle"] = True
                    break
            else:
                unchanged_since = now
            previous = pixels
        time.sleep(args.poll / 1e3)
    if shares and shares[-1][1] >= args.min_share:
        final = shares[-1][1]
        result["image_visible"] = next(t for t, share in shares if share >= 0.9 * final)
        result["image_share"] = final
    result["last_screen"] = last


# ---- the pencil ----

def blank_canvas(pixels, min_width=200, min_height=120):
    """The largest block of rows whose longest run of one colour is the same run: a blank
    canvas in both programs (bars and panels are broken up by icons and text). (x0, y0, x1, y1)
    in the captured pixels, or None."""
    height, width, _ = pixels.shape
    runs = []
    for row in pixels:
        changes = np.nonzero(np.any(row[1:] != row[:-1], axis=1))[0] + 1
        edges = np.concatenate(([0], changes, [width]))
        k = int(np.argmax(np.diff(edges)))
        runs.append((int(edges[k]), int(edges[k + 1]), row[edges[k]].tobytes()))
    best, best_area, y = None, 0, 0
    while y < height:
        end = y + 1
        while end < height and runs[end] == runs[y]:
            end += 1
        x0, x1, _ = runs[y]
        area = (x1 - x0) * (end - y)
        if x1 - x0 >= min_width and end - y >= min_height and area > best_area:
            best, best_area = (x0, y, x1, end), area
        y = end
    return best


def line_end(strip, before):
    """Last column of the line drawn from column 0: the columns before the first one that
    shows no change in the strip's middle row, the row the pointer moves along (a cursor the
    program draws ahead of the line stays apart from it; Zorvel's pencil glyph reaches 5 px
    past the pointer in the row above but only 1 px in this one), -1 when nothing is drawn yet."""
    middle = strip.shape[0] // 2
    drawn = np.any(strip[middle] != before[middle], axis=1)
    gaps = np.nonzero(~drawn)[0]
    return (int(gaps[0]) if len(gaps) else len(drawn)) - 1


def pencil_trail(xvfb, name, args):
    """Median px by which the drawn line's end trails the pointer while the pointer is dragged
    across the blank canvas, or None when there is no blank canvas to draw on."""
    geometry = xvfb.main_window()
    pixels = xvfb.capture(geometry) if geometry else None
    canvas = blank_canvas(pixels) if pixels is not None else None
    if canvas is None:
        print(f"desktop: {name} shows no blank canvas to draw on", flush=True)
        return None
    grabber = xvfb.grabber
    left, top = max(geometry.x, 0), max(geometry.y, 0)
    x0, y0, x1, y1 = canvas
    margin = 16
    length = min(x1 - x0 - 2 * margin, args.drag_length)
    start, y = left + x0 + margin, top + (y0 + y1) // 2
    # The canvas as it was with the pointer away: the line is whatever differs from it.
    before = pixels[y - top - 1:y - top + 2, start - left:start - left + length + 1]
    grabber.move(start, y)
    for key in PENCIL_KEYS.get(name, []):
        grabber.key(key)
    time.sleep(0.3)  # whatever the program shows for a pointer over its canvas
    grabber.button(True)
    trails = []
    t0 = time.perf_counter()
    next_grab = t0 + args.drag_settle / 1e3
    step = 0
    try:
        while True:
            now = time.perf_counter()
            x = start + min(length, int(args.drag_speed * (now - t0) * 1e3))
            grabber.move(x, y)
            if x >= start + length:
                break
            if now >= next_grab:
                strip = grabber.grab(start, y - 1, length + 1, 3)
                if strip is not None:
                    trails.append(x - (start + line_end(strip, before)))
                next_grab = now + args.drag_grab / 1e3
            step += 1
            pause = t0 + step * args.drag_step / 1e3 - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
    finally:
        grabber.button(False)
        xvfb.park_pointer()
    return statistics.median(trails) if trails else None


# ---- the comparison ----

SCENARIOS = [("no file", None), ("PNG 6000x4000", "png"), ("JPEG 6000x4000", "jpg")]
MEASURES = [("mapped", "window mapped", "ms"), ("first_frame", "first painted frame", "ms"),
            ("image_visible", "image visible", "ms"), ("trail", "pencil trail", "px"),
            ("rss", "resident memory (RSS)", "MiB"), ("pss", "proportional memory (PSS)", "MiB"),
            ("own_anon", "own anonymous memory", "MiB")]
# Rows of the scenarios with a file only, and of the one without only.
WITH_FILE_ONLY, WITHOUT_FILE_ONLY = {"image_visible"}, {"trail"}


def median(values):
    known = [v for v in values if v is not None]
    return statistics.median(known) if len(known) == len(values) and known else None


def run_all(programs, images, args):
    tables = {kind: colour_table(path) for kind, path in images.items()}
    samples = {(scenario, name): [] for scenario, _ in SCENARIOS for name in programs}
    xvfb = Xvfb(args.screen)
    try:
        for name, program in programs.items():
            for _ in range(args.warmup):  # loads the binaries and libraries into the page cache
                launch_once(xvfb, program, None, args)
        for run in range(args.runs):
            for scenario, kind in SCENARIOS:
                for name, program in programs.items():
                    outcome = launch_once(xvfb, program, tables.get(kind), args,
                                          [str(images[kind])] if kind else [], pencil=kind is None)
                    samples[(scenario, name)].append(outcome)
                    if args.shots and run == args.runs - 1 and outcome.get("last_screen") is not None:
                        shot = Path(args.shots) / f"{name}-{scenario.split()[0].lower()}.png"
                        Image.fromarray(np.ascontiguousarray(outcome["last_screen"])).save(shot)
                    print(f"  run {run + 1}/{args.runs} {scenario:<15} {name:<8} " + describe(outcome), flush=True)
    finally:
        xvfb.close()
    return samples


def describe(outcome):
    if outcome["mapped"] is None:
        return "no window"
    parts = [f"{key} {outcome[key]:.0f}" for key, _, _ in MEASURES if outcome.get(key) is not None]
    if outcome.get("window"):
        parts.append(f"window {outcome['window']}")
    if not outcome.get("idle"):
        parts.append("(never idle)")
    return ", ".join(parts)


def summarise(programs, samples, args):
    rows = []
    for scenario, kind in SCENARIOS:
        for key, label, unit in MEASURES:
            if (key in WITH_FILE_ONLY and kind is None) or (key in WITHOUT_FILE_ONLY and kind is not None):
                continue
            if key == "trail":
                label = f"{label} at {args.drag_speed:g} px/ms"
            row = {"scenario": scenario, "measure": key, "label": f"{scenario}: {label}", "unit": unit}
            for name in programs:
                values = [s[key] for s in samples[(scenario, name)]]
                row[name] = median(values)
                row[f"{name}_samples"] = values
            rows.append(row)
    return rows


def window_sizes(samples):
    """Each program's window size as measured (its own default; the programs pick differently)."""
    sizes = {}
    for (_, name), runs in samples.items():
        sizes.setdefault(name, set()).update(s["window"] for s in runs if s.get("window"))
    return {name: ", ".join(sorted(found)) or "n/a" for name, found in sizes.items()}


def print_table(rows, args, windows, peer_present, programs):
    print()
    print(f"Desktop start-up under Xvfb {args.screen}, both on CPUs {args.cpus}, median of {args.runs} runs")
    # With --baseline, an earlier build of Zorvel runs beside this one, taking turns with it.
    others = ["mtPaint"] + (["baseline"] if args.baseline else [])
    header = f"{'measurement':<44}{'Zorvel':>12}" + "".join(f"{name:>12}{'Zorvel/' + name:>18}" for name in others)
    print(header)
    print("-" * len(header))
    for row in rows:
        ours = row.get("Zorvel")
        cell = lambda v: f"{v:>8.0f} {row['unit']:<3}" if v is not None else f"{'n/a':>12}"
        line = f"{row['label']:<44}{cell(ours)}"
        for name in others:
            theirs = row.get(name)
            ratio = f"{ours / theirs:>17.2f}x" if ours is not None and theirs else f"{'n/a':>18}"
            line += f"{cell(theirs)}{ratio}"
        print(line)
    print("(ratio below 1: Zorvel is faster or smaller; own anonymous memory excludes the GL driver's mappings)")
    renderers = {name: program["env"].get("ZORVEL_RENDERER") for name, program in programs.items()}
    if any(renderers.values()):
        print("(ZORVEL_RENDERER: " + "; ".join(f"{name} {value or 'default'}" for name, value in renderers.items()
                                                if name != "mtPaint") + ")")
    print("(windows: " + "; ".join(f"{name} {size}" for name, size in windows.items()) + ")")
    if not peer_present:
        print("(mtPaint is not installed: `scripts/install-deps --bench` brings it)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zorvel", default=str(REPO / "build" / "bin" / "zorvel"), help="the release binary")
    parser.add_argument("--mtpaint", default="mtpaint", help="the peer's command")
    parser.add_argument("--baseline", help="an earlier build of Zorvel to run beside this one (its binary)")
    parser.add_argument("--images", default=os.environ.get("ZORVEL_BENCH_IMAGES")
                        or str(REPO / "build" / "bench-results" / "images"),
                        help=f"folder holding {IMAGE_NAME}.png and .jpg (drawn here when missing)")
    parser.add_argument("--runs", type=int, default=3, help="launches per figure (the median is shown)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed launches of each program first")
    parser.add_argument("--timeout", type=float, default=30.0, help="longest wait for one launch, seconds")
    parser.add_argument("--idle", type=float, default=2.0, help="seconds of unchanged screen that mean idle")
    parser.add_argument("--poll", type=float, default=10.0, help="pause between screen polls, ms")
    parser.add_argument("--min-share", type=float, default=0.05,
                        help="least share of the window in the image's colours that counts as showing it")
    parser.add_argument("--screen", default="1920x1080x24", help="Xvfb screen size")
    parser.add_argument("--cpus", default="0,1", help="CPUs every program is pinned to (taskset -c)")
    parser.add_argument("--baseline-renderer", help="ZORVEL_RENDERER for the baseline (default: as for Zorvel)")
    parser.add_argument("--drag-speed", type=float, default=1.2, help="pointer speed of the pencil drag, px/ms")
    parser.add_argument("--drag-step", type=float, default=4.0, help="ms between pointer motions (a 250 Hz mouse)")
    parser.add_argument("--drag-length", type=int, default=480, help="longest pencil drag, px")
    parser.add_argument("--drag-settle", type=float, default=100.0, help="ms of dragging before the first grab")
    parser.add_argument("--drag-grab", type=float, default=40.0, help="ms between grabs during the drag")
    parser.add_argument("--out", default=str(REPO / "build" / "bench-results" / "desktop.json"))
    parser.add_argument("--shots", help="folder for a screenshot of each program once idle (last run)")
    args = parser.parse_args()

    zorvel = Path(args.zorvel).resolve()
    if not os.access(zorvel, os.X_OK):
        sys.exit(f"desktop: no Zorvel binary at {zorvel} (build it with `make build`)")
    if shutil.which("taskset") is None:
        sys.exit("desktop: taskset (util-linux) is needed to pin the programs to the same CPUs")
    # The renderer a Zorvel launch uses; nothing else of this environment reaches the programs.
    renderer = {"ZORVEL_RENDERER": os.environ["ZORVEL_RENDERER"]} if os.environ.get("ZORVEL_RENDERER") else {}
    programs = {"Zorvel": {"command": [str(zorvel)], "env": renderer}}
    if args.baseline:
        baseline = Path(args.baseline).resolve()
        if not os.access(baseline, os.X_OK):
            sys.exit(f"desktop: no baseline binary at {baseline}")
        own = {"ZORVEL_RENDERER": args.baseline_renderer} if args.baseline_renderer else renderer
        programs["baseline"] = {"command": [str(baseline)], "env": own}
    peer = shutil.which(args.mtpaint)
    if peer:
        programs["mtPaint"] = {"command": [peer], "env": {}}
    for name, program in programs.items():
        program["name"] = name
    else:
        print(f"desktop: mtPaint ({args.mtpaint}) is not installed; measuring Zorvel alone", flush=True)
    if args.shots:
        Path(args.shots).mkdir(parents=True, exist_ok=True)

    png, jpg = find_images(args.images)
    samples = run_all(programs, {"png": png, "jpg": jpg}, args)
    rows = summarise(programs, samples, args)
    windows = window_sizes(samples)
    print_table(rows, args, windows, peer is not None, programs)

    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    report = {"screen": args.screen, "runs": args.runs, "idle_seconds": args.idle,
              "cpus": args.cpus, "drag_speed": args.drag_speed,
              "programs": {name: {"command": program["command"][0], "env": program["env"]}
                           for name, program in programs.items()},
              "images": {"png": str(png), "jpg": str(jpg)}, "windows": windows, "rows": rows}
    out.write_text(json.dumps(report, indent=2) + "\n")
    print(f"(written to {out})")


if __name__ == "__main__":
    main()
