#pragma once

// A PaintApp in English on scripted doubles, and small helpers the application tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/file_io.hpp"
#include "doubles.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace zorvel {

// Set-ups of the pixels a selection holds, which the application changes only through its
// selection operations.
struct SelectionTestAccess {
  static std::optional<SelectionUnderlay>& underlay(Selection& selection) { return selection.underlay_; }
  static std::optional<MovingSelection>& moving(Selection& selection) { return selection.moving_; }
  static std::optional<ResizingSelection>& resizing(Selection& selection) { return selection.resizing_; }
};

}  // namespace zorvel

namespace zorvel::testing {

inline InterfaceTexts english() { return InterfaceTexts::for_language(paint_core::Language::English); }

inline constexpr paint_core::Rgba RED{255, 0, 0, 255};
inline constexpr paint_core::Rgba GREEN{0, 255, 0, 255};
inline constexpr paint_core::Rgba BLUE{0, 0, 255, 255};
inline constexpr paint_core::Rgba WHITE{255, 255, 255, 255};

using zorvel_test::read_file;
using zorvel_test::TempDir;
using zorvel_test::write_file;

// A small image with a distinct pixel in each corner, saved as PNG.
inline std::filesystem::path write_png(const std::filesystem::path& path, std::uint32_t width = 4,
                                       std::uint32_t height = 3) {
  auto document = paint_core::ImageDocument::blank(width, height, WHITE);
  document.clear_region(0, 0, 1, 1, RED);
  document.clear_region(width - 1, height - 1, 1, 1, BLUE);
  EXPECT_TRUE(document.save(path).has_value()) << path;
  return path;
}

struct AppHarness {
  ScriptedShell shell;
  ScriptedDesktop desktop;
  PaintApp app{shell, desktop, english()};

  // No automatic update check for six hours: tests never start network workers by accident.
  AppHarness() { app.updates.postpone_auto_check(std::chrono::steady_clock::now()); }

  // Replaces the active image with a small white one, so pixel checks stay cheap.
  void use_image(std::uint32_t width, std::uint32_t height, paint_core::Rgba color = WHITE) {
    app.replace_document(paint_core::ImageDocument::blank(width, height, color));
  }
  // One undoable change: a pixel of the given colour at (x, y).
  void edit_pixel(std::uint32_t x, std::uint32_t y, paint_core::Rgba color) {
    const EditScope step = app.edit_scope();
    app.document.clear_region(x, y, 1, 1, color);
  }
  // A white image of this size with a step to undo (pixel (1, 0) made red) and one to redo
  // (pixel (0, 0) red again), and a 2 x 2 selection at its corner: something for the edit
  // commands to act on.
  void use_image_with_history(std::uint32_t width, std::uint32_t height) {
    use_image(width, height);
    edit_pixel(0, 0, RED);
    edit_pixel(1, 0, RED);
    app.undo();
    app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
  }
  paint_core::Rgba pixel(std::uint32_t x, std::uint32_t y) const { return app.document.pixel(x, y).value(); }
  const PaintTab& active_tab() const {
    for (const PaintTab& tab : app.tabs) {
      if (tab.id == app.active_tab_id) return tab;
    }
    throw std::logic_error("no active tab");
  }
};

struct AppFixture : ::testing::Test, AppHarness {};

// What a user could tell apart after a command: the image and its history, the tabs, the
// zoom, the status line, the selection and the clipboards, and what was asked of the desktop
// and the window. Two ways of giving one command leave the same description.
inline std::string observable_state(const AppHarness& h) {
  const PaintApp& app = h.app;
  const std::vector<std::uint8_t> pixels = app.document.to_rgba();
  std::ostringstream out;
  out << "image " << app.document.width() << " x " << app.document.height() << " #"
      << std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()))
      << ", steps " << app.undo_stack.size() << " back " << app.redo_stack.size() << " ahead, " << app.tabs.size()
      << " tabs, tab " << app.active_tab_id << " active, zoom " << app.view.zoom << ", status \"" << app.status
      << "\" detail \"" << app.status_detail << "\", selection ";
  if (const auto& s = app.edit.selection.rect) {
    out << s->left << "," << s->top << " " << s->width << " x " << s->height;
  } else {
    out << "none";
  }
  out << ", block copied " << app.selection_clipboard.has_value() << ", clipboard writes " << h.desktop.writes
      << ", open panels " << h.desktop.open_panel_calls.size() << ", save panels " << h.desktop.save_panel_calls.size()
      << ", questions " << h.desktop.alert_calls.size() << ", window closes " << h.shell.close_window_calls
      << ", about " << app.show_about;
  return out.str();
}

// The press a shortcut's label names, as the menu strip and the context menu spell it
// ("Ctrl+Z", "Ctrl+Shift+S", "Ctrl+="); none for a label of another form.
inline std::optional<KeyPress> press_named(std::string_view label) {
  KeyPress press{Key::Other, {}};
  for (bool more = true; more;) {
    more = false;
    for (const auto& [prefix, flag] : {std::pair{std::string_view("Ctrl+"), &press.modifiers.ctrl},
                                       std::pair{std::string_view("Shift+"), &press.modifiers.shift}}) {
      if (label.size() > prefix.size() && label.starts_with(prefix)) {
        *flag = true;
        label.remove_prefix(prefix.size());
        more = true;
      }
    }
  }
  static constexpr std::pair<char, Key> KEYS[] = {
      {'A', Key::A}, {'C', Key::C},      {'N', Key::N},       {'O', Key::O},      {'Q', Key::Q},
      {'S', Key::S}, {'T', Key::T},      {'V', Key::V},       {'X', Key::X},      {'Y', Key::Y},
      {'Z', Key::Z}, {'=', Key::ZoomIn}, {'-', Key::ZoomOut}, {'0', Key::Digit0}, {'9', Key::Digit9},
  };
  if (label.size() != 1) return std::nullopt;
  for (const auto& [character, key] : KEYS) {
    if (label[0] == character) {
      press.key = key;
      return press;
    }
  }
  return std::nullopt;
}

}  // namespace zorvel::testing
