/*
 * Drives the editor through its selection operations and the system clipboard, then checks pixels,
 * selection, status text and undo history. A lift takes pixels off the canvas and the matching
 * commit puts them down again. What a lift leaves behind depends on the underlay, the picture kept
 * from beneath pasted content: with one it is restored, without one the secondary colour fills the
 * hole. Copy and cut fill both app.selection_clipboard and the scripted desktop, while clipboard
 * pastes go from encoded bytes through decoding to the canvas.
 */
#include "app/selection.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "app/clipboard.hpp"
#include "app_fixture.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;
using paint_core::Rgba;

using Selection = AppFixture;

// Both end points belong to the rectangle, in either order: x from 5 to 2 gives left 2 and width 5
// - 2 + 1 = 4. Points outside are pulled to the nearest pixel, so the result is at least 1 by 1,
// and the span from INT32_MIN to INT32_MAX must give width 7 without overflowing. An image with a
// zero side has no pixel to pull to and gives nullopt.
TEST(SelectionRectTest, FromPointsClampsIntoTheImage) {
  struct Case {
    std::int32_t x0, y0, x1, y1;
    std::uint32_t width, height;
    std::optional<SelectionRect> expected;
  };
  const Case cases[] = {
      {5, 5, 2, 9, 10, 10, SelectionRect{2, 5, 4, 5}},
      {-4, -4, 20, 3, 10, 10, SelectionRect{0, 0, 10, 4}},
      {-9, -2, -3, -1, 10, 10, SelectionRect{0, 0, 1, 1}},  // both left of and above the image
      {12, 15, 30, 11, 10, 10, SelectionRect{9, 9, 1, 1}},  // both beyond the far edges
      {INT32_MIN, 0, INT32_MAX, 0, 7, 1, SelectionRect{0, 0, 7, 1}},
      {1, 1, 2, 2, 0, 10, std::nullopt},
      {1, 1, 2, 2, 10, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectionRect::from_points(c.x0, c.y0, c.x1, c.y1, c.width, c.height), c.expected)
        << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
  }
  EXPECT_EQ((SelectionRect{1, 2, 3, 4}).debug(), "SelectionRect { left: 1, top: 2, width: 3, height: 4 }");
}

TEST_F(Selection, SelectAllSelectsTheWholeImageWithoutASnapshot) {
  use_image(30, 20);
  // A leftover underlay and an unfinished canvas drag are planted so that select_all has something
  // to clear; an underlay that survived would belong to another rectangle than the new selection.
  SelectionTestAccess::underlay(app.edit.selection) = SelectionUnderlay{ImageDocument::blank(1, 1, RED), {0, 0, 1, 1}};
  app.edit.canvas_resize = CanvasResizeDrag{};
  app.select_all();
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{0, 0, 30, 20}));
  EXPECT_FALSE(app.edit.selection.underlay());
  EXPECT_FALSE(app.edit.canvas_resize);
  EXPECT_EQ(app.tools.tool, Tool::Select);
  EXPECT_TRUE(app.undo_stack.empty());
}

TEST_F(Selection, CopyFillsTheBufferAndTheClipboard) {
  use_image(40, 40);
  app.document.clear_region(5, 5, 10, 20, RED);
  app.edit.selection.rect = SelectionRect{5, 5, 10, 20};
  const auto before = app.document.to_rgba();
  app.copy_selection();
  EXPECT_EQ(app.status, "Copied 10 x 20");
  EXPECT_EQ(app.status_detail, "Copied to clipboard");
  EXPECT_EQ(active_tab().status_detail, "Copied to clipboard");
  ASSERT_TRUE(app.selection_clipboard);
  EXPECT_EQ(app.selection_clipboard->pixel(9, 19), RED);
  ASSERT_TRUE(desktop.written);
  EXPECT_EQ(desktop.written->width, 10u);
  EXPECT_EQ(desktop.written->bytes.size(), 10u * 20 * 4);
  EXPECT_TRUE(app.undo_stack.empty());
  EXPECT_EQ(app.document.to_rgba(), before);
}

TEST_F(Selection, CopyAndCutReportMissingSelectionAndClipboardErrors) {
  use_image(10, 10);
  app.copy_selection();
  EXPECT_EQ(app.status, "No selection");
  app.cut_selection();
  EXPECT_EQ(app.status, "No selection");

  app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
  // The 1 x 1 buffer is a marker: its width is still 1 at the end, so a refused clipboard write
  // must not replace the earlier copy. For a cut, the write also has to succeed before anything is
  // cleared or added to the undo history.
  app.selection_clipboard = ImageDocument::blank(1, 1, BLUE);
  desktop.write_error = "clipboard unavailable";
  app.copy_selection();
  EXPECT_EQ(app.status, "Clipboard error: clipboard unavailable");
  app.document.clear_region(0, 0, 1, 1, RED);
  app.cut_selection();
  EXPECT_EQ(app.status, "Clipboard error: clipboard unavailable");
  EXPECT_EQ(pixel(0, 0), RED);
  EXPECT_TRUE(app.undo_stack.empty());
  EXPECT_EQ(app.selection_clipboard->width(), 1u);
}

TEST_F(Selection, CutClearsToTheSecondaryColourAndUndoRestores) {
  use_image(10, 10, RED);
  app.tools.secondary_color = Color::from(GREEN);
  app.edit.selection.rect = SelectionRect{2, 2, 3, 3};
  app.cut_selection();
  EXPECT_EQ(app.status, "Cut selection");
  // A 3 x 3 rectangle at 2,2 covers pixels 2 to 4, so 4,4 is the last one cleared and 5,5 lies
  // just outside.
  EXPECT_EQ(pixel(2, 2), GREEN);
  EXPECT_EQ(pixel(4, 4), GREEN);
  EXPECT_EQ(pixel(5, 5), RED);
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{2, 2, 3, 3}));
  // Red rather than green: the buffer has to be filled before the area is cleared.
  EXPECT_EQ(app.selection_clipboard->pixel(0, 0), RED);
  app.undo();
  EXPECT_EQ(pixel(2, 2), RED);
}

TEST_F(Selection, PasteSelectionClipsToTheImage) {
  use_image(100, 100);
  app.selection_clipboard = ImageDocument::blank(20, 20, BLUE);
  app.edit.selection.rect = SelectionRect{95, 95, 1, 1};
  app.paste_selection();
  // From 95 only 100 - 95 = 5 pixels remain each way, so the 20 x 20 buffer is cut to 5 x 5.
  // Selection and underlay take the clipped size; with the full size the selection would reach
  // outside the image.
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{95, 95, 5, 5}));
  EXPECT_EQ(app.status, "Pasted 5 x 5");
  EXPECT_EQ(pixel(99, 99), BLUE);
  ASSERT_TRUE(app.edit.selection.underlay());
  EXPECT_EQ(app.edit.selection.underlay()->rect, (SelectionRect{95, 95, 5, 5}));
  EXPECT_EQ(app.undo_stack.size(), 1u);

  app.edit.selection.rect.reset();
  app.paste_selection();
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{0, 0, 20, 20}));
  EXPECT_EQ(pixel(0, 0), BLUE);
}

TEST_F(Selection, PasteSelectionReportsAnEmptyBufferOrATargetOutside) {
  use_image(10, 10);
  app.paste_selection();
  EXPECT_EQ(app.status, "Selection clipboard is empty");
  app.selection_clipboard = ImageDocument::blank(2, 2, BLUE);
  app.edit.selection.rect = SelectionRect{12, 3, 2, 2};  // left behind by a shrinking resize
  app.paste_selection();
  // Column 12 lies past the 10 pixel width, so nothing of the buffer would land; the refusal
  // leaves no undo step behind.
  EXPECT_EQ(app.status, "Paste target is outside image");
  EXPECT_TRUE(app.undo_stack.empty());
}

TEST_F(Selection, PastedImageGrowsTheCanvas) {
  use_image(100, 100, RED);
  app.tools.secondary_color = Color::from(GREEN);
  app.paste_image_as_selection(ImageDocument::blank(200, 100, BLUE));
  // The canvas grows to the pasted size plus 50 each way, 200 + 50 by 100 + 50, and the new area
  // beyond the paste takes the secondary colour.
  EXPECT_EQ(app.document.width(), 250u);
  EXPECT_EQ(app.document.height(), 150u);
  EXPECT_EQ(pixel(0, 0), BLUE);
  EXPECT_EQ(pixel(199, 99), BLUE);
  EXPECT_EQ(pixel(200, 50), GREEN);
  EXPECT_EQ(pixel(50, 120), GREEN);
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{0, 0, 200, 100}));
  EXPECT_EQ(app.tools.tool, Tool::Select);
  EXPECT_EQ(app.status, "Pasted 200 x 100");
  ASSERT_TRUE(app.edit.selection.underlay());
  // The underlay shows the canvas beneath the paste after growing: the old red image up to column
  // 99, the secondary colour beyond it.
  EXPECT_EQ(app.edit.selection.underlay()->image.pixel(50, 50), RED);
  EXPECT_EQ(app.edit.selection.underlay()->image.pixel(150, 50), GREEN);
  // Growing and pasting are one step of history, so a single undo gives back the old size.
  app.undo();
  EXPECT_EQ(app.document.width(), 100u);

  // A big enough canvas never shrinks.
  use_image(300, 300, RED);
  app.paste_image_as_selection(ImageDocument::blank(10, 10, BLUE));
  EXPECT_EQ(app.document.width(), 300u);
}

TEST_F(Selection, MovingPastedContentUncoversWhatWasUnderIt) {
  use_image(40, 40, RED);
  app.tools.secondary_color = Color::from(GREEN);
  app.paste_image_as_selection(ImageDocument::blank(10, 10, BLUE));
  ASSERT_EQ(app.document.width(), 60u);  // grown for the paste
  ASSERT_TRUE(app.begin_selection_move(5, 5));
  EXPECT_EQ(pixel(5, 5), RED);  // restored at once, not a hole
  EXPECT_TRUE(app.edit.selection.moving()->restore_underlay);
  EXPECT_EQ(app.edit.selection.moving()->grab_offset, (std::pair<std::int32_t, std::int32_t>{5, 5}));
  EXPECT_EQ(app.edit.drag_start, (Point{5, 5}));
  ASSERT_TRUE(app.commit_selection_move(SelectionRect{20, 20, 10, 10}));
  EXPECT_EQ(pixel(25, 25), BLUE);
  ASSERT_TRUE(app.edit.selection.underlay());  // still separable at its new place
  // The drop saves what it covers at 20,20 before drawing over it. That is why the second lift can
  // bring red back at 25,25 instead of leaving a green hole.
  EXPECT_EQ(app.edit.selection.underlay()->rect, (SelectionRect{20, 20, 10, 10}));

  ASSERT_TRUE(app.begin_selection_move(21, 21));
  EXPECT_EQ(pixel(25, 25), RED);
  ASSERT_TRUE(app.commit_selection_move(SelectionRect{0, 0, 10, 10}));
  EXPECT_EQ(pixel(0, 0), BLUE);
  EXPECT_EQ(pixel(25, 25), RED);
}

TEST_F(Selection, MovingOrdinaryPixelsLeavesAHoleAndOverwritesForGood) {
  use_image(40, 40, RED);
  app.tools.secondary_color = Color::from(GREEN);
  app.document.clear_region(0, 0, 5, 5, BLUE);
  app.document.clear_region(10, 0, 5, 5, WHITE);
  app.edit.selection.rect = SelectionRect{0, 0, 5, 5};
  ASSERT_TRUE(app.begin_selection_move(2, 2));
  // These pixels were drawn rather than pasted, so there is no underlay: the lift fills their old
  // place with the secondary colour, and the drop over the white block keeps no copy of it.
  EXPECT_FALSE(app.edit.selection.moving()->restore_underlay);
  EXPECT_EQ(pixel(0, 0), GREEN);
  ASSERT_TRUE(app.commit_selection_move(SelectionRect{10, 0, 5, 5}));
  EXPECT_FALSE(app.edit.selection.underlay());
  EXPECT_EQ(pixel(10, 0), BLUE);
  ASSERT_TRUE(app.begin_selection_move(10, 0));
  EXPECT_EQ(pixel(10, 0), GREEN);  // what the first drop covered is lost
  ASSERT_TRUE(app.commit_selection_move(SelectionRect{20, 0, 5, 5}));
  EXPECT_EQ(app.undo_stack.size(), 2u);  // one snapshot per lift
  // A commit takes no snapshot, so undo returns to the moment before the second lift: blue back at
  // 10,0 and red at 20,0.
  app.undo();
  EXPECT_EQ(pixel(10, 0), BLUE);
  EXPECT_EQ(pixel(20, 0), RED);
}

TEST_F(Selection, ResizeScalesTheLiftedPixels) {
  use_image(40, 40, RED);
  app.tools.secondary_color = Color::from(GREEN);
  app.document.clear_region(0, 0, 4, 4, BLUE);
  app.edit.selection.rect = SelectionRect{0, 0, 4, 4};
  // Lifting and committing are separate steps, and the resizing state that links them is set by
  // hand below. Without that state commit_selection_resize has nothing to place and returns false,
  // as the last check shows.
  auto lifted = app.begin_selection_transform(*app.edit.selection.rect);
  ASSERT_TRUE(lifted);
  EXPECT_FALSE(lifted->restored_underlay);
  SelectionTestAccess::resizing(app.edit.selection) =
      ResizingSelection{std::move(lifted->image), *app.edit.selection.rect, false, SelectionHandle::BottomRight};
  EXPECT_FALSE(app.commit_selection_move(SelectionRect{0, 0, 1, 1}));  // nothing is moving
  ASSERT_TRUE(app.commit_selection_resize(SelectionRect{10, 10, 8, 8}));
  EXPECT_EQ(pixel(10, 10), BLUE);
  // Scaled from 4 x 4 to 8 x 8 at 10,10, the block covers 10 to 17, so 18,18 lies just outside.
  EXPECT_EQ(pixel(17, 17), BLUE);
  EXPECT_EQ(pixel(18, 18), RED);
  EXPECT_EQ(pixel(0, 0), GREEN);
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{10, 10, 8, 8}));
  EXPECT_FALSE(app.edit.selection.resizing());
  EXPECT_FALSE(app.commit_selection_resize(SelectionRect{0, 0, 1, 1}));
}

TEST_F(Selection, LiftsNeedASelectionAndAPointInsideIt) {
  use_image(20, 20);
  EXPECT_FALSE(app.begin_selection_move(1, 1));
  app.edit.selection.rect = SelectionRect{5, 5, 3, 3};
  // The selection covers 5 to 7 both ways: 4 is just before it, 8 just past it, and 7,7, used at
  // the end, is its last pixel. Refused lifts must not leave a snapshot, or undo would gain steps
  // that change nothing.
  EXPECT_FALSE(app.begin_selection_move(4, 5));
  EXPECT_FALSE(app.begin_selection_move(8, 5));
  EXPECT_FALSE(app.begin_selection_move(-1, -1));
  EXPECT_TRUE(app.undo_stack.empty());
  // A selection left outside the image by a resize cannot be lifted.
  EXPECT_FALSE(app.begin_selection_transform(SelectionRect{25, 25, 2, 2}));
  EXPECT_TRUE(app.undo_stack.empty());
  EXPECT_TRUE(app.begin_selection_move(7, 7));
}

TEST_F(Selection, ClickOutsideEndsTheSelectionAndKeepsThePixels) {
  use_image(20, 20);
  app.edit.selection.rect = SelectionRect{5, 5, 3, 3};
  SelectionTestAccess::underlay(app.edit.selection) = SelectionUnderlay{ImageDocument::blank(3, 3, RED), {5, 5, 3, 3}};
  EXPECT_FALSE(app.finish_selection_if_point_outside(6, 6));
  EXPECT_TRUE(app.edit.selection.rect);
  app.status_detail = "detail";
  EXPECT_TRUE(app.finish_selection_if_point_outside(1, 1));
  EXPECT_FALSE(app.edit.selection.rect);
  EXPECT_FALSE(app.edit.selection.underlay());
  EXPECT_EQ(app.status_detail, "");
  EXPECT_TRUE(app.undo_stack.empty());
  // True means that this call ended a selection; with none left the answer is false even for an
  // outside point.
  EXPECT_FALSE(app.finish_selection_if_point_outside(1, 1));

  app.edit.selection.rect = SelectionRect{5, 5, 3, 3};
  // While a canvas resize is under way the selection stays, although the point lies outside it.
  app.edit.canvas_resize = CanvasResizeDrag{};
  EXPECT_FALSE(app.finish_selection_if_point_outside(-3, 1));
  EXPECT_TRUE(app.edit.selection.rect);
}

TEST_F(Selection, DeleteRefusesWithoutSelectionWhileLiftedOrWhileTyping) {
  use_image(20, 20, RED);
  EXPECT_FALSE(app.delete_selection());
  app.edit.selection.rect = SelectionRect{0, 0, 4, 4};
  app.edit.text_edit = TextEditState{};
  EXPECT_FALSE(app.delete_selection());
  app.edit.text_edit.reset();
  ASSERT_TRUE(app.begin_selection_move(1, 1));
  // Counted after the lift, which took a snapshot of its own, so a change in the number can only
  // come from the refused delete.
  const std::size_t snapshots = app.undo_stack.size();
  EXPECT_FALSE(app.delete_selection());
  EXPECT_EQ(app.undo_stack.size(), snapshots);
  ASSERT_TRUE(app.commit_selection_move(SelectionRect{10, 10, 4, 4}));
  EXPECT_TRUE(app.delete_selection());
  EXPECT_EQ(pixel(10, 10), WHITE);
  // Unlike a cut, which keeps its rectangle, a delete also ends the selection.
  EXPECT_FALSE(app.edit.selection.rect);
}

// ---------------------------------------------------------------------------------------
// The system clipboard

std::vector<std::uint8_t> png_of(const ImageDocument& document) {
  auto bytes = document.encode(paint_core::ImageFormat::Png);
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // must return one; a failed encode is reported and yields empty bytes.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> bmp_of(const ImageDocument& document) {
  auto bytes = document.encode(paint_core::ImageFormat::Bmp);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// A valid PNG whose header claims a row of 2^27 pixels: 32 GiB of tiles.
std::vector<std::uint8_t> huge_png() {
  std::vector<std::uint8_t> huge = png_of(ImageDocument::blank(1, 1, RED));
  auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // A PNG keeps its width at byte 16 as four big-endian bytes, so 2^27 is stored as 08 00 00 00.
  put_be32(16, 134217728);
  // The header chunk's checksum sits at byte 29 and covers 4 type bytes and 13 data bytes from
  // byte 12. If it were not renewed, a decoder that checks it would refuse the file as damaged,
  // not as too large.
  put_be32(29, static_cast<std::uint32_t>(crc32(0, &huge[12], 17)));
  return huge;
}

TEST_F(Selection, ClipboardImagesAreDecodedFromTheBytesOffered) {
  auto source = ImageDocument::blank(3, 2, BLUE);
  source.clear_region(0, 0, 1, 1, Rgba{255, 0, 0, 128});
  for (const EncodedImage& offered :
       {EncodedImage{"image/png", png_of(source)}, EncodedImage{"image/bmp", bmp_of(source)}}) {
    SCOPED_TRACE(offered.type);
    // A new application for each format, so the second paste does not meet the first one's image
    // or selection.
    AppHarness h;
    h.use_image(10, 10);
    h.desktop.offered = offered;
    h.app.paste_clipboard_image();
    EXPECT_EQ(h.app.status, "Pasted 3 x 2");
    EXPECT_EQ(h.pixel(0, 0), (Rgba{255, 0, 0, 128}));  // straight alpha, as decoded
    EXPECT_EQ(h.pixel(2, 1), BLUE);
    EXPECT_EQ(h.app.edit.selection.rect, (SelectionRect{0, 0, 3, 2}));
    EXPECT_TRUE(h.app.document.dirty());
  }
}

TEST_F(Selection, ClipboardRoutesAndTheirMessages) {
  struct Case {
    const char* name;
    std::expected<std::optional<EncodedImage>, std::string> offered;
    std::string status;  // empty: pasted
  };
  const std::vector<std::uint8_t> damaged{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  // A real PNG cut short: refused as damaged, never pasted in part.
  std::vector<std::uint8_t> truncated = png_of(ImageDocument::blank(300, 300, RED));
  truncated.resize(truncated.size() / 2);
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>)";
  const std::vector<std::uint8_t> svg_bytes(svg.begin(), svg.end());
  const std::vector<std::uint8_t> huge = huge_png();
  // One pixel wide: 8 MiB of pixels, but 2 GiB of tiles.
  std::vector<std::uint8_t> column = bmp_of(ImageDocument::blank(1, 1, RED));
  // A BMP keeps its height at byte 22, little-endian. The file still holds the pixels of one row,
  // so the expected message also requires the size limit to be applied before missing pixel data
  // is reported.
  for (int i = 0; i < 4; ++i) column[22 + i] = static_cast<std::uint8_t>(2097153u >> (8 * i));
  const auto refused = [](const std::vector<std::uint8_t>& bytes) {
    // The wording comes from the decoder itself, so these rows check that the application passes
    // it on behind its prefix. The bytes must really fail to decode, since error() may only be
    // read from a failed result.
    return "Clipboard error: " + ImageDocument::decode(bytes).error().display();
  };
  const Case cases[] = {
      {"nothing at all", std::nullopt, "Clipboard has no image"},
      {"clipboard cannot be opened", std::unexpected(std::string("no display")), "Clipboard error: no display"},
      {"damaged png", EncodedImage{"image/png", damaged}, refused(damaged)},
      {"truncated png", EncodedImage{"image/png", truncated}, refused(truncated)},
      {"an svg offered as png", EncodedImage{"image/png", svg_bytes}, "Clipboard error: unsupported image format"},
      {"png beyond the memory cap", EncodedImage{"image/png", huge}, "Image too large: 134217728 x 1"},
      {"bmp beyond the memory cap", EncodedImage{"image/bmp", column}, "Image too large: 1 x 2097153"},
      {"a bmp", EncodedImage{"image/bmp", bmp_of(ImageDocument::blank(2, 2, Rgba{200, 200, 200, 200}))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.use_image(10, 10);
    h.desktop.offered = c.offered;
    // Planted to show that a paste clears the old detail, whether it succeeds or fails.
    h.app.status_detail = "old";
    h.app.paste_clipboard_image();
    EXPECT_EQ(h.app.status_detail, "");
    if (!c.status.empty()) {
      EXPECT_EQ(h.app.status, c.status);
      EXPECT_TRUE(h.app.undo_stack.empty());
      EXPECT_EQ(h.app.document.width(), 10u);
      EXPECT_FALSE(h.app.edit.selection.rect);
    } else {
      EXPECT_EQ(h.app.status, "Pasted 2 x 2");
      EXPECT_EQ(h.pixel(1, 1), (Rgba{200, 200, 200, 200}));
    }
  }
}

// An image beyond the memory cap is told of in the interface language, the same way whether
// it was opened or pasted.
TEST(ImageTooLarge, OpeningAndPastingSayItAlikeInEveryLanguage) {
  using paint_core::Language;
  TempDir dir;
  const std::vector<std::uint8_t> huge = huge_png();
  const std::filesystem::path path = dir / "huge.png";
  // The same bytes go both ways, through a file given to the constructor and through the
  // clipboard, so a difference in status can only come from the route.
  write_file(path, std::string(huge.begin(), huge.end()));
  for (const Language language : {Language::Korean, Language::English, Language::Japanese, Language::SimplifiedChinese,
                                  Language::TraditionalChinese}) {
    const InterfaceTexts texts = InterfaceTexts::for_language(language);
    const std::string expected = std::string(ExtraTexts::for_language(language).image_too_large) + " 134217728 x 1";
    SCOPED_TRACE(expected);
    ScriptedShell shell;
    ScriptedDesktop desktop;
    PaintApp opened(shell, desktop, texts, path);
    EXPECT_EQ(opened.status, expected);
    PaintApp pasted(shell, desktop, texts);
    desktop.offered = EncodedImage{"image/png", huge};
    pasted.paste_clipboard_image();
    EXPECT_EQ(pasted.status, expected);
  }
}

TEST_F(Selection, CopyThenPasteRoundTripsThroughTheClipboard) {
  auto source = ImageDocument::blank(5, 4, GREEN);
  // Fully transparent, yet with colour values of its own. Premultiplying on the way would turn
  // 1,2,3 into 0,0,0, so the byte comparison below demands straight alpha throughout.
  source.clear_region(4, 3, 1, 1, Rgba{1, 2, 3, 0});
  use_image(20, 20);
  ASSERT_TRUE(copy_image(desktop, source).has_value());
  app.paste_clipboard_image();
  ASSERT_EQ(app.edit.selection.rect, (SelectionRect{0, 0, 5, 4}));
  EXPECT_EQ(app.document.copy_region(0, 0, 5, 4)->to_rgba(), source.to_rgba());
  EXPECT_TRUE(app.document.dirty());
}

}  // namespace
}  // namespace zorvel::testing
