#include "app/file_io.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "app/app.hpp"
#include "app/decode_client.hpp"
#include "app/status.hpp"
#include "paint_core/utf8.hpp"

namespace zorvel::file_io {

using paint_core::ImageDocument;

namespace {

bool has_svg_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  if (extension.size() != 4 || extension[0] != '.') return false;
  return paint_core::utf8::ascii_lower(std::string_view(extension).substr(1)) == "svg";
}

}  // namespace

std::span<const FileFilter> open_filters() {
  static const std::array<FileFilter, 1> filters{{{"Images", {"png", "jpg", "jpeg", "bmp", "svg", "tif", "tiff"}}}};
  return filters;
}

std::span<const FileFilter> save_filters() {
  static const std::array<FileFilter, 3> filters{{{"PNG", {"png"}}, {"JPEG", {"jpg", "jpeg"}}, {"BMP", {"bmp"}}}};
  return filters;
}

namespace {

// A panel that gave no file was cancelled, or could not be shown at all: then the status
// line says why.
void explain_missing_panel(PaintApp& app, std::string_view message) {
  if (auto why = app.desktop.panels_unavailable()) app.status = with_error(message, *why);
}

}  // namespace

bool open_dialog(PaintApp& app) {
  auto chosen = app.desktop.open_panel(open_filters());
  if (!chosen) {
    explain_missing_panel(app, app.texts.open_failed);
    return false;
  }
  return open_image_path(app, std::move(*chosen));
}

bool open_image_path(PaintApp& app, std::filesystem::path path) {
  return decode_client::open_paths(app, {std::move(path)});
}

bool show_opened_image(PaintApp& app, ImageDocument image, std::filesystem::path path) {
  const bool had_changes = app.document.dirty();
  if (!app.confirm_discard(app.active_tab_id, Departure::OpenImage)) return false;
  // Saving those changes may have written the very file being opened: what was read before
  // the question is gone from the disk then.
  std::error_code ignored;
  if (had_changes && !app.document.dirty() && app.path && std::filesystem::equivalent(*app.path, path, ignored)) {
    return decode_client::open_paths(app, {std::move(path)});
  }
  const bool svg = has_svg_extension(path);
  app.replace_document(std::move(image));
  if (!svg) app.path = std::move(path);
  app.sync_active_tab();
  app.status = app.texts.opened_image;
  return true;
}

bool save_dialog(PaintApp& app) {
  if (app.path) return save_to_path(app, *app.path);
  return save_as_dialog(app);
}

bool save_as_dialog(PaintApp& app) {
  // The panel starts at the image's own name and folder.
  auto chosen = app.desktop.save_panel(save_filters(), app.path ? app.path->string() : std::string(DEFAULT_SAVE_NAME));
  if (!chosen) {
    explain_missing_panel(app, app.texts.save_failed);
    return false;
  }
  return save_to_path(app, std::move(*chosen));
}

namespace {

// Writes one tab's image, from the active tab's working state or another tab's copy; on
// success the tab is marked as saved there.
std::expected<void, paint_core::PaintError> write_tab(PaintApp& app, TabState& state, std::filesystem::path path) {
  // A block dragged while the save was asked for is part of the picture the user sees.
  if (&state == &app.working_state()) app.put_down_lifted_selection();
  if (auto saved = state.document.save(path); !saved) return saved;
  state.saved_step = 0;
  state.status_detail = with_file_name(app.texts.saved_image, path);
  state.path = std::move(path);
  app.status = app.texts.saved_image;
  return {};
}

}  // namespace

bool save_to_path(PaintApp& app, std::filesystem::path path) {
  if (auto saved = write_tab(app, app.working_state(), std::move(path)); !saved) {
    app.status = error_status(app.extra_texts, app.texts.save_failed, saved.error());
    // An earlier "Saved image" must not stand beside the failure.
    app.clear_status_detail();
    return false;
  }
  app.sync_active_tab();
  return true;
}

SaveOutcome save_tab(PaintApp& app, std::uint64_t id) {
  const bool active = id == app.active_tab_id;
  const auto tab = std::ranges::find(app.tabs, id, &PaintTab::id);
  if (!active && tab == app.tabs.end()) return SaveOutcome::Cancelled;
  TabState& state = active ? app.working_state() : *tab;
  std::optional<std::filesystem::path> target = state.path;
  if (!target) target = app.desktop.save_panel(save_filters(), DEFAULT_SAVE_NAME);
  if (!target) {
    explain_missing_panel(app, app.texts.save_failed);
    return SaveOutcome::Cancelled;
  }
  if (auto saved = write_tab(app, state, std::move(*target)); !saved) {
    app.status =
        error_status(app.extra_texts, with_error(app.texts.save_failed, tab_title(id, state.path)), saved.error());
    state.status_detail.clear();
    if (active) app.sync_active_tab();
    return SaveOutcome::Failed;
  }
  if (active) {
    app.sync_active_tab();
  } else {
    tab->title = tab_title(tab->id, tab->path);
  }
  return SaveOutcome::Saved;
}

}  // namespace zorvel::file_io
