// The background thread that faults in tile memory ahead of big writes.

#include "app/spare_tiles.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "paint_core/document.hpp"

namespace {
// Prepared in steps, so quitting never waits for a whole image's worth.
constexpr std::size_t STEP_BYTES = std::size_t{8} << 20;
}  // namespace

SpareTileMemory::~SpareTileMemory() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SpareTileMemory::request(std::size_t bytes) {
  if (bytes == 0 || paint_core::prepared_tile_memory() >= bytes) return;
  {
    std::lock_guard lock(mutex_);
    if (working_ && wanted_ >= bytes) return;
    wanted_ = bytes;
    pending_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void SpareTileMemory::wait_until_ready() {
  std::unique_lock lock(mutex_);
  served_.wait(lock, [this] { return stopping_ || (!pending_ && !working_); });
}

void SpareTileMemory::run() {
  // The lowest priority: this only ever uses a core nothing else wants.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) break;
    pending_ = false;
    working_ = true;
    const std::size_t wanted = wanted_;
    lock.unlock();
    for (std::size_t ready = paint_core::prepared_tile_memory(); ready < wanted && !stopping_;) {
      const std::size_t goal = std::min(wanted, ready + STEP_BYTES);
      ready = paint_core::prepare_tile_memory(goal);
      if (ready < goal) break;  // out of memory: what is ready stays ready
    }
    lock.lock();
    working_ = false;
    served_.notify_all();
  }
  served_.notify_all();
}
