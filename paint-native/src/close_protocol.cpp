// The window's close: unsaved work is asked about (save every dirty tab, discard, or stay)
// before the window closes, also when an update is about to end the program.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app.hpp"

namespace zorvel {

bool PaintApp::has_unsaved_changes() const {
  if (document.dirty()) return true;
  return std::ranges::any_of(tabs,
                             [this](const PaintTab& tab) { return tab.id != active_tab_id && tab.document.dirty(); });
}

void PaintApp::run_close_protocol() {
  close_prompt_pending = false;
  if (!desktop.is_main_thread()) {
    close_confirmed = false;
    return;
  }
  const CloseAnswer answer = desktop.unsaved_changes_alert(texts.unsaved_changes, texts.save_before_closing,
                                                           texts.save_and_close, texts.dont_save, texts.cancel);
  switch (answer) {
    case CloseAnswer::DontSave:
      close_confirmed = true;
      shell.close_window();
      break;
    case CloseAnswer::SaveAndClose:
      if (save_dirty_tabs()) {
        close_confirmed = false;
        shell.close_window();
      } else {
        // Cancelled or failed: the window stays open and the question comes back next frame.
        close_prompt_pending = true;
      }
      break;
    case CloseAnswer::Cancel:
      close_confirmed = false;
      break;
  }
}

bool PaintApp::confirm_quit_for_update() {
  if (!has_unsaved_changes()) return true;
  if (!desktop.is_main_thread()) return false;
  const CloseAnswer answer = desktop.unsaved_changes_alert(texts.unsaved_changes, texts.save_before_closing,
                                                           texts.save_and_close, texts.dont_save, texts.cancel);
  switch (answer) {
    case CloseAnswer::SaveAndClose:
      return save_dirty_tabs();
    case CloseAnswer::DontSave:
      return true;
    case CloseAnswer::Cancel:
      return false;
  }
  return false;
}

// Each dirty tab is saved where it is: the active tab keeps its selection, lifted pixels
// and unfinished text, and the window stays on it whatever the answers.
bool PaintApp::save_dirty_tabs() {
  std::vector<std::uint64_t> ids;
  for (const PaintTab& tab : tabs) ids.push_back(tab.id);
  for (const std::uint64_t id : ids) {
    const bool dirty = id == active_tab_id ? document.dirty() : std::ranges::any_of(tabs, [id](const PaintTab& tab) {
      return tab.id == id && tab.document.dirty();
    });
    if (dirty && !save_tab(id)) return false;
  }
  return !has_unsaved_changes();
}

}  // namespace zorvel
