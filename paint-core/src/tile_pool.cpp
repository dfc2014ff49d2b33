#include <sys/mman.h>

#include <mutex>
#include <new>
#include <vector>

#include "tiles.hpp"

namespace paint_core::detail {
namespace {

// Freshly mapped memory is slow to touch the first time (a page fault per 4 KiB), so tiles
// come from big arenas backed by transparent huge pages, and freed tiles are kept for reuse.
constexpr std::size_t ARENA_BYTES = std::size_t{32} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

class TilePool {
 public:
  Tile* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) grow();
    Tile* tile = free_.back();
    free_.pop_back();
    return tile;
  }

  void give_back(Tile* tile) {
    std::lock_guard lock(mutex_);
    free_.push_back(tile);
  }

 private:
  void grow() {
    // Map a little more than an arena so it can start on a huge-page boundary.
    const std::size_t length = ARENA_BYTES + HUGE_PAGE;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    madvise(reinterpret_cast<void*>(aligned), ARENA_BYTES, MADV_HUGEPAGE);
    const std::size_t count = ARENA_BYTES / sizeof(Tile);
    free_.reserve(free_.size() + count);
    // Handed out from the start of the arena first, so small images touch few pages.
    for (std::size_t i = count; i-- > 0;) {
      free_.push_back(reinterpret_cast<Tile*>(aligned + i * sizeof(Tile)));
    }
  }

  std::mutex mutex_;
  std::vector<Tile*> free_;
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

void release_tile(Tile* tile) {
  tile->~Tile();
  pool().give_back(tile);
}

}  // namespace paint_core::detail
