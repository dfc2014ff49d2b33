#pragma once

// A PaintApp in English on scripted doubles, and small helpers the application tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app.hpp"
#include "doubles.hpp"
#include "file_io.hpp"
#include "zorvel_test/temp_dir.hpp"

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
  paint_core::Rgba pixel(std::uint32_t x, std::uint32_t y) const { return app.document.pixel(x, y).value(); }
  const PaintTab& active_tab() const {
    for (const PaintTab& tab : app.tabs) {
      if (tab.id == app.active_tab_id) return tab;
    }
    throw std::logic_error("no active tab");
  }
};

struct AppFixture : ::testing::Test, AppHarness {};

}  // namespace zorvel::testing
