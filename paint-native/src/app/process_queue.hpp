#pragma once

// A queue that any thread appends to and the frame empties: menu actions and documents the
// desktop asks the program to open arrive this way, outside the frame.

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace zorvel {

template <typename T>
class ProcessQueue {
 public:
  // The process's queue of its kind: created on first use and never freed, so that an item
  // arriving while the process shuts down still finds it.
  static ProcessQueue& instance() {
    static ProcessQueue* const queue = new ProcessQueue;
    return *queue;
  }

  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  void push_all(std::vector<T> items) {
    std::lock_guard lock(mutex_);
    std::ranges::move(items, std::back_inserter(items_));
  }
  // Whether anything is queued that no frame has taken yet.
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return !items_.empty();
  }
  // Everything queued, oldest first; the queue is left empty.
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  ProcessQueue() = default;

  mutable std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace zorvel
