/*
 * Checks text drawing by painting on small blank documents and reading the pixels back. Most tests
 * call stamped to draw one string on a fresh canvas, then changed_box to turn the changed pixels
 * into a bounding box that can be compared with computed numbers. A null font selects the 5 x 7
 * bitmap glyphs, while the TextWithFont fixture supplies the shared outline font. Expected outline
 * sizes are computed from that font's own metrics, so they do not assume a particular font.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "paint_core/document.hpp"
#include "text_font.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace {

using paint_core::glyph_rows;
using paint_core::ImageDocument;
using paint_core::Rgba;
using paint_core::TextStyle;
using paint_core::detail::draw_text_with_font;
using paint_core::detail::load_first_font;
using paint_core::detail::system_text_font;
using paint_core::detail::TextFont;

constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba BLACK{0, 0, 0, 255};
constexpr Rgba RED{200, 0, 0, 255};
constexpr Rgba BLUE{0, 0, 255, 255};
// Alpha 0 lets a test tell a blended pixel from an untouched one even when its colour is still
// black.
constexpr Rgba CLEAR{0, 0, 0, 0};

// These two paths serve the loading test alone; the other font tests take whatever
// system_text_font returns.
const std::filesystem::path NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const std::filesystem::path DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The arguments put bold before fill_background, unlike the fields of TextStyle. The background is
// BLUE in each style made here, so a test can recognise the box by that colour.
TextStyle style(std::uint32_t size, bool bold = false, bool fill_background = false, Rgba color = BLACK) {
  return TextStyle{color, size, fill_background, BLUE, bold};
}

// Tests that stamp real glyphs use the process-wide font. fonts-noto-cjk and
// fonts-dejavu-core are build dependencies; a machine with neither cannot pass them.
class TextWithFont : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference font_
  // without a check of their own.
  void SetUp() override { ASSERT_NE(system_text_font(), nullptr) << "no text font loaded; run scripts/install-deps"; }
  const TextFont* font_ = system_text_font();
};

// Bounding box of the pixels that differ from `base`; empty when none do.
struct Box {
  // The minimums start at the largest value and the maximums at -1, so the first changed pixel
  // sets all four, and an untouched box keeps x1 below x0.
  std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = std::numeric_limits<std::int64_t>::max();
  std::int64_t x1 = -1, y1 = -1;  // inclusive
  bool empty() const { return x1 < x0; }
  std::int64_t width() const { return empty() ? 0 : x1 - x0 + 1; }
  std::int64_t height() const { return empty() ? 0 : y1 - y0 + 1; }
};

// Compares whole colours, alpha included. A pixel painted in exactly the base colour does not
// count as changed, so callers must pick a base that differs from the ink they look for.
Box changed_box(const ImageDocument& doc, Rgba base) {
  Box box;
  for (std::uint32_t y = 0; y < doc.height(); ++y) {
    for (std::uint32_t x = 0; x < doc.width(); ++x) {
      if (*doc.pixel(x, y) == base) continue;
      box.x0 = std::min<std::int64_t>(box.x0, x);
      box.y0 = std::min<std::int64_t>(box.y0, y);
      box.x1 = std::max<std::int64_t>(box.x1, x);
      box.y1 = std::max<std::int64_t>(box.y1, y);
    }
  }
  return box;
}

// Calls draw_text_with_font rather than draw_text_styled so that the test chooses the font, with
// null meaning bitmap text. The point (x, y) is the top left corner of the first line.
ImageDocument stamped(std::uint32_t w, std::uint32_t h, Rgba base, const TextFont* font, std::int32_t x, std::int32_t y,
                      std::string_view text, const TextStyle& st) {
  auto doc = ImageDocument::blank(w, h, base);
  draw_text_with_font(doc, font, x, y, text, st);
  return doc;
}

constexpr std::uint64_t pack(std::array<std::uint8_t, 7> rows) {
  std::uint64_t v = 0;
  // Row r goes into byte r, so the top row is the lowest byte. The row is widened before the shift
  // because row 6 moves up by 48 bits, more than an int can hold.
  for (std::size_t r = 0; r < 7; ++r) v |= std::uint64_t{rows[r]} << (8 * r);
  return v;
}

// A frame with a short bar in the middle: 0x1F is a full row, 0x11 has only the two sides, and
// 0x15 adds the centre column.
constexpr std::uint64_t BOX = pack({0x1F, 0x11, 0x15, 0x15, 0x15, 0x11, 0x1F});

TEST(GlyphRows, PacksRowsTopFirstAndFallsBackToTheBox) {
  struct Case {
    char32_t c;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {U'0', pack({0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E})},
      {U'4', pack({0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02})},
      {U'J', pack({0x07, 0x02, 0x02, 0x02, 0x12, 0x12, 0x0C})},
      {U'Q', pack({0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D})},
      {U'q', pack({0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D})},
      {U'_', pack({0, 0, 0, 0, 0, 0, 0x1F})},
      {U'.', pack({0, 0, 0, 0, 0, 0x0C, 0x0C})},
      {U' ', 0},
      {U'!', BOX},  // inside the table's range but not listed
      {U'@', BOX},
      {U'`', BOX},  // 96, just past the range
      {U'{', BOX},  // not a lower-case letter, so no upper-casing
      {U'\x1F', BOX},
      {U'\0', BOX},
      {U'\u00E9', BOX},  // only ASCII letters are upper-cased
      {U'\uAC00', BOX},
      {U'\U0010FFFF', BOX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glyph_rows(c.c), c.expected) << "U+" << std::hex << static_cast<std::uint32_t>(c.c);
  }
  // The table above checks only 'q' by value; this loop ties each of the 26 lower-case letters to
  // its capital.
  for (char32_t c = U'a'; c <= U'z'; ++c) EXPECT_EQ(glyph_rows(c), glyph_rows(c - U'a' + U'A'));
}

TEST(DrawGlyphScaled, DrawsEachSetBitAsAScaledSolidBlock) {
  // 'F' drawn at scale 3 from (2, 1): every 3 x 3 block matches one cell of the art.
  constexpr std::array<std::string_view, 7> art = {"#####", "#....", "#....", "####.", "#....", "#....", "#...."};
  constexpr Rgba ink{10, 20, 30, 40};  // alpha is copied, not blended
  auto doc = ImageDocument::blank(20, 24, WHITE);
  doc.draw_glyph_scaled(2, 1, glyph_rows(U'F'), ink, 3);
  EXPECT_TRUE(doc.dirty());
  for (std::uint32_t y = 0; y < doc.height(); ++y) {
    for (std::uint32_t x = 0; x < doc.width(); ++x) {
      // Five columns and seven rows at scale 3 cover 15 x 21 pixels, hence x from 2 to 16 and y
      // from 1 to 21.
      const bool inside = x >= 2 && x < 17 && y >= 1 && y < 22;
      // inside must be tested first: x - 2 is unsigned and would wrap for x below 2, indexing
      // outside the art. Pixel (5, 4) maps to row 1, column 1, which is blank.
      const bool set = inside && art[(y - 1) / 3][(x - 2) / 3] == '#';
      EXPECT_EQ(*doc.pixel(x, y), set ? ink : WHITE) << x << "," << y;
    }
  }
}

TEST(DrawGlyphScaled, ClipsAndMarksDirtyOnlyWhenAPixelIsWritten) {
  const auto reference = [] {
    auto doc = ImageDocument::blank(16, 20, WHITE);
    doc.draw_glyph_scaled(0, 0, glyph_rows(U'R'), RED, 2);
    return doc;
  }();
  // Shifted up-left by (3, 5): what remains is the reference shifted the same way.
  auto clipped = ImageDocument::blank(13, 15, WHITE);
  // On a 13 x 15 canvas, adding (3, 5) reaches at most (15, 19), the last pixel of the 16 x 20
  // reference, so the lookup below stays in range.
  clipped.draw_glyph_scaled(-3, -5, glyph_rows(U'R'), RED, 2);
  for (std::uint32_t y = 0; y < clipped.height(); ++y) {
    for (std::uint32_t x = 0; x < clipped.width(); ++x) {
      ASSERT_EQ(*clipped.pixel(x, y), *reference.pixel(x + 3, y + 5)) << x << "," << y;
    }
  }

  struct Case {
    const char* name;
    std::int32_t x, y;
    std::uint64_t rows;
    std::uint32_t scale;
  };
  // The two near misses sit right at the edge: at scale 2 the box is 10 wide, so from x = -10 it
  // ends at -1, and y = 8 is the first row below an 8-pixel canvas.
  const Case untouched[] = {
      {"scale 0", 0, 0, BOX, 0},
      {"empty glyph", 0, 0, 0, 4},
      {"left of the canvas", -10, 0, BOX, 2},
      {"below the canvas", 0, 8, BOX, 1},
      {"far away", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), BOX,
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : untouched) {
    auto doc = ImageDocument::blank(8, 8, WHITE);
    doc.draw_glyph_scaled(c.x, c.y, c.rows, RED, c.scale);
    EXPECT_FALSE(doc.dirty()) << c.name;
    EXPECT_TRUE(changed_box(doc, WHITE).empty()) << c.name;
  }

  // A huge scale fills the whole canvas from one set bit without overflowing.
  auto doc = ImageDocument::blank(8, 8, WHITE);
  doc.draw_glyph_scaled(-5, -5, BOX, RED, std::numeric_limits<std::uint32_t>::max());
  // Here the base is RED, so an empty box means that no pixel was left unpainted. The top left
  // cell of BOX is set and alone spans the canvas.
  EXPECT_EQ(changed_box(doc, RED).width(), 0);
}

TEST(BitmapText, ScaleFollowsTheSize) {
  struct Case {
    std::uint32_t size;
    std::int64_t k;
  };
  // The expected factors equal size / 7 rounded to the nearest whole number, but at least 1: 24 /
  // 7 is 3.43 and gives 3, 25 / 7 is 3.57 and gives 4.
  const Case cases[] = {{0, 1}, {1, 1}, {3, 1}, {10, 1}, {11, 2}, {14, 2}, {24, 3}, {25, 4}, {96, 14}};
  for (const auto& c : cases) {
    // 'H' is inked over its whole 5 x 7 cell.
    const auto doc = stamped(120, 120, WHITE, nullptr, 3, 4, "H", style(c.size));
    const Box ink = changed_box(doc, WHITE);
    EXPECT_EQ(ink.x0, 3) << c.size;
    EXPECT_EQ(ink.y0, 4) << c.size;
    EXPECT_EQ(ink.width(), 5 * c.k) << c.size;
    EXPECT_EQ(ink.height(), 7 * c.k) << c.size;
  }
}

TEST(BitmapText, LaysOutCellsAndLines) {
  // Size 14: k = 2, cells of 12 x 16.
  const auto ab = stamped(60, 60, WHITE, nullptr, 2, 3, "AB", style(14));
  const Box ab_ink = changed_box(ab, WHITE);
  EXPECT_EQ(ab_ink.x0, 2);
  // A cell is six columns of 2 pixels, five for the glyph and one gap, so B starts 12 pixels after
  // A and adds 10 of its own.
  EXPECT_EQ(ab_ink.width(), 12 + 10);
  EXPECT_EQ(ab_ink.height(), 14);
  // B's left column starts its cell, 24 pixels after the pen started; A has no ink there.
  EXPECT_EQ(*ab.pixel(2 + 12, 3), BLACK);
  // Offset 10 is the gap column of A's cell, which stays white.
  EXPECT_EQ(*ab.pixel(2 + 10, 3 + 6), WHITE);

  const auto lines = stamped(60, 60, WHITE, nullptr, 2, 3, "A\nB", style(14));
  const Box lines_ink = changed_box(lines, WHITE);
  EXPECT_EQ(lines_ink.width(), 10);
  // A line is eight rows of 2 pixels, so B starts 16 lower and its ink is 14 tall.
  EXPECT_EQ(lines_ink.height(), 16 + 14);
  EXPECT_EQ(*lines.pixel(2, 3 + 16), BLACK);  // B's top-left corner

  // Lower case draws the upper-case shapes; unknown characters draw the box glyph.
  const auto lower = stamped(60, 20, WHITE, nullptr, 0, 0, "hi", style(7));
  const auto upper = stamped(60, 20, WHITE, nullptr, 0, 0, "HI", style(7));
  EXPECT_EQ(lower.to_rgba(), upper.to_rgba());
  auto box = ImageDocument::blank(60, 20, WHITE);
  box.draw_glyph_scaled(0, 0, BOX, BLACK, 1);
  // The two bytes begin a three-byte UTF-8 sequence that is cut short, and they give one box
  // together. Two \xFF bytes, in the background test below, count as two characters.
  EXPECT_EQ(stamped(60, 20, WHITE, nullptr, 0, 0, "\xE2\x82", style(7)).to_rgba(), box.to_rgba());
}

TEST(BitmapText, BoldDrawsEveryGlyphTwiceOnePixelApart) {
  const auto doc = stamped(20, 10, WHITE, nullptr, 1, 1, "H", style(7, true));
  // The top row of H has ink in columns 1 and 5. The second pass repeats it at 2 and 6, which
  // makes the ink 6 wide instead of 5.
  const std::string expected_row0 = ".##..##.";  // columns 0 to 7, pen at 1
  std::string row0;
  for (std::uint32_t x = 0; x < 8; ++x) row0 += *doc.pixel(x, 1) == BLACK ? '#' : '.';
  EXPECT_EQ(row0, expected_row0);
  EXPECT_EQ(changed_box(doc, WHITE).width(), 6);
}

TEST(BitmapText, BackgroundBoxCoversTheCells) {
  struct Case {
    std::string_view text;
    std::uint32_t size;
    bool bold;
    std::int64_t width, height;
  };
  // The box is the longest line times the cell width by the number of lines times the cell height.
  // For "AB\nCDE" at size 14 that is 3 * 12 by 2 * 16, and bold adds one column for its second
  // pass.
  const Case cases[] = {
      {"AB\nCDE", 14, false, 36, 32}, {"AB\nCDE", 14, true, 37, 32},
      {"ABC\n", 7, false, 18, 16},  // a trailing newline starts an empty last line
      {"\n\n", 7, false, 0, 0},     // no character on any line: no box
      {" ", 10, false, 6, 8},         {"\xFF\xFF", 7, false, 12, 8},
  };
  for (const auto& c : cases) {
    const auto doc = stamped(80, 80, WHITE, nullptr, 4, 5, c.text, style(c.size, c.bold, true, RED));
    const Box painted = changed_box(doc, WHITE);
    EXPECT_EQ(painted.width(), c.width) << c.text;
    EXPECT_EQ(painted.height(), c.height) << c.text;
    if (!painted.empty()) {
      EXPECT_EQ(painted.x0, 4);
      EXPECT_EQ(painted.y0, 5);
      // The last row of a cell is the gap below the glyph, so the bottom right corner must show
      // the background and not the RED ink.
      EXPECT_EQ(*doc.pixel(static_cast<std::uint32_t>(painted.x1), static_cast<std::uint32_t>(painted.y1)), BLUE);
    }
  }
}

TEST_F(TextWithFont, EmptyAndBlankTextsChangeNoPixelButMarkTheDocumentDirty) {
  const TextFont* fonts[] = {nullptr, font_};
  const std::string_view texts[] = {"", " ", "  \n \n\n ", "\n"};
  for (const TextFont* font : fonts) {
    for (const auto text : texts) {
      // The background box is only left out for the empty text.
      const bool background = text.empty();
      auto doc = ImageDocument::blank(40, 30, WHITE);
      ASSERT_FALSE(doc.dirty());
      draw_text_with_font(doc, font, 2, 2, text, style(14, true, background, RED));
      // Text drawing sets the flag even when nothing is painted, unlike draw_glyph_scaled, which
      // leaves it alone unless it writes a pixel.
      EXPECT_TRUE(doc.dirty());
      EXPECT_TRUE(changed_box(doc, WHITE).empty()) << testing::PrintToString(text) << (font ? " font" : "");
    }
  }
  auto doc = ImageDocument::blank(10, 10, WHITE);
  doc.draw_text_styled(0, 0, "", style(20));
  EXPECT_TRUE(doc.dirty());
}

TEST_F(TextWithFont, CharactersTheFontLacksFallBackToTheBitmapFont) {
  // Unassigned code points: no font maps them.
  ASSERT_EQ(font_->glyph_index(U'\u0378'), 0u);
  ASSERT_EQ(font_->glyph_index(U'\u0379'), 0u);
  const auto draw = [](const TextFont* f, std::string_view text) {
    return stamped(100, 60, WHITE, f, 3, 2, text, style(14, true)).to_rgba();
  };
  // Nothing the font can draw: the whole string is bitmap text.
  const std::string_view all_missing = "\xCD\xB8\xCD\xB9 \n\xCD\xB8";
  EXPECT_EQ(draw(font_, all_missing), draw(nullptr, all_missing));
  // Guards the equality above, which would also hold if both calls drew nothing.
  EXPECT_NE(draw(font_, all_missing), draw(nullptr, ""));
  // One character the font has is enough to keep the font route, missing ones and all.
  const std::string_view one_present = "\xCD\xB8\xCD\xB9 q";
  EXPECT_NE(draw(font_, one_present), draw(nullptr, one_present));
  // Two different missing characters must look the same and take the same room.
  EXPECT_EQ(draw(font_, one_present), draw(font_, "\xCD\xB8\xCD\xB8 q"));
}

TEST_F(TextWithFont, MissingGlyphAdvancesAtLeastFortyFivePercentOfTheSize) {
  for (const std::uint32_t size : {12u, 40u, 90u}) {
    // Pixels per font unit. The descent is negative below the baseline, so the difference is the
    // full height from top to bottom, and that height is scaled to the text size.
    const double s = size / static_cast<double>(font_->ascent() - font_->descent());
    // The lower bound matters when glyph 0 is narrow: at size 40 the pen still moves by at least
    // 18 pixels.
    const double expected_shift = std::max(s * static_cast<double>(font_->advance(0)), 0.45 * size);
    const auto alone = stamped(300, 120, WHITE, font_, 5, 5, "I", style(size));
    const auto after_missing = stamped(300, 120, WHITE, font_, 5, 5, "\xCD\xB8I", style(size));
    // Both strings end in the same I, so its own left margin cancels out. The measure relies on
    // the missing character leaving no ink, or x0 would be the edge of that ink. The tolerance of
    // one pixel below covers rounding to the grid.
    const double shift = static_cast<double>(changed_box(after_missing, WHITE).x0 - changed_box(alone, WHITE).x0);
    EXPECT_NEAR(shift, expected_shift, 1.0) << size;
    EXPECT_GE(shift, std::floor(0.45 * size)) << size;
  }
}

TEST_F(TextWithFont, OutlineGlyphsAreAntiAliasedInsideTheirLines) {
  const std::uint32_t size = 30;
  const double s = size / static_cast<double>(font_->ascent() - font_->descent());
  // The line height adds the font's line gap, is rounded up to whole pixels and is at least the
  // text size.
  const double line = std::max(std::ceil((font_->ascent() - font_->descent() + font_->line_gap()) * s), double{size});
  const auto doc = stamped(200, 120, WHITE, font_, 7, 9, "Hg\nHg", style(size));
  const Box ink = changed_box(doc, WHITE);
  ASSERT_FALSE(ink.empty());
  EXPECT_GE(ink.x0, 7);
  EXPECT_GE(ink.y0, 9);
  EXPECT_LE(ink.y1, 9 + static_cast<std::int64_t>(2 * line));
  // The second line is the first moved down by the line height.
  const auto one = stamped(200, 120, WHITE, font_, 7, 9, "Hg", style(size));
  const Box first = changed_box(one, WHITE);
  // Both lines hold the same text, so their lowest inked rows differ by exactly one line height.
  EXPECT_EQ(ink.y1 - first.y1, static_cast<std::int64_t>(line));
  // Upright, standing on the baseline: the bottom of 'H' is the last row above it.
  const Box h_ink = changed_box(stamped(200, 120, WHITE, font_, 7, 9, "H", style(size)), WHITE);
  // y1 is inclusive, so y1 + 1 is the lower edge of H, which should lie on the baseline, one
  // scaled ascent below the top of the text.
  EXPECT_NEAR(static_cast<double>(h_ink.y1 + 1), 9 + font_->ascent() * s, 1.0);
  EXPECT_LT(h_ink.y0, h_ink.y1 - size / 3);
  int partial = 0, full = 0;
  for (std::uint32_t y = 0; y < doc.height(); ++y) {
    for (std::uint32_t x = 0; x < doc.width(); ++x) {
      const Rgba p = *doc.pixel(x, y);
      // Black blended over white changes the three channels equally, so a grey pixel is the only
      // valid outcome and red alone can stand for coverage.
      ASSERT_TRUE(p.r == p.g && p.g == p.b);
      partial += p.r > 0 && p.r < 255;
      full += p.r == 0;
    }
  }
  EXPECT_GT(partial, 10);
  EXPECT_GT(full, 10);
}

TEST_F(TextWithFont, BackgroundBoxWithAFontFollowsAdvancesAndLineHeight) {
  const std::uint32_t size = 20;
  const double s = size / static_cast<double>(font_->ascent() - font_->descent());
  const double line = std::max(std::ceil((font_->ascent() - font_->descent() + font_->line_gap()) * s), double{size});
  double widest = 0;
  // Repeats the layout by hand: advances are summed for each line, with the 0.45 minimum for the
  // missing character, and the widest line wins. These strings must match the UTF-8 text drawn
  // below.
  for (const std::u32string_view text : {U"AB", U"CD\u0378E"}) {
    double w = 0;
    for (const char32_t c : text) {
      const auto glyph = font_->glyph_index(c);
      w += glyph == 0 ? std::max(s * static_cast<double>(font_->advance(0)), 0.45 * size)
                      : s * static_cast<double>(font_->advance(glyph));
    }
    widest = std::max(widest, w);
  }
  for (const bool bold : {false, true}) {
    // Text and box share a colour, so the painted area is exactly the box.
    auto st = style(size, bold, true, BLUE);
    // The literal is broken before E because a hex escape takes in every hex digit that follows,
    // so \xB8E would be read as a single escape.
    const auto doc = stamped(200, 100, WHITE, font_, 6, 4,
                             "AB\nCD\xCD\xB8"
                             "E",
                             st);
    const Box painted = changed_box(doc, WHITE);
    EXPECT_EQ(painted.x0, 6);
    EXPECT_EQ(painted.y0, 4);
    // The extra bold pixel is added before rounding up, not after, since the sum of advances is
    // usually fractional.
    EXPECT_EQ(painted.width(), static_cast<std::int64_t>(std::ceil(widest + (bold ? 1 : 0)))) << bold;
    EXPECT_EQ(painted.height(), static_cast<std::int64_t>(std::ceil(2 * line))) << bold;
  }
}

TEST_F(TextWithFont, BoldWithAFontBlendsTwiceWhereThePassesOverlap) {
  const auto plain = stamped(120, 60, WHITE, font_, 4, 4, "Wo", style(32));
  const auto bold = stamped(120, 60, WHITE, font_, 4, 4, "Wo", style(32, true));
  EXPECT_EQ(changed_box(bold, WHITE).width(), changed_box(plain, WHITE).width() + 1);
  int doubled = 0;
  for (std::uint32_t y = 0; y < plain.height(); ++y) {
    for (std::uint32_t x = 1; x < plain.width(); ++x) {
      // The second bold pass is the first moved right by one, so the plain picture's left
      // neighbour shows what that pass alone would leave here. Starting at x = 1 keeps x - 1 in
      // range.
      const int here = plain.pixel(x, y)->r, left = plain.pixel(x - 1, y)->r, both = bold.pixel(x, y)->r;
      EXPECT_LE(both, std::min(here, left)) << x << "," << y;
      // Only pixels partly covered by both passes can show the double blend. Two half coverages of
      // black would take white to about 128 and then to about 64, darker than either pass alone.
      if (here > 0 && here < 255 && left > 0 && left < 255) doubled += both < std::min(here, left);
    }
  }
  EXPECT_GT(doubled, 0);
}

TEST_F(TextWithFont, TextLeftOfAndAboveTheCanvasIsClippedPixelByPixel) {
  const TextFont* fonts[] = {nullptr, font_};
  constexpr std::int32_t dx = 9, dy = 11;
  for (const TextFont* font : fonts) {
    for (const bool bold : {false, true}) {
      const auto st = style(26, bold, true, RED);
      // The full picture is larger by the same offset, so each pixel of the clipped canvas has a
      // partner at (x + dx, y + dy). Since the shift is in whole pixels, the coverage values must
      // agree exactly.
      const auto whole = stamped(90 + dx, 50 + dy, WHITE, font, 0, 0, "HWH\nMW", st);
      const auto clipped = stamped(90, 50, WHITE, font, -dx, -dy, "HWH\nMW", st);
      ASSERT_FALSE(changed_box(clipped, WHITE).empty());
      for (std::uint32_t y = 0; y < clipped.height(); ++y) {
        for (std::uint32_t x = 0; x < clipped.width(); ++x) {
          ASSERT_EQ(*clipped.pixel(x, y), *whole.pixel(x + dx, y + dy))
              << x << "," << y << (font ? " font" : " bitmap") << (bold ? " bold" : "");
        }
      }
    }
  }
}

TEST_F(TextWithFont, EveryTouchedPixelEndsOpaque) {
  for (const bool bold : {false, true}) {
    // The canvas is transparent black and the ink has only a red channel, so red above 0 means ink
    // and alpha 255 means that the pixel was touched.
    const auto doc = stamped(120, 50, CLEAR, font_, 2, 2, "Hi\xEA\xB0\x80", style(28, bold, false, RED));
    int box_only = 0, inked = 0;
    for (std::uint32_t y = 0; y < doc.height(); ++y) {
      for (std::uint32_t x = 0; x < doc.width(); ++x) {
        const Rgba p = *doc.pixel(x, y);
        ASSERT_TRUE(p.a == 0 || p.a == 255) << x << "," << y;
        if (p.r > 0) {
          ASSERT_EQ(p.a, 255);
        }
        inked += p.r > 0;
        // Uncovered pixels inside a glyph's box are blended too.
        box_only += p.a == 255 && p.r == 0;
      }
    }
    EXPECT_GT(inked, 0);
    EXPECT_GT(box_only, 0);
  }
}

TEST_F(TextWithFont, KoreanJapaneseAndChineseComeOutAsRealGlyphs) {
  const std::u32string_view cjk = U"한국어日本語かな中文繁體";
  for (const char32_t c : cjk) EXPECT_NE(font_->glyph_index(c), 0u) << static_cast<std::uint32_t>(c);
  const std::string_view text =
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
      "\xE4\xB8\xAD\xE6\x96\x87";  // "한국어 日本語 中文"
  auto doc = ImageDocument::blank(300, 60, WHITE);
  // Uses the document's own method, which takes no font argument, so this also covers how it
  // chooses one.
  doc.draw_text_styled(4, 4, text, style(24));
  const Box ink = changed_box(doc, WHITE);
  ASSERT_FALSE(ink.empty());
  EXPECT_GT(ink.width(), 100);
  // The bitmap route would draw a row of identical boxes for these characters, so the two pictures
  // must differ.
  EXPECT_NE(doc.to_rgba(), stamped(300, 60, WHITE, nullptr, 4, 4, text, style(24)).to_rgba());
}

TEST_F(TextWithFont, AbsurdSizesAndPositionsFinishWithoutFault) {
  const TextFont* fonts[] = {nullptr, font_};
  struct Case {
    std::int32_t x, y;
    std::uint32_t size;
  };
  constexpr auto max_i32 = std::numeric_limits<std::int32_t>::max();
  constexpr auto min_i32 = std::numeric_limits<std::int32_t>::min();
  const Case cases[] = {
      {0, 0, std::numeric_limits<std::uint32_t>::max()},
      {-1000, -1000, 100000},
      {max_i32, max_i32, 96},
      {min_i32, min_i32, 96},
      {min_i32, 0, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const TextFont* font : fonts) {
    for (const auto& c : cases) {
      auto doc = ImageDocument::blank(30, 20, WHITE);
      // Bold and background are both on, so the extreme numbers also pass through the box and
      // second-pass arithmetic. Only the return and the dirty flag are checked, as most cases draw
      // outside the canvas.
      draw_text_with_font(doc, font, c.x, c.y, "Hg \xEA\xB0\x80\nW", style(c.size, true, true, RED));
      EXPECT_TRUE(doc.dirty());
    }
  }
  // A default-constructed document is marked dirty by text drawing as well.
  ImageDocument empty;
  draw_text_with_font(empty, font_, 0, 0, "Hi", style(20, true, true, RED));
  EXPECT_TRUE(empty.dirty());
  // A text block bigger than the canvas covers it with the background.
  auto doc = ImageDocument::blank(30, 20, WHITE);
  draw_text_with_font(doc, nullptr, -5, -5, "H", style(100000, false, true, BLUE));
  EXPECT_TRUE(changed_box(doc, WHITE).width() == 30 && changed_box(doc, WHITE).height() == 20);
}

TEST(TextFontLoading, KeepsTheFirstCandidateThatParses) {
  const zorvel_test::TempDir folder;
  const auto& dir = folder.path();
  const auto garbage = dir / "garbage.ttf";
  zorvel_test::write_file(garbage, "definitely not a font");
  const auto truncated = dir / "truncated.ttf";
  const auto dejavu = zorvel_test::read_file(DEJAVU);
  // Keeps only the first 2000 bytes, so the start is that of a real font but the rest is cut off.
  // first requires the source to hold at least that many bytes.
  zorvel_test::write_file(truncated, std::span(dejavu).first(2000));
  const auto empty = dir / "empty.ttf";
  zorvel_test::write_file(empty, "");

  struct Case {
    const char* name;
    std::vector<std::filesystem::path> candidates;
    std::string family;  // empty: no font
  };
  // The order of candidates decides: both real fonts appear in the last two rows, and swapping
  // them changes the family. The folder itself is listed as a path that exists but cannot be read
  // as a file.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"only failures", {dir / "missing.ttf", garbage, truncated, empty, dir}, ""},
      {"failures skipped", {dir / "missing.ttf", garbage, dir, truncated, DEJAVU, NOTO_CJK}, "DejaVu Sans"},
      {"collection uses its first face", {NOTO_CJK, DEJAVU}, "Noto Sans CJK JP"},
  };
  for (const auto& c : cases) {
    const auto font = load_first_font(c.candidates);
    // A null result is turned into an empty name so that failure and success share one comparison.
    EXPECT_EQ(font ? font->family_name() : "", c.family) << c.name;
  }

  EXPECT_EQ(TextFont::from_bytes({}), nullptr);
  EXPECT_EQ(system_text_font(), system_text_font());  // loaded once, then shared
}

}  // namespace
