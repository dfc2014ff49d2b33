// Shortcuts and menu commands: the key bindings acted on, and what each command of the menu
// bar does.

#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>

#include "app/app.hpp"
#include "app/file_io.hpp"
#include "chrome/key_bindings.hpp"

namespace zorvel {

using paint_core::ImageDocument;

namespace {

// Turns the key presses of one frame into edits and carries out the menu commands.
// handle_shortcuts walks the binding table row by row: a row bound to a command goes through the
// switch in handle_native_menu_command, while deleting and nudging call the selection methods
// directly. A row may act only if it belongs to the Shortcuts pass and the key named in
// unless_pressed, if there is one, was not pressed in the same frame.
bool may_act(const KeyBinding& binding, const FrameKeys& keys) {
  return binding.pass == KeyPass::Shortcuts && !(binding.unless_pressed && keys.was_pressed(*binding.unless_pressed));
}

}  // namespace

void PaintApp::handle_shortcuts(const FrameKeys& frame_keys) {
  // A text field with the keyboard has had its editing keys (paste, undo, the arrows...) this
  // frame; they must not act on the image as well.
  const FrameKeys keys = text_field_focused ? frame_keys.without_text_editing() : frame_keys;
  const std::span<const KeyBinding> bindings = key_bindings();
  // Outside the arrows, a row acts on the first matching press only, so a key pressed twice in one
  // frame runs its command once, and commands run in table order rather than in the order pressed.
  for (auto row = bindings.begin(); row != bindings.end(); ++row) {
    if (!may_act(*row, keys)) continue;
    const auto held = [&row](const Modifiers& m) { return holds(row->held, m); };
    if (const auto* run = std::get_if<RunCommand>(&row->action)) {
      if (const KeyPress* press = keys.find(row->key, held)) {
        // Shift is read from the matching press itself, not from the keyboard's present state, and
        // matters only for a row that has a shifted command.
        handle_native_menu_command(run->shifted && press->modifiers.shift ? *run->shifted : run->command);
      }
    } else if (std::holds_alternative<DeleteSelection>(row->action)) {
      // Called directly: the Delete key keeps the detail message that the menu command clears.
      if (keys.find(row->key, held)) delete_selection();
    } else {
      // The arrows together, press by press, so the selection moves as the keys were pressed.
      const auto arrows_end = std::find_if(
          row, bindings.end(), [](const KeyBinding& b) { return !std::holds_alternative<NudgeSelection>(b.action); });
      // Presses form the outer loop: Right, Down, Right within one frame gives three nudges in
      // that order.
      for (const KeyPress& press : keys.pressed) {
        for (auto arrow = row; arrow != arrows_end; ++arrow) {
          // may_act is asked again because the test at the top of the loop covered only the first
          // row of this run.
          if (press.key != arrow->key || !holds(arrow->held, press.modifiers) || !may_act(*arrow, keys)) continue;
          const auto& nudge = std::get<NudgeSelection>(arrow->action);
          const std::int32_t distance = press.modifiers.shift ? 10 : 1;
          nudge_selection(nudge.dx * distance, nudge.dy * distance);
        }
      }
      // Stops on the last arrow row, since the loop's own ++row then moves on to arrows_end and
      // the run is not handled again.
      row = arrows_end - 1;
    }
  }
}

void PaintApp::handle_native_menu_command(NativeMenuCommand command) {
  using C = NativeMenuCommand;
  // There is no default case, so a compiler can warn when a command is added to the enum without a
  // case here.
  switch (command) {
    case C::NewFile:
      // The new blank image replaces the document only when confirm_discard returns true;
      // otherwise nothing happens.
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
      // Nothing is closed inside this call: it leaves a flag and asks for a repaint.
      quit_requested = true;
      shell.request_repaint();
      break;
    case C::FitPaintZoom:
      fit_zoom();
      break;
  }
}

}  // namespace zorvel
