/*
 * Each function forwards to the one ProcessQueue instance for paths, so what the pushes add is
 * what the next drain hands out.
 */
#include "app/document_events.hpp"

#include <utility>

#include "app/process_queue.hpp"

namespace zorvel {

namespace {

// OPEN_DOCUMENT_PATHS.
ProcessQueue<std::filesystem::path>& open_document_paths() { return ProcessQueue<std::filesystem::path>::instance(); }

}  // namespace

void push_open_document_path(std::filesystem::path path) { open_document_paths().push(std::move(path)); }

void push_open_document_paths(std::vector<std::filesystem::path> paths) {
  open_document_paths().push_all(std::move(paths));
}

// The answer can be out of date at once, since another thread may push meanwhile.
bool open_document_paths_waiting() { return open_document_paths().waiting(); }

std::vector<std::filesystem::path> drain_open_document_paths() { return open_document_paths().drain(); }

}  // namespace zorvel
