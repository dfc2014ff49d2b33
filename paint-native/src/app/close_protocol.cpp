// The window's close: unsaved work is asked about (save every dirty tab, discard, or stay)
// before the window closes, also when an update is about to end the program.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/status.hpp"

namespace zorvel {

using file_io::SaveOutcome;

bool PaintApp::has_unsaved_changes() const {
  if (document.dirty()) return true;
  return std::ranges::any_of(tabs,
                             [this](const PaintTab& tab) { return tab.id != active_tab_id && tab.document.dirty(); });
}

CloseAnswer PaintApp::ask_about_unsaved_changes(Departure departure) {
  // The question and its first button, for what saving comes before.
  const auto [question, save_and_go] = [&]() -> std::pair<std::string_view, std::string_view> {
    switch (departure) {
      case Departure::CloseWindow:
        break;
      case Departure::CloseTab:
        return {extra_texts.save_before_closing_tab, extra_texts.save_and_close_tab};
      case Departure::OpenImage:
        return {extra_texts.save_before_opening, extra_texts.save_and_open};
      case Departure::NewImage:
        return {extra_texts.save_before_new_image, extra_texts.save_and_new_image};
      case Departure::Update:
        return {extra_texts.save_before_update, extra_texts.save_and_update};
    }
    return {texts.save_before_closing, texts.save_and_close};
  }();
  const CloseAnswer answer =
      desktop.unsaved_changes_alert(texts.unsaved_changes, question, save_and_go, texts.dont_save, texts.cancel);
  // Not asked at all: the window stays, and the status line says why.
  if (answer == CloseAnswer::Cancel) {
    if (auto why = desktop.panels_unavailable()) status = with_error(texts.unsaved_changes, *why);
  }
  return answer;
}

void PaintApp::run_close_protocol() {
  close_prompt_pending = false;
  if (!desktop.is_main_thread()) {
    close_confirmed = false;
    return;
  }
  switch (ask_about_unsaved_changes(Departure::CloseWindow)) {
    case CloseAnswer::DontSave:
      close_confirmed = true;
      shell.close_window();
      break;
    case CloseAnswer::SaveAndClose:
      switch (save_dirty_tabs()) {
        case SaveOutcome::Saved:
          close_confirmed = false;
          shell.close_window();
          break;
        case SaveOutcome::Failed:
          // The status line names the tab and the reason; the window shows it before the
          // question comes back.
          close_prompt_after_reason = true;
          close_prompt_pending = true;
          break;
        case SaveOutcome::Cancelled:
          // The window stays open and the question comes back next frame.
          close_prompt_pending = true;
          break;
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
  switch (ask_about_unsaved_changes(Departure::Update)) {
    case CloseAnswer::SaveAndClose:
      // A failure says why in the status line, and the update stays on offer.
      return save_dirty_tabs() == SaveOutcome::Saved;
    case CloseAnswer::DontSave:
      return true;
    case CloseAnswer::Cancel:
      return false;
  }
  return false;
}

// Each dirty tab is saved where it is: the active tab keeps its selection, lifted pixels
// and unfinished text, and the window stays on it whatever the answers.
SaveOutcome PaintApp::save_dirty_tabs() {
  std::vector<std::uint64_t> ids;
  for (const PaintTab& tab : tabs) ids.push_back(tab.id);
  for (const std::uint64_t id : ids) {
    const bool dirty = id == active_tab_id ? document.dirty() : std::ranges::any_of(tabs, [id](const PaintTab& tab) {
      return tab.id == id && tab.document.dirty();
    });
    if (!dirty) continue;
    if (const SaveOutcome outcome = file_io::save_tab(*this, id); outcome != SaveOutcome::Saved) return outcome;
  }
  return SaveOutcome::Saved;
}

}  // namespace zorvel
