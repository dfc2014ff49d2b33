#pragma once

// Open and save with the desktop's file panels, the active document's path, and the status
// messages that report both. Every operation returns true when a file was opened or saved.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string_view>

#include "app/shell.hpp"
#include "app/tabs.hpp"
#include "paint_core/document.hpp"

namespace zorvel {

class PaintApp;

namespace file_io {

inline constexpr std::string_view DEFAULT_SAVE_NAME = "untitled.png";

// "Images": png, jpg, jpeg, bmp, svg, tif, tiff.
std::span<const FileFilter> open_filters();
// "PNG": png; "JPEG": jpg, jpeg; "BMP": bmp.
std::span<const FileFilter> save_filters();

// The open panel, then open_image_path on the chosen file.
bool open_dialog(PaintApp& app);
// Replaces the active tab's image with the file's, after the question about unsaved
// changes. An SVG leaves no path, so that a later Save asks for a name instead of writing SVG.
// The file is read by the application's decoder (decode_client.hpp): true when it was shown
// before this returns; a failure is reported in the status line.
bool open_image_path(PaintApp& app, std::filesystem::path path);
// The end of an open: shows what was read in the active tab (false when the user kept the image).
bool show_opened_image(PaintApp& app, paint_core::ImageDocument image, std::filesystem::path path);
// Saves to the active document's path, or asks for one when it has none.
bool save_dialog(PaintApp& app);
// Always asks for a path.
bool save_as_dialog(PaintApp& app);
bool save_to_path(PaintApp& app, std::filesystem::path path);
// What became of a save the user asked for: a cancelled file panel is no failure.
enum class SaveOutcome : std::uint8_t { Saved, Cancelled, Failed };
// Saves one tab, the active one or another, where it is: the active tab's selection, lifted
// pixels and text editor stay as they are. Asks for a name when the tab has none; a failure
// names the tab in the status line, since it need not be the one shown.
SaveOutcome save_tab(PaintApp& app, std::uint64_t id);

}  // namespace file_io
}  // namespace zorvel
