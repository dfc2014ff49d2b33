// The edit history: snapshots before changes, undo and redo, and the memory the histories may hold.

#include "app/history.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <unistd.h>

#include "app/app.hpp"

namespace zorvel {

using paint_core::ImageDocument;

namespace {

template <typename Visit>
void for_each_snapshot(const TabState& state, Visit visit) {
  for (const ImageDocument& snapshot : state.undo_stack) visit(snapshot);
  for (const ImageDocument& snapshot : state.redo_stack) visit(snapshot);
}

// The saved image can be gone from the history: dropped as the oldest step, or on a redo path
// that a new change ended.
void forget_unreachable_save(TabState& state) {
  if (!state.saved_step) return;
  const std::ptrdiff_t step = *state.saved_step;
  const std::size_t held = step < 0 ? state.undo_stack.size() : state.redo_stack.size();
  if (static_cast<std::size_t>(step < 0 ? -step : step) > held) state.saved_step.reset();
}

// Undo and redo: the newest snapshot of one stack becomes the image, which goes onto the other;
// the saved image moves `shift` steps from the one shown. The image is clean exactly when it
// is the saved one, whatever its snapshot recorded.
void swap_in_snapshot(PaintApp& app, std::vector<ImageDocument>& from, std::vector<ImageDocument>& to,
                      std::ptrdiff_t shift) {
  app.clear_status_detail();
  if (from.empty()) return;
  // A block in the middle of a drag goes down first, so the move is the step undone (or the
  // one redo brings back) with the block in it.
  app.put_down_lifted_selection();
  forget_overwritten_save(app);
  ImageDocument snapshot = std::move(from.back());
  from.pop_back();
  to.push_back(std::move(app.document));
  app.document = std::move(snapshot);
  if (app.saved_step) *app.saved_step += shift;
  forget_unreachable_save(app);
  app.document.set_dirty(app.saved_step != 0);
  // Pixels held for a lift or a paste came from the image that is gone.
  app.edit.drop_held_pixels();
  app.done_with_change();
}

// The newest snapshot goes without becoming the image. `still_shown`: the image shown is still
// the one it holds (the step changed nothing).
void drop_newest_snapshot(TabState& state, bool still_shown) {
  state.undo_stack.pop_back();
  if (state.saved_step && *state.saved_step < 0) {
    if (*state.saved_step == -1 && !still_shown) {
      state.saved_step.reset();
    } else {
      ++*state.saved_step;
    }
  }
  if (still_shown) state.document.set_dirty(state.saved_step != 0);
}

}  // namespace

void forget_overwritten_save(TabState& state) {
  if (state.saved_step == 0 && state.document.dirty()) state.saved_step.reset();
}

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
    for_each_snapshot(state, [&bytes](const ImageDocument& snapshot) { bytes += whole_tile_bytes(snapshot); });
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
    TabState* longest = undo_stack.size() > 1 ? &working_state() : nullptr;
    for (PaintTab& tab : tabs) {
      if (tab.id == active_tab_id || tab.undo_stack.empty()) continue;
      if (!longest || tab.undo_stack.size() > longest->undo_stack.size()) longest = &tab;
    }
    if (!longest) break;
    longest->undo_stack.erase(longest->undo_stack.begin());
    forget_unreachable_save(*longest);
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
  forget_overwritten_save(*this);
  // A copy shares the tiles; the edit that follows copies only the tiles it writes.
  undo_stack.push_back(document);
  // A new change ends every redo path, the one to the saved image too.
  if (saved_step > 0) {
    saved_step.reset();
  } else if (saved_step) {
    --*saved_step;
  }
  redo_stack.clear();
  // The image shown now stands at a step of its own, which no save has written yet.
  document.set_dirty(true);
  if (undo_stack.size() > HISTORY_LIMIT) undo_stack.erase(undo_stack.begin());
  forget_unreachable_save(*this);
  trim_history_to_budget();
}

void PaintApp::take_back_step() {
  if (!undo_stack.empty()) drop_newest_snapshot(*this, true);
}

void PaintApp::join_previous_step() {
  if (undo_stack.size() > 1) drop_newest_snapshot(*this, false);
}

EditScope::EditScope(PaintApp& app) : app_(app) { app_.begin_edit(); }

EditScope::~EditScope() { app_.done_with_change(); }

EditScope PaintApp::edit_scope() { return EditScope(*this); }

// Undoing moves the saved image one step further ahead; redoing, one step further back.
void PaintApp::undo() { swap_in_snapshot(*this, undo_stack, redo_stack, 1); }

void PaintApp::redo() { swap_in_snapshot(*this, redo_stack, undo_stack, -1); }

}  // namespace zorvel
