#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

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

// Results at least this big are written with streaming stores: they would not stay in cache
// anyway, and such stores skip reading every target line in before overwriting it, a third
// of the memory traffic of a copy.
constexpr std::size_t STREAM_BYTES = std::size_t{16} << 20;

bool streams(std::uint32_t width, std::uint32_t height) { return std::size_t{width} * height * 4 >= STREAM_BYTES; }

// How many tile rows ahead of the one being written its source rows are asked for. The
// walks below jump between tiles every few hundred bytes, too often for the hardware's own
// prefetching to keep up.
constexpr std::uint32_t AHEAD = 16;

// An asm statement rather than _mm_prefetch: GCC takes a helper that does nothing but
// prefetch for one without effects and drops every call to it.
inline void prefetch_line(const char* p) { asm volatile("prefetcht0 %0" : : "m"(*p)); }

// Asks for the cache lines of the n pixels from p on.
inline void prefetch_span(const std::uint32_t* p, std::uint32_t n) {
  const auto* bytes = reinterpret_cast<const char*>(p);
  for (std::uint32_t k = 0; k < n * 4; k += 64) prefetch_line(bytes + k);
  prefetch_line(bytes + std::size_t{n} * 4 - 1);
}

// dst[0, 4) = v; dst is 16-byte aligned (a multiple of four pixels into a tile row).
inline void store4(std::uint32_t* dst, __m128i v, bool stream) {
  if (stream)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), v);
  else
    _mm_store_si128(reinterpret_cast<__m128i*>(dst), v);
}

// Streaming stores are weakly ordered: make them visible before the tiles are handed over.
inline void finish_stores(bool stream) {
  if (stream) _mm_sfence();
}

// One target tile row assembled in cache before it is stored.
struct alignas(16) RowBuffer {
  std::uint32_t px[TS];
};

// dst[i] = row.px[i] for i < n; dst is the start of a tile row.
inline void put_row(std::uint32_t* dst, const RowBuffer& row, std::uint32_t n, bool stream) {
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) store4(dst + i, _mm_load_si128(reinterpret_cast<const __m128i*>(row.px + i)), stream);
  for (; i < n; ++i) dst[i] = row.px[i];
}

// dst[i] = src[2 * i + Odd] for i < n; dst is 16-byte aligned. The vector loop may read
// src[2 * n - 1], which is inside the same tile whenever 2 * n <= TS.
template <int Odd>
void take_every_other(std::uint32_t* dst, const std::uint32_t* src, std::uint32_t n, bool stream) {
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 4)));
    const __m128 picked =
        Odd ? _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)) : _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    store4(dst + i, _mm_castps_si128(picked), stream);
  }
  for (; i < n; ++i) dst[i] = src[2 * i + Odd];
}

// dst[i] = src[i / 2] for i < n; dst is 16-byte aligned.
inline void double_each(std::uint32_t* dst, const std::uint32_t* src, std::uint32_t n, bool stream) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i / 2));
    store4(dst + i, _mm_unpacklo_epi32(v, v), stream);
    store4(dst + i + 4, _mm_unpackhi_epi32(v, v), stream);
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

// The columns of each target tile of a resize, in runs that each come from one source tile,
// so that a row of a tile needs one tile lookup per run rather than per pixel.
struct ColumnRun {
  std::uint32_t begin, end;   // target columns within the target tile
  std::uint32_t source_tx;    // the source tile
  std::uint32_t first, last;  // the source columns within it that the run reads
};

struct ColumnRuns {
  explicit ColumnRuns(const std::vector<std::uint32_t>& sx) : offsets(sx.size()) {
    const auto width = static_cast<std::uint32_t>(sx.size());
    for (std::uint32_t tx = 0; tx < tiles_for(width); ++tx) {
      starts.push_back(runs.size());
      for (std::uint32_t i = 0; i < std::min(TS, width - tx * TS); ++i) {
        const std::uint32_t x = sx[tx * TS + i];
        offsets[tx * TS + i] = static_cast<std::uint8_t>(x & TMASK);
        if (runs.size() == starts.back() || runs.back().source_tx != x >> TSHIFT)
          runs.push_back({i, i, x >> TSHIFT, x & TMASK, x & TMASK});
        runs.back().end = i + 1;
        runs.back().last = x & TMASK;
      }
    }
    starts.push_back(runs.size());
  }
  std::span<const ColumnRun> of(std::uint32_t tx) const {
    return {runs.data() + starts[tx], runs.data() + starts[tx + 1]};
  }

  std::vector<ColumnRun> runs;
  std::vector<std::size_t> starts;
  std::vector<std::uint8_t> offsets;  // each target column's source column within its tile
};

// Where the columns of target tile tx of a mirror image w wide come from: target column
// tx * TS + i is source column last - i, the first `near` of them in source tile `tile`
// (from offset last_offset down), the rest in the tile before it (from its end down).
struct MirrorColumns {
  std::uint32_t tile, last_offset, near, n;
  MirrorColumns(std::uint32_t w, std::uint32_t tx) {
    const std::uint32_t last = w - 1 - tx * TS;
    tile = last >> TSHIFT;
    last_offset = last & TMASK;
    n = std::min(TS, w - tx * TS);
    near = std::min(n, last_offset + 1);
  }
  bool has_far() const { return near < n; }
};

inline __m128i reversed4(const std::uint32_t* first) {
  return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)), 0x1B);
}

// The mirror image of a w x h table: target row y is source row y read right to left.
std::shared_ptr<TileTable> mirrored(const TileTable& source, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t ntx = tiles_for(w);
  const bool stream = streams(w, h);
  return build_table_rows(w, h, [&](const TileRow& row, std::uint32_t ty) {
    const std::uint32_t rows = std::min(TS, h - ty * TS);
    const TileRow& source_row = *source.rows[ty];
    // Whole source tile rows: what this target tile does not read of them, the next one does.
    const auto prefetch = [&](std::uint32_t tx, std::uint32_t r) {
      if (r >= rows && (++tx == ntx || (r -= rows) >= rows)) return;
      const MirrorColumns c(w, tx);
      const std::size_t offset = std::size_t{r} * TS;
      prefetch_span(source_row.tiles[c.tile]->px + offset, TS);
      if (c.has_far()) prefetch_span(source_row.tiles[c.tile - 1]->px + offset, TS);
    };
    for (std::uint32_t tx = 0; tx < ntx; ++tx) {
      const MirrorColumns c(w, tx);
      const std::uint32_t n = c.n, near = c.near;
      const std::uint32_t* near_px = source_row.tiles[c.tile]->px + c.last_offset;
      // Target column k >= near is *(far_px + near - k), in the tile before.
      const std::uint32_t* far_px = c.has_far() ? source_row.tiles[c.tile - 1]->px + TMASK : nullptr;
      std::uint32_t* dst = row.tiles[tx]->px;
      for (std::uint32_t r = 0; r < rows; ++r) {
        prefetch(tx, r + AHEAD);
        const std::size_t offset = std::size_t{r} * TS;
        const std::uint32_t* near_last = near_px + offset;
        const std::uint32_t* far_last = far_px ? far_px + offset + near : nullptr;
        const auto at = [&](std::uint32_t k) { return k < near ? *(near_last - k) : *(far_last - k); };
        std::uint32_t* out = dst + offset;
        std::uint32_t k = 0;
        for (; k + 4 <= near; k += 4) store4(out + k, reversed4(near_last - k - 3), stream);
        if (k < near && k + 4 <= n) {
          // The group of four that straddles the two source tiles.
          store4(out + k,
                 _mm_setr_epi32(static_cast<int>(at(k)), static_cast<int>(at(k + 1)), static_cast<int>(at(k + 2)),
                                static_cast<int>(at(k + 3))),
                 stream);
          k += 4;
        }
        if (far_last) {
          for (; k + 4 <= n; k += 4) store4(out + k, reversed4(far_last - k - 3), stream);
        }
        for (; k < n; ++k) out[k] = at(k);
      }
    }
    finish_stores(stream);
  });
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
    table_ = mirrored(*table_, w, h);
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
  const ColumnRuns runs(sx);
  const std::uint32_t ntx = tiles_for(new_width), nty = tiles_for(new_height);
  const bool stream = streams(new_width, new_height);
  const TileTable& source = *table_;
  auto table = build_table_rows(new_width, new_height, [&](const TileRow& row, std::uint32_t ty) {
    const std::uint32_t rows = std::min(TS, new_height - ty * TS);
    // Row r of every target tile in this row comes from source row sy[ty * TS + r].
    const auto source_px = [&](std::uint32_t r, std::uint32_t source_tx) {
      const std::uint32_t y = sy[ty * TS + r];
      return source.rows[y >> TSHIFT]->tiles[source_tx]->px + std::size_t{y & TMASK} * TS;
    };
    const auto prefetch = [&](std::uint32_t tx, std::uint32_t r) {
      if (r >= rows && (++tx == ntx || (r -= rows) >= rows)) return;
      for (const ColumnRun& run : runs.of(tx))
        prefetch_span(source_px(r, run.source_tx) + run.first, run.last + 1 - run.first);
    };
    RowBuffer buffer;
    for (std::uint32_t tx = 0; tx < ntx; ++tx) {
      const std::uint32_t n = std::min(TS, new_width - tx * TS);
      std::uint32_t* dst = row.tiles[tx]->px;
      for (std::uint32_t r = 0; r < rows; ++r) {
        prefetch(tx, r + AHEAD);
        std::uint32_t* out = dst + std::size_t{r} * TS;
        switch (pattern) {
          case ColumnPattern::EvenHalves:
          case ColumnPattern::OddHalves:
            // Each half of a target tile row comes from one whole source tile row.
            for (std::uint32_t half = 0; half * (TS / 2) < n; ++half) {
              const std::uint32_t* src = source_px(r, 2 * tx + half);
              const std::uint32_t m = std::min(TS / 2, n - half * (TS / 2));
              if (pattern == ColumnPattern::OddHalves)
                take_every_other<1>(out + half * (TS / 2), src, m, stream);
              else
                take_every_other<0>(out + half * (TS / 2), src, m, stream);
            }
            break;
          case ColumnPattern::Doubled:
            double_each(out, source_px(r, tx / 2) + (tx % 2) * (TS / 2), n, stream);
            break;
          case ColumnPattern::General: {
            // A target row that repeats the source row of the row before it is still in the buffer.
            const std::uint32_t y = ty * TS + r;
            if (r == 0 || sy[y] != sy[y - 1]) {
              const std::uint8_t* offsets = runs.offsets.data() + std::size_t{tx} * TS;
              for (const ColumnRun& run : runs.of(tx)) {
                const std::uint32_t* src = source_px(r, run.source_tx);
                for (std::uint32_t i = run.begin; i < run.end; ++i) buffer.px[i] = src[offsets[i]];
              }
            }
            put_row(out, buffer, n, stream);
            break;
          }
        }
      }
    }
    finish_stores(stream);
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
