#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "tiles.hpp"

namespace paint_core::detail {
namespace {

// Freshly mapped memory is slow to touch the first time (a page fault per page), so tiles
// come from big arenas, freed tiles are kept for reuse, and an idle caller can have tiles
// touched ahead of the next big write (prepare). The arenas get no transparent huge pages:
// faulting those in was up to twenty times slower and far less predictable (the kernel or a
// virtual machine's host has to find and clear 2 MiB at once), while steady writes to
// touched tiles ran no faster with them.
constexpr std::size_t ARENA_BYTES = std::size_t{32} << 20;
// Tiles prepared per lock: small enough that allocations on other threads barely wait.
constexpr std::size_t PREPARE_BATCH = 128;

void touch_pages(Tile* tile) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* bytes = reinterpret_cast<volatile std::uint8_t*>(tile);
  for (std::size_t offset = 0; offset < sizeof(Tile); offset += page) bytes[offset] = 0;
  bytes[sizeof(Tile) - 1] = 0;
}

class TilePool {
 public:
  Tile* take() {
    std::lock_guard lock(mutex_);
    // Memory already touched first: that is what prepare() is for.
    if (touched_.empty() && fresh_.empty()) grow();
    std::vector<Tile*>& from = touched_.empty() ? fresh_ : touched_;
    Tile* tile = from.back();
    from.pop_back();
    return tile;
  }

  // n tiles under one lock, touched ones first.
  void take(std::size_t n, Tile** out) {
    std::lock_guard lock(mutex_);
    while (touched_.size() + fresh_.size() < n) grow();
    for (std::vector<Tile*>* from : {&touched_, &fresh_}) {
      const std::size_t k = std::min(n, from->size());
      std::copy(from->end() - static_cast<std::ptrdiff_t>(k), from->end(), out);
      from->resize(from->size() - k);
      out += k;
      n -= k;
    }
  }

  void give_back(Tile* tile) {
    std::lock_guard lock(mutex_);
    touched_.push_back(tile);
  }

  std::size_t prepare(std::size_t tiles) {
    for (;;) {
      std::vector<Tile*> batch;
      {
        std::lock_guard lock(mutex_);
        if (touched_.size() >= tiles) return touched_.size();
        if (fresh_.empty()) grow();
        const std::size_t n = std::min({tiles - touched_.size(), fresh_.size(), PREPARE_BATCH});
        batch.assign(fresh_.end() - static_cast<std::ptrdiff_t>(n), fresh_.end());
        fresh_.resize(fresh_.size() - n);
      }
      // Faulted in without the lock, so allocations go on meanwhile.
      for (Tile* tile : batch) touch_pages(tile);
      std::lock_guard lock(mutex_);
      touched_.insert(touched_.end(), batch.begin(), batch.end());
    }
  }

  std::size_t touched() {
    std::lock_guard lock(mutex_);
    return touched_.size();
  }

  std::size_t release() {
    std::lock_guard lock(mutex_);
    // Tiles are not page-sized, so a page at the edge of a free tile may hold part of a tile
    // in use: only pages wholly inside runs of adjacent free tiles go back.
    std::sort(touched_.begin(), touched_.end());
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::size_t released = 0;
    for (std::size_t i = 0; i < touched_.size();) {
      std::size_t j = i + 1;
      while (j < touched_.size() && touched_[j] == touched_[j - 1] + 1) ++j;
      const auto begin = reinterpret_cast<std::uintptr_t>(touched_[i]);
      const auto end = reinterpret_cast<std::uintptr_t>(touched_[j - 1] + 1);
      const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
      const std::uintptr_t last = end & ~(page - 1);
      if (last > first && madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
        released += last - first;
      }
      i = j;
    }
    fresh_.insert(fresh_.end(), touched_.rbegin(), touched_.rend());  // low addresses are taken first
    touched_.clear();
    return released;
  }

 private:
  void grow() {
    void* raw = mmap(nullptr, ARENA_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t count = ARENA_BYTES / sizeof(Tile);
    fresh_.reserve(fresh_.size() + count);
    // Handed out from the start of the arena first, so small images touch few pages.
    for (std::size_t i = count; i-- > 0;) {
      fresh_.push_back(reinterpret_cast<Tile*>(base + i * sizeof(Tile)));
    }
  }

  std::mutex mutex_;
  std::vector<Tile*> touched_;  // given back, or prepared: no page fault on first write
  std::vector<Tile*> fresh_;    // never written since the arena was mapped
};

TilePool& pool() {
  static TilePool* instance = new TilePool();  // never destroyed: tiles may outlive statics
  return *instance;
}

std::atomic<std::uint64_t> generation_counter{1};

}  // namespace

std::uint64_t next_generation() { return generation_counter.fetch_add(1, std::memory_order_relaxed); }

Tile* allocate_tile() {
  Tile* tile = pool().take();
  new (tile) Tile;
  tile->refs.store(1, std::memory_order_relaxed);
  tile->generation = next_generation();
  return tile;
}

void allocate_tiles(std::size_t n, Tile** out) {
  pool().take(n, out);
  // Outside the lock, so the first writes to the tiles' headers can overlap.
  const std::uint64_t first = generation_counter.fetch_add(n, std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    Tile* tile = new (out[i]) Tile;
    tile->refs.store(1, std::memory_order_relaxed);
    tile->generation = first + i;
  }
}

void release_tile(Tile* tile) {
  tile->~Tile();
  pool().give_back(tile);
}

}  // namespace paint_core::detail

namespace paint_core {

std::size_t prepare_tile_memory(std::size_t bytes) {
  const std::size_t tiles = (bytes + detail::TILE_BYTES - 1) / detail::TILE_BYTES;
  try {
    return detail::pool().prepare(tiles) * detail::TILE_BYTES;
  } catch (const std::bad_alloc&) {
    return prepared_tile_memory();
  }
}

std::size_t prepared_tile_memory() { return detail::pool().touched() * detail::TILE_BYTES; }

std::size_t release_tile_memory() { return detail::pool().release(); }

}  // namespace paint_core
