/*
 * Builds the menu bar as plain data and carries chosen commands through one process-wide queue. A
 * table indexed by command number gives each command its name and selector, and the menu builder
 * joins these with a title and the key from the key bindings. Nothing here runs a command: pushing
 * only queues it, and it waits until a caller drains the queue. The menu strip in toolbar.cpp
 * draws the same data and pushes the command of a chosen item.
 */
#include "chrome/native_menu.hpp"

#include <algorithm>
#include <utility>

#include "app/process_queue.hpp"
#include "chrome/key_bindings.hpp"

namespace zorvel {

namespace {

struct CommandInfo {
  std::string_view name;
  std::string_view selector;
};

// Rows must stay in the order of NativeMenuCommand, because lookups index by the enum's number and
// nothing compares the two. A row too many does not compile, but a missing one leaves an empty
// entry at the end and shifts the names after the gap.
constexpr std::array<CommandInfo, NATIVE_MENU_COMMAND_COUNT> COMMANDS{{
    {"NewFile", "newFile:"},
    {"OpenFile", "openFile:"},
    {"SaveFile", "saveFile:"},
    {"SaveFileAs", "saveFileAs:"},
    {"NewPaintTab", "newPaintTab:"},
    {"ClosePaintTab", "closePaintTab:"},
    {"UndoPaintEdit", "undoPaintEdit:"},
    {"RedoPaintEdit", "redoPaintEdit:"},
    {"SelectAllPaint", "selectAllPaint:"},
    {"PasteClipboardImage", "pasteClipboardImage:"},
    {"CopyPaintSelection", "copyPaintSelection:"},
    {"CutPaintSelection", "cutPaintSelection:"},
    {"DeletePaintSelection", ""},
    {"PastePaintSelection", "pastePaintSelection:"},
    {"CropPaintImage", "cropPaintImage:"},
    {"ResizePaintImageSmall", "resizePaintImageSmall:"},
    {"ResizePaintImageLarge", "resizePaintImageLarge:"},
    {"RotatePaintImage", "rotatePaintImage:"},
    {"RotatePaintImageLeft", "rotatePaintImageLeft:"},
    {"RotatePaintImageHalfTurn", "rotatePaintImageHalfTurn:"},
    {"FlipPaintImageHorizontal", "flipPaintImageHorizontal:"},
    {"FlipPaintImageVertical", "flipPaintImageVertical:"},
    {"ZoomPaintOut", "zoomPaintOut:"},
    {"ResetPaintZoom", "resetPaintZoom:"},
    {"ZoomPaintIn", "zoomPaintIn:"},
    {"ShowPaintAbout", "showPaintAbout:"},
    {"QuitApp", "terminate:"},
    {"FitPaintZoom", "fitPaintZoom:"},
}};

// MENU_COMMANDS.
ProcessQueue<NativeMenuCommand>& menu_commands() { return ProcessQueue<NativeMenuCommand>::instance(); }

// The title is kept as a view, so its characters must outlive the returned item; the literals and
// compiled-in interface texts do.
NativeMenuItem item(std::string_view title, NativeMenuCommand command) {
  return NativeMenuItem{.title = title,
                        .command = command,
                        .selector = command_selector(command),
                        .key_equivalent = menu_key_equivalent(command)};
}

}  // namespace

std::optional<NativeMenuCommand> command_from_number(std::uint32_t number) {
  // Tested at full width before the cast, which keeps only eight bits: 27 gives FitPaintZoom and
  // 28 gives none, while an unchecked 256 would turn into 0, NewFile.
  if (number >= NATIVE_MENU_COMMAND_COUNT) return std::nullopt;
  return static_cast<NativeMenuCommand>(number);
}

std::string_view command_name(NativeMenuCommand command) { return COMMANDS[command_number(command)].name; }

std::string_view command_selector(NativeMenuCommand command) { return COMMANDS[command_number(command)].selector; }

void push_command(NativeMenuCommand command) { menu_commands().push(command); }

std::vector<NativeMenuCommand> drain_commands() { return menu_commands().drain(); }

// Titles given as literals, such as "Select all" and "Rotate 180", stay English in every language.
std::vector<NativeMenu> system_menus(const InterfaceTexts& texts) {
  using C = NativeMenuCommand;
  const NativeMenuItem separator = NativeMenuItem::make_separator();
  const ExtraTexts extra = ExtraTexts::matching(texts);
  std::vector<NativeMenu> menus;
  menus.push_back({texts.file,
                   {item(texts.new_, C::NewFile), item(texts.open, C::OpenFile), item(texts.save, C::SaveFile),
                    item(texts.save_as, C::SaveFileAs), separator, item(texts.new_tab, C::NewPaintTab),
                    item(texts.close_tab, C::ClosePaintTab), separator, item(extra.quit, C::QuitApp)}});
  menus.push_back(
      {texts.edit,
       {item(texts.undo, C::UndoPaintEdit), item(texts.redo, C::RedoPaintEdit), separator,
        item("Select all", C::SelectAllPaint), item(texts.paste, C::PasteClipboardImage),
        item(texts.copy_selection, C::CopyPaintSelection), item(texts.cut_selection, C::CutPaintSelection),
        item(texts.paste_selection, C::PastePaintSelection), separator, item(texts.crop, C::CropPaintImage),
        item("50%", C::ResizePaintImageSmall), item("200%", C::ResizePaintImageLarge),
        item("Rotate right 90", C::RotatePaintImage), item("Rotate left 90", C::RotatePaintImageLeft),
        item("Rotate 180", C::RotatePaintImageHalfTurn), item("Flip horizontal", C::FlipPaintImageHorizontal),
        item("Flip vertical", C::FlipPaintImageVertical)}});
  menus.push_back({texts.view,
                   {item(texts.zoom_out, C::ZoomPaintOut), item(texts.zoom_reset, C::ResetPaintZoom),
                    item(texts.zoom_in, C::ZoomPaintIn), item(extra.fit, C::FitPaintZoom)}});
  // The same text names both the menu and its single item.
  menus.push_back({texts.about, {item(texts.about, C::ShowPaintAbout)}});
  return menus;
}

std::vector<std::string> system_menu_removal_titles(const InterfaceTexts& texts) {
  std::vector<std::string> titles{std::string(texts.file)};
  const auto add = [&titles](std::string_view title) {
    // Exact, case-sensitive comparison keeps the first occurrence, so when the interface texts are
    // already "File", "Edit", "View" and "About", the English pass adds nothing and four titles
    // remain; if all four differ, there are eight.
    if (std::ranges::find(titles, title) == titles.end()) titles.emplace_back(title);
  };
  for (std::string_view title : {texts.edit, texts.view, texts.about}) add(title);
  for (std::string_view title : {"File", "Edit", "View", "About"}) add(title);
  return titles;
}

}  // namespace zorvel
