#pragma once

// Tile storage shared by the document's source files: pooled, reference-counted tiles and
// the copy-on-write table of them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "paint_core/document.hpp"

namespace paint_core::detail {

inline constexpr std::uint32_t TS = ImageDocument::TILE_SIZE;
inline constexpr std::uint32_t TSHIFT = ImageDocument::TILE_SHIFT;
inline constexpr std::uint32_t TMASK = TS - 1;
inline constexpr std::size_t TILE_PIXELS = std::size_t{TS} * TS;
inline constexpr std::size_t TILE_BYTES = TILE_PIXELS * 4;

struct Tile {
  std::atomic<std::uint32_t> refs;
  std::uint64_t generation;
  // Stored as words so whole-pixel loops need no aliasing tricks; bytes are R, G, B, A.
  alignas(64) std::uint32_t px[TILE_PIXELS];
};

// Uninitialised tile with one reference and a fresh generation; throws std::bad_alloc when
// no memory is left.
Tile* allocate_tile();
// n such tiles at once, into out[0, n): one lock and one block of generations for all.
void allocate_tiles(std::size_t n, Tile** out);
void release_tile(Tile* tile);
std::uint64_t next_generation();

class TileRef {
 public:
  TileRef() = default;
  explicit TileRef(Tile* adopted) : tile_(adopted) {}
  TileRef(const TileRef& other) : tile_(other.tile_) {
    if (tile_) tile_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  TileRef(TileRef&& other) noexcept : tile_(std::exchange(other.tile_, nullptr)) {}
  TileRef& operator=(TileRef other) noexcept {
    std::swap(tile_, other.tile_);
    return *this;
  }
  ~TileRef() {
    if (tile_ && tile_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release_tile(tile_);
  }

  Tile* get() const { return tile_; }
  Tile* operator->() const { return tile_; }
  bool unique() const { return tile_->refs.load(std::memory_order_acquire) == 1; }

 private:
  Tile* tile_ = nullptr;
};

inline TileRef new_tile() { return TileRef(allocate_tile()); }

inline TileRef solid_tile(std::uint32_t packed) {
  TileRef t = new_tile();
  std::fill_n(t->px, TILE_PIXELS, packed);
  return t;
}

}  // namespace paint_core::detail

namespace paint_core::detail {

// One row of tiles, shared between tables until a tile in it is replaced, so that the first
// write after copying a huge document copies one row of pointers, not the whole table.
struct TileRow {
  // Changes whenever a tile of the row may have changed, so a reader can skip whole rows.
  std::uint64_t generation = next_generation();
  std::vector<TileRef> tiles;
};

struct TileTable {
  explicit TileTable(std::uint32_t tiles_x) : tiles_x(tiles_x) {}

  const TileRef& at(std::uint32_t tx, std::uint32_t ty) const { return rows[ty]->tiles[tx]; }
  // Appends in row-major order, starting a new row every tiles_x tiles.
  void push(TileRef tile) {
    if (rows.empty() || rows.back()->tiles.size() == tiles_x) {
      rows.push_back(std::make_shared<TileRow>());
      rows.back()->tiles.reserve(tiles_x);
    }
    rows.back()->tiles.push_back(std::move(tile));
  }

  std::uint32_t tiles_x;
  std::vector<std::shared_ptr<TileRow>> rows;
};

}  // namespace paint_core::detail
