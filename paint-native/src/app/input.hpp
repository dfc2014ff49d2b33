#pragma once

// The key presses of one frame, as the shortcut table sees them. The input glue latches
// each press with the modifiers held at that moment, so a press and release within one
// frame is never lost.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace zorvel {

enum class Key : std::uint8_t {
  A,
  C,
  N,
  O,
  Q,
  S,
  T,
  V,
  X,
  Y,
  Z,
  Delete,
  Backspace,
  Enter,
  Escape,
  ZoomIn,   // "=" or "+", on the main keys or the keypad
  ZoomOut,  // "-"
  Digit0,
  Digit9,
  Left,
  Right,
  Up,
  Down,
  Other
};

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;

  // The platform's command modifier: Cmd on macOS, Ctrl everywhere else.
  bool command() const {
#ifdef __APPLE__
    return super;
#else
    return ctrl;
#endif
  }
};

struct KeyPress {
  Key key;
  Modifiers modifiers;
};

// The keys a text field with keyboard focus takes for itself: its clipboard, select all,
// undo and redo, and Delete, Backspace and the arrows that move in or delete its text.
inline bool edits_text(const KeyPress& press) {
  switch (press.key) {
    case Key::A:
    case Key::C:
    case Key::V:
    case Key::X:
    case Key::Y:
    case Key::Z:
      return press.modifiers.ctrl || press.modifiers.command();
    case Key::Delete:
    case Key::Backspace:
    case Key::Left:
    case Key::Right:
    case Key::Up:
    case Key::Down:
      return true;
    default:
      return false;
  }
}

struct FrameKeys {
  std::vector<KeyPress> pressed;  // in the order pressed

  // The presses a focused text field leaves to the rest of the window.
  FrameKeys without_text_editing() const {
    FrameKeys rest;
    std::ranges::copy_if(pressed, std::back_inserter(rest.pressed), [](const KeyPress& p) { return !edits_text(p); });
    return rest;
  }

  bool was_pressed(Key key) const {
    return std::ranges::any_of(pressed, [key](const KeyPress& p) { return p.key == key; });
  }
  // The first press of key whose modifiers satisfy the test.
  template <typename Test>
  const KeyPress* find(Key key, Test test) const {
    const auto it = std::ranges::find_if(pressed, [&](const KeyPress& p) { return p.key == key && test(p.modifiers); });
    return it == pressed.end() ? nullptr : &*it;
  }
};

}  // namespace zorvel
