#pragma once

// Files handed over by the desktop (on Linux: `zorvel --hand-over FILE…` from another
// process) arrive outside the frame; they are only queued here, and the next frame opens
// them.

#include <filesystem>
#include <vector>

namespace zorvel {

// Appends to OPEN_DOCUMENT_PATHS. Safe from any thread.
void push_open_document_path(std::filesystem::path path);
// Appends all of them at once, so that one frame sees them together, as one request.
void push_open_document_paths(std::vector<std::filesystem::path> paths);
// Whether anything is queued that no frame has taken yet.
bool open_document_paths_waiting();
// Everything queued, oldest first; the queue is left empty.
std::vector<std::filesystem::path> drain_open_document_paths();

}  // namespace zorvel
