#include <algorithm>
#include <cmath>

#include "raster.hpp"

namespace paint_core {

using namespace detail;

namespace {

// Source index of every target sample, nearest neighbour with pixel centres aligned,
// in 32-bit floating point.
std::vector<std::uint32_t> sample_indices(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out(to);
  const float ratio = static_cast<float>(from) / static_cast<float>(to);
  for (std::uint32_t i = 0; i < to; ++i) {
    const float s = std::floor((static_cast<float>(i) + 0.5f) * ratio);
    out[i] = s >= static_cast<float>(from - 1) ? from - 1 : static_cast<std::uint32_t>(s);
  }
  return out;
}

}  // namespace

void ImageDocument::read_row_reversed(std::uint32_t y, std::uint32_t x_end, std::uint32_t n, std::uint32_t* dst) const {
  // dst[i] = pixel (x_end - 1 - i, y), walking the source tiles right to left.
  std::uint32_t i = 0;
  while (i < n) {
    const std::uint32_t sx = x_end - 1 - i;
    const std::uint32_t in_tile = std::min(n - i, (sx & TMASK) + 1);
    const std::uint32_t* src = row_words(y, sx >> TSHIFT) + (sx & TMASK);
    for (std::uint32_t k = 0; k < in_tile; ++k) dst[i + k] = *(src - k);
    i += in_tile;
  }
}

void ImageDocument::rotate_left() {
  // Target (X, Y) comes from source (w - 1 - Y, X): a column of the source, read downwards.
  const std::uint32_t w = width_, h = height_;
  if (!empty()) {
    table_ = build_table(h, w, [&](std::uint32_t* dst, std::uint32_t X, std::uint32_t Y, std::uint32_t n) {
      const std::uint32_t sx = w - 1 - Y;
      // X is tile-aligned, so the whole run lies in one source tile.
      const std::uint32_t* src = table_->at(sx >> TSHIFT, X >> TSHIFT)->px + (sx & TMASK);
      for (std::uint32_t i = 0; i < n; ++i) dst[i] = src[std::size_t{i} * TS];
    });
    std::swap(tiles_x_, tiles_y_);
  }
  std::swap(width_, height_);
  dirty_ = true;
}

void ImageDocument::rotate_right() {
  // Target (X, Y) comes from source (Y, h - 1 - X): a column of the source, read upwards.
  const std::uint32_t w = width_, h = height_;
  if (!empty()) {
    table_ = build_table(h, w, [&](std::uint32_t* dst, std::uint32_t X, std::uint32_t Y, std::uint32_t n) {
      const std::uint32_t sx = Y;
      std::uint32_t i = 0;
      while (i < n) {
        const std::uint32_t sy = h - 1 - (X + i);
        const std::uint32_t in_tile = std::min(n - i, (sy & TMASK) + 1);
        const std::uint32_t* src = row_words(sy, sx >> TSHIFT) + (sx & TMASK);
        for (std::uint32_t k = 0; k < in_tile; ++k) dst[i + k] = *(src - std::size_t{k} * TS);
        i += in_tile;
      }
    });
    std::swap(tiles_x_, tiles_y_);
  }
  std::swap(width_, height_);
  dirty_ = true;
}

void ImageDocument::rotate_180() {
  const std::uint32_t w = width_, h = height_;
  if (!empty()) {
    table_ = build_table(w, h, [&](std::uint32_t* dst, std::uint32_t X, std::uint32_t Y, std::uint32_t n) {
      read_row_reversed(h - 1 - Y, w - X, n, dst);
    });
  }
  dirty_ = true;
}

void ImageDocument::flip_horizontal() {
  const std::uint32_t w = width_, h = height_;
  if (!empty()) {
    table_ = build_table(w, h, [&](std::uint32_t* dst, std::uint32_t X, std::uint32_t Y, std::uint32_t n) {
      read_row_reversed(Y, w - X, n, dst);
    });
  }
  dirty_ = true;
}

void ImageDocument::flip_vertical() {
  const std::uint32_t w = width_, h = height_;
  if (!empty()) {
    table_ = build_table(w, h, [&](std::uint32_t* dst, std::uint32_t X, std::uint32_t Y, std::uint32_t n) {
      read_row(h - 1 - Y, X, n, reinterpret_cast<std::uint8_t*>(dst));
    });
  }
  dirty_ = true;
}

void ImageDocument::resize(std::uint32_t new_width, std::uint32_t new_height) {
  if (new_width == 0 || new_height == 0) return;
  if (new_width == width_ && new_height == height_) {
    dirty_ = true;
    return;
  }
  if (empty()) {
    *this = blank(new_width, new_height, Rgba{0, 0, 0, 0});
    dirty_ = true;
    return;
  }
  const std::vector<std::uint32_t> sx = sample_indices(width_, new_width);
  const std::vector<std::uint32_t> sy = sample_indices(height_, new_height);
  const std::uint32_t ntx = tiles_for(new_width), nty = tiles_for(new_height);
  auto table = std::make_shared<TileTable>(ntx);
  for (std::size_t i = 0; i < std::size_t{ntx} * nty; ++i) table->push(new_tile());

  // Row by row: the source row is copied out once into a plain buffer and gathered from
  // there; a target row that repeats the source row of the row before it is a plain copy.
  std::vector<std::uint32_t> source_row(width_);
  for (std::uint32_t Y = 0; Y < new_height; ++Y) {
    const TileRow& dst_row = *table->rows[Y >> TSHIFT];
    const std::size_t dst_off = std::size_t{Y & TMASK} * TS;
    if (Y > 0 && sy[Y] == sy[Y - 1]) {
      const TileRow& prev_row = *table->rows[(Y - 1) >> TSHIFT];
      const std::size_t prev_off = std::size_t{(Y - 1) & TMASK} * TS;
      for (std::uint32_t tx = 0; tx < ntx; ++tx) {
        const std::uint32_t n = std::min(TS, new_width - tx * TS);
        std::memcpy(dst_row.tiles[tx]->px + dst_off, prev_row.tiles[tx]->px + prev_off, std::size_t{n} * 4);
      }
      continue;
    }
    read_row(sy[Y], 0, width_, reinterpret_cast<std::uint8_t*>(source_row.data()));
    const std::uint32_t* src = source_row.data();
    for (std::uint32_t tx = 0; tx < ntx; ++tx) {
      std::uint32_t* dst = dst_row.tiles[tx]->px + dst_off;
      const std::uint32_t* cols = sx.data() + std::size_t{tx} * TS;
      const std::uint32_t n = std::min(TS, new_width - tx * TS);
      for (std::uint32_t i = 0; i < n; ++i) dst[i] = src[cols[i]];
    }
  }
  table_ = std::move(table);
  width_ = new_width;
  height_ = new_height;
  tiles_x_ = ntx;
  tiles_y_ = nty;
  dirty_ = true;
}

void ImageDocument::resize_canvas(std::uint32_t new_width, std::uint32_t new_height, Rgba fill) {
  if (new_width == 0 || new_height == 0 || (new_width == width_ && new_height == height_)) return;
  const std::uint32_t packed = pack_rgba(fill);
  const std::uint32_t ntx = tiles_for(new_width), nty = tiles_for(new_height);
  const std::uint32_t keep_w = std::min(new_width, width_), keep_h = std::min(new_height, height_);
  auto table = std::make_shared<TileTable>(ntx);
  TileRef solid;
  for (std::uint32_t ty = 0; ty < nty; ++ty) {
    for (std::uint32_t tx = 0; tx < ntx; ++tx) {
      const std::uint32_t x0 = tx * TS, y0 = ty * TS;
      const std::uint32_t cols = std::min(TS, new_width - x0), rows = std::min(TS, new_height - y0);
      if (x0 + cols <= keep_w && y0 + rows <= keep_h) {
        // The picture stays anchored at the top-left, so old tiles keep their positions.
        table->push(table_->at(tx, ty));
      } else if (x0 >= keep_w || y0 >= keep_h) {
        if (!solid.get()) solid = solid_tile(packed);
        table->push(solid);
      } else {
        TileRef tile = new_tile();
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::uint32_t* dst = tile->px + std::size_t{r} * TS;
          std::uint32_t kept = 0;
          if (y0 + r < keep_h) {
            kept = std::min(cols, keep_w - x0);
            std::memcpy(dst, row_words(y0 + r, tx), std::size_t{kept} * 4);
          }
          std::fill(dst + kept, dst + cols, packed);
        }
        table->push(std::move(tile));
      }
    }
  }
  table_ = std::move(table);
  width_ = new_width;
  height_ = new_height;
  tiles_x_ = ntx;
  tiles_y_ = nty;
  dirty_ = true;
}

}  // namespace paint_core
