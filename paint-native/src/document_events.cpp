/*
 * Keeps one mutex-guarded list of paths for the whole process: pushes append to it from whichever
 * thread, and a drain takes the entire list in one step. The waiting check is only a snapshot,
 * since another thread may push or drain as soon as it returns.
 */
#include "document_events.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

namespace zorvel {

namespace {

// OPEN_DOCUMENT_PATHS: created on first use and never freed, like the menu queue.
struct PathQueue {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

PathQueue& open_document_paths() {
  static PathQueue* const queue = new PathQueue;
  return *queue;
}

}  // namespace

void push_open_document_path(std::filesystem::path path) {
  PathQueue& queue = open_document_paths();
  std::lock_guard lock(queue.mutex);
  queue.paths.push_back(std::move(path));
}

void push_open_document_paths(std::vector<std::filesystem::path> paths) {
  PathQueue& queue = open_document_paths();
  std::lock_guard lock(queue.mutex);
  std::ranges::move(paths, std::back_inserter(queue.paths));
}

bool open_document_paths_waiting() {
  PathQueue& queue = open_document_paths();
  std::lock_guard lock(queue.mutex);
  return !queue.paths.empty();
}

std::vector<std::filesystem::path> drain_open_document_paths() {
  PathQueue& queue = open_document_paths();
  std::lock_guard lock(queue.mutex);
  // Swapping under the lock puts a concurrent push either in this result or in the next.
  return std::exchange(queue.paths, {});
}

}  // namespace zorvel
