/*
 * Checks how a display scale is chosen from desktop settings, and how drawn glyphs are shifted to
 * fit pixel rows at that scale. The first two tests are plain calls with literal input: one picks
 * a scale from three sources, the other parses a dpi out of resource text. The snapping tests
 * build a real ImGui frame without a window or renderer, copy its vertices, run the snap on the
 * same draw data and compare vertex by vertex. That comparison relies on the text being drawn
 * first, so that its vertices lead the list.
 */
#include "desktop/display_scale.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <optional>
#include <string_view>

namespace zorvel::desktop {
namespace {

TEST(DisplayScale, GdkScaleThenXftDpiThenTheDisplaysDpi) {
  struct Case {
    const char* name;
    ScaleSources sources;
    float scale;
  };
  // The dpi rows divide by 96: 144 gives 1.5 and 120 gives 1.25. A display of 163 is about 1.70
  // but must give 1.5, not the nearer quarter 1.75. Excess is treated differently by source: an
  // Xft.dpi of 1000 is held at 4, while a display dpi of 2000 is disbelieved and gives 1.
  const Case cases[] = {
      {"nothing known", {}, 1.0f},
      {"GDK_SCALE", {.gdk_scale = "2"}, 2.0f},
      {"GDK_SCALE wins over Xft.dpi and the display", {"2", "Xft.dpi:\t144\n", 96.0f}, 2.0f},
      {"GDK_SCALE 1 also wins", {"1", "Xft.dpi:\t192\n", 192.0f}, 1.0f},
      {"GDK_SCALE with blanks", {.gdk_scale = " 3 "}, 3.0f},
      {"GDK_SCALE beyond the range", {.gdk_scale = "9"}, 4.0f},
      {"GDK_SCALE fractional is no GDK_SCALE", {"1.5", "Xft.dpi:\t192\n", std::nullopt}, 2.0f},
      {"GDK_SCALE 0 is no GDK_SCALE", {"0", "Xft.dpi:\t144\n", std::nullopt}, 1.5f},
      {"GDK_SCALE empty", {"", std::nullopt, std::nullopt}, 1.0f},
      {"GDK_SCALE not a number", {"two", std::nullopt, std::nullopt}, 1.0f},
      {"Xft.dpi 96", {.resources = "Xft.dpi:\t96\n"}, 1.0f},
      {"Xft.dpi 144", {.resources = "Xft.dpi:\t144\n"}, 1.5f},
      {"Xft.dpi 192 among other resources",
       {.resources = "Xcursor.size:\t48\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n"},
       2.0f},
      {"Xft.dpi 120", {.resources = "Xft.dpi: 120"}, 1.25f},
      {"Xft.dpi 98 is 1", {.resources = "Xft.dpi:\t98\n"}, 1.0f},
      {"Xft.dpi 72 is no smaller than 1", {.resources = "Xft.dpi:\t72\n"}, 1.0f},
      {"Xft.dpi 1000 is 4", {.resources = "Xft.dpi:\t1000\n"}, 4.0f},
      {"Xft.dpi as a decimal", {.resources = "Xft.dpi:\t144.0\n"}, 1.5f},
      {"Xft.dpi wins over the display", {std::nullopt, "Xft.dpi:\t96\n", 200.0f}, 1.0f},
      {"a resource of another name", {std::nullopt, "Xft.dpix:\t192\nXcursor.dpi: 192\n", std::nullopt}, 1.0f},
      {"Xft.dpi not a number falls through", {std::nullopt, "Xft.dpi:\tlarge\n", 192.0f}, 2.0f},
      {"Xft.dpi 0 falls through", {std::nullopt, "Xft.dpi:\t0\n", std::nullopt}, 1.0f},
      {"display 96", {.display_dpi = 96.0f}, 1.0f},
      {"display 100 (Xvfb)", {.display_dpi = 100.0f}, 1.0f},
      {"display 163 (27 inch 4K)", {.display_dpi = 163.0f}, 1.5f},
      {"display 192", {.display_dpi = 192.0f}, 2.0f},
      {"display with a size it does not have", {.display_dpi = 2000.0f}, 1.0f},
      {"display with none", {.display_dpi = 0.0f}, 1.0f},
  };
  // Exact float comparison works because every expected scale is a multiple of a quarter, which
  // binary floats hold exactly.
  for (const Case& c : cases) EXPECT_EQ(choose_display_scale(c.sources), c.scale) << c.name;
}

// Blanks around the name and value and a carriage return are tolerated; a missing, negative or nan
// value yields no dpi at all rather than a number the caller would have to check.
TEST(DisplayScale, XftDpiReadsTheLastEntryOfThatName) {
  EXPECT_EQ(xft_dpi(""), std::nullopt);
  EXPECT_EQ(xft_dpi("Xft.dpi:\t144"), 144.0f);
  EXPECT_EQ(xft_dpi("  Xft.dpi : 144 \r\n"), 144.0f);
  EXPECT_EQ(xft_dpi("Xft.dpi:\t96\nXft.dpi:\t192\n"), 192.0f);
  EXPECT_EQ(xft_dpi("Xft.dpi:\n"), std::nullopt);
  EXPECT_EQ(xft_dpi("Xft.dpi:\t-96\n"), std::nullopt);
  EXPECT_EQ(xft_dpi("Xft.dpi:\tnan\n"), std::nullopt);
  EXPECT_EQ(xft_dpi("Xft.dpi\t144\n"), std::nullopt) << "no colon, no entry";
}

// A frame with a text, a line and a box starting on whole points, the font made at the
// scale's size as the interface font is, its texture named as a renderer names it.
class GlyphSnapTest : public ::testing::Test {
 protected:
  // Six visible letters, matching the 6 in the vertex count below; change both together. A space
  // would not count, since ImGui emits no quad for it.
  static constexpr const char* TEXT = "Zorvel";
  // The text comes first, four corners a glyph.
  static constexpr std::size_t GLYPH_VERTICES = 4 * 6;

  // A null IniFilename keeps ImGui from reading or writing a settings file, and NewFrame needs a
  // display size set beforehand.
  GlyphSnapTest() : context_(ImGui::CreateContext()) {
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = ImVec2(200, 100);
  }
  ~GlyphSnapTest() override { ImGui::DestroyContext(context_); }

  // The returned draw data belongs to the ImGui context and is overwritten by the next frame, so
  // callers copy out what they want to keep.
  ImDrawData& frame(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig config;
    // Zero and NaN both fail the comparison and fall back to 13 pixels. At 1.5 the font is made at
    // 19.5 pixels and its Scale is 13 / 19.5, so text still measures 13 points.
    config.SizePixels = 13.0f * (scale > 0.0f ? scale : 1.0f);
    io.Fonts->AddFontDefault(&config)->Scale = 13.0f / config.SizePixels;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Called for its side effect of building the atlas, which must exist before NewFrame; the
    // pixels themselves go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{7}));
    ImGui::NewFrame();
    ImDrawList* painter = ImGui::GetForegroundDrawList();
    painter->AddText(ImVec2(11, 21), IM_COL32_WHITE, TEXT);
    painter->AddLine(ImVec2(11, 41), ImVec2(60, 41), IM_COL32_WHITE, 1.0f);
    painter->AddRectFilled(ImVec2(11, 51), ImVec2(20, 60), IM_COL32_WHITE);
    ImGui::Render();
    return *ImGui::GetDrawData();
  }
  // Copies the vertices, because snapping changes the draw data in place and would otherwise alter
  // the "before" values too.
  static std::vector<ImDrawVert> vertices(const ImDrawData& data) {
    std::vector<ImDrawVert> all;
    for (int n = 0; n < data.CmdListsCount; ++n) {
      for (const ImDrawVert& v : data.CmdLists[n]->VtxBuffer) all.push_back(v);
    }
    return all;
  }

  ImGuiContext* context_;
};

TEST_F(GlyphSnapTest, AtAFractionalScaleGlyphsMoveOntoWholePixelRowsAndNothingElseMoves) {
  for (const float scale : {1.5f, 1.25f}) {
    ImDrawData& data = frame(scale);
    const std::vector<ImDrawVert> before = vertices(data);
    ASSERT_GT(before.size(), GLYPH_VERTICES);
    // Positions are in points, so they are multiplied by the scale first: 21 points at 1.5 is 31.5
    // pixels, halfway between rows.
    const auto on_pixel = [scale](float at) { return std::abs(at * scale - std::round(at * scale)) < 1e-3f; };
    std::size_t between = 0;
    for (std::size_t i = 0; i < GLYPH_VERTICES; ++i) between += !on_pixel(before[i].pos.y);
    // Without this the test could pass on glyphs that were already aligned and prove nothing.
    ASSERT_GT(between, 0u) << "a text at 21 points starts between pixel rows at " << scale;

    snap_glyphs_to_pixels(data, scale);
    const std::vector<ImDrawVert> after = vertices(data);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i < GLYPH_VERTICES) {
        EXPECT_TRUE(on_pixel(after[i].pos.y)) << i << " at " << scale;
        // Rounding to the nearest row moves a glyph by half a pixel at most, which is 0.5 / scale
        // points: about 0.33 at 1.5.
        EXPECT_LE(std::abs(after[i].pos.y - before[i].pos.y), 0.5f / scale + 1e-4f);
        EXPECT_EQ(after[i].pos.x, before[i].pos.x) << "glyphs are placed across as they fall: " << i;
      } else {
        EXPECT_EQ(after[i].pos.x, before[i].pos.x) << "lines and shapes stay where they are: " << i;
        EXPECT_EQ(after[i].pos.y, before[i].pos.y) << i;
      }
    }
    // Every glyph keeps its height in pixels: its top and bottom moved alike.
    for (std::size_t i = 0; i < GLYPH_VERTICES; i += 4) {
      // ImGui orders a glyph's corners clockwise from the top left, so i is a top corner and i + 2
      // a bottom one. Rounding the two separately could stretch or squash the glyph by a pixel.
      EXPECT_NEAR((after[i + 2].pos.y - after[i].pos.y) * scale, (before[i + 2].pos.y - before[i].pos.y) * scale,
                  1e-3f);
    }
  }
}

// Zero and NaN are included as unusable scales that must also change nothing. A NaN leaking into a
// position would fail here, as NaN never equals itself.
TEST_F(GlyphSnapTest, WholeScalesAreLeftAlone) {
  for (const float scale : {1.0f, 2.0f, 3.0f, 0.0f, NAN}) {
    ImDrawData& data = frame(scale);
    const std::vector<ImDrawVert> before = vertices(data);
    snap_glyphs_to_pixels(data, scale);
    const std::vector<ImDrawVert> after = vertices(data);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].pos.x, before[i].pos.x) << scale;
      EXPECT_EQ(after[i].pos.y, before[i].pos.y) << scale;
    }
  }
}

}  // namespace
}  // namespace zorvel::desktop
