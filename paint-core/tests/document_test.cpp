/*
 * Tests ImageDocument through its public interface in two ways. Small cases compare against
 * results worked out by hand, and random images go through both the tiled operations and the plain
 * code in namespace reference, whose outputs must be equal pixel for pixel. Further tests check
 * that copies share tiles until one of them is written, and that tile memory is taken from,
 * returned to and released from a common pool. That pool is process-wide state, so the memory
 * tests measure relative to what they find at their start.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include "paint_core/document.hpp"
#include "reference.hpp"

using paint_core::ImageDocument;
using paint_core::PaintError;
using paint_core::Rgba;

namespace {

constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba BLACK{0, 0, 0, 255};
constexpr Rgba RED{255, 0, 0, 255};
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Sizes written in terms of T stay at the tile edges if the tile size changes; tests that use
// plain numbers such as 64 or 70 do not.
constexpr std::uint32_t T = ImageDocument::TILE_SIZE;

// Coordinates of the pixels equal to colour in all four channels, alpha included. Returning a set
// lets a test compare a whole shape at once and ignore drawing order, while stray pixels still
// show up as extra members.
std::set<std::pair<std::uint32_t, std::uint32_t>> pixels_of(const ImageDocument& doc, Rgba colour) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t y = 0; y < doc.height(); ++y)
    for (std::uint32_t x = 0; x < doc.width(); ++x)
      if (doc.pixel(x, y) == colour) out.insert({x, y});
  return out;
}

// Sizes around the tile edges, where off-by-one mistakes in tiled code live.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> ODD_SIZES = {
    {1, 1}, {T, T}, {T + 1, T + 1}, {T - 1, 1}, {200, 3}, {3, 200}, {2 * T + 2, T + 3}};

}  // namespace

// Each error carries a kind and two texts: display() puts a readable prefix before the message,
// debug() wraps the message in the kind's name. unsupported_format() takes no message, so its
// debug text has no parentheses.
TEST(PaintErrorTest, DisplayAndDebugTexts) {
  struct Case {
    PaintError error;
    PaintError::Kind kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {PaintError::unsupported_format(), PaintError::Kind::UnsupportedFormat, "unsupported image format",
       "UnsupportedFormat"},
      {PaintError::io("No such file"), PaintError::Kind::Io, "io error: No such file", "Io(No such file)"},
      {PaintError::image("bad crc"), PaintError::Kind::Image, "image error: bad crc", "Image(bad crc)"},
      {PaintError::svg("bad xml"), PaintError::Kind::Svg, "svg error: bad xml", "Svg(bad xml)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Covers creation, bounds and the dirty flag at birth: blank() starts clean, while from_rgba()
// starts dirty.
TEST(DocumentModelTest, ConstructorsAndPixelAccess) {
  auto doc = ImageDocument::blank(3, 2, RED);
  EXPECT_EQ(doc.width(), 3u);
  EXPECT_EQ(doc.height(), 2u);
  EXPECT_FALSE(doc.dirty());
  EXPECT_EQ(doc.pixel(2, 1), RED);
  // Valid x runs from 0 to 2 and valid y from 0 to 1, so these two reads are each one step past an
  // edge and yield no value.
  EXPECT_EQ(doc.pixel(3, 0), std::nullopt);
  EXPECT_EQ(doc.pixel(0, 2), std::nullopt);
  // 3 * 2 pixels of 4 bytes each make 24.
  EXPECT_EQ(doc.to_rgba().size(), 24u);

  // A 2 x 2 image needs 2 * 2 * 4 = 16 bytes, so 15 is one too few.
  auto short_buffer = ImageDocument::from_rgba(2, 2, std::vector<std::uint8_t>(15));
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().display(), "unsupported image format");
  // The byte count for these sides is close to 2^66, more than 64 bits can hold, so the size has
  // to be rejected rather than computed with wrap-around.
  auto overflow = ImageDocument::from_rgba(U32_MAX, U32_MAX, {});
  ASSERT_FALSE(overflow);

  // One byte more than 2 x 2 needs: surplus input is accepted and dropped, as the comparison with
  // the first 16 bytes shows. Pixel (1, 1) is the fourth pixel and so holds bytes 12 to 15.
  std::vector<std::uint8_t> bytes(17);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto made = ImageDocument::from_rgba(2, 2, bytes);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->dirty());
  EXPECT_EQ(made->pixel(1, 1), (Rgba{12, 13, 14, 15}));
  EXPECT_EQ(made->to_rgba(), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16));

  // With a width of 0 there is no pixel to touch, so drawing and filling have to return quietly.
  // rotate_left() skips the table in that case but still swaps the sides, which turns 0 x 5 into 5
  // x 0.
  auto empty = ImageDocument::blank(0, 5, RED);
  EXPECT_TRUE(empty.to_rgba().empty());
  empty.draw_line_sized(0, 0, 5, 5, BLACK, 3);
  empty.flood_fill(0, 0, BLACK);
  empty.rotate_left();
  EXPECT_EQ(empty.width(), 5u);
  EXPECT_EQ(empty.height(), 0u);
}

// Coverage moves each colour channel from before towards colour: 10 + (110 - 10) * 0.5 = 60, and
// with 0.25 it is 35. The old alpha does not weaken the old colour, and the result is opaque in
// each case, even at coverage 0.
TEST(DocumentModelTest, BlendPixel) {
  struct Case {
    Rgba before;
    Rgba colour;
    float coverage;
    Rgba after;
  };
  const Case cases[] = {
      {{10, 20, 30, 0}, {110, 120, 130, 255}, 0.5f, {60, 70, 80, 255}},
      {{10, 20, 30, 0}, {110, 120, 130, 255}, 0.25f, {35, 45, 55, 255}},
      {{10, 20, 30, 40}, {200, 100, 50, 255}, 1.0f, {200, 100, 50, 255}},
      {{10, 20, 30, 40}, {200, 100, 50, 255}, 0.0f, {10, 20, 30, 255}},
      {{10, 20, 30, 40}, {200, 100, 50, 0}, 1.0f, {10, 20, 30, 255}},
      {{10, 20, 30, 40}, {200, 100, 50, 255}, 7.0f, {200, 100, 50, 255}},  // clamped to 1
      {{10, 20, 30, 40}, {200, 100, 50, 255}, -3.0f, {10, 20, 30, 255}},   // clamped to 0
  };
  for (const Case& c : cases) {
    auto doc = ImageDocument::blank(2, 2, c.before);
    doc.blend_pixel(1, 1, c.colour, c.coverage);
    EXPECT_EQ(doc.pixel(1, 1), c.after) << c.coverage;
    // A neighbour is checked as well, so that a blend reaching beyond its own pixel is noticed.
    EXPECT_EQ(doc.pixel(0, 0), c.before);
    EXPECT_TRUE(doc.dirty());
  }
  auto doc = ImageDocument::blank(2, 2, WHITE);
  // One step outside each of the four edges. Such a blend writes nothing and so must leave the
  // dirty flag alone.
  for (auto [x, y] : {std::pair{-1, 0}, {2, 0}, {0, -1}, {0, 2}}) doc.blend_pixel(x, y, BLACK, 1.0f);
  EXPECT_FALSE(doc.dirty());
}

// Regions are clipped to the image. One that is empty, or that starts outside, has no effect and
// leaves the document clean.
TEST(DocumentModelTest, RegionOperations) {
  auto doc = ImageDocument::blank(10, 8, WHITE);

  // Only one pixel remains to the right of and below (9, 7) in a 10 x 8 image, so the request for
  // 100 x 100 shrinks to 1 x 1.
  auto corner = doc.copy_region(9, 7, 100, 100);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->width(), 1u);
  EXPECT_EQ(corner->height(), 1u);
  EXPECT_FALSE(corner->dirty());
  // x = 10 is the first column outside, and a width of 0 selects nothing; both give no document
  // instead of an empty one.
  EXPECT_FALSE(doc.copy_region(10, 0, 1, 1));
  EXPECT_FALSE(doc.copy_region(0, 0, 0, 1));

  doc.clear_region(0, 0, 0, 5, BLACK);
  doc.clear_region(10, 0, 5, 5, BLACK);
  EXPECT_FALSE(doc.dirty());
  // The largest possible sides are cut down to the image: 10 * 8 = 80 pixels.
  doc.clear_region(0, 0, U32_MAX, U32_MAX, BLACK);
  EXPECT_EQ(pixels_of(doc, BLACK).size(), 80u);
  EXPECT_TRUE(doc.dirty());

  auto target = ImageDocument::blank(10, 8, WHITE);
  // Columns 7 to 9 and rows 6 to 7 are inside, so 3 * 2 = 6 pixels of the pasted square land.
  target.paste_at(7, 6, ImageDocument::blank(10, 10, RED));
  auto red = pixels_of(target, RED);
  EXPECT_EQ(red.size(), 6u);
  EXPECT_TRUE(red.count({7, 6}) && red.count({9, 7}));
  EXPECT_TRUE(target.dirty());
  auto untouched = ImageDocument::blank(4, 4, WHITE);
  // x = 4 is just past the right edge of a 4 x 4 image; the next call pastes a source without
  // pixels.
  untouched.paste_at(4, 0, ImageDocument::blank(2, 2, RED));
  untouched.paste_at(0, 0, ImageDocument());
  EXPECT_FALSE(untouched.dirty());

  // Transparent source pixels replace, they do not blend.
  auto under = ImageDocument::blank(3, 3, RED);
  under.paste_at(1, 1, ImageDocument::blank(1, 1, Rgba{0, 0, 0, 0}));
  EXPECT_EQ(under.pixel(1, 1), (Rgba{0, 0, 0, 0}));

  // Cropping to the full size changes no pixel but still marks the document dirty, unlike the crop
  // of width 0 below, which is ignored.
  auto whole = ImageDocument::blank(5, 4, RED);
  whole.crop(0, 0, 5, 4);
  EXPECT_EQ(whole.width(), 5u);
  EXPECT_TRUE(whole.dirty());
  auto zero = ImageDocument::blank(5, 4, RED);
  zero.crop(0, 0, 0, 4);
  EXPECT_FALSE(zero.dirty());
  // The width is limited to 5 - 2 = 3. This also proves that the ignored crop before it left the 5
  // x 4 image intact.
  zero.crop(2, 1, 100, 2);
  EXPECT_EQ(zero.width(), 3u);
  EXPECT_EQ(zero.height(), 2u);
}

// Compares the exact set of painted pixels, so both missing and extra pixels fail the case.
TEST(DrawingTest, BrushStampsAndLines) {
  struct Case {
    const char* name;
    std::function<void(ImageDocument&)> draw;
    std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  // Size 0 paints like size 1, and an even brush reaches one pixel further right and down than
  // left and up. Size 5 at (0, 0) spans -2 to 2, of which 0 to 2 is inside. On the line to (5, 2),
  // y is x * 0.4 rounded, giving 0, 0, 1, 1, 2, 2. The filled ellipse has centre (2, 2) and radius
  // 2: (2, 0) is exactly at distance 2 and belongs to it, (1, 0) does not.
  const Case cases[] = {
      {"point size 0", [](ImageDocument& d) { d.draw_point_sized(3, 3, BLACK, 0); }, {{3, 3}}},
      {"point size 1", [](ImageDocument& d) { d.draw_point_sized(3, 3, BLACK, 1); }, {{3, 3}}},
      {"point size 2", [](ImageDocument& d) { d.draw_point_sized(3, 3, BLACK, 2); }, {{3, 3}, {4, 3}, {3, 4}, {4, 4}}},
      {"point size 5 at the corner",
       [](ImageDocument& d) { d.draw_point_sized(0, 0, BLACK, 5); },
       {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}},
      {"line to (5, 2)",
       [](ImageDocument& d) { d.draw_line_sized(0, 0, 5, 2, BLACK, 1); },
       {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
      {"line of one point", [](ImageDocument& d) { d.draw_line_sized(4, 4, 4, 4, BLACK, 1); }, {{4, 4}}},
      {"filled rectangle of one point", [](ImageDocument& d) { d.fill_rectangle(2, 2, 2, 2, BLACK); }, {{2, 2}}},
      {"filled ellipse 4x4",
       [](ImageDocument& d) { d.fill_ellipse(0, 0, 4, 4, BLACK); },
       {{2, 0}, {0, 2}, {4, 2}, {2, 4}, {1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}},
  };
  for (const Case& c : cases) {
    auto doc = ImageDocument::blank(12, 12, WHITE);
    c.draw(doc);
    EXPECT_EQ(pixels_of(doc, BLACK), c.expected) << c.name;
    EXPECT_TRUE(doc.dirty()) << c.name;
  }

  auto a = ImageDocument::blank(8, 8, WHITE), b = ImageDocument::blank(8, 8, WHITE);
  // The corners are given in opposite order and must produce the same picture. The outline of a 5
  // x 5 square has 25 - 9 = 16 pixels.
  a.draw_rectangle_sized(5, 5, 1, 1, BLACK, 1);
  b.draw_rectangle_sized(1, 1, 5, 5, BLACK, 1);
  EXPECT_EQ(pixels_of(a, BLACK).size(), 16u);
  EXPECT_EQ(a.to_rgba(), b.to_rgba());
}

// The dirty flag must stay clear when nothing is written, not merely the pixels unchanged. The
// ellipse near -2000000000 has corners whose sum does not fit in 32 bits, and the last entry fills
// white with white, which is no change at all.
TEST(DrawingTest, FarOutsideWritesNothing) {
  const std::vector<std::function<void(ImageDocument&)>> draws = {
      [](ImageDocument& d) { d.draw_point_sized(-100, -100, BLACK, 16); },
      [](ImageDocument& d) { d.draw_line_sized(-500, 40, -20, 900, BLACK, 16); },
      [](ImageDocument& d) { d.draw_rectangle_sized(100, 100, 300, 400, BLACK, 3); },
      [](ImageDocument& d) { d.draw_ellipse_sized(-300, -300, -100, -100, BLACK, 3); },
      [](ImageDocument& d) { d.fill_rectangle(50, -10, 60, -5, BLACK); },
      [](ImageDocument& d) { d.fill_ellipse(-2000000000, -2000000000, -1999999000, -1999999000, BLACK); },
      [](ImageDocument& d) { d.flood_fill(-1, 0, BLACK); },
      [](ImageDocument& d) { d.flood_fill(0, 0, WHITE); },
  };
  for (std::size_t i = 0; i < draws.size(); ++i) {
    auto doc = ImageDocument::blank(20, 20, WHITE);
    draws[i](doc);
    // The lambdas have no names, so the index is what identifies a failing entry.
    EXPECT_FALSE(doc.dirty()) << i;
    EXPECT_TRUE(pixels_of(doc, BLACK).empty()) << i;
  }
}

TEST(DrawingTest, FloodFillConnectivityAndExactMatch) {
  // A diagonal staircase of one-pixel steps separates the two halves: no diagonal leaks.
  auto doc = ImageDocument::blank(6, 6, WHITE);
  // Paints the six pixels with x + y = 5, which touch each other only at their corners.
  for (int i = 0; i < 6; ++i) doc.draw_point_sized(i, 5 - i, BLACK, 1);
  doc.flood_fill(0, 0, RED);
  // The diagonal takes 6 of 36 pixels and leaves 30, half of them on the side of (0, 0). A fill
  // that also moved diagonally would slip through and reach (5, 5).
  EXPECT_EQ(pixels_of(doc, RED).size(), 15u);
  EXPECT_EQ(doc.pixel(5, 5), WHITE);

  auto near_white = ImageDocument::blank(3, 1, WHITE);
  // Alpha differs by one from the neighbours. The fill compares whole pixels without tolerance, so
  // it stays within this single pixel.
  near_white.clear_region(1, 0, 1, 1, Rgba{255, 255, 255, 254});
  near_white.flood_fill(1, 0, RED);
  EXPECT_EQ(pixels_of(near_white, RED).size(), 1u);

  // Fully transparent pixels are matched and filled like any other colour.
  auto transparent = ImageDocument::blank(2, 2, Rgba{0, 0, 0, 0});
  transparent.flood_fill(0, 0, RED);
  EXPECT_EQ(pixels_of(transparent, RED).size(), 4u);
}

TEST(DrawingTest, EllipseOutlineSegments) {
  // Small box: at least 24 segments, the outline closes on its first point (rightmost).
  auto small = ImageDocument::blank(4, 4, WHITE);
  small.draw_ellipse_sized(0, 0, 1, 1, BLACK, 1);
  EXPECT_TRUE(small.dirty());
  EXPECT_EQ(small.pixel(2, 1), BLACK);  // centre 0.5 + radius 1 rounds to 2 (halves away from zero)

  // The rightmost and lowest points of a 200 x 100 ellipse.
  auto big = ImageDocument::blank(210, 110, WHITE);
  big.draw_ellipse_sized(0, 0, 200, 100, BLACK, 1);
  EXPECT_EQ(big.pixel(200, 50), BLACK);
  EXPECT_EQ(big.pixel(100, 100), BLACK);
  EXPECT_EQ(big.pixel(0, 50), BLACK);
  // The centre stays white, which tells the outline from a filled ellipse.
  EXPECT_EQ(big.pixel(100, 50), WHITE);
}

TEST(TransformTest, WorkedExamples) {
  // 3 x 2 with distinct pixels a..f:  a b c / d e f
  std::vector<std::uint8_t> bytes;
  // The red channel numbers the pixels 1 to 6 in reading order, so one channel is enough to tell
  // where a pixel came from.
  for (std::uint8_t v = 1; v <= 6; ++v) bytes.insert(bytes.end(), {v, 0, 0, 255});
  const auto source = ImageDocument::from_rgba(3, 2, bytes).value();
  // Dereferences the optional pixel without a check, so x and y must be inside the image.
  const auto px = [](const ImageDocument& d, std::uint32_t x, std::uint32_t y) { return d.pixel(x, y)->r; };

  auto left = source;
  left.rotate_left();
  EXPECT_EQ(left.width(), 2u);
  EXPECT_EQ(left.height(), 3u);
  EXPECT_EQ(px(left, 0, 0), 3);  // the source's top-right
  auto right = source;
  right.rotate_right();
  EXPECT_EQ(px(right, 0, 0), 4);  // the source's bottom-left

  // A left and a right turn cancel out, as do four left turns and two mirrorings. These also cover
  // the trip through the swapped 2 x 3 shape.
  auto back = source;
  back.rotate_left();
  back.rotate_right();
  EXPECT_EQ(back.to_rgba(), source.to_rgba());
  auto four = source;
  for (int i = 0; i < 4; ++i) four.rotate_left();
  EXPECT_EQ(four.to_rgba(), source.to_rgba());
  auto flipped = source;
  flipped.flip_horizontal();
  flipped.flip_horizontal();
  EXPECT_EQ(flipped.to_rgba(), source.to_rgba());

  auto one = ImageDocument::blank(1, 1, RED);
  // The five operations share one signature, so a list of member pointers can drive them. A single
  // pixel looks the same after each, yet the document must still count as changed.
  for (auto op : {&ImageDocument::rotate_left, &ImageDocument::rotate_right, &ImageDocument::rotate_180,
                  &ImageDocument::flip_horizontal, &ImageDocument::flip_vertical}) {
    auto d = one;
    (d.*op)();
    EXPECT_TRUE(d.dirty());
  }
}

TEST(TransformTest, ResizeExamples) {
  // Builds an image one pixel high with each value in all four channels. from_rgba() returns a
  // dirty document, so the flag is cleared to make the later checks speak for resize() alone.
  const auto row = [](std::initializer_list<std::uint8_t> values) {
    std::vector<std::uint8_t> bytes;
    for (auto v : values) bytes.insert(bytes.end(), {v, v, v, v});
    auto doc = ImageDocument::from_rgba(static_cast<std::uint32_t>(values.size()), 1, bytes).value();
    doc.set_dirty(false);
    return doc;
  };
  const auto reds = [](const ImageDocument& d) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t x = 0; x < d.width(); ++x) out.push_back(d.pixel(x, 0)->r);
    return out;
  };
  struct Case {
    std::initializer_list<std::uint8_t> source;
    std::uint32_t width;
    std::vector<std::uint8_t> expected;
  };
  // Target pixel i reads source floor((i + 0.5) * from / to). From 4 to 2 that is floor(1) and
  // floor(3), hence the values 2 and 4; from 2 to 3 it is 0, 1, 1, hence 1, 2, 2. The last case
  // keeps its size, where resize() returns early but still sets the dirty flag.
  const Case cases[] = {
      {{1, 2, 3, 4}, 2, {2, 4}},
      {{1, 2}, 4, {1, 1, 2, 2}},
      {{1, 2}, 3, {1, 2, 2}},
      {{1, 2, 3}, 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto doc = row(c.source);
    doc.resize(c.width, 1);
    EXPECT_EQ(reds(doc), c.expected);
    EXPECT_TRUE(doc.dirty());
  }
  auto unchanged = row({1, 2});
  // A side of 0 is refused before anything is touched, so size and flag both stay.
  unchanged.resize(0, 5);
  EXPECT_FALSE(unchanged.dirty());
  EXPECT_EQ(unchanged.width(), 2u);
  // Transparent pixels keep their colour channels: nothing is premultiplied.
  auto clear = ImageDocument::blank(2, 2, Rgba{200, 100, 50, 0});
  clear.resize(5, 3);
  EXPECT_EQ(clear.pixel(4, 2), (Rgba{200, 100, 50, 0}));
  // There is no source pixel to sample, so the new area is transparent black; the RED given to an
  // image without pixels leaves no trace.
  auto empty = ImageDocument::blank(0, 0, RED);
  empty.resize(2, 2);
  EXPECT_EQ(empty.pixel(1, 1), (Rgba{0, 0, 0, 0}));
}

// The picture stays at the top-left: 10 * 8 = 80 old pixels survive, and the two new columns add 2
// * 8 = 16 pixels of the fill colour.
TEST(TransformTest, ResizeCanvas) {
  auto doc = ImageDocument::blank(10, 10, RED);
  doc.resize_canvas(12, 8, WHITE);
  EXPECT_EQ(doc.width(), 12u);
  EXPECT_EQ(doc.height(), 8u);
  EXPECT_EQ(pixels_of(doc, RED).size(), 80u);
  EXPECT_EQ(pixels_of(doc, WHITE).size(), 16u);
  EXPECT_EQ(doc.pixel(10, 0), WHITE);
  EXPECT_TRUE(doc.dirty());
  auto same = ImageDocument::blank(10, 10, RED);
  // The same size and a side of 0 are both ignored. Unlike resize(), an unchanged size does not
  // mark the document dirty here.
  same.resize_canvas(10, 10, WHITE);
  same.resize_canvas(0, 10, WHITE);
  EXPECT_FALSE(same.dirty());
}

// Every optimised operation against the plain reference on random images of awkward sizes.
TEST(ReferenceTest, TiledOperationsMatchPlainRaster) {
  // The fixed seed makes the engine produce the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937 rng(1234);
  for (auto [w, h] : ODD_SIZES) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const reference::Image ref = reference::random_image(w, h, rng);
    const ImageDocument doc = ref.to_document();
    // The conversion there and back is checked first and stops the test on failure, because each
    // comparison below relies on it.
    ASSERT_EQ(reference::Image::from(doc), ref);

    // One operation in two forms: ours changes a document in place, theirs returns a new plain
    // image and leaves its argument alone.
    struct Op {
      const char* name;
      std::function<void(ImageDocument&)> ours;
      std::function<reference::Image(const reference::Image&)> theirs;
    };
    // Reaches 3 pixels past the longer side and 3 below zero, so lines and ellipses may cross the
    // edges and be clipped. The points are drawn once per size and used by both forms.
    std::uniform_int_distribution<int> coord(-3, static_cast<int>(std::max(w, h)) + 3);
    const int ax = coord(rng), ay = coord(rng), bx = coord(rng), by = coord(rng);
    // The same colour as a packed word for the reference and as Rgba for the document.
    const std::uint32_t colour = 0xff1020f0u;
    const Rgba rgba = paint_core::unpack_rgba(colour);
    // The width grows while the height shrinks or stays, so one call covers both directions: 200 x
    // 3 becomes 301 x 2. Adding 1 keeps the height from becoming 0, which would be ignored.
    const std::uint32_t nw = w * 3 / 2 + 1, nh = h / 2 + 1;
    // The corner always lies inside the image and the sides are at least 1. For a width of 200, rx
    // is 66 and rw is 101, so the region begins in the middle of a tile.
    const std::uint32_t rx = w / 3, ry = h / 4, rw = w / 2 + 1, rh = h / 2 + 1;
    const std::vector<Op> ops = {
        {"rotate_left", [](auto& d) { d.rotate_left(); },
         [](const auto& s) {
           // The lambda given to remap answers which source pixel a target pixel shows. The target
           // is s.h wide and s.w high; for a 200 x 3 source its pixel (0, 0) shows source (199,
           // 0).
           return reference::remap(s, s.h, s.w, [&](auto X, auto Y) { return std::pair{s.w - 1 - Y, X}; });
         }},
        {"rotate_right", [](auto& d) { d.rotate_right(); },
         [](const auto& s) {
           // The opposite turn: for the 200 x 3 source, target (0, 0) shows source (0, 2), the
           // bottom-left pixel.
           return reference::remap(s, s.h, s.w, [&](auto X, auto Y) { return std::pair{Y, s.h - 1 - X}; });
         }},
        {"rotate_180", [](auto& d) { d.rotate_180(); },
         [](const auto& s) {
           return reference::remap(s, s.w, s.h, [&](auto X, auto Y) { return std::pair{s.w - 1 - X, s.h - 1 - Y}; });
         }},
        {"flip_horizontal", [](auto& d) { d.flip_horizontal(); },
         [](const auto& s) {
           return reference::remap(s, s.w, s.h, [&](auto X, auto Y) { return std::pair{s.w - 1 - X, Y}; });
         }},
        {"flip_vertical", [](auto& d) { d.flip_vertical(); },
         [](const auto& s) {
           return reference::remap(s, s.w, s.h, [&](auto X, auto Y) { return std::pair{X, s.h - 1 - Y}; });
         }},
        {"resize", [&](auto& d) { d.resize(nw, nh); },
         [&](const auto& s) {
           return reference::remap(s, nw, nh, [&](auto X, auto Y) {
             // Columns and rows are sampled independently, each with its own pair of old and new
             // size.
             return std::pair{reference::nearest(X, s.w, nw), reference::nearest(Y, s.h, nh)};
           });
         }},
        {"resize_canvas", [&](auto& d) { d.resize_canvas(nw, nh, rgba); },
         [&](const auto& s) {
           // Starts out filled with the colour, then the overlap of both sizes is copied to the
           // top-left. Rows have different lengths in the two images, so each index uses its own
           // width.
           reference::Image out{nw, nh, std::vector<std::uint32_t>(std::size_t{nw} * nh, colour)};
           for (std::uint32_t y = 0; y < std::min(nh, s.h); ++y)
             for (std::uint32_t x = 0; x < std::min(nw, s.w); ++x)
               out.px[std::size_t{y} * nw + x] = s.px[std::size_t{y} * s.w + x];
           return out;
         }},
        {"crop", [&](auto& d) { d.crop(rx, ry, rw, rh); },
         [&](const auto& s) {
           const std::uint32_t cw = std::min(rw, s.w - rx), ch = std::min(rh, s.h - ry);
           return reference::remap(s, cw, ch, [&](auto X, auto Y) { return std::pair{rx + X, ry + Y}; });
         }},
        {"paste_at",
         [&](auto& d) {
           // The source is a turned copy of the target, so a paste that reads the wrong place
           // shows up in the pixels.
           auto src = d;
           src.rotate_180();
           d.paste_at(rx, ry, src);
         },
         [&](const auto& s) {
           auto out = s;
           auto rot = reference::remap(s, s.w, s.h, [&](auto X, auto Y) {
             return std::pair{s.w - 1 - X, s.h - 1 - Y};
           });
           // The source is as large as the target, so pasting it at (rx, ry) hangs over the right
           // and bottom edges unless that corner is (0, 0). The loops stop at the target's edge,
           // as the clipping must.
           for (std::uint32_t y = ry; y < s.h; ++y)
             for (std::uint32_t x = rx; x < s.w; ++x) out.at(x, y) = rot.at(x - rx, y - ry);
           return out;
         }},
        {"clear_region", [&](auto& d) { d.clear_region(rx, ry, rw, rh, rgba); },
         [&](const auto& s) {
           auto out = s;
           for (std::uint32_t y = ry; y < std::min(s.h, ry + rh); ++y)
             for (std::uint32_t x = rx; x < std::min(s.w, rx + rw); ++x) out.at(x, y) = colour;
           return out;
         }},
        {"draw_line_sized", [&](auto& d) { d.draw_line_sized(ax, ay, bx, by, rgba, 4); },
         [&](const auto& s) {
           auto out = s;
           reference::line(out, ax, ay, bx, by, colour, 4);
           return out;
         }},
        {"fill_ellipse", [&](auto& d) { d.fill_ellipse(ax, ay, bx, by, rgba); },
         [&](const auto& s) {
           auto out = s;
           reference::fill_ellipse(out, ax, ay, bx, by, colour);
           return out;
         }},
        {"flood_fill", [&](auto& d) { d.flood_fill(static_cast<int>(w / 2), static_cast<int>(h / 2), rgba); },
         [&](const auto& s) {
           auto out = s;
           // The middle pixel is always inside, since w / 2 < w and h / 2 < h for sides of at
           // least 1.
           reference::flood_fill(out, w / 2, h / 2, colour);
           return out;
         }},
    };
    for (const Op& op : ops) {
      // The copy shares its tiles with doc, so each operation begins from the same picture and has
      // to replace tiles rather than write into shared ones.
      ImageDocument ours = doc;
      op.ours(ours);
      EXPECT_EQ(reference::Image::from(ours), op.theirs(ref)) << op.name;
      // The operation never reaches back into the document it was copied from.
      EXPECT_EQ(reference::Image::from(doc), ref) << op.name;
    }
  }
}

// Halving and doubling have their own gathers, and images over a megapixel are shared between
// threads: both checked against the plain reference, including partial edge tiles.
TEST(ReferenceTest, HalvedDoubledAndBigImagesMatchPlainRaster) {
  std::mt19937 rng(4321);
  // The sizes with T leave partial tiles at the right and bottom; 2 * T + 2 halves to T + 1, so
  // the result has one too. 1101 x 1000 is 1101000 pixels, above 1048576, and its transpose shifts
  // the bulk from columns to rows.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1, 1},   {2, 2},       {T, T},      {T + 1, T + 2}, {2 * T + 2, T + 3}, {2 * T + 1, 2 * T + 2},
      {200, 3}, {1101, 1000}, {1000, 1101}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const reference::Image ref = reference::random_image(w, h, rng);
    const ImageDocument doc = ref.to_document();
    // An even width halved reads the odd columns 1, 3, 5 and so on. An odd one rounded up reads
    // the even columns: 65 to 33 gives 0, 2, up to 64. The doubled width repeats each column, and
    // w * 2 + 1 fits none of these patterns and takes the general lookup. The maximum with 1
    // avoids a side of 0, which resize() would ignore.
    const std::pair<std::uint32_t, std::uint32_t> targets[] = {
        {std::max(1u, w / 2), std::max(1u, h / 2)}, {(w + 1) / 2, (h + 1) / 2}, {w * 2, h * 2}, {w * 2 + 1, h / 3 + 1}};
    for (auto [nw, nh] : targets) {
      ImageDocument ours = doc;
      ours.resize(nw, nh);
      const auto theirs = reference::remap(ref, nw, nh, [&](auto X, auto Y) {
        return std::pair{reference::nearest(X, w, nw), reference::nearest(Y, h, nh)};
      });
      EXPECT_EQ(reference::Image::from(ours), theirs) << "resize to " << nw << "x" << nh;
    }
    ImageDocument flipped = doc;
    flipped.flip_horizontal();
    EXPECT_EQ(reference::Image::from(flipped), reference::remap(ref, w, h, [&](auto X, auto Y) {
                return std::pair{w - 1 - X, Y};
              }));
    ImageDocument turned = doc;
    // rotate_180() reads its rows through read_row_reversed(), not through the mirror code of
    // flip_horizontal(), so it needs its own check at these sizes.
    turned.rotate_180();
    EXPECT_EQ(reference::Image::from(turned), reference::remap(ref, w, h, [&](auto X, auto Y) {
                return std::pair{w - 1 - X, h - 1 - Y};
              }));
    ImageDocument left = doc;
    left.rotate_left();
    EXPECT_EQ(reference::Image::from(left), reference::remap(ref, h, w, [&](auto X, auto Y) {
                return std::pair{w - 1 - Y, X};
              }));
    // After all these operations on copies, the document they came from must still hold the first
    // picture.
    EXPECT_EQ(reference::Image::from(doc), ref);
  }
}

// Results of 16 MiB and more are written past the cache, with stores of their own; a width
// whose tile seams fall inside groups of four pixels takes the mirror's slowest path there.
TEST(ReferenceTest, FlipTooBigForCacheMatchesPlainRaster) {
  std::mt19937 rng(2050);
  // 2050 * 2048 * 4 is 16793600 bytes, just over the limit of 16777216. The last column, 2049, is
  // at offset 1 of its tile, so the first group of four takes two pixels from that tile and two
  // from the one before.
  const std::uint32_t w = 2050, h = 2048;
  const reference::Image ref = reference::random_image(w, h, rng);
  ImageDocument flipped = ref.to_document();
  flipped.flip_horizontal();
  EXPECT_EQ(reference::Image::from(flipped), reference::remap(ref, w, h, [&](auto X, auto Y) {
              return std::pair{w - 1 - X, Y};
            }));
}

TEST(ReferenceTest, FloodFillMazesMatchBreadthFirst) {
  // Few colours make long winding regions, the hard case for a scanline fill.
  std::mt19937 rng(99);
  // Sides just past a tile edge, plus long thin shapes in both directions, which send the fill
  // across many tiles sideways and then downwards.
  for (auto [w, h] : {std::pair{65u, 65u}, {130u, 67u}, {300u, 5u}, {7u, 300u}}) {
    for (int round = 0; round < 4; ++round) {
      auto ref = reference::random_image(w, h, rng, 2);
      auto doc = ref.to_document();
      // Both bounds are inclusive, hence w - 1 and h - 1; the start is always inside the image.
      std::uniform_int_distribution<std::uint32_t> px(0, w - 1), py(0, h - 1);
      const std::uint32_t sx = px(rng), sy = py(rng);
      doc.flood_fill(static_cast<int>(sx), static_cast<int>(sy), RED);
      // The reference fills ref itself, so from here on ref is the expected result and no longer
      // the input.
      reference::flood_fill(ref, sx, sy, paint_core::pack_rgba(RED));
      EXPECT_EQ(reference::Image::from(doc), ref) << w << "x" << h << " start " << sx << "," << sy;
    }
  }
}

TEST(CopyOnWriteTest, CopiesShareTilesUntilWritten) {
  auto original = ImageDocument::blank(200, 150, WHITE);
  original.fill_rectangle(0, 0, 199, 149, RED);  // give every position its own tile
  // Copying the document copies no pixels: until a write, both must refer to the same tiles at
  // each position.
  const ImageDocument snapshot = original;
  for (std::uint32_t ty = 0; ty < original.tiles_y(); ++ty)
    for (std::uint32_t tx = 0; tx < original.tiles_x(); ++tx) EXPECT_TRUE(original.shares_tile_with(snapshot, tx, ty));

  // Collected row by row, so the entry for tile (tx, ty) is at ty * tiles_x + tx, the index used
  // again below.
  std::vector<std::uint64_t> before;
  for (std::uint32_t ty = 0; ty < original.tiles_y(); ++ty)
    for (std::uint32_t tx = 0; tx < original.tiles_x(); ++tx) before.push_back(original.tile_generation(tx, ty));

  std::vector<std::uint64_t> rows_before;
  for (std::uint32_t ty = 0; ty < original.tiles_y(); ++ty) rows_before.push_back(original.row_generation(ty));

  // A stroke inside tile (1, 1) only.
  original.draw_line_sized(70, 70, 80, 75, BLACK, 3);
  for (std::uint32_t ty = 0; ty < original.tiles_y(); ++ty) {
    // The brush covers about 69 to 81 across and 69 to 76 down, all within the second tile row.
    // Only that row's generation may change, and the snapshot's rows keep theirs.
    EXPECT_EQ(original.row_generation(ty) != rows_before[ty], ty == 1) << ty;
    EXPECT_EQ(snapshot.row_generation(ty), rows_before[ty]) << ty;
  }
  for (std::uint32_t ty = 0; ty < original.tiles_y(); ++ty)
    for (std::uint32_t tx = 0; tx < original.tiles_x(); ++tx) {
      const bool written = tx == 1 && ty == 1;
      // The written tile is replaced in original while the snapshot keeps the old one. Sharing
      // must end for exactly this tile, since ending it elsewhere would cost memory for nothing.
      EXPECT_EQ(original.shares_tile_with(snapshot, tx, ty), !written) << tx << "," << ty;
      EXPECT_EQ(original.tile_generation(tx, ty) != before[ty * original.tiles_x() + tx], written) << tx << "," << ty;
    }
  EXPECT_TRUE(pixels_of(snapshot, BLACK).empty());
  EXPECT_FALSE(pixels_of(original, BLACK).empty());

  // Writes through the copy never show in the original either, for every kind of write.
  const std::vector<std::function<void(ImageDocument&)>> writes = {
      [](ImageDocument& d) { d.blend_pixel(5, 5, BLACK, 1.0f); },
      [](ImageDocument& d) { d.flood_fill(150, 100, BLACK); },
      [](ImageDocument& d) { d.clear_region(0, 0, 10, 10, BLACK); },
      [](ImageDocument& d) { d.paste_at(64, 64, ImageDocument::blank(3, 3, BLACK)); },
      [](ImageDocument& d) {
        // The temporary vector lives until the end of the whole call expression, so the pointer
        // stays valid while the row is written.
        d.write_row(3, 0, 1, std::vector<std::uint8_t>{0, 0, 0, 255}.data());
      },
      [](ImageDocument& d) { d.tile_data_mut(0, 0)[0] = 0; },
  };
  const auto snapshot_pixels = snapshot.to_rgba();
  for (const auto& write : writes) {
    ImageDocument copy = snapshot;
    write(copy);
    // Makes sure the write really changed the copy; without this, a write that did nothing would
    // pass the check on the snapshot.
    EXPECT_NE(copy.to_rgba(), snapshot_pixels);
    EXPECT_EQ(snapshot.to_rgba(), snapshot_pixels);
  }

  // Aligned copies share tiles too; writing the region copy leaves the source alone.
  auto region = snapshot.copy_region(64, 64, 100, 50).value();
  EXPECT_EQ(region.pixel(0, 0), RED);
  // The region is one solid colour, so the fill spreads over all of it and writes to each tile it
  // holds, including those shared with the snapshot.
  region.flood_fill(0, 0, BLACK);
  EXPECT_EQ(snapshot.to_rgba(), snapshot_pixels);
}

TEST(CopyOnWriteTest, HistoryOfSmallStrokesHoldsFewTiles) {
  auto doc = ImageDocument::blank(640, 640, WHITE);
  // Gives each position a tile of its own first, so the count below starts from one full image.
  doc.fill_rectangle(0, 0, 639, 639, RED);
  std::vector<ImageDocument> history;
  for (int i = 0; i < 50; ++i) {
    // Stored before the stroke, so entry i is the picture that undoing stroke i would bring back.
    history.push_back(doc);
    doc.draw_line_sized(10 * i, 10, 10 * i + 5, 15, BLACK, 2);
  }
  // The pointers into history stay valid because nothing is added to it afterwards.
  std::vector<const ImageDocument*> all{&doc};
  for (const auto& h : history) all.push_back(&h);
  const std::size_t image_bytes = 640u * 640u * 4u;
  // Fifty full copies would take fifty more images. A stroke is only a few pixels long and touches
  // one tile, or two where it crosses a seam, so the replaced tiles together stay below one
  // further image.
  EXPECT_LT(ImageDocument::distinct_tile_bytes(all), 2 * image_bytes);
}

TEST(TileMemoryTest, PreparedTilesAreTheFirstToBeUsed) {
  // Bytes of one tile: T rows of TILE_STRIDE bytes.
  constexpr std::size_t TILE = std::size_t{T} * ImageDocument::TILE_STRIDE;
  // Earlier tests in the same process may have left tiles ready, so the counts below are relative
  // to this value.
  const std::size_t before = paint_core::prepared_tile_memory();
  // Stops the test if the memory could not be prepared, since the exact counts that follow would
  // mean nothing.
  ASSERT_GE(paint_core::prepare_tile_memory(before + 200 * TILE), before + 200 * TILE);
  EXPECT_EQ(paint_core::prepare_tile_memory(0), paint_core::prepared_tile_memory());  // nothing more
  {
    // 10 x 10 tiles come out of what was ready, and go back to it.
    auto doc = ImageDocument::with_size(10 * T, 10 * T);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(paint_core::prepared_tile_memory(), before + 100 * TILE);
  }
  // The end of the block destroyed doc, and its 100 tiles count as ready again: 100 + 100 = 200
  // above the start.
  EXPECT_EQ(paint_core::prepared_tile_memory(), before + 200 * TILE);
}

// Physical memory held by the process, from Linux's /proc. The first two fields of statm are total
// and resident size in pages, so the second is multiplied by the page size.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A process that once held a big image need not keep its memory: the fuzzers and long runs
// rely on free tiles going back to the system, and on tiles working as before afterwards.
TEST(TileMemoryTest, ReleasedTilesLeaveTheProcessAndAreUsableAgain) {
  constexpr std::size_t BYTES = std::size_t{64} << 20;
  ASSERT_GE(paint_core::prepare_tile_memory(BYTES), BYTES);
  // Measured after preparing, so that the 64 MiB are part of the figure and their release can be
  // seen as a drop.
  const std::size_t before = resident_bytes();
  // Nine tenths leaves room for memory that other parts of the process gain or hold between the
  // two measurements.
  EXPECT_GE(paint_core::release_tile_memory(), BYTES * 9 / 10);
  EXPECT_EQ(paint_core::prepared_tile_memory(), 0u);
  // Written as a sum because the values are unsigned: a difference would wrap to a huge number if
  // the process had grown.
  EXPECT_LE(resident_bytes() + BYTES * 9 / 10, before);

  // No prepared tiles are left at this point, so these need memory anew. One pixel outside the
  // rectangle and one inside show that both the first fill and the later writes hold.
  auto doc = ImageDocument::blank(300, 200, Rgba{200, 100, 50, 255});
  doc.fill_rectangle(10, 10, 290, 190, Rgba{1, 2, 3, 255});
  EXPECT_EQ(doc.pixel(0, 0), (Rgba{200, 100, 50, 255}));
  EXPECT_EQ(doc.pixel(150, 100), (Rgba{1, 2, 3, 255}));
}
