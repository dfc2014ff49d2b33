#pragma once

// The keyboard's commands: one table of what each key combination does, in the order a frame
// looks at them. The menu strip names its items' keys from it (the key equivalents of
// system_menus), the layout queues the menu's own equivalents from it, and
// PaintApp::handle_shortcuts runs the rest by it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/input.hpp"
#include "chrome/native_menu.hpp"

namespace zorvel {

// The modifiers a binding's key has to be pressed with.
enum class Held : std::uint8_t {
  Command,              // the command modifier, Shift or not
  CommandWithoutShift,  // the command modifier and no Shift
  CommandOrCtrl,        // the command modifier, or Ctrl (the same key but on macOS)
  NoCommand,            // anything but the command modifier
  NoCommandNorAlt,      // neither the command modifier nor Alt; Shift counts ten
};

bool holds(Held held, const Modifiers& modifiers);

// Runs the command, or `shifted` instead when the press holds Shift and there is one. The
// first press of the key in the frame decides.
struct RunCommand {
  NativeMenuCommand command;
  std::optional<NativeMenuCommand> shifted = std::nullopt;
};

// Moves the selection by (dx, dy), ten times as far with Shift. Every press in the frame
// counts, so a held arrow key repeats; the arrows' rows are looked at together, press by
// press, in the order pressed.
struct NudgeSelection {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// Deletes the selection and keeps the status line's detail (the menu command clears it).
struct DeleteSelection {};

using KeyAction = std::variant<RunCommand, NudgeSelection, DeleteSelection>;

// Which of a binding's commands the menu strip shows the key beside.
enum class InMenu : std::uint8_t { No, Command, CommandAndShifted };

// When in the frame a binding is looked at.
enum class KeyPass : std::uint8_t {
  Shortcuts,  // once the window is laid out, at once (PaintApp::handle_shortcuts)
  Layout,     // as the layout ends, queued as menu commands (the menu strip's own equivalents)
};

struct KeyBinding {
  Key key;
  Held held;
  KeyAction action;
  InMenu in_menu = InMenu::No;
  // The binding sits out a frame with any press of this key, whatever its modifiers.
  std::optional<Key> unless_pressed = std::nullopt;
  KeyPass pass = KeyPass::Shortcuts;
};

// Every binding, in the order they are looked at.
std::span<const KeyBinding> key_bindings();

// The menu's key equivalent of a command: the character of its key, in upper case when the
// key is held with Shift; 0 when the menu names no key for it.
char menu_key_equivalent(NativeMenuCommand command);
// The menu strip's words for a key equivalent: "Ctrl+S", "Ctrl+Shift+S" for 'S', "Ctrl+=";
// empty for 0.
std::string shortcut_label(char equivalent);

}  // namespace zorvel
