#pragma once

// Helpers for the document's own operations: building a new tile table row segment by row
// segment, in tile order so that sources and targets stay in cache.

#include <memory>

#include "tiles.hpp"

namespace paint_core::detail {

inline std::uint32_t tiles_for(std::uint32_t pixels) { return (pixels + TMASK) >> TSHIFT; }

// fill(dst, x, y, n) writes the n pixels of row y starting at column x (x is tile-aligned).
template <class Fill>
std::shared_ptr<TileTable> build_table(std::uint32_t width, std::uint32_t height, Fill&& fill) {
  const std::uint32_t ntx = tiles_for(width), nty = tiles_for(height);
  auto table = std::make_shared<TileTable>(ntx);
  table->rows.reserve(nty);
  for (std::uint32_t ty = 0; ty < nty; ++ty) {
    const std::uint32_t rows = std::min(TS, height - ty * TS);
    for (std::uint32_t tx = 0; tx < ntx; ++tx) {
      const std::uint32_t cols = std::min(TS, width - tx * TS);
      TileRef tile = new_tile();
      for (std::uint32_t r = 0; r < rows; ++r) fill(tile->px + std::size_t{r} * TS, tx * TS, ty * TS + r, cols);
      table->push(std::move(tile));
    }
  }
  return table;
}

}  // namespace paint_core::detail
