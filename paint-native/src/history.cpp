// The edit history: snapshots before changes, undo and redo, and the memory the histories may hold.

#include "history.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <unistd.h>

#include "app.hpp"

namespace zorvel {

using paint_core::ImageDocument;

namespace {

template <typename Visit>
void for_each_snapshot(const TabState& state, Visit visit) {
  for (const ImageDocument& snapshot : state.undo_stack) visit(snapshot);
  for (const ImageDocument& snapshot : state.redo_stack) visit(snapshot);
}

// Undo and redo: the newest snapshot of one stack becomes the image, which goes onto the other.
void swap_in_snapshot(PaintApp& app, std::vector<ImageDocument>& from, std::vector<ImageDocument>& to) {
  app.clear_status_detail();
  if (from.empty()) return;
  // A block in the middle of a drag goes down first, so the move is the step undone (or the
  // one redo brings back) with the block in it.
  app.put_down_lifted_selection();
  ImageDocument snapshot = std::move(from.back());
  from.pop_back();
  to.push_back(std::move(app.document));
  app.document = std::move(snapshot);
  // Pixels held for a lift or a paste came from the image that is gone.
  app.edit.drop_held_pixels();
  app.done_with_change();
}

}  // namespace

std::size_t PaintApp::default_history_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{1} << 30;
  return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size);
}

std::size_t PaintApp::history_bytes() const {
  std::vector<const ImageDocument*> live;
  std::vector<const ImageDocument*> all;
  const auto add = [&live, &all](const TabState& state) {
    live.push_back(&state.document);
    all.push_back(&state.document);
    for_each_snapshot(state, [&all](const ImageDocument& snapshot) { all.push_back(&snapshot); });
  };
  // The active tab's copy may lag behind its working state, which is what counts.
  add(working_state());
  for (const PaintTab& tab : tabs) {
    if (tab.id != active_tab_id) add(tab);
  }
  return ImageDocument::distinct_tile_bytes(all) - ImageDocument::distinct_tile_bytes(live);
}

void PaintApp::trim_history_to_budget() {
  // Counting shared tiles walks every snapshot; only needed when the histories could hold
  // more than the budget even if nothing were shared.
  const auto bound = [](const TabState& state) {
    std::size_t bytes = 0;
    for_each_snapshot(state, [&bytes](const ImageDocument& snapshot) {
      bytes += std::size_t{snapshot.tiles_x()} * snapshot.tiles_y() *
               (std::size_t{ImageDocument::TILE_SIZE} * ImageDocument::TILE_SIZE * 4);
    });
    return bytes;
  };
  std::size_t upper = bound(working_state());
  for (const PaintTab& tab : tabs) {
    if (tab.id != active_tab_id) upper += bound(tab);
  }
  if (upper <= history_budget) return;
  bool trimmed = false;
  while (history_bytes() > history_budget) {
    // The oldest step of the longest history goes first; the step just taken stays.
    std::vector<ImageDocument>* longest = undo_stack.size() > 1 ? &undo_stack : nullptr;
    for (PaintTab& tab : tabs) {
      if (tab.id == active_tab_id || tab.undo_stack.empty()) continue;
      if (!longest || tab.undo_stack.size() > longest->size()) longest = &tab.undo_stack;
    }
    if (!longest) break;
    longest->erase(longest->begin());
    trimmed = true;
  }
  if (trimmed && !history_trim_reported) {
    history_trim_reported = true;
    status_detail = extra_texts.history_trimmed;
  }
}

void PaintApp::begin_edit() {
  clear_status_detail();
  ++edit_count;
  // A copy shares the tiles; the edit that follows copies only the tiles it writes.
  undo_stack.push_back(document);
  redo_stack.clear();
  if (undo_stack.size() > HISTORY_LIMIT) undo_stack.erase(undo_stack.begin());
  trim_history_to_budget();
}

EditScope::EditScope(PaintApp& app) : app_(app) { app_.begin_edit(); }

EditScope::~EditScope() { app_.done_with_change(); }

EditScope PaintApp::edit_scope() { return EditScope(*this); }

void PaintApp::undo() { swap_in_snapshot(*this, undo_stack, redo_stack); }

void PaintApp::redo() { swap_in_snapshot(*this, redo_stack, undo_stack); }

}  // namespace zorvel
