// Shortcuts and menu commands: what each key combination and each entry of the menu bar does.

#include <cstdint>
#include <utility>

#include "app.hpp"
#include "file_io.hpp"

namespace zorvel {

using paint_core::ImageDocument;

// Runs the commands for one frame's key presses. The tests are mostly independent, so several
// shortcuts pressed in the same frame all act, in the order written here; only the pairs that
// would conflict (undo and redo, copy and cut) exclude each other.
void PaintApp::handle_shortcuts(const FrameKeys& frame_keys) {
  // A text field with the keyboard has had its editing keys (paste, undo, the arrows...) this
  // frame; they must not act on the image as well.
  const FrameKeys keys = text_field_focused ? frame_keys.without_text_editing() : frame_keys;
  // From here on, test keys and not frame_keys, or a focused text field's editing keys would reach
  // the image too.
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
  // Shift is let through because it sets the distance below; command and alt rule a nudge out.
  const auto plain = [](const Modifiers& m) { return !m.command() && !m.alt; };
  const std::pair<Key, std::pair<std::int32_t, std::int32_t>> nudges[] = {
      {Key::Left, {-1, 0}}, {Key::Right, {1, 0}}, {Key::Up, {0, -1}}, {Key::Down, {0, 1}}};
  // Goes through every press instead of using find, so each arrow press of the frame counts with
  // its own modifiers: Shift+Right and then Down nudge by (10, 0) and then by (0, 1).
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
  // Any press of Z in this frame, whatever its modifiers, rules out Y, so one frame cannot undo
  // and then redo, or redo twice.
  if (!keys.was_pressed(Key::Z) && keys.find(Key::Y, command)) {
    handle_native_menu_command(NativeMenuCommand::RedoPaintEdit);
  }
  if (keys.find(Key::C, command_or_control)) {
    // Copy wins over cut when both arrive in one frame. The was_pressed test below also blocks the
    // cut when C was pressed without a modifier that makes it a copy.
    handle_native_menu_command(NativeMenuCommand::CopyPaintSelection);
  } else if (!keys.was_pressed(Key::C) && keys.find(Key::X, command_or_control)) {
    handle_native_menu_command(NativeMenuCommand::CutPaintSelection);
  }
  // Called directly: the Delete key keeps the detail message that the menu command clears.
  if (keys.find(Key::Delete, [](const Modifiers& m) { return !m.command(); })) delete_selection();
}

// Carries out one menu entry; the undo, redo, copy, cut and quit shortcuts come through here as
// well, so a change to those cases alters the keys too. The switch has no default: a command
// without a case does nothing.
void PaintApp::handle_native_menu_command(NativeMenuCommand command) {
  using C = NativeMenuCommand;
  switch (command) {
    case C::NewFile:
      // The blank image replaces the current one only if confirm_discard returns true; on false
      // this command changes nothing further.
      if (confirm_discard(active_tab_id, Departure::NewImage))
        replace_document(ImageDocument::blank(BLANK_WIDTH, BLANK_HEIGHT, OPAQUE_WHITE.channels()));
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
      // With an empty undo stack this only clears the status detail. Otherwise the current image
      // moves to the redo stack, from which the redo command takes it back.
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
      // Cleared before the deletion, so that a detail message set during the deletion would not be
      // wiped.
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
      // Only raises a flag, so when this comes from the shortcut the remaining key tests of the
      // frame still run. The repaint request asks for another frame, so an idle window need not
      // wait for input before going on.
      quit_requested = true;
      shell.request_repaint();
      break;
    case C::FitPaintZoom:
      fit_zoom();
      break;
  }
}

}  // namespace zorvel
