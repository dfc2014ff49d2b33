#pragma once

// One image per tab. The active tab's live state is PaintApp's working TabState; every tab
// keeps its own copy, brought up to date by PaintApp::sync_active_tab. The tab operations
// themselves are PaintApp methods, defined in tabs.cpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "paint_core/document.hpp"

namespace zorvel {

// What a tab keeps of its own. PaintApp holds the active tab's as its working state, and the
// tab operations copy it whole in either direction, so a field added here travels with its tab.
struct TabState {
  paint_core::ImageDocument document;
  std::optional<std::filesystem::path> path;
  std::string status_detail;
  std::vector<paint_core::ImageDocument> undo_stack;  // oldest first
  std::vector<paint_core::ImageDocument> redo_stack;  // newest last
  // Where the image as last opened or saved lies in the history, counted in steps from the
  // image shown: 0 is the image shown, -n the one n undos back, +n the one n redos ahead;
  // none once no step leads back to it. Undo and redo leave the image clean exactly at 0.
  std::optional<std::ptrdiff_t> saved_step = 0;
};

// After a change to the image shown that took no step of its own (a stroke or a selection
// move going on after a save): the saved image was written over, and nothing leads back to it.
void forget_overwritten_save(TabState& state);

struct PaintTab : TabState {
  std::string title;
  std::uint64_t id = 0;
};

// What the tab strip draws for one tab, built anew every frame.
struct PaintTabBarItem {
  std::string title;
  std::uint64_t id = 0;
  bool active = false;
  bool closable = false;
  bool unsaved = false;  // drawn with a marker before the title
};

// The file name of the path, or "Untitled " and the id.
std::string tab_title(std::uint64_t id, const std::optional<std::filesystem::path>& path);

}  // namespace zorvel
