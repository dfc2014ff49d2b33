/*
 * Follows the toolbar's SVG icons from their source bytes through the rasterised image to the
 * texture a window draws. The first tests check the SVG text, its URI, the pixels and the accepted
 * sizes. The later ones check the texture cache, which keeps one texture per icon and replaces it
 * when another size is asked for. The scripted shell counts the textures it creates, which shows
 * when the cache made one and when it reused one.
 */
#include "chrome/toolbar_icons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "doubles.hpp"

namespace zorvel::testing {
namespace {

using toolbar::SvgIcon;

struct NamedIcon {
  SvgIcon icon;
  std::string_view name;
};
// The order matters to the texture test below, which takes first[0] for Open and first[1] for
// Save.
constexpr NamedIcon ICONS[] = {
    {SvgIcon::Open, "open"}, {SvgIcon::Save, "save"},     {SvgIcon::Paste, "paste"},   {SvgIcon::Undo, "undo"},
    {SvgIcon::Redo, "redo"}, {SvgIcon::Pencil, "pencil"}, {SvgIcon::Eraser, "eraser"}, {SvgIcon::Fill, "fill"},
};
// Stops the build when the number of icons changes and this list does not, since the loops below
// are meant to cover them all.
static_assert(std::size(ICONS) == toolbar::SVG_ICON_COUNT);

TEST(ToolbarIcons, EveryIconIsAWhiteLineDrawingOnTheSharedSquare) {
  constexpr std::string_view outer =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )"
      R"(stroke="white" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";
  for (const auto& [icon, name] : ICONS) {
    SCOPED_TRACE(name);
    const auto bytes = toolbar::svg_icon_bytes(icon);
    // The view gets an explicit length, so the bytes need no terminating zero.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_TRUE(text.starts_with(outer));
    EXPECT_NE(text.find("</svg>"), std::string_view::npos);
    EXPECT_EQ(toolbar::svg_icon_uri(icon), "bytes://../assets/toolbar/" + std::string(name) + ".svg");
  }
}

TEST(ToolbarIcons, RasterisedIconsAreWhiteInkOnTransparent) {
  for (const auto& [icon, name] : ICONS) {
    for (const std::uint32_t pixels : {18u, 36u}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(pixels));
      const auto image = toolbar::rasterise_svg_icon(icon, pixels);
      ASSERT_TRUE(image) << image.error();
      ASSERT_EQ(image->width, pixels);
      ASSERT_EQ(image->height, pixels);
      // Four bytes per pixel with no padding between rows: 18 by 18 pixels make 1296 bytes.
      ASSERT_EQ(image->bytes.size(), std::size_t{pixels} * pixels * 4);
      std::size_t ink = 0, off_white = 0, coloured_clear = 0;
      for (std::size_t i = 0; i < image->bytes.size(); i += 4) {
        const std::uint8_t* px = &image->bytes[i];
        if (px[3] == 0) {
          // Or-ing the three channels gives zero only if all are zero, so a clear pixel with any
          // colour left in it is counted.
          coloured_clear += (px[0] | px[1] | px[2]) != 0;
          continue;
        }
        ++ink;
        // Partly covered edge pixels count as well: their coverage belongs in alpha while the
        // colour stays white, give or take one step.
        for (int c = 0; c < 3; ++c) off_white += px[c] < 254;
      }
      EXPECT_EQ(off_white, 0u);
      EXPECT_EQ(coloured_clear, 0u);
      // At 18 pixels there are 324 in all, so the ink must be more than 16 and less than 243
      // pixels. This rules out an empty image and a filled square.
      EXPECT_GT(ink, std::size_t{pixels} * pixels / 20);
      EXPECT_LT(ink, std::size_t{pixels} * pixels * 3 / 4);
    }
  }
}

TEST(ToolbarIcons, SizesOutsideTheRangeAreRefused) {
  // The two values just outside the range: zero, and one more than the maximum.
  for (const std::uint32_t pixels : {0u, toolbar::MAX_SVG_ICON_PIXELS + 1}) {
    const auto image = toolbar::rasterise_svg_icon(SvgIcon::Save, pixels);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find("save.svg"), std::string::npos) << image.error();
  }
  EXPECT_TRUE(toolbar::rasterise_svg_icon(SvgIcon::Save, 1));
}

TEST(ToolbarIconTextures, OneTexturePerIconAtItsCurrentSize) {
  ScriptedShell shell;
  toolbar::SvgIconTextures textures;
  Texture* first[toolbar::SVG_ICON_COUNT] = {};
  for (std::size_t i = 0; i < std::size(ICONS); ++i) {
    first[i] = textures.get(shell, ICONS[i].icon, 18);
    ASSERT_NE(first[i], nullptr);
    EXPECT_EQ(first[i]->width(), 18u);
    EXPECT_EQ(first[i]->height(), 18u);
    // The cast holds because the scripted shell hands out FakeTexture objects, which record their
    // uploads.
    const auto& uploads = static_cast<FakeTexture*>(first[i])->uploads;
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].w, 18u);
    EXPECT_EQ(uploads[0].h, 18u);
  }
  EXPECT_EQ(shell.textures_created, 8u);

  // Later frames reuse them without uploading again.
  for (std::size_t i = 0; i < std::size(ICONS); ++i) EXPECT_EQ(textures.get(shell, ICONS[i].icon, 18), first[i]);
  EXPECT_EQ(shell.textures_created, 8u);
  EXPECT_EQ(static_cast<FakeTexture*>(first[0])->uploads.size(), 1u);

  // A new device scale makes a new texture for the icon asked for, and only for it.
  Texture* larger = textures.get(shell, SvgIcon::Open, 36);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(larger->width(), 36u);
  EXPECT_EQ(textures.get(shell, SvgIcon::Open, 36), larger);
  EXPECT_EQ(textures.get(shell, SvgIcon::Save, 18), first[1]);
  EXPECT_EQ(shell.textures_created, 9u);
  // The 18 pixel texture was dropped, so going back makes it again.
  ASSERT_NE(textures.get(shell, SvgIcon::Open, 18), nullptr);
  // Eight textures at first, one at 36 pixels, and one more for the return to 18.
  EXPECT_EQ(shell.textures_created, 10u);
}

// A window whose graphics card refuses every texture.
struct RefusingShell : ScriptedShell {
  std::unique_ptr<Texture> create_texture(std::uint32_t, std::uint32_t) override {
    ++refused;
    return nullptr;
  }
  int refused = 0;
};

TEST(ToolbarIconTextures, FailuresGiveNoTextureAndAreNotRetriedEveryFrame) {
  RefusingShell refusing;
  toolbar::SvgIconTextures textures;
  EXPECT_EQ(textures.get(refusing, SvgIcon::Undo, 18), nullptr);
  EXPECT_EQ(textures.get(refusing, SvgIcon::Undo, 18), nullptr);
  // The second call finds the remembered failure and does not ask the shell again.
  EXPECT_EQ(refusing.refused, 1);

  ScriptedShell shell;
  EXPECT_EQ(textures.get(shell, SvgIcon::Redo, 0), nullptr);
  // Size 0 already fails at the rasteriser, before a texture is asked for.
  EXPECT_EQ(shell.textures_created, 0u);
  // A failure is remembered for its size only, so the same icon at 24 pixels is tried and
  // succeeds.
  EXPECT_NE(textures.get(shell, SvgIcon::Redo, 24), nullptr);
}

}  // namespace
}  // namespace zorvel::testing
