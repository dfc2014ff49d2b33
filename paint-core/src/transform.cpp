#include <algorithm>
#include <cmath>

#include <emmintrin.h>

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

// dst[k] = *(last - k) for k < n.
inline void copy_reversed(std::uint32_t* dst, const std::uint32_t* last, std::uint32_t n) {
  std::uint32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last - k - 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_shuffle_epi32(v, 0x1B));
  }
  for (; k < n; ++k) dst[k] = *(last - k);
}

// dst[i] = src[2 * i + Odd] for i < n. The vector loop may read src[2 * n - 1], which is
// inside the same tile whenever 2 * n <= TS.
template <int Odd>
void take_every_other(std::uint32_t* dst, const std::uint32_t* src, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 4)));
    const __m128 picked =
        Odd ? _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)) : _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_castps_si128(picked));
  }
  for (; i < n; ++i) dst[i] = src[2 * i + Odd];
}

// dst[i] = src[i / 2] for i < n.
inline void double_each(std::uint32_t* dst, const std::uint32_t* src, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i / 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi32(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), _mm_unpackhi_epi32(v, v));
  }
  for (; i < n; ++i) dst[i] = src[i / 2];
}

// How a column map can be gathered tile to tile without a general lookup.
enum class ColumnPattern { General, EvenHalves, OddHalves, Doubled };

ColumnPattern column_pattern(const std::vector<std::uint32_t>& sx) {
  const auto every = [&](auto rule) {
    for (std::size_t i = 0; i < sx.size(); ++i)
      if (sx[i] != rule(i)) return false;
    return true;
  };
  if (every([](std::size_t i) { return 2 * i; })) return ColumnPattern::EvenHalves;
  if (every([](std::size_t i) { return 2 * i + 1; })) return ColumnPattern::OddHalves;
  if (every([](std::size_t i) { return i / 2; })) return ColumnPattern::Doubled;
  return ColumnPattern::General;
}

}  // namespace

void ImageDocument::read_row_reversed(std::uint32_t y, std::uint32_t x_end, std::uint32_t n, std::uint32_t* dst) const {
  // dst[i] = pixel (x_end - 1 - i, y), walking the source tiles right to left.
  std::uint32_t i = 0;
  while (i < n) {
    const std::uint32_t sx = x_end - 1 - i;
    const std::uint32_t in_tile = std::min(n - i, (sx & TMASK) + 1);
    copy_reversed(dst + i, row_words(y, sx >> TSHIFT) + (sx & TMASK), in_tile);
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
  const ColumnPattern pattern = column_pattern(sx);
  const std::uint32_t ntx = tiles_for(new_width), nty = tiles_for(new_height);
  auto table = allocated_table(new_width, new_height);
  // One source row buffer per worker for the general gather.
  std::vector<std::vector<std::uint32_t>> source_rows(pattern == ColumnPattern::General ? MAX_WORKERS : 0);

  // Target row Y of every target tile in row ty, gathered from source row sy[Y].
  const auto gather = [&](std::uint32_t ty, std::uint32_t Y, std::size_t dst_off, std::uint32_t* row) {
    const TileRow& dst_row = *table->rows[ty];
    for (std::uint32_t tx = 0; tx < ntx; ++tx) {
      std::uint32_t* dst = dst_row.tiles[tx]->px + dst_off;
      const std::uint32_t n = std::min(TS, new_width - tx * TS);
      switch (pattern) {
        case ColumnPattern::EvenHalves:
        case ColumnPattern::OddHalves:
          // Each half of a target tile row comes from one whole source tile row.
          for (std::uint32_t half = 0; half * (TS / 2) < n; ++half) {
            const std::uint32_t* src = row_words(sy[Y], 2 * tx + half);
            const std::uint32_t m = std::min(TS / 2, n - half * (TS / 2));
            if (pattern == ColumnPattern::OddHalves)
              take_every_other<1>(dst + half * (TS / 2), src, m);
            else
              take_every_other<0>(dst + half * (TS / 2), src, m);
          }
          break;
        case ColumnPattern::Doubled:
          double_each(dst, row_words(sy[Y], tx / 2) + (tx % 2) * (TS / 2), n);
          break;
        case ColumnPattern::General: {
          const std::uint32_t* cols = sx.data() + std::size_t{tx} * TS;
          for (std::uint32_t i = 0; i < n; ++i) dst[i] = row[cols[i]];
          break;
        }
      }
    }
  };
  // Rows of target tiles are independent; within one, a target row that repeats the source
  // row of the row before it is a plain copy.
  for (auto& buffer : source_rows) buffer.resize(width_);
  for_each_parallel(nty, std::size_t{new_width} * new_height, [&](std::size_t i, unsigned worker) {
    const auto ty = static_cast<std::uint32_t>(i);
    const TileRow& dst_row = *table->rows[ty];
    std::uint32_t* row = source_rows.empty() ? nullptr : source_rows[worker].data();
    const std::uint32_t rows = std::min(TS, new_height - ty * TS);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t Y = ty * TS + r;
      const std::size_t dst_off = std::size_t{r} * TS;
      if (r > 0 && sy[Y] == sy[Y - 1]) {
        for (std::uint32_t tx = 0; tx < ntx; ++tx) {
          const std::uint32_t n = std::min(TS, new_width - tx * TS);
          std::uint32_t* px = dst_row.tiles[tx]->px;
          std::memcpy(px + dst_off, px + dst_off - TS, std::size_t{n} * 4);
        }
        continue;
      }
      if (row) read_row(sy[Y], 0, width_, reinterpret_cast<std::uint8_t*>(row));
      gather(ty, Y, dst_off, row);
    }
  });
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
