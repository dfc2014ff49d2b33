#include "app.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include <unistd.h>

#include "document_events.hpp"
#include "file_io.hpp"
#include "paint_core/utf8.hpp"
#include "status.hpp"
#include "toolbar_icons.hpp"

namespace zorvel {

using paint_core::ImageDocument;

namespace {

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += ' ';
  out += b;
  return out;
}

// Straight RGBA to the toolkit's premultiplied form.
Color premultiplied(paint_core::Rgba straight) {
  if (straight.a == 0) return Color{0, 0, 0, 0};
  if (straight.a == 255) return straight;
  // c * a / 255 never lies exactly halfway between two integers, so this rounds to nearest.
  const auto scale = [a = unsigned{straight.a}](std::uint8_t c) {
    return static_cast<std::uint8_t>((unsigned{c} * a + 127) / 255);
  };
  return Color{scale(straight.r), scale(straight.g), scale(straight.b), straight.a};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Start-up

std::unique_ptr<PaintApp> PaintApp::new_with_initial_path(Shell& shell, Desktop& desktop,
                                                          std::optional<std::filesystem::path> initial_path) {
  const auto language = paint_core::Language::from_os_code(os_language_code());
  auto app = std::make_unique<PaintApp>(shell, desktop, InterfaceTexts::for_language(language));
  app->deferred_open = std::move(initial_path);
  return app;
}

// Worker threads outlive whatever they were started from; they reach the window only
// through this link, which the application cuts when it goes.
struct PaintApp::RepaintLink {
  std::mutex mutex;
  Shell* shell = nullptr;
};

PaintApp::PaintApp(Shell& window, Desktop& desk, InterfaceTexts interface_texts,
                   std::optional<std::filesystem::path> initial_path)
    : shell(window), desktop(desk), document(ImageDocument::blank(BLANK_WIDTH, BLANK_HEIGHT, OPAQUE_WHITE)),
      status(interface_texts.app_name), extra_texts(ExtraTexts::matching(interface_texts)), texts(interface_texts),
      repaint_link_(std::make_shared<RepaintLink>()), updates(worker_repaint()) {
  repaint_link_->shell = &window;
  tabs.push_back(PaintTab{.title = tab_title(1, std::nullopt), .document = document, .id = 1});
  if (initial_path) file_io::open_image_path(*this, std::move(*initial_path));
}

PaintApp::~PaintApp() {
  std::lock_guard lock(repaint_link_->mutex);
  repaint_link_->shell = nullptr;
}

std::function<void()> PaintApp::worker_repaint() const {
  return [link = repaint_link_] {
    std::lock_guard lock(link->mutex);
    if (link->shell) link->shell->request_repaint();
  };
}

// ---------------------------------------------------------------------------------------
// Frame driver

void PaintApp::raw_input_hook() {
  std::vector<std::filesystem::path> paths;
  for (auto& dropped : shell.take_dropped_files()) {
    if (dropped) paths.push_back(std::move(*dropped));
  }
  open_first_of(paths);
}

void PaintApp::open_first_of(const std::vector<std::filesystem::path>& paths) {
  // The first file that reads wins; a "cancel" to the unsaved-changes question ends the
  // attempt rather than asking again for the next file.
  for (const auto& candidate : paths) {
    if (auto image = file_io::read_image(*this, candidate)) {
      file_io::show_opened_image(*this, std::move(*image), candidate);
      break;
    }
  }
}

void PaintApp::update(const FrameKeys& keys, const std::function<void(PaintApp&)>& layout) {
  // The visuals (dark or light) belong to the window's layout. The hand-over listener that
  // feeds the open-document queue is started by the entry point before the window opens.
  // The window appears after the first frame and the second fills it; the file is shown on
  // the third (its decoding may have started before the window), so the user sees the window
  // while a big image decodes.
  if (deferred_open && frames > 1) {
    auto initial = *std::exchange(deferred_open, std::nullopt);
    if (deferred_read.valid()) {
      file_io::show_read_result(*this, deferred_read.get(), std::move(initial));
    } else {
      file_io::open_image_path(*this, std::move(initial));
    }
  } else if (deferred_open) {
    shell.request_repaint();
  }
  ++frames;
  open_first_of(drain_open_document_paths());
  // One whole-image write's worth of tiles, ready before the user asks for it; small images
  // fault their memory in quickly enough and keep nothing in reserve.
  const std::size_t image_bytes = std::size_t{document.tiles_x()} * document.tiles_y() *
                                  paint_core::ImageDocument::TILE_STRIDE * paint_core::ImageDocument::TILE_SIZE;
  if (image_bytes >= SPARE_TILES_FROM_BYTES) spare_tiles.request(std::min(history_budget, image_bytes));

  if (updates.drain([this] { return confirm_quit_for_update(); })) {
    // The installer waits for this process to end. It ends through the window's close, so
    // the run loop returns and the window, the graphics and the hand-over socket go in order.
    close_confirmed = true;
    shell.close_window();
  }
  updates.maybe_start_auto_check(std::chrono::steady_clock::now());
  shell.request_repaint_after(UPDATE_CHECK_INTERVAL_SECONDS);

  // The menu strip is drawn from system_menus(texts) by the title row every frame; there is
  // nothing to install beyond noting that the first frame has run.
  menu_installed = true;

  for (const NativeMenuCommand command : drain_commands()) handle_native_menu_command(command);

  // File > Quit runs the window's close protocol.
  const bool quit = std::exchange(quit_requested, false);
  if (shell.close_requested() || quit) {
    // Unsaved work in any tab stops the close, not only in the active one.
    if (has_unsaved_changes() && !close_confirmed) {
      close_prompt_pending = true;
      if (!quit) shell.cancel_close();
    } else {
      close_prompt_pending = false;
      if (quit) shell.close_window();
      // Used up: a file handed over as the window closes keeps it open, and the answer
      // covered what was unsaved then, not the edits that come after.
      close_confirmed = false;
    }
  }

  if (layout) layout(*this);

  if (close_prompt_pending) run_close_protocol();
  handle_shortcuts(keys);
  if (std::string title = window_title(); title != shown_title) {
    shell.set_title(title);
    shown_title = std::move(title);
  }
}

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

void PaintApp::handle_shortcuts(const FrameKeys& keys) {
  const auto command = [](const Modifiers& m) { return m.command(); };
  const auto command_or_control = [](const Modifiers& m) { return m.command() || m.ctrl; };

  if (keys.find(Key::V, command)) paste_clipboard_image();
  if (keys.find(Key::O, command)) file_io::open_dialog(*this);
  if (const KeyPress* s = keys.find(Key::S, command)) {
    if (s->modifiers.shift) {
      file_io::save_as_dialog(*this);
    } else {
      file_io::save_dialog(*this);
    }
  }
  if (keys.find(Key::Q, command)) handle_native_menu_command(NativeMenuCommand::QuitApp);
  if (keys.find(Key::ZoomIn, command)) zoom_in();
  if (keys.find(Key::ZoomOut, command)) zoom_out();
  if (keys.find(Key::Digit0, command)) reset_zoom();
  if (keys.find(Key::Digit9, command)) fit_zoom();
  const auto plain = [](const Modifiers& m) { return !m.command() && !m.alt; };
  const std::pair<Key, std::pair<std::int32_t, std::int32_t>> nudges[] = {
      {Key::Left, {-1, 0}}, {Key::Right, {1, 0}}, {Key::Up, {0, -1}}, {Key::Down, {0, 1}}};
  for (const KeyPress& press : keys.pressed) {
    for (const auto& [key, step] : nudges) {
      if (press.key != key || !plain(press.modifiers)) continue;
      const std::int32_t distance = press.modifiers.shift ? 10 : 1;
      nudge_selection(step.first * distance, step.second * distance);
    }
  }
  if (keys.find(Key::T, command)) open_new_tab();
  if (const KeyPress* z = keys.find(Key::Z, command)) {
    handle_native_menu_command(z->modifiers.shift ? NativeMenuCommand::RedoPaintEdit
                                                  : NativeMenuCommand::UndoPaintEdit);
  }
  if (!keys.was_pressed(Key::Z) && keys.find(Key::Y, command)) {
    handle_native_menu_command(NativeMenuCommand::RedoPaintEdit);
  }
  if (keys.find(Key::C, command_or_control)) {
    handle_native_menu_command(NativeMenuCommand::CopyPaintSelection);
  } else if (!keys.was_pressed(Key::C) && keys.find(Key::X, command_or_control)) {
    handle_native_menu_command(NativeMenuCommand::CutPaintSelection);
  }
  // Called directly: the Delete key keeps the detail message that the menu command clears.
  if (keys.find(Key::Delete, [](const Modifiers& m) { return !m.command(); })) delete_selection();
}

void PaintApp::handle_native_menu_command(NativeMenuCommand command) {
  using C = NativeMenuCommand;
  switch (command) {
    case C::NewFile:
      if (confirm_discard(active_tab_id))
        replace_document(ImageDocument::blank(BLANK_WIDTH, BLANK_HEIGHT, OPAQUE_WHITE));
      break;
    case C::OpenFile:
      file_io::open_dialog(*this);
      break;
    case C::SaveFile:
      file_io::save_dialog(*this);
      break;
    case C::SaveFileAs:
      file_io::save_as_dialog(*this);
      break;
    case C::NewPaintTab:
      open_new_tab();
      break;
    case C::ClosePaintTab:
      close_tab(active_tab_id);
      break;
    case C::UndoPaintEdit:
      undo();
      break;
    case C::RedoPaintEdit:
      redo();
      break;
    case C::SelectAllPaint:
      select_all();
      break;
    case C::PasteClipboardImage:
      paste_clipboard_image();
      break;
    case C::CopyPaintSelection:
      copy_selection();
      break;
    case C::CutPaintSelection:
      cut_selection();
      break;
    case C::DeletePaintSelection:
      clear_status_detail();
      delete_selection();
      break;
    case C::PastePaintSelection:
      paste_selection();
      break;
    case C::CropPaintImage:
      crop_center();
      break;
    case C::ResizePaintImageSmall:
      resize_by_percent(50);
      break;
    case C::ResizePaintImageLarge:
      resize_by_percent(200);
      break;
    case C::RotatePaintImage:
      rotate_right();
      break;
    case C::RotatePaintImageLeft:
      rotate_left();
      break;
    case C::RotatePaintImageHalfTurn:
      rotate_180();
      break;
    case C::FlipPaintImageHorizontal:
      flip_horizontal();
      break;
    case C::FlipPaintImageVertical:
      flip_vertical();
      break;
    case C::ZoomPaintOut:
      zoom_out();
      break;
    case C::ResetPaintZoom:
      reset_zoom();
      break;
    case C::ZoomPaintIn:
      zoom_in();
      break;
    case C::ShowPaintAbout:
      show_about = true;
      break;
    case C::QuitApp:
      quit_requested = true;
      shell.request_repaint();
      break;
    case C::FitPaintZoom:
      fit_zoom();
      break;
  }
}

// ---------------------------------------------------------------------------------------
// History

std::size_t PaintApp::default_history_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{1} << 30;
  return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size);
}

std::size_t PaintApp::history_bytes() const {
  std::vector<const ImageDocument*> live{&document};
  std::vector<const ImageDocument*> all{&document};
  const auto add_history = [&all](const std::vector<ImageDocument>& stack) {
    for (const ImageDocument& snapshot : stack) all.push_back(&snapshot);
  };
  add_history(undo_stack);
  add_history(redo_stack);
  for (const PaintTab& tab : tabs) {
    if (tab.id == active_tab_id) continue;
    live.push_back(&tab.document);
    all.push_back(&tab.document);
    add_history(tab.undo_stack);
    add_history(tab.redo_stack);
  }
  return ImageDocument::distinct_tile_bytes(all) - ImageDocument::distinct_tile_bytes(live);
}

void PaintApp::trim_history_to_budget() {
  // Counting shared tiles walks every snapshot; only needed when the histories could hold
  // more than the budget even if nothing were shared.
  const auto bound = [](const std::vector<ImageDocument>& stack) {
    std::size_t bytes = 0;
    for (const ImageDocument& snapshot : stack) {
      bytes += std::size_t{snapshot.tiles_x()} * snapshot.tiles_y() *
               (std::size_t{ImageDocument::TILE_SIZE} * ImageDocument::TILE_SIZE * 4);
    }
    return bytes;
  };
  std::size_t upper = bound(undo_stack) + bound(redo_stack);
  for (const PaintTab& tab : tabs) {
    if (tab.id != active_tab_id) upper += bound(tab.undo_stack) + bound(tab.redo_stack);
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

void PaintApp::undo() {
  clear_status_detail();
  if (undo_stack.empty()) return;
  ImageDocument snapshot = std::move(undo_stack.back());
  undo_stack.pop_back();
  redo_stack.push_back(std::move(document));
  document = std::move(snapshot);
  // Pixels held for a lift or a paste came from the image that is gone.
  edit.drop_held_pixels();
  done_with_change();
}

void PaintApp::redo() {
  clear_status_detail();
  if (redo_stack.empty()) return;
  ImageDocument snapshot = std::move(redo_stack.back());
  redo_stack.pop_back();
  undo_stack.push_back(std::move(document));
  document = std::move(snapshot);
  edit.drop_held_pixels();
  done_with_change();
}

// ---------------------------------------------------------------------------------------
// Image and view commands

void PaintApp::whole_image_command(void (ImageDocument::*operation)()) {
  begin_edit();
  (document.*operation)();
  // A lifted selection is dropped without being stamped.
  edit.drop_selection();
  done_with_change();
}

void PaintApp::rotate_right() { whole_image_command(&ImageDocument::rotate_right); }
void PaintApp::rotate_left() { whole_image_command(&ImageDocument::rotate_left); }
void PaintApp::rotate_180() { whole_image_command(&ImageDocument::rotate_180); }
void PaintApp::flip_horizontal() { whole_image_command(&ImageDocument::flip_horizontal); }
void PaintApp::flip_vertical() { whole_image_command(&ImageDocument::flip_vertical); }

void PaintApp::crop_center() {
  SelectionRect rect;
  if (edit.selection) {
    rect = *edit.selection;
  } else {
    const std::uint32_t w = document.width();
    const std::uint32_t h = document.height();
    rect.width = std::max(w / 2, 1u);
    rect.height = std::max(h / 2, 1u);
    rect.left = w > rect.width ? (w - rect.width) / 2 : 0;
    rect.top = h > rect.height ? (h - rect.height) / 2 : 0;
  }
  begin_edit();
  document.crop(rect.left, rect.top, rect.width, rect.height);
  // What lay under the selection was addressed in the old coordinates.
  edit.drop_selection();
  done_with_change();
}

bool PaintApp::fits_memory_cap(std::uint64_t width, std::uint64_t height) {
  return ImageDocument::fits_memory_cap(width, height);
}

bool PaintApp::check_memory_cap(std::uint64_t width, std::uint64_t height) {
  if (fits_memory_cap(width, height)) return true;
  report_image_too_large(width, height);
  return false;
}

void PaintApp::report_image_too_large(std::uint64_t width, std::uint64_t height) {
  status = std::string(extra_texts.image_too_large) + ' ' + std::to_string(width) + " x " + std::to_string(height);
}

void PaintApp::resize_by_percent(std::uint32_t percent) {
  if (percent == 0) return;
  const auto scaled = [percent](std::uint32_t size) {
    const std::uint64_t value = std::uint64_t{size} * percent / 100;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 1, std::numeric_limits<std::uint32_t>::max()));
  };
  const std::uint32_t width = scaled(document.width());
  const std::uint32_t height = scaled(document.height());
  if (!check_memory_cap(width, height)) return;
  begin_edit();
  document.resize(width, height);
  edit.drop_held_pixels();
  done_with_change();
}

namespace {

float stepped_zoom(float zoom, float step) {
  const float z = zoom + step;
  if (!std::isfinite(z)) return 1.0f;
  return std::clamp(z, MIN_ZOOM, MAX_ZOOM);
}

}  // namespace

void PaintApp::zoom_in() {
  clear_status_detail();
  zoom = stepped_zoom(zoom, 0.1f);
  status = join(texts.zoom_status, std::to_string(std::lround(zoom * 100.0f)) + "%");
}

void PaintApp::zoom_out() {
  clear_status_detail();
  zoom = stepped_zoom(zoom, -0.1f);
  status = join(texts.zoom_status, std::to_string(std::lround(zoom * 100.0f)) + "%");
}

void PaintApp::fit_zoom() {
  clear_status_detail();
  const auto [room_w, room_h] = workspace_size;
  const float w = static_cast<float>(std::max(document.width(), 1u));
  const float h = static_cast<float>(std::max(document.height(), 1u));
  // The canvas keeps a margin for its handles on every side; a zoom of 1 is one pixel a
  // physical pixel, so the device scale turns points into zoom.
  const float fit = shell.device_scale() * std::min((room_w - 2.0f * FIT_MARGIN) / w, (room_h - 2.0f * FIT_MARGIN) / h);
  if (std::isfinite(fit) && fit > 0.0f) zoom = std::clamp(std::floor(fit * 100.0f) / 100.0f, MIN_ZOOM, MAX_ZOOM);
  status = join(texts.zoom_status, std::to_string(std::lround(zoom * 100.0f)) + "%");
}

void PaintApp::zoom_by_steps(float steps) {
  clear_status_detail();
  zoom = stepped_zoom(zoom, 0.1f * steps);
  status = join(texts.zoom_status, std::to_string(std::lround(zoom * 100.0f)) + "%");
}

bool PaintApp::nudge_selection(std::int32_t dx, std::int32_t dy) {
  if (!edit.selection || edit.moving_selection || edit.resizing_selection || edit.canvas_resize || edit.text_edit) {
    return false;
  }
  const SelectionRect rect = *edit.selection;
  const bool continuing = nudge_edit_count == edit_count;
  if (!begin_selection_move(static_cast<std::int32_t>(rect.left), static_cast<std::int32_t>(rect.top))) return false;
  // A run of nudges is one step: the lift just recorded the previous nudge's result.
  if (continuing && undo_stack.size() > 1) undo_stack.pop_back();
  const auto axis = [](std::uint32_t start, std::int32_t delta, std::uint32_t size, std::uint32_t image) {
    const std::int64_t room = std::int64_t{image} - size;
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::int64_t{start} + delta, 0, std::max<std::int64_t>(room, 0)));
  };
  // What was lifted, not the rectangle: a selection left reaching outside an image that
  // shrank under it lifts only the part inside.
  const std::uint32_t width = edit.moving_selection->image.width();
  const std::uint32_t height = edit.moving_selection->image.height();
  const SelectionRect target{axis(rect.left, dx, width, document.width()),
                             axis(rect.top, dy, height, document.height()), width, height};
  commit_selection_move(target);
  edit.drag_start.reset();
  edit.last_point.reset();
  nudge_edit_count = edit_count;
  shell.request_repaint();
  return true;
}

void PaintApp::reset_zoom() {
  clear_status_detail();
  zoom = 1.0f;
  status = join(texts.zoom_status, texts.zoom_reset);
}

void PaintApp::increase_stroke_size() {
  clear_status_detail();
  stroke_size = std::min(stroke_size + 1, MAX_STROKE_SIZE);
  status = join(texts.size_status, std::to_string(stroke_size) + " px");
}

void PaintApp::decrease_stroke_size() {
  clear_status_detail();
  stroke_size = stroke_size <= MIN_STROKE_SIZE ? MIN_STROKE_SIZE : std::min(stroke_size - 1, MAX_STROKE_SIZE);
  status = join(texts.size_status, std::to_string(stroke_size) + " px");
}

void PaintApp::drop_idle_selection() {
  if (edit.selection && !edit.moving_selection && !edit.resizing_selection && !edit.canvas_resize) {
    edit.selection.reset();
    edit.selection_underlay.reset();
  }
}

void PaintApp::activate_tool(Tool requested) {
  clear_status_detail();
  if (requested == Tool::ColorPicker && tool == Tool::ColorPicker) {
    picked_color.reset();
    tool = Tool::Pencil;
    drop_idle_selection();
    status = texts.picker_cleared;
    return;
  }
  tool = requested;
  if (tool == Tool::Select) return;
  drop_idle_selection();
  if (tool == Tool::ColorPicker) status = texts.picker_hint;
}

void PaintApp::pick_primary_color(std::int32_t x, std::int32_t y) {
  clear_status_detail();
  if (x < 0 || y < 0) return;
  const auto pixel = document.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  if (!pixel) return;
  const Color color = premultiplied(*pixel);
  primary_color = color;
  text_color = color;
  picked_color = color;
  status = join(texts.color, std::to_string(color.r) + ", " + std::to_string(color.g) + ", " + std::to_string(color.b));
  status += texts.picker_selected;
}

// ---------------------------------------------------------------------------------------
// Text tool

void PaintApp::begin_text_edit(std::int32_t x, std::int32_t y) {
  clear_status_detail();
  edit.text_edit = TextEditState{
      .text = last_text,
      .x = x,
      .y = y,
      .size = std::clamp(text_size, MIN_TEXT_SIZE, MAX_TEXT_SIZE),
      .color = text_color,
      .background = text_background,
      .fill_background = text_fill_background,
      .bold = text_bold,
      .request_focus = true,
  };
  status = texts.text;
}

void PaintApp::stamp_text_sized(std::int32_t x, std::int32_t y, std::uint32_t size) {
  const std::string_view trimmed = paint_core::utf8::trim_white_space(last_text);
  if (trimmed.empty()) return;
  text_size = std::clamp(size, MIN_TEXT_SIZE, MAX_TEXT_SIZE);
  begin_edit();
  document.draw_text_styled(x, y, trimmed,
                            paint_core::TextStyle{.color = text_color,
                                                  .size = text_size,
                                                  .fill_background = text_fill_background,
                                                  .background = text_background,
                                                  .bold = text_bold});
  done_with_change();
}

}  // namespace zorvel
