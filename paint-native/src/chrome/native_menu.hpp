#pragma once

// The application commands, the process-wide queue that menu actions post them to, and
// the menu bar as plain data (menus, items, separators, selectors, key equivalents). The
// desktop layer draws and installs the menus; choosing an item only queues its command.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chrome/localization.hpp"

namespace zorvel {

// The numbering is the order below; it is what the queue and the menu carry.
enum class NativeMenuCommand : std::uint8_t {
  NewFile,
  OpenFile,
  SaveFile,
  SaveFileAs,
  NewPaintTab,
  ClosePaintTab,
  UndoPaintEdit,
  RedoPaintEdit,
  SelectAllPaint,
  PasteClipboardImage,
  CopyPaintSelection,
  CutPaintSelection,
  DeletePaintSelection,
  PastePaintSelection,
  CropPaintImage,
  ResizePaintImageSmall,
  ResizePaintImageLarge,
  RotatePaintImage,
  RotatePaintImageLeft,
  RotatePaintImageHalfTurn,
  FlipPaintImageHorizontal,
  FlipPaintImageVertical,
  ZoomPaintOut,
  ResetPaintZoom,
  ZoomPaintIn,
  ShowPaintAbout,
  // Beside the macOS menu: a way out without a window manager, and zoom to fit.
  QuitApp,
  FitPaintZoom,
};

inline constexpr std::size_t NATIVE_MENU_COMMAND_COUNT = 28;

constexpr std::uint8_t command_number(NativeMenuCommand command) { return static_cast<std::uint8_t>(command); }
// None for a number that names no command.
std::optional<NativeMenuCommand> command_from_number(std::uint32_t number);
// "NewFile" and so on.
std::string_view command_name(NativeMenuCommand command);
// The action selector of the command's menu item ("newFile:"); empty for DeletePaintSelection,
// which has no menu item.
std::string_view command_selector(NativeMenuCommand command);

// Appends to MENU_COMMANDS. Safe from any thread.
void push_command(NativeMenuCommand command);
// Everything queued, oldest first; the queue is left empty.
std::vector<NativeMenuCommand> drain_commands();

struct NativeMenuItem {
  bool separator = false;
  std::string_view title;  // the interface text, or the fixed English title
  std::optional<NativeMenuCommand> command;
  std::string_view selector;
  // The key of the command's binding (key_bindings.hpp), pressed with the command modifier,
  // and with Shift too when upper case; 0 for none.
  char key_equivalent = 0;

  static NativeMenuItem make_separator() { return NativeMenuItem{.separator = true}; }
};

struct NativeMenu {
  std::string_view title;
  std::vector<NativeMenuItem> items;
};

// File, Edit, View and About, in this order, with their items.
std::vector<NativeMenu> system_menus(const InterfaceTexts& texts);
// Titles of menus to remove before installing: the program's own in this language, then the
// English ones that differ.
std::vector<std::string> system_menu_removal_titles(const InterfaceTexts& texts);

}  // namespace zorvel
