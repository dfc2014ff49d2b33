#pragma once

// Keeps tile memory for the next whole-image write faulted in ahead, on a background thread
// of the lowest priority, so the first fill or turn of a freshly opened photo costs what the
// later ones cost.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class SpareTileMemory {
 public:
  SpareTileMemory() = default;
  SpareTileMemory(const SpareTileMemory&) = delete;
  SpareTileMemory& operator=(const SpareTileMemory&) = delete;
  ~SpareTileMemory();

  // Asks for at least `bytes` of ready tile memory; cheap when nothing changed, so it can be
  // called every frame. The thread starts with the first request.
  void request(std::size_t bytes);
  // Blocks until the last request has been served (for tests and benchmarks).
  void wait_until_ready();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable served_;
  std::size_t wanted_ = 0;
  bool pending_ = false;
  bool working_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread worker_;
};
