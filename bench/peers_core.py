"""Side by side: flood fill, resizes and turns with OpenCV, Pillow and libvips on the same images."""

import argparse
import json
import os
import subprocess
import tempfile

import cv2
import numpy as np
from PIL import Image

from sidebyside import load_ours, print_table, time_call, time_command


def photo(w=6000, h=4000):
    # The same picture the C++ benchmark builds: gradients plus a xor pattern, opaque.
    x = np.arange(w, dtype=np.uint32)[None, :]
    y = np.arange(h, dtype=np.uint32)[:, None]
    img = np.empty((h, w, 4), dtype=np.uint8)
    img[..., 0] = (x * 255 // w).astype(np.uint8)
    img[..., 1] = (y * 255 // h).astype(np.uint8)
    img[..., 2] = ((x ^ y) & 0xFF).astype(np.uint8)
    img[..., 3] = 255
    return img


def vips_save(img, path):
    Image.fromarray(img, "RGBA").save(path.replace(".v", ".png"), compress_level=1)
    subprocess.run(["vips", "copy", path.replace(".v", ".png"), path], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ours", required=True, help="bench_core JSON output")
    args = parser.parse_args()
    ours = load_ours(args.ours)

    big = photo()
    pil_big = Image.fromarray(big, "RGBA")
    white = np.full((8000, 8000, 4), 255, dtype=np.uint8)
    white3 = np.full((8000, 8000, 3), 255, dtype=np.uint8)
    tmp = tempfile.mkdtemp(prefix="zorvel-peers-")
    photo_v = os.path.join(tmp, "photo.v")
    white_v = os.path.join(tmp, "white.v")
    vips_save(big, photo_v)
    vips_save(white, white_v)
    out_v = os.path.join(tmp, "out.v")

    def cv_fill():
        img = white3.copy()
        cv2.floodFill(img, None, (4000, 4000), (20, 40, 200))

    rows = [
        ("flood fill 8000x8000 uniform", ours.get("BM_FloodFillUniform8000"), {
            "OpenCV": time_call(cv_fill, 3),
            "Pillow": None,  # ImageDraw.floodfill is pure Python: minutes at this size
            "vips": time_command(["vips", "draw_flood", white_v, "200", "4000", "4000"]),
        }),
        ("resize 6000x4000 to 50%", ours.get("BM_Resize6000x4000To50"), {
            "OpenCV": time_call(lambda: cv2.resize(big, (3000, 2000), interpolation=cv2.INTER_NEAREST)),
            "Pillow": time_call(lambda: pil_big.resize((3000, 2000), Image.NEAREST)),
            "vips": time_command(["vips", "resize", photo_v, out_v, "0.5", "--kernel", "nearest"]),
        }),
        ("resize 6000x4000 to 200%", ours.get("BM_Resize6000x4000To200"), {
            "OpenCV": time_call(lambda: cv2.resize(big, (12000, 8000), interpolation=cv2.INTER_NEAREST)),
            "Pillow": time_call(lambda: pil_big.resize((12000, 8000), Image.NEAREST)),
            "vips": time_command(["vips", "resize", photo_v, out_v, "2", "--kernel", "nearest"]),
        }),
        ("rotate left 6000x4000", ours.get("BM_RotateLeft6000x4000"), {
            "OpenCV": time_call(lambda: cv2.rotate(big, cv2.ROTATE_90_COUNTERCLOCKWISE)),
            "Pillow": time_call(lambda: pil_big.transpose(Image.ROTATE_90)),
            "vips": time_command(["vips", "rot", photo_v, out_v, "d270"]),
        }),
        ("flip horizontal 6000x4000", ours.get("BM_FlipHorizontal6000x4000"), {
            "OpenCV": time_call(lambda: cv2.flip(big, 1)),
            "Pillow": time_call(lambda: pil_big.transpose(Image.FLIP_LEFT_RIGHT)),
            "vips": time_command(["vips", "flip", photo_v, out_v, "horizontal"]),
        }),
    ]
    print_table("Document engine, side by side", rows)
    print_first_commands(args.ours)


def print_first_commands(path):
    """The first fill and turn after opening a photo beside the steady figure of the same."""
    with open(path) as f:
        runs = {b["name"]: b["real_time"] for b in json.load(f).get("benchmarks", [])
                if b.get("run_type") != "aggregate" and b.get("time_unit") == "ms"}

    def find(prefix):
        return next((ms for name, ms in runs.items() if name.startswith(prefix)), None)

    print("\nFirst command after opening 6000x4000 (fresh process) vs steady, ms")
    print(f"{'command':<14}{'unprepared':>12}{'prepared':>10}{'steady':>9}{'prepared/steady':>17}")
    for arg, label in ((0, "flood fill"), (1, "rotate left")):
        cold = find(f"BM_FirstCommandAfterOpen6000x4000/{arg}/0/")
        warm = find(f"BM_FirstCommandAfterOpen6000x4000/{arg}/1/")
        steady = find(f"BM_SteadyCommand6000x4000/{arg}/")
        cells = [f"{v:.0f}" if v else "-" for v in (cold, warm, steady)]
        ratio = f"{warm / steady:.2f}x" if warm and steady else "-"
        print(f"{label:<14}{cells[0]:>12}{cells[1]:>10}{cells[2]:>9}{ratio:>17}")


if __name__ == "__main__":
    main()
