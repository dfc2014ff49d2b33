/*
 * Keeps the keyboard's commands in one constant table and answers from it which rows exist,
 * whether the held modifiers satisfy a row, and which key the menu shows beside a command. That
 * last answer travels as a single character whose case stands for Shift, and shortcut_label turns
 * the character into words. Nothing here changes at run time, so the calls need no set order.
 */
#include "chrome/key_bindings.hpp"

#include <string>

namespace zorvel {

namespace {

using C = NativeMenuCommand;

// The menu's search stops at the first row that shows a key for the command. Undo's row is
// InMenu::Command, so its shifted Redo is passed over there and Redo gets 'y' from the row below.
// Rows that end after their action keep KeyBinding's defaults, among them no key in the menu.
constexpr KeyBinding KEY_BINDINGS[] = {
    {Key::V, Held::Command, RunCommand{C::PasteClipboardImage}, InMenu::Command},
    {Key::O, Held::Command, RunCommand{C::OpenFile}, InMenu::Command},
    {Key::S, Held::Command, RunCommand{C::SaveFile, C::SaveFileAs}, InMenu::CommandAndShifted},
    {Key::Q, Held::Command, RunCommand{C::QuitApp}, InMenu::Command},
    {Key::ZoomIn, Held::Command, RunCommand{C::ZoomPaintIn}, InMenu::Command},
    {Key::ZoomOut, Held::Command, RunCommand{C::ZoomPaintOut}, InMenu::Command},
    {Key::Digit0, Held::Command, RunCommand{C::ResetPaintZoom}, InMenu::Command},
    {Key::Digit9, Held::Command, RunCommand{C::FitPaintZoom}, InMenu::Command},
    {Key::Left, Held::NoCommandNorAlt, NudgeSelection{-1, 0}},
    {Key::Right, Held::NoCommandNorAlt, NudgeSelection{1, 0}},
    {Key::Up, Held::NoCommandNorAlt, NudgeSelection{0, -1}},
    {Key::Down, Held::NoCommandNorAlt, NudgeSelection{0, 1}},
    {Key::T, Held::Command, RunCommand{C::NewPaintTab}, InMenu::Command},
    // Redo is Ctrl+Y in the menu; Ctrl+Shift+Z is a shortcut only.
    {Key::Z, Held::Command, RunCommand{C::UndoPaintEdit, C::RedoPaintEdit}, InMenu::Command},
    {Key::Y, Held::Command, RunCommand{C::RedoPaintEdit}, InMenu::Command, Key::Z},
    {Key::C, Held::CommandOrCtrl, RunCommand{C::CopyPaintSelection}, InMenu::Command},
    {Key::X, Held::CommandOrCtrl, RunCommand{C::CutPaintSelection}, InMenu::Command, Key::C},
    {Key::Delete, Held::NoCommand, DeleteSelection{}},
    // The menu strip's own, in the menus' order.
    {Key::N, Held::CommandWithoutShift, RunCommand{C::NewFile}, InMenu::Command, std::nullopt, KeyPass::Layout},
    {Key::A, Held::CommandWithoutShift, RunCommand{C::SelectAllPaint}, InMenu::Command, std::nullopt, KeyPass::Layout},
};

// The character a key equivalent names the key by; 0 for the keys the menu never names.
char character_of(Key key) {
  // A key used by a row the menu shows needs a case here: with the default's 0,
  // menu_key_equivalent would report its command as having no key.
  switch (key) {
    case Key::A:
      return 'a';
    case Key::C:
      return 'c';
    case Key::N:
      return 'n';
    case Key::O:
      return 'o';
    case Key::Q:
      return 'q';
    case Key::S:
      return 's';
    case Key::T:
      return 't';
    case Key::V:
      return 'v';
    case Key::X:
      return 'x';
    case Key::Y:
      return 'y';
    case Key::Z:
      return 'z';
    case Key::ZoomIn:
      return '=';
    case Key::ZoomOut:
      return '-';
    case Key::Digit0:
      return '0';
    case Key::Digit9:
      return '9';
    default:
      return 0;
  }
}

}  // namespace

// Modifiers that a case does not test are let through, so NoCommand also holds with Shift or Alt
// down.
bool holds(Held held, const Modifiers& modifiers) {
  switch (held) {
    case Held::Command:
      return modifiers.command();
    case Held::CommandWithoutShift:
      return modifiers.command() && !modifiers.shift;
    case Held::CommandOrCtrl:
      return modifiers.command() || modifiers.ctrl;
    case Held::NoCommand:
      return !modifiers.command();
    case Held::NoCommandNorAlt:
      return !modifiers.command() && !modifiers.alt;
  }
  // Reached only by a value outside the enumerators, which then matches no press.
  return false;
}

std::span<const KeyBinding> key_bindings() { return KEY_BINDINGS; }

char menu_key_equivalent(NativeMenuCommand command) {
  for (const KeyBinding& binding : KEY_BINDINGS) {
    const auto* run = std::get_if<RunCommand>(&binding.action);
    if (run == nullptr || binding.in_menu == InMenu::No) continue;
    const char character = character_of(binding.key);
    if (run->command == command) return character;
    // An upper-case equivalent holds Shift too.
    if (binding.in_menu == InMenu::CommandAndShifted && run->shifted == command && character >= 'a' &&
        character <= 'z') {
      // SaveFileAs is found as the shifted command of the 's' row and comes back as 'S'. Digits
      // and signs have no upper case to carry Shift, hence the range test.
      return static_cast<char>(character - 'a' + 'A');
    }
  }
  return 0;
}

std::string shortcut_label(char equivalent) {
  if (equivalent == 0) return {};
  if (equivalent >= 'A' && equivalent <= 'Z') return std::string("Ctrl+Shift+") + equivalent;
  if (equivalent >= 'a' && equivalent <= 'z') return std::string("Ctrl+") + static_cast<char>(equivalent - 'a' + 'A');
  return std::string("Ctrl+") + equivalent;
}

}  // namespace zorvel
