/*
 * Keeps several open images as tabs while the app edits one working copy held in its own fields.
 * Switching tabs or opening one first writes the working fields back to the active tab, then loads
 * the other tab into them and drops the transient edit state and the canvas texture. Closing the
 * active tab loads a neighbour without that write-back.
 */
#include "tabs.hpp"

#include <algorithm>

#include "app.hpp"
#include "status.hpp"

namespace zorvel {

using paint_core::ImageDocument;

std::string tab_title(std::uint64_t id, const std::optional<std::filesystem::path>& path) {
  if (path) {
    if (auto name = final_component(*path)) return std::move(*name);
  }
  return "Untitled " + std::to_string(id);
}

// Copies here share tiles with the working fields; no pixels are copied.
void PaintApp::sync_active_tab() {
  const auto tab = std::ranges::find(tabs, active_tab_id, &PaintTab::id);
  if (tab == tabs.end()) return;
  tab->document = document;
  tab->path = path;
  tab->status_detail = status_detail;
  tab->undo_stack = undo_stack;
  tab->redo_stack = redo_stack;
  tab->title = tab_title(tab->id, tab->path);
}

// Overwrites the working fields without saving them, so call sync_active_tab first when their
// contents must survive.
void PaintApp::load_tab(const PaintTab& tab) {
  active_tab_id = tab.id;
  document = tab.document;
  path = tab.path;
  status_detail = tab.status_detail;
  undo_stack = tab.undo_stack;
  redo_stack = tab.redo_stack;
}

// A lifted selection is dropped without being stamped and the text editor closes without
// committing: they belonged to the image that is leaving.
void PaintApp::drop_selection_state() {
  selection.reset();
  selection_underlay.reset();
  moving_selection.reset();
  resizing_selection.reset();
  canvas_resize.reset();
}

void PaintApp::discard_transient_edit_state() {
  selection.reset();
  moving_selection.reset();
  resizing_selection.reset();
  canvas_resize.reset();
  text_edit.reset();
}

void PaintApp::activate_tab(std::uint64_t id) {
  if (id == active_tab_id) return;
  sync_active_tab();
  const auto tab = std::ranges::find(tabs, id, &PaintTab::id);
  if (tab == tabs.end()) return;
  load_tab(*tab);
  discard_transient_edit_state();
  std::string message(texts.tab);
  message += ' ';
  // The iterator is still valid here: neither load_tab nor the discard adds or removes tabs.
  message += tab->title;
  status = std::move(message);
  canvas_texture.reset();
}

void PaintApp::open_new_tab() {
  sync_active_tab();
  const std::uint64_t id = next_tab_id++;
  ImageDocument blank = ImageDocument::blank(BLANK_WIDTH, BLANK_HEIGHT, OPAQUE_WHITE);
  tabs.push_back(PaintTab{.title = tab_title(id, std::nullopt), .document = blank, .id = id});
  // Loaded from the vector, which now owns the tab; the active id then refers to an entry that
  // sync_active_tab can find.
  load_tab(tabs.back());
  discard_transient_edit_state();
  std::string message(texts.new_tab);
  message += ' ';
  message += std::to_string(id);
  status = std::move(message);
  canvas_texture.reset();
}

// The last remaining tab cannot be closed, and closing a background tab leaves the working fields
// alone.
void PaintApp::close_tab(std::uint64_t id) {
  if (tabs.size() < 2) return;
  const auto tab = std::ranges::find(tabs, id, &PaintTab::id);
  if (tab == tabs.end()) return;
  // Taken before erase invalidates the iterator. Closing index 2 of three tabs leaves two, and
  // min(2, 1) picks index 1.
  const auto index = static_cast<std::size_t>(tab - tabs.begin());
  tabs.erase(tab);
  if (id != active_tab_id) return;
  // The closed tab's working state goes with it; the neighbour that took its place, or the
  // new last tab, becomes active.
  load_tab(tabs[std::min(index, tabs.size() - 1)]);
  discard_transient_edit_state();
  canvas_texture.reset();
}

// Reuses the active tab and its id for another image. The sync comes after the path, history and
// detail are cleared, so the tab does not keep the old ones; without a path its title becomes
// "Untitled" and the id.
void PaintApp::replace_document(ImageDocument replacement) {
  document = std::move(replacement);
  path.reset();
  undo_stack.clear();
  redo_stack.clear();
  drag_start.reset();
  last_point.reset();
  drop_selection_state();
  text_edit.reset();
  status_detail.clear();
  sync_active_tab();
  canvas_texture.reset();
}

std::vector<PaintTabBarItem> PaintApp::tab_bar_items() const {
  std::vector<PaintTabBarItem> items;
  items.reserve(tabs.size());
  for (const PaintTab& tab : tabs) {
    items.push_back(PaintTabBarItem{
        .title = tab.title, .id = tab.id, .active = tab.id == active_tab_id, .closable = tabs.size() > 1});
  }
  return items;
}

}  // namespace zorvel
