/*
 * Drives the paint app's menu commands and the calls behind them against a harness whose desktop,
 * shell and image are under the test's control. One table pairs each menu command with a setup and
 * a check, and a single loop runs each row on a fresh app, so no row sees another's state. The
 * remaining tests call the app directly to pin down limits, rounding and history steps that one
 * menu call would not reach. Desktop answers are queued before the call that needs them, and
 * results are read back from the document, the status text and the harness's call records.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "app_fixture.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;
using C = NativeMenuCommand;

using Commands = AppFixture;

// One row of the dispatch table. Setup runs after the starting image and its red pixel are in
// place and just before the command; check runs right after the command, with no frame drawn in
// between.
struct DispatchCase {
  NativeMenuCommand command;
  std::function<void(AppHarness&, const TempDir&)> setup;
  std::function<void(AppHarness&, const TempDir&)> check;
};

void no_setup(AppHarness&, const TempDir&) {}

void expect_size(const AppHarness& h, std::uint32_t width, std::uint32_t height) {
  EXPECT_EQ(h.app.document.width(), width);
  EXPECT_EQ(h.app.document.height(), height);
}

// Every command starts from an 8 x 6 white image with one undoable red pixel at (0, 0).
const std::vector<DispatchCase>& dispatch_cases() {
  // Built once and shared. The lambdas capture nothing and get the harness and directory as
  // arguments, so a row can't carry state over to another app.
  static const std::vector<DispatchCase> cases{
      {C::NewFile, [](AppHarness& h, const TempDir&) { h.desktop.alert_answers.push_back(CloseAnswer::DontSave); },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.desktop.alert_calls.size(), 1u);  // the red pixel was unsaved
         expect_size(h, BLANK_WIDTH, BLANK_HEIGHT);
         EXPECT_TRUE(h.app.undo_stack.empty());
         EXPECT_EQ(h.app.tabs.size(), 1u);
       }},
      {C::OpenFile,
       [](AppHarness& h, const TempDir& d) {
         // Both answers have to be queued beforehand, because the command asks about the unsaved
         // pixel and opens the file within the one call. The 4 x 3 size checked below is that of
         // the picture written here.
         h.desktop.open_answers.push_back(write_png(d / "o.png"));
         h.desktop.alert_answers.push_back(CloseAnswer::DontSave);
       },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.desktop.alert_calls.size(), 1u);
         EXPECT_EQ(h.desktop.open_panel_calls, (std::vector<std::vector<std::string>>{{"Images"}}));
         EXPECT_EQ(h.app.status, "Opened image");
         expect_size(h, 4, 3);
       }},
      {C::SaveFile, [](AppHarness& h, const TempDir& d) { h.app.path = d / "s.png"; },
       [](AppHarness& h, const TempDir& d) {
         // With a path already set, Save writes there without asking; no save answer is queued for
         // this row.
         EXPECT_TRUE(h.desktop.save_panel_calls.empty());
         EXPECT_TRUE(std::filesystem::exists(d / "s.png"));
         EXPECT_EQ(h.app.status, "Saved image");
       }},
      {C::SaveFileAs,
       [](AppHarness& h, const TempDir& d) {
         h.app.path = d / "s.png";
         h.desktop.save_answers.push_back(d / "as.png");
       },
       [](AppHarness& h, const TempDir& d) {
         // ASSERT returns from this lambda only, so the loop still goes on to the remaining
         // commands.
         ASSERT_EQ(h.desktop.save_panel_calls.size(), 1u);
         EXPECT_EQ(h.app.path, d / "as.png");
         // The old path was set but never written to, so a file there would mean the command saved
         // to the wrong place.
         EXPECT_FALSE(std::filesystem::exists(d / "s.png"));
       }},
      {C::NewPaintTab, no_setup,
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.app.tabs.size(), 2u);
         EXPECT_EQ(h.app.active_tab_id, 2u);
       }},
      {C::ClosePaintTab, [](AppHarness& h, const TempDir&) { h.app.open_new_tab(); },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.app.tabs.size(), 1u);
         EXPECT_EQ(h.app.active_tab_id, 1u);
       }},
      {C::UndoPaintEdit, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.pixel(0, 0), WHITE); }},
      {C::RedoPaintEdit, [](AppHarness& h, const TempDir&) { h.app.undo(); },
       [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.pixel(0, 0), RED); }},
      {C::SelectAllPaint, no_setup,
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.app.edit.selection.rect, (SelectionRect{0, 0, 8, 6}));
         EXPECT_EQ(h.app.tools.tool, Tool::Select);
         EXPECT_EQ(h.app.status, "Select");
       }},
      {C::PasteClipboardImage,
       [](AppHarness& h, const TempDir&) {
         // Half-transparent grey shows whether pasting keeps pixels as they are. Blended over the
         // white image it would read back as about 191 in each colour channel and opaque, not 0x80
         // throughout.
         h.desktop.offered = EncodedImage{"image/png", paint_core::ImageDocument::blank(2, 2, {0x80, 0x80, 0x80, 0x80})
                                                           .encode(paint_core::ImageFormat::Png)
                                                           .value()};
       },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.app.edit.selection.rect, (SelectionRect{0, 0, 2, 2}));
         EXPECT_EQ(h.pixel(1, 1), (paint_core::Rgba{0x80, 0x80, 0x80, 0x80}));
       }},
      {C::CopyPaintSelection,
       [](AppHarness& h, const TempDir&) {
         h.app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
       },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.desktop.writes, 1);
         EXPECT_EQ(h.app.status, "Copied 2 x 2");
       }},
      {C::CutPaintSelection,
       [](AppHarness& h, const TempDir&) {
         h.app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
       },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.pixel(0, 0), WHITE);
         EXPECT_EQ(h.app.status, "Cut selection");
       }},
      {C::DeletePaintSelection,
       [](AppHarness& h, const TempDir&) {
         h.app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
         // Left over from an earlier action; the command has to clear it, or it would stand beside
         // the new status.
         h.app.status_detail = "old detail";
       },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.pixel(0, 0), WHITE);
         EXPECT_FALSE(h.app.edit.selection.rect);
         EXPECT_EQ(h.app.status_detail, "");
       }},
      {C::PastePaintSelection,
       [](AppHarness& h, const TempDir&) {
         // The clipboard is filled directly, so this row does not depend on Copy. The 1 x 1
         // selection only says where the block goes: pasted at (3, 3), the 2 x 2 block reaches (4,
         // 4), outside the old selection, and the selection grows to fit it.
         h.app.selection_clipboard = ImageDocument::blank(2, 2, BLUE);
         h.app.edit.selection.rect = SelectionRect{3, 3, 1, 1};
       },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.pixel(4, 4), BLUE);
         EXPECT_EQ(h.app.edit.selection.rect, (SelectionRect{3, 3, 2, 2}));
       }},
      {C::CropPaintImage, no_setup, [](AppHarness& h, const TempDir&) { expect_size(h, 4, 3); }},
      {C::ResizePaintImageSmall, no_setup, [](AppHarness& h, const TempDir&) { expect_size(h, 4, 3); }},
      {C::ResizePaintImageLarge, no_setup, [](AppHarness& h, const TempDir&) { expect_size(h, 16, 12); }},
      {C::RotatePaintImage, no_setup,
       [](AppHarness& h, const TempDir&) {
         // A quarter turn swaps the sides, and the top left pixel goes to the top right: column 6
         // - 1 = 5, row 0. The turn to the left below takes it to the bottom left, row 8 - 1 = 7.
         expect_size(h, 6, 8);
         EXPECT_EQ(h.pixel(5, 0), RED);
       }},
      {C::RotatePaintImageLeft, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.pixel(0, 7), RED); }},
      {C::RotatePaintImageHalfTurn, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.pixel(7, 5), RED); }},
      {C::FlipPaintImageHorizontal, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.pixel(7, 0), RED); }},
      {C::FlipPaintImageVertical, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.pixel(0, 5), RED); }},
      {C::ZoomPaintOut, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.app.status, "Zoom 90%"); }},
      {C::ResetPaintZoom,
       [](AppHarness& h, const TempDir&) {
         h.app.view.zoom = 3.0f;
         h.app.status_detail = "old detail";
       },
       [](AppHarness& h, const TempDir&) {
         EXPECT_EQ(h.app.view.zoom, 1.0f);
         EXPECT_EQ(h.app.status, "Zoom 100%");
         EXPECT_EQ(h.app.status_detail, "");
       }},
      {C::ZoomPaintIn, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_EQ(h.app.status, "Zoom 110%"); }},
      {C::ShowPaintAbout, no_setup, [](AppHarness& h, const TempDir&) { EXPECT_TRUE(h.app.show_about); }},
      {C::QuitApp, no_setup,
       [](AppHarness& h, const TempDir&) {
         // Asked on the next frame, like the window's close button.
         EXPECT_TRUE(h.app.quit_requested);
         EXPECT_EQ(h.shell.close_window_calls, 0);
       }},
      {C::FitPaintZoom,
       [](AppHarness& h, const TempDir&) {
         // Fit works from the room recorded here, and no frame runs to measure it. Less the 32
         // points of margin, the width allows (400 - 32) / 8 = 46 and the height about 44.7, both
         // far beyond the limit of 8.
         h.app.view.workspace_size = {400.0f, 300.0f};
       },
       [](AppHarness& h, const TempDir&) {
         // An 8 x 6 image in 400 x 300 points: the largest zoom is the limit.
         EXPECT_EQ(h.app.view.zoom, MAX_ZOOM);
         EXPECT_EQ(h.app.status, "Zoom 800%");
       }},
  };
  return cases;
}

TEST(Dispatch, EveryCommandDoesItsOwnThing) {
  std::set<NativeMenuCommand> covered;
  for (const DispatchCase& c : dispatch_cases()) {
    // Names the command in a failure, since the checks themselves are shared code or bare lambdas.
    SCOPED_TRACE(std::string(command_name(c.command)));
    covered.insert(c.command);
    // Declared before the harness, so the directory outlives the app that may have a path inside
    // it.
    TempDir dir;
    AppHarness h;
    h.use_image(8, 6);
    h.edit_pixel(0, 0, RED);
    c.setup(h, dir);
    h.app.handle_native_menu_command(c.command);
    c.check(h, dir);
  }
  // A set counts a command listed twice only once, so a repeated row can't make up for a missing
  // one. A new menu command needs a row here before this passes.
  EXPECT_EQ(covered.size(), NATIVE_MENU_COMMAND_COUNT);
}

TEST_F(Commands, ZoomStepsAreAdditiveAndClamped) {
  // From 100 % in steps of 0.1, 80 steps would reach 9.0; the limit of 8.0 stops them after about
  // 70.
  for (int i = 0; i < 80; ++i) app.zoom_in();
  EXPECT_EQ(app.view.zoom, MAX_ZOOM);
  EXPECT_EQ(app.status, "Zoom 800%");
  app.view.zoom = 0.3f;
  // 0.3 - 0.1 = 0.2 lies below the minimum, so the zoom ends at 0.25 exactly.
  app.zoom_out();
  EXPECT_EQ(app.view.zoom, MIN_ZOOM);
  EXPECT_EQ(app.status, "Zoom 25%");
  app.zoom_in();
  // 0.25 + 0.1: the step is a fixed amount. A factor of 1.1 would give 0.275.
  EXPECT_FLOAT_EQ(app.view.zoom, 0.35f);
  EXPECT_EQ(app.status, "Zoom 35%");
  // An infinite zoom is not clamped to the maximum but falls back to 100 %, without the step
  // added.
  app.view.zoom = std::numeric_limits<float>::infinity();
  app.zoom_in();
  EXPECT_EQ(app.view.zoom, 1.0f);
}

TEST_F(Commands, StrokeSizeStaysWithinOneToSixteen) {
  app.tools.set_stroke_size(MAX_STROKE_SIZE);
  // At a limit the size stays put, yet the status still reports it.
  app.increase_stroke_size();
  EXPECT_EQ(app.tools.stroke_size(), MAX_STROKE_SIZE);
  EXPECT_EQ(app.status, "Size 16 px");
  app.tools.set_stroke_size(MIN_STROKE_SIZE);
  app.decrease_stroke_size();
  EXPECT_EQ(app.tools.stroke_size(), MIN_STROKE_SIZE);
  EXPECT_EQ(app.status, "Size 1 px");
  app.tools.set_stroke_size(4);
  app.increase_stroke_size();
  EXPECT_EQ(app.status, "Size 5 px");
}

TEST_F(Commands, CropCentreWithAndWithoutSelection) {
  struct Case {
    std::uint32_t width, height;
    std::optional<SelectionRect> selection;
    std::uint32_t expected_width, expected_height;
    std::uint32_t marker_x, marker_y;  // the pixel that lands at (0, 0)
  };
  // Without a selection the crop keeps the middle half of each side, rounded down but at least one
  // pixel: 3 gives 1, starting at (3 - 1) / 2 = 1, and 900 gives 450, starting at 225. A selection
  // is cut to the image first: from 895, only 900 - 895 = 5 of its 10 columns exist.
  const Case cases[] = {
      {1, 1, std::nullopt, 1, 1, 0, 0},
      {3, 3, std::nullopt, 1, 1, 1, 1},
      {900, 520, std::nullopt, 450, 260, 225, 130},
      {900, 520, SelectionRect{895, 515, 10, 10}, 5, 5, 895, 515},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    use_image(c.width, c.height);
    // Painted straight into the document, which adds no history step, so the single step counted
    // below is the crop's own.
    app.document.clear_region(c.marker_x, c.marker_y, 1, 1, RED);
    app.edit.selection.rect = c.selection;
    app.crop_center();
    EXPECT_EQ(app.document.width(), c.expected_width);
    EXPECT_EQ(app.document.height(), c.expected_height);
    EXPECT_EQ(pixel(0, 0), RED);
    EXPECT_FALSE(app.edit.selection.rect);
    // Holds for the 1 x 1 image too, where the crop changes no size.
    EXPECT_EQ(app.undo_stack.size(), 1u);
  }
}

TEST_F(Commands, ResizeByPercentTruncatesButKeepsOnePixel) {
  use_image(901, 3);
  // 901 halves to 450.5 and 3 to 1.5; both lose the fraction.
  app.resize_by_percent(50);
  EXPECT_EQ(app.document.width(), 450u);
  EXPECT_EQ(app.document.height(), 1u);
  // Zero percent is refused: no step is added and the size stays, as the next resize starts from
  // 450 x 1.
  app.resize_by_percent(0);
  EXPECT_EQ(app.undo_stack.size(), 1u);
  // A tenth of the height of 1 would truncate to 0, so it is held at one pixel.
  app.resize_by_percent(10);
  EXPECT_EQ(app.document.width(), 45u);
  EXPECT_EQ(app.document.height(), 1u);
}

// A block in the middle of a drag is put down where the drag took it, then turns with the
// image; the move and the turn are a history step each.
TEST_F(Commands, WholeImageCommandsPutALiftedSelectionDownFirst) {
  use_image(10, 10);
  app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
  app.document.clear_region(0, 0, 2, 2, RED);
  ASSERT_TRUE(app.begin_selection_move(0, 0));
  // Set by hand in place of pointer movement; the app takes the block's destination from this
  // rectangle.
  app.edit.selection.rect = SelectionRect{4, 0, 2, 2};  // where the drag has taken it
  app.rotate_right();
  EXPECT_FALSE(app.edit.selection.moving());
  EXPECT_FALSE(app.edit.selection.rect);
  int red = 0;
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) red += pixel(x, y) == RED;
  }
  // Exactly the block's four pixels: fewer would mean part of it was lost, more that it was also
  // left at its origin.
  EXPECT_EQ(red, 4);
  EXPECT_EQ(pixel(9, 4), RED);  // (4, 0) turned a quarter to the right
  // The block's opposite corner: (5, 1) goes to (9 - 1, 5).
  EXPECT_EQ(pixel(8, 5), RED);
  EXPECT_EQ(app.undo_stack.size(), 2u);
  // Takes back the turn alone, so the block lies where it was dropped and its old place is still a
  // hole. The second undo takes back the move.
  app.undo();
  EXPECT_EQ(pixel(4, 0), RED);
  EXPECT_EQ(pixel(0, 0), WHITE);
  app.undo();
  EXPECT_EQ(pixel(0, 0), RED);
  EXPECT_EQ(pixel(4, 0), WHITE);
}

TEST_F(Commands, ActivateToolHandlesThePickerAndTheIdleSelection) {
  app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
  app.activate_tool(Tool::Select);
  EXPECT_TRUE(app.edit.selection.rect);
  // Any selection not being moved is dropped when a tool other than Select is chosen.
  app.activate_tool(Tool::Pencil);
  EXPECT_FALSE(app.edit.selection.rect);

  app.status = "before";
  app.activate_tool(Tool::Eraser);
  EXPECT_EQ(app.status, "before");
  app.activate_tool(Tool::ColorPicker);
  EXPECT_EQ(app.status, "Click the color you want on the work area.");
  app.tools.use_color(Color::from(RED));
  // Choosing the picker while a colour is held lets go of that colour and returns to the pencil,
  // not to the eraser that was active before the picker.
  app.activate_tool(Tool::ColorPicker);
  EXPECT_EQ(app.tools.tool, Tool::Pencil);
  EXPECT_FALSE(app.tools.picked_color());
  EXPECT_EQ(app.status, "Color picker cleared.");

  // A selection in the middle of a move is not idle.
  use_image(10, 10);
  app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
  ASSERT_TRUE(app.begin_selection_move(1, 1));
  app.activate_tool(Tool::Fill);
  EXPECT_TRUE(app.edit.selection.rect);
  EXPECT_TRUE(app.edit.selection.moving());
}

// The colour is kept as the image has it; the status line names it premultiplied by alpha.
TEST_F(Commands, PickedColoursStayAsStoredAndAreNamedPremultiplied) {
  struct Case {
    paint_core::Rgba stored;
    const char* status;
  };
  // The status scales each channel by alpha / 255: 200 * 128 / 255 is about 100.4, shown as 100.
  // At alpha 0 it shows black while the stored 200, 100, 50 is still what gets picked.
  const Case cases[] = {
      {{200, 100, 50, 128}, "Color 100, 50, 25 selected."},
      {{12, 34, 56, 255}, "Color 12, 34, 56 selected."},
      {{200, 100, 50, 0}, "Color 0, 0, 0 selected."},
      {{255, 255, 255, 1}, "Color 1, 1, 1 selected."},
  };
  for (const Case& c : cases) {
    use_image(4, 4);
    app.document.clear_region(2, 1, 1, 1, c.stored);
    // Set directly, because activate_tool would clear the colour held from the previous case and
    // switch to the pencil.
    app.tools.tool = Tool::ColorPicker;
    app.pick_primary_color(2, 1);
    const Color picked = Color::from(c.stored);
    EXPECT_EQ(app.tools.primary_color, picked);
    EXPECT_EQ(app.tools.text_style().color, picked.channels());
    EXPECT_EQ(app.tools.picked_color(), picked);
    EXPECT_EQ(app.status, c.status);
    EXPECT_EQ(app.tools.tool, Tool::ColorPicker);
  }
  app.status = "unchanged";
  // Columns run from 0 to 3, so -1 and 4 are just outside on either side; such picks are ignored.
  app.pick_primary_color(-1, 0);
  app.pick_primary_color(4, 0);
  EXPECT_EQ(app.status, "unchanged");
}

TEST_F(Commands, TextStampSkipsBlankTextAndTakesOneSnapshot) {
  use_image(60, 40);
  app.begin_text_edit(10, 20);
  // Must stop here on failure, as the next line dereferences the editor state.
  ASSERT_TRUE(app.edit.text_edit);
  EXPECT_TRUE(app.edit.text_edit->request_focus);
  EXPECT_EQ(app.status, "Text");

  // Includes a wide, non-ASCII space, so the blank test has to look beyond ASCII whitespace.
  app.last_text = " \t\u3000 ";
  app.stamp_text_sized(10, 20, 200);
  EXPECT_TRUE(app.undo_stack.empty());
  // Blank text returns before the requested 200 is stored, so the size is still the initial 18.
  // The stamp below, with real text, stores it cut to the maximum.
  EXPECT_EQ(app.tools.text_style().size, 18u);

  app.last_text = "  Hi ";
  app.stamp_text_sized(2, 2, 200);
  EXPECT_EQ(app.undo_stack.size(), 1u);
  EXPECT_EQ(app.tools.text_style().size, MAX_TEXT_SIZE);
  EXPECT_TRUE(app.document.dirty());
  paint_core::TextStyle tiny = app.tools.text_style();
  tiny.size = 3;
  app.tools.set_text_style(tiny);
  app.begin_text_edit(0, 0);
  EXPECT_EQ(app.edit.text_edit->style.size, MIN_TEXT_SIZE);
  // A new editor opens with the last text as typed, outer spaces included.
  EXPECT_EQ(app.edit.text_edit->text, "  Hi ");
}

}  // namespace
}  // namespace zorvel::testing
