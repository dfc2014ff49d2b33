/*
 * Holds a flat pixel array and direct versions of brush stamps, lines, ellipses, flood fill and
 * resampling. Image::from and to_document convert in both directions, so results can be compared
 * as images or as documents. Shapes may hang over the edges because stamp and fill_ellipse write
 * through the clipping set; at and remap index without a check.
 */
#pragma once

// A plain contiguous raster with the document's operations written the obvious way, pixel by
// pixel, to check the tiled and optimised versions against.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "paint_core/document.hpp"

namespace reference {

using paint_core::ImageDocument;
using paint_core::Rgba;

// px holds w * h pixels row by row. The four RGBA bytes are copied unchanged into each word, so on
// a little-endian machine alpha is the top byte.
struct Image {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint32_t> px;

  static Image from(const ImageDocument& doc) {
    Image im{doc.width(), doc.height(), {}};
    auto bytes = doc.to_rgba();
    im.px.resize(bytes.size() / 4);
    std::memcpy(im.px.data(), bytes.data(), bytes.size());
    return im;
  }
  ImageDocument to_document() const {
    std::vector<std::uint8_t> bytes(px.size() * 4);
    std::memcpy(bytes.data(), px.data(), bytes.size());
    auto doc = ImageDocument::from_rgba(w, h, std::move(bytes)).value();
    // Clears the flag so that a later dirty state comes from the operation being tested.
    doc.set_dirty(false);
    return doc;
  }
  bool inside(std::int64_t x, std::int64_t y) const { return x >= 0 && y >= 0 && x < w && y < h; }
  // The caller must have checked the coordinates with inside.
  std::uint32_t& at(std::int64_t x, std::int64_t y) { return px[static_cast<std::size_t>(y) * w + x]; }
  void set(std::int64_t x, std::int64_t y, std::uint32_t c) {
    if (inside(x, y)) at(x, y) = c;
  }
  friend bool operator==(const Image&, const Image&) = default;
};

// Needs colours >= 1. The default gives greys 0x00, 0x40 and 0x80, so equal neighbours are common.
inline Image random_image(std::uint32_t w, std::uint32_t h, std::mt19937& rng, int colours = 3) {
  Image im{w, h, std::vector<std::uint32_t>(std::size_t{w} * h)};
  std::uniform_int_distribution<int> pick(0, colours - 1);
  for (auto& p : im.px) p = 0xff000000u | static_cast<std::uint32_t>(pick(rng)) * 0x00404040u;
  return im;
}

inline void stamp(Image& im, std::int64_t x, std::int64_t y, std::uint32_t c, std::uint32_t size) {
  // Even sizes reach one pixel further right and down: size 4 gives lo 1 and hi 2. Size 0 acts as
  // 1.
  const std::int64_t s = std::max<std::uint32_t>(size, 1), lo = (s - 1) / 2, hi = s / 2;
  for (std::int64_t py = y - lo; py <= y + hi; ++py)
    for (std::int64_t px = x - lo; px <= x + hi; ++px) im.set(px, py, c);
}

inline void line(Image& im, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::uint32_t c,
                 std::uint32_t size) {
  stamp(im, x0, y0, c, size);
  std::int64_t dx = std::llabs(x1 - x0), dy = std::llabs(y1 - y0), sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  std::int64_t err = dx - dy, x = x0, y = y0;
  while (x != x1 || y != y1) {
    // Both steps test the same e2, so one pass can move diagonally. From (0,0) to (3,1), err runs
    // 2, 1, 3 and the line visits (1,0), (2,1), (3,1).
    std::int64_t e2 = 2 * err;
    if (e2 >= -dy) x += sx;
    if (e2 <= dx) y += sy;
    stamp(im, x, y, c, size);
    err += (e2 <= dx ? dx : 0) - (e2 >= -dy ? dy : 0);
  }
}

inline void fill_ellipse(Image& im, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                         std::uint32_t c) {
  // A radius of at least 1 avoids dividing by zero when corners coincide.
  float rx = std::max(static_cast<float>(std::abs(x1 - x0)) / 2.0f, 1.0f);
  float ry = std::max(static_cast<float>(std::abs(y1 - y0)) / 2.0f, 1.0f);
  float cx = static_cast<float>(x0 + x1) / 2.0f, cy = static_cast<float>(y0 + y1) / 2.0f;
  for (std::int32_t y = std::min(y0, y1); y <= std::max(y0, y1); ++y)
    for (std::int32_t x = std::min(x0, x1); x <= std::max(x0, x1); ++x) {
      float dy = (static_cast<float>(y) - cy) / ry, dx = (static_cast<float>(x) - cx) / rx;
      if (dy * dy + dx * dx <= 1.0f) im.set(x, y, c);
    }
}

inline void flood_fill(Image& im, std::int64_t x, std::int64_t y, std::uint32_t c) {
  if (!im.inside(x, y)) return;
  const std::uint32_t target = im.at(x, y);
  // Without this, filled pixels would still match target and the loop would not end.
  if (target == c) return;
  std::deque<std::pair<std::int64_t, std::int64_t>> queue{{x, y}};
  while (!queue.empty()) {
    auto [px, py] = queue.front();
    queue.pop_front();
    // A pixel can be queued by several neighbours, so it is checked again here.
    if (!im.inside(px, py) || im.at(px, py) != target) continue;
    im.at(px, py) = c;
    if (px > 0) queue.push_back({px - 1, py});
    if (py > 0) queue.push_back({px, py - 1});
    queue.push_back({px + 1, py});
    queue.push_back({px, py + 1});
  }
}

// Maps target (X, Y) to a source pixel.
template <class F>
Image remap(const Image& src, std::uint32_t w, std::uint32_t h, F&& source_of) {
  Image out{w, h, std::vector<std::uint32_t>(std::size_t{w} * h)};
  for (std::uint32_t Y = 0; Y < h; ++Y)
    for (std::uint32_t X = 0; X < w; ++X) {
      // source_of must return unsigned coordinates inside src.
      auto [sx, sy] = source_of(X, Y);
      out.px[std::size_t{Y} * w + X] = src.px[std::size_t{sy} * src.w + sx];
    }
  return out;
}

// Samples at pixel centres: from 4 to 2, indices 0 and 1 read 1 and 3. Both sizes must be
// non-zero.
inline std::uint32_t nearest(std::uint32_t i, std::uint32_t from, std::uint32_t to) {
  float ratio = static_cast<float>(from) / static_cast<float>(to);
  float s = std::floor((static_cast<float>(i) + 0.5f) * ratio);
  return std::min(static_cast<std::uint32_t>(s), from - 1);
}

}  // namespace reference
