#pragma once

// Helpers for the document's own operations: building a new tile table row segment by row
// segment, in tile order so that sources and targets stay in cache.

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "tiles.hpp"

namespace paint_core::detail {

inline std::uint32_t tiles_for(std::uint32_t pixels) { return (pixels + TMASK) >> TSHIFT; }

inline constexpr unsigned MAX_WORKERS = 4;

// Runs task(i, worker) for every i below count; worker (below MAX_WORKERS) tells the threads
// apart. Big jobs (`pixels` written in all) are shared with one more thread per extra core,
// because whole-image copies are bound by memory traffic that one core alone does not
// saturate; callers still see a plain blocking call. Tasks must not throw and must touch
// disjoint output.

template <class Task>
void for_each_parallel(std::size_t count, std::size_t pixels, Task&& task) {
  constexpr std::size_t PARALLEL_PIXELS = std::size_t{1} << 20;
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_WORKERS);
  const std::size_t helpers = pixels < PARALLEL_PIXELS || count < 2 ? 0 : std::min<std::size_t>(cores, count) - 1;
  std::atomic<std::size_t> next = 0;
  auto work = [&](unsigned worker) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i, worker);
  };
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(work, static_cast<unsigned>(k + 1));
    } catch (const std::exception&) {
      break;  // no thread to be had: the calling thread does the rest
    }
  }
  work(0);
}

// Tiles for a width x height image, uninitialised, in row-major order.
inline std::shared_ptr<TileTable> allocated_table(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t ntx = tiles_for(width), nty = tiles_for(height);
  auto table = std::make_shared<TileTable>(ntx);
  table->rows.reserve(nty);
  std::vector<Tile*> raw(std::size_t{ntx} * nty);
  std::vector<TileRef> tiles;
  tiles.reserve(raw.size());
  allocate_tiles(raw.size(), raw.data());
  for (Tile* tile : raw) tiles.emplace_back(tile);
  for (TileRef& tile : tiles) table->push(std::move(tile));
  return table;
}

// fill_row(row, ty) writes every tile of tile row ty of a width x height table. Rows of tiles
// may be filled concurrently, so fill_row may only read shared state.
template <class FillRow>
std::shared_ptr<TileTable> build_table_rows(std::uint32_t width, std::uint32_t height, FillRow&& fill_row) {
  auto table = allocated_table(width, height);
  for_each_parallel(tiles_for(height), std::size_t{width} * height, [&](std::size_t i, unsigned) {
    const auto ty = static_cast<std::uint32_t>(i);
    fill_row(*table->rows[ty], ty);
  });
  return table;
}

// fill(dst, x, y, n) writes the n pixels of row y starting at column x (x is tile-aligned).
// Rows of tiles may be filled concurrently, so fill may only read shared state.
template <class Fill>
std::shared_ptr<TileTable> build_table(std::uint32_t width, std::uint32_t height, Fill&& fill) {
  const std::uint32_t ntx = tiles_for(width);
  return build_table_rows(width, height, [&](const TileRow& row, std::uint32_t ty) {
    const std::uint32_t rows = std::min(TS, height - ty * TS);
    for (std::uint32_t tx = 0; tx < ntx; ++tx) {
      const std::uint32_t cols = std::min(TS, width - tx * TS);
      std::uint32_t* px = row.tiles[tx]->px;
      for (std::uint32_t r = 0; r < rows; ++r) fill(px + std::size_t{r} * TS, tx * TS, ty * TS + r, cols);
    }
  });
}

}  // namespace paint_core::detail
