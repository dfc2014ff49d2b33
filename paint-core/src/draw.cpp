#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "raster.hpp"

namespace paint_core {

using namespace detail;

namespace {

std::int32_t round_to_i32(float v) {
  // Halves away from zero, saturating like a checked float-to-int conversion.
  const float r = std::round(v);
  if (!(r == r)) return 0;
  if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Index of the first of n words that differs from value (n when none does). Checks blocks of
// eight with a branch-free test first, which the compiler turns into vector code.
std::uint32_t first_mismatch(const std::uint32_t* p, std::uint32_t n, std::uint32_t value) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint32_t diff = 0;
    for (std::uint32_t k = 0; k < 8; ++k) diff |= p[i + k] ^ value;
    if (diff != 0) break;
  }
  for (; i < n; ++i) {
    if (p[i] != value) return i;
  }
  return n;
}

// How many of the last words of p[0, n) equal value, counting back from the end.
std::uint32_t trailing_matches(const std::uint32_t* p, std::uint32_t n, std::uint32_t value) {
  std::uint32_t i = n;
  for (; i >= 8; i -= 8) {
    std::uint32_t diff = 0;
    for (std::uint32_t k = 1; k <= 8; ++k) diff |= p[i - k] ^ value;
    if (diff != 0) break;
  }
  while (i > 0 && p[i - 1] == value) --i;
  return n - i;
}

// Index of the first of n words that equals value (n when none does).
std::uint32_t first_match(const std::uint32_t* p, std::uint32_t n, std::uint32_t value) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (p[i] == value) return i;
  }
  return n;
}

}  // namespace

bool ImageDocument::stamp(std::int32_t x, std::int32_t y, std::uint32_t packed, std::uint32_t size) {
  const std::int64_t s = std::max<std::uint32_t>(size, 1);
  const std::int64_t lo = (s - 1) / 2, hi = s / 2;
  return fill_box(std::int64_t{x} - lo, std::int64_t{y} - lo, std::int64_t{x} + hi, std::int64_t{y} + hi, packed);
}

bool ImageDocument::line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint32_t packed,
                         std::uint32_t size) {
  bool wrote = stamp(x0, y0, packed, size);
  if (x0 == x1 && y0 == y1) return wrote;
  // 64-bit arithmetic: the same steps as 32-bit for every line that fits, and no overflow
  // for end points at the far ends of the range.
  const std::int64_t dx = std::llabs(std::int64_t{x1} - x0), dy = std::llabs(std::int64_t{y1} - y0);
  const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  std::int64_t err = dx - dy;
  std::int64_t x = x0, y = y0;
  while (x != x1 || y != y1) {
    const std::int64_t e2 = 2 * err;
    if (e2 >= -dy) x += sx;
    if (e2 <= dx) y += sy;
    wrote |= stamp(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), packed, size);
    err += (e2 <= dx ? dx : 0) - (e2 >= -dy ? dy : 0);
  }
  return wrote;
}

void ImageDocument::draw_point_sized(std::int32_t x, std::int32_t y, Rgba color, std::uint32_t size) {
  if (stamp(x, y, pack_rgba(color), size)) dirty_ = true;
}

void ImageDocument::draw_line_sized(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color,
                                    std::uint32_t size) {
  if (line(x0, y0, x1, y1, pack_rgba(color), size)) dirty_ = true;
}

void ImageDocument::draw_rectangle_sized(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color,
                                         std::uint32_t size) {
  const std::int32_t left = std::min(x0, x1), right = std::max(x0, x1);
  const std::int32_t top = std::min(y0, y1), bottom = std::max(y0, y1);
  const std::uint32_t packed = pack_rgba(color);
  bool wrote = line(left, top, right, top, packed, size);
  wrote |= line(right, top, right, bottom, packed, size);
  wrote |= line(right, bottom, left, bottom, packed, size);
  wrote |= line(left, bottom, left, top, packed, size);
  if (wrote) dirty_ = true;
}

void ImageDocument::draw_ellipse_sized(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color,
                                       std::uint32_t size) {
  const float rx = std::max(static_cast<float>(std::llabs(std::int64_t{x1} - x0)) * 0.5f, 1.0f);
  const float ry = std::max(static_cast<float>(std::llabs(std::int64_t{y1} - y0)) * 0.5f, 1.0f);
  const float cx = static_cast<float>(std::int64_t{x0} + x1) * 0.5f;
  const float cy = static_cast<float>(std::int64_t{y0} + y1) * 0.5f;
  const std::int32_t n = std::max(round_to_i32((rx + ry) * 4.0f), 24);
  const std::uint32_t packed = pack_rgba(color);
  bool wrote = false;
  std::int32_t px = 0, py = 0;
  for (std::int32_t k = 0; k <= n; ++k) {
    const float theta = (static_cast<float>(k) * 6.2831855f) / static_cast<float>(n);
    const std::int32_t qx = round_to_i32(cx + rx * std::cos(theta));
    const std::int32_t qy = round_to_i32(cy + ry * std::sin(theta));
    if (k > 0) wrote |= line(px, py, qx, qy, packed, size);
    px = qx;
    py = qy;
  }
  if (wrote) dirty_ = true;
}

void ImageDocument::fill_rectangle(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color) {
  if (fill_box(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1), pack_rgba(color))) {
    dirty_ = true;
  }
}

void ImageDocument::fill_ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color) {
  const float rx = std::max(static_cast<float>(std::llabs(std::int64_t{x1} - x0)) / 2.0f, 1.0f);
  const float ry = std::max(static_cast<float>(std::llabs(std::int64_t{y1} - y0)) / 2.0f, 1.0f);
  const float cx = static_cast<float>(std::int64_t{x0} + x1) / 2.0f;
  const float cy = static_cast<float>(std::int64_t{y0} + y1) / 2.0f;
  const std::int64_t left = std::max<std::int64_t>(std::min(x0, x1), 0);
  const std::int64_t right = std::min<std::int64_t>(std::max(x0, x1), std::int64_t{width_} - 1);
  const std::int64_t top = std::max<std::int64_t>(std::min(y0, y1), 0);
  const std::int64_t bottom = std::min<std::int64_t>(std::max(y0, y1), std::int64_t{height_} - 1);
  if (left > right || top > bottom) return;
  const auto inside = [&](std::int64_t x, float dy2) {
    const float dx = (static_cast<float>(x) - cx) / rx;
    return dy2 + dx * dx <= 1.0f;
  };
  const std::uint32_t packed = pack_rgba(color);
  bool wrote = false;
  for (std::int64_t y = top; y <= bottom; ++y) {
    const float dy = (static_cast<float>(y) - cy) / ry;
    const float dy2 = dy * dy;
    if (dy2 > 1.0f) continue;
    // Each step of the test is monotonic in |x - cx|, so the pixels inside form one run around
    // the centre: estimate its ends, then settle them with the exact per-pixel test.
    const float half = rx * std::sqrt(std::max(0.0f, 1.0f - dy2));
    std::int64_t a = static_cast<std::int64_t>(std::ceil(cx - half));
    std::int64_t b = static_cast<std::int64_t>(std::floor(cx + half));
    const std::int64_t centre = static_cast<std::int64_t>(std::llround(cx));
    if (a > b) a = b = centre;
    while (a <= b && !inside(a, dy2)) ++a;
    while (b >= a && !inside(b, dy2)) --b;
    if (a > b) {
      // The estimate missed a run that may still exist right at the centre.
      if (!inside(centre, dy2)) continue;
      a = b = centre;
    }
    while (inside(a - 1, dy2) && a - 1 >= std::min<std::int64_t>(x0, x1)) --a;
    while (inside(b + 1, dy2) && b + 1 <= std::max<std::int64_t>(x0, x1)) ++b;
    a = std::max(a, left);
    b = std::min(b, right);
    if (a > b) continue;
    fill_span(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b + 1), packed);
    wrote = true;
  }
  if (wrote) dirty_ = true;
}

void ImageDocument::flood_fill(std::int32_t x, std::int32_t y, Rgba color) {
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width_ || static_cast<std::uint32_t>(y) >= height_) return;
  const std::uint32_t fill = pack_rgba(color);
  std::uint32_t target;
  std::memcpy(&target, pixel_ptr(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), 4);
  if (target == fill) return;

  // Scanline fill: each stack entry is a start pixel plus the span of its parent row, which is
  // already filled and need not be scanned again. Fills exactly the 4-connected region of the
  // target colour around the first pixel.
  struct Start {
    std::uint32_t x, y;
    std::uint32_t parent_lo, parent_hi;  // parent span [lo, hi) in row parent_y
    std::int32_t dir;                    // +1: parent is the row above; -1: below; 0: none
  };
  std::vector<Start> stack;
  stack.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0, 0, 0});

  const auto at = [&](std::uint32_t px, std::uint32_t py) { return row_words(py, px >> TSHIFT)[px & TMASK]; };
  // Smallest lo with [lo, px] all target (px itself is target).
  const auto run_start = [&](std::uint32_t row, std::uint32_t px) {
    std::uint32_t lo = px;
    while (lo > 0) {
      const std::uint32_t seg = (lo - 1) & ~TMASK;  // start of the tile holding lo - 1
      const std::uint32_t n = lo - seg;
      const std::uint32_t m = trailing_matches(row_words(row, seg >> TSHIFT) + (seg & TMASK), n, target);
      lo -= m;
      if (m < n) break;
    }
    return lo;
  };
  const auto run_end = [&](std::uint32_t row, std::uint32_t px) {
    // Smallest hi > px with pixel hi not target (or width).
    std::uint32_t hi = px;
    while (hi < width_) {
      const std::uint32_t n = std::min(width_ - hi, TS - (hi & TMASK));
      const std::uint32_t m = first_mismatch(row_words(row, hi >> TSHIFT) + (hi & TMASK), n, target);
      hi += m;
      if (m < n) break;
    }
    return hi;
  };
  // Pushes one start per run of target pixels within [lo, hi) of row `row`.
  const auto push_runs = [&](std::uint32_t row, std::uint32_t lo, std::uint32_t hi, std::uint32_t plo,
                             std::uint32_t phi, std::int32_t dir) {
    std::uint32_t px = lo;
    while (px < hi) {
      const std::uint32_t n = std::min(hi - px, TS - (px & TMASK));
      const std::uint32_t m = first_match(row_words(row, px >> TSHIFT) + (px & TMASK), n, target);
      if (m == n) {
        px += n;
        continue;
      }
      const std::uint32_t start = px + m;
      stack.push_back({start, row, plo, phi, dir});
      px = std::min(run_end(row, start), hi);
    }
  };

  while (!stack.empty()) {
    const Start s = stack.back();
    stack.pop_back();
    if (at(s.x, s.y) != target) continue;
    const std::uint32_t lo = run_start(s.y, s.x);
    const std::uint32_t hi = run_end(s.y, s.x);
    fill_span(s.y, lo, hi, fill);
    // Row below and row above; the parent row is scanned only outside the parent's span.
    for (std::int32_t dir : {1, -1}) {
      if (dir == 1 && s.y + 1 >= height_) continue;
      if (dir == -1 && s.y == 0) continue;
      const std::uint32_t row = dir == 1 ? s.y + 1 : s.y - 1;
      const bool parent_row = s.dir == -dir;
      if (parent_row) {
        if (lo < s.parent_lo) push_runs(row, lo, s.parent_lo, lo, hi, dir);
        if (hi > s.parent_hi) push_runs(row, s.parent_hi, hi, lo, hi, dir);
      } else {
        push_runs(row, lo, hi, lo, hi, dir);
      }
    }
  }
  dirty_ = true;
}

}  // namespace paint_core
