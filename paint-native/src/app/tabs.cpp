#include "app/tabs.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/file_io.hpp"
#include "app/status.hpp"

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
  static_cast<TabState&>(*tab) = working_state();
  tab->title = tab_title(tab->id, tab->path);
}

// Whatever was selected or typed belonged to the image that is leaving: it goes without
// being committed. Callers that keep the image put a dragged block down first.
void PaintApp::load_tab(const PaintTab& tab) {
  edit.reset();
  active_tab_id = tab.id;
  working_state() = tab;
}

void PaintApp::activate_tab(std::uint64_t id) {
  if (id == active_tab_id) return;
  const auto tab = std::ranges::find(tabs, id, &PaintTab::id);
  if (tab == tabs.end()) return;
  put_down_lifted_selection();
  sync_active_tab();
  load_tab(*tab);
  std::string message(texts.tab);
  message += ' ';
  message += tab->title;
  status = std::move(message);
  canvas_texture.reset();
}

void PaintApp::open_new_tab() {
  put_down_lifted_selection();
  sync_active_tab();
  const std::uint64_t id = next_tab_id++;
  ImageDocument blank = ImageDocument::blank(BLANK_WIDTH, BLANK_HEIGHT, OPAQUE_WHITE.channels());
  tabs.push_back(PaintTab{TabState{.document = std::move(blank)}, tab_title(id, std::nullopt), id});
  load_tab(tabs.back());
  std::string message(texts.new_tab);
  message += ' ';
  message += std::to_string(id);
  status = std::move(message);
  canvas_texture.reset();
}

void PaintApp::close_tab(std::uint64_t id) {
  if (tabs.size() < 2) return;
  if (std::ranges::find(tabs, id, &PaintTab::id) == tabs.end()) return;
  if (!confirm_discard(id, Departure::CloseTab)) return;
  const auto tab = std::ranges::find(tabs, id, &PaintTab::id);
  const auto index = static_cast<std::size_t>(tab - tabs.begin());
  tabs.erase(tab);
  if (id != active_tab_id) return;
  // The closed tab's working state goes with it; the neighbour that took its place, or the
  // new last tab, becomes active.
  load_tab(tabs[std::min(index, tabs.size() - 1)]);
  canvas_texture.reset();
}

void PaintApp::replace_document(ImageDocument replacement) {
  // No path (callers that know one set it afterwards), no history, no detail message; clean
  // unless the image comes with changes of its own.
  const bool changed = replacement.dirty();
  working_state() = TabState{.document = std::move(replacement)};
  if (changed) saved_step.reset();
  edit.reset();
  sync_active_tab();
  canvas_texture.reset();
}

bool PaintApp::confirm_discard(std::uint64_t id, Departure departure) {
  bool dirty = false;
  if (id == active_tab_id) {
    dirty = document.dirty();
  } else if (const auto tab = std::ranges::find(tabs, id, &PaintTab::id); tab != tabs.end()) {
    dirty = tab->document.dirty();
  }
  if (!dirty) return true;
  // The alert is modal and belongs to the main thread; elsewhere nothing may be lost.
  if (!desktop.is_main_thread()) return false;
  switch (ask_about_unsaved_changes(departure)) {
    case CloseAnswer::DontSave:
      return true;
    case CloseAnswer::SaveAndClose:
      // A cancelled or failed save keeps the image; a failure says why in the status line.
      return file_io::save_tab(*this, id) == file_io::SaveOutcome::Saved;
    case CloseAnswer::Cancel:
      break;
  }
  return false;
}

std::string PaintApp::window_title() const {
  std::string title;
  if (document.dirty()) title += UNSAVED_MARKER;
  title += tab_title(active_tab_id, path);
  title += " \u2014 ";
  title += texts.app_name;
  return title;
}

std::vector<PaintTabBarItem> PaintApp::tab_bar_items() const {
  std::vector<PaintTabBarItem> items;
  items.reserve(tabs.size());
  for (const PaintTab& tab : tabs) {
    const bool active = tab.id == active_tab_id;
    items.push_back(PaintTabBarItem{.title = tab.title,
                                    .id = tab.id,
                                    .active = active,
                                    .closable = tabs.size() > 1,
                                    .unsaved = active ? document.dirty() : tab.document.dirty()});
  }
  return items;
}

}  // namespace zorvel
