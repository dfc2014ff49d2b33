/*
 * Checks undo and redo in PaintApp: how many steps are kept, what they restore, and when an image
 * counts as unsaved. An edit puts a step on the undo stack, undo moves it to the redo stack, and a
 * new edit empties the redo stack. Steps are dropped oldest first, by count or by a memory budget
 * that the tabs share, and a dropped step can make the saved image unreachable. The largest test
 * runs tables of operations, each on a fresh harness, and compares the unsaved state wherever it
 * shows.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace zorvel::testing {
namespace {

using History = AppFixture;

// Edit i paints pixel (i, 0) of a 64 x 2 image; the image after edit n has n red pixels.
std::uint32_t red_count(const PaintApp& app) {
  // Only row 0 is read, so edits in row 1 leave the count alone.
  std::uint32_t count = 0;
  for (std::uint32_t x = 0; x < app.document.width(); ++x) count += app.document.pixel(x, 0) == RED;
  return count;
}

TEST_F(History, KeepsFiftyStepsAndDropsTheOldest) {
  use_image(64, 2);
  // With a limit of 50 this makes 51 edits, each in its own column of the 64. The first step is
  // dropped, so 50 undos end at one red pixel, not at none, and 50 redos return to 51.
  for (std::uint32_t i = 0; i < HISTORY_LIMIT + 1; ++i) edit_pixel(i, 0, RED);
  EXPECT_EQ(app.undo_stack.size(), HISTORY_LIMIT);
  for (std::size_t i = 0; i < HISTORY_LIMIT; ++i) app.undo();
  EXPECT_EQ(red_count(app), 1u);  // as after the first edit
  // An undo with nothing left must change neither the image nor the redo stack, whose size is
  // checked next.
  app.undo();
  EXPECT_EQ(red_count(app), 1u);
  EXPECT_EQ(app.redo_stack.size(), HISTORY_LIMIT);
  for (std::size_t i = 0; i < HISTORY_LIMIT; ++i) app.redo();
  EXPECT_EQ(red_count(app), HISTORY_LIMIT + 1);
  app.redo();
  EXPECT_EQ(red_count(app), HISTORY_LIMIT + 1);
}

// Five edits less three undos leave two red pixels. If the new edit kept the old redo steps, the
// redo below would bring back a third.
TEST_F(History, ANewEditEndsTheRedoPath) {
  use_image(8, 2);
  for (std::uint32_t i = 0; i < 5; ++i) edit_pixel(i, 0, RED);
  for (int i = 0; i < 3; ++i) app.undo();
  edit_pixel(7, 1, BLUE);
  EXPECT_TRUE(app.redo_stack.empty());
  app.redo();
  EXPECT_EQ(red_count(app), 2u);
  EXPECT_EQ(pixel(7, 1), BLUE);
}

TEST_F(History, UndoThenRedoRestoresSizePixelsAndDirtyFlag) {
  use_image(6, 4);
  edit_pixel(1, 1, RED);
  app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
  // 200 percent turns 6 x 4 into 12 x 8, so undo has to restore the size as well as the pixels.
  app.resize_by_percent(200);
  ASSERT_EQ(app.document.width(), 12u);
  app.undo();
  EXPECT_EQ(app.document.width(), 6u);
  EXPECT_EQ(app.document.height(), 4u);
  EXPECT_EQ(pixel(1, 1), RED);
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{0, 0, 2, 2}));  // undo leaves the selection as it was
  app.redo();
  EXPECT_EQ(app.document.width(), 12u);
  EXPECT_TRUE(app.document.dirty());
  // The tab's document must follow the redo too, not only the one the app shows.
  EXPECT_EQ(active_tab().document.width(), 12u);
}

TEST_F(History, UndoingEveryChangeAfterOpeningLeavesTheImageClean) {
  TempDir dir;
  ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "a.png")));
  EXPECT_TRUE(app.undo_stack.empty());  // opening cannot be undone
  edit_pixel(0, 0, GREEN);
  edit_pixel(1, 0, GREEN);
  app.undo();
  // One green pixel still differs from the file; only the second undo gets back to the opened
  // image.
  EXPECT_TRUE(app.document.dirty());
  app.undo();
  EXPECT_FALSE(app.document.dirty());
  EXPECT_FALSE(app.has_unsaved_changes());
}

// The image is clean exactly when it is the one last opened or saved, wherever undo and redo
// lead and whatever its snapshot recorded; every place that shows or asks about unsaved
// changes agrees.
TEST_F(History, TheImageIsCleanExactlyAtTheStepLastOpenedOrSaved) {
  enum class Op {
    Edit,
    Save,
    SaveAs,
    SaveFromAnotherTab,
    Undo,
    Redo,
    SwitchAwayAndBack,
    Reopen,
    Nudge,
    StrokeBegun,
    StrokeGoesOn,
    NoMemoryBudget,
  };
  // The expected state is checked once, after the last repeat, so a step with times above 1 says
  // nothing about the states in between.
  struct Step {
    Op op;
    bool clean;
    int times = 1;
  };
  struct Case {
    const char* name;
    bool opened;  // from a file, or the blank image of the start
    std::vector<Step> steps;
  };
  constexpr bool clean = true;
  constexpr bool dirty = false;
  const auto limit = static_cast<int>(HISTORY_LIMIT);
  // Traced with a limit of 50: after opening and 51 edits, the step back to the opened image is
  // gone, so 51 undos stop at the first edit and stay dirty. With a save after the first edit and
  // 50 more edits, the same step is dropped, but 50 undos still reach the saved image. Where a
  // save falls within a run of nudges or a stroke, the whole run stays one step: undo jumps over
  // the saved image to the opened one, and redo goes to the end of the run, so both are dirty.
  const Case cases[] = {
      {"undo past a save and redo back to it",
       true,
       {{Op::Edit, dirty},
        {Op::Save, clean},
        {Op::Undo, dirty},
        {Op::Redo, clean},
        {Op::Edit, dirty},
        {Op::Undo, clean},
        {Op::Undo, dirty},
        {Op::Undo, dirty}}},
      {"a new edit after undoing past the save",
       true,
       {{Op::Edit, dirty},
        {Op::Save, clean},
        {Op::Undo, dirty},
        {Op::Edit, dirty},
        {Op::Undo, dirty},
        {Op::Redo, dirty},
        {Op::Save, clean},
        {Op::Undo, dirty},
        {Op::Redo, clean}}},
      {"undoing everything after opening", true, {{Op::Edit, dirty, 2}, {Op::Undo, dirty}, {Op::Undo, clean}}},
      {"the blank image of the start", false, {{Op::Edit, dirty}, {Op::Undo, clean}, {Op::Redo, dirty}}},
      {"the opened image fifty steps back",
       true,
       {{Op::Edit, dirty, limit}, {Op::Undo, dirty, limit - 1}, {Op::Undo, clean}}},
      {"the opened image dropped as the oldest step",
       true,
       {{Op::Edit, dirty, limit + 1}, {Op::Undo, dirty, limit + 1}}},
      {"a save kept while older steps are dropped",
       true,
       {{Op::Edit, dirty},
        {Op::Save, clean},
        {Op::Edit, dirty, limit},
        {Op::Undo, dirty, limit - 1},
        {Op::Undo, clean}}},
      {"the memory budget drops the saved step",
       true,
       {{Op::NoMemoryBudget, clean},
        {Op::Edit, dirty},
        {Op::Save, clean},
        {Op::Edit, dirty},
        {Op::Undo, clean},
        {Op::Redo, dirty},
        {Op::Edit, dirty},
        {Op::Undo, dirty}}},
      {"the tab keeps where it was saved",
       true,
       {{Op::Edit, dirty},
        {Op::Save, clean},
        {Op::Undo, dirty},
        {Op::SwitchAwayAndBack, dirty},
        {Op::Redo, clean},
        {Op::SwitchAwayAndBack, clean},
        {Op::Undo, dirty}}},
      {"saved while another tab is shown",
       true,
       {{Op::Edit, dirty}, {Op::SaveFromAnotherTab, clean}, {Op::Undo, dirty}, {Op::Redo, clean}}},
      {"save as", false, {{Op::Edit, dirty}, {Op::SaveAs, clean}, {Op::Undo, dirty}, {Op::Redo, clean}}},
      {"opening again starts clean",
       true,
       {{Op::Edit, dirty},
        {Op::Save, clean},
        {Op::Edit, dirty},
        {Op::Undo, clean},
        {Op::Undo, dirty},
        {Op::Reopen, clean},
        {Op::Edit, dirty},
        {Op::Undo, clean}}},
      {"a run of nudges is one step", true, {{Op::Nudge, dirty, 3}, {Op::Undo, clean}, {Op::Redo, dirty}}},
      {"a save within a run of nudges",
       true,
       {{Op::Nudge, dirty}, {Op::Save, clean}, {Op::Nudge, dirty}, {Op::Undo, dirty}, {Op::Redo, dirty}}},
      {"a stroke drawn on after a save",
       true,
       {{Op::StrokeBegun, dirty}, {Op::Save, clean}, {Op::StrokeGoesOn, dirty}, {Op::Undo, dirty}, {Op::Redo, dirty}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AppHarness h;
    PaintApp& app = h.app;
    if (c.opened) {
      ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "a.png", 64, 2)));
    }
    // Counts on through undos, so a new edit paints a different column from the one just undone
    // and cannot recreate the saved image by accident.
    std::uint32_t edits = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      for (int n = 0; n < step.times; ++n) {
        switch (step.op) {
          case Op::Edit:
            h.edit_pixel(edits++ % 64, 1, GREEN);
            break;
          case Op::Save:
            // No panel answer is queued: the cases using this step opened a file, which is where
            // the save goes.
            ASSERT_TRUE(file_io::save_dialog(app));
            break;
          case Op::SaveAs:
            h.desktop.save_answers.push_back(dir / "b.png");
            ASSERT_TRUE(file_io::save_as_dialog(app));
            break;
          case Op::SaveFromAnotherTab:
            // The new tab takes the front, so tab 1 is saved while hidden. It is shown again and
            // the extra tab closed, because the checks below expect a single tab.
            app.open_new_tab();
            ASSERT_EQ(file_io::save_tab(app, 1), file_io::SaveOutcome::Saved);
            app.activate_tab(1);
            app.close_tab(app.tabs.back().id);
            break;
          case Op::Undo:
            app.undo();
            break;
          case Op::Redo:
            app.redo();
            break;
          case Op::SwitchAwayAndBack:
            // Leaving and returning must carry the tab's history and its saved point along.
            app.open_new_tab();
            app.activate_tab(1);
            app.close_tab(app.tabs.back().id);
            break;
          case Op::Reopen:
            // The image has unsaved changes when this step runs, so the answer to the alert must
            // be waiting before the open.
            h.desktop.alert_answers.push_back(CloseAnswer::DontSave);
            ASSERT_TRUE(file_io::open_image_path(app, dir / "a.png"));
            break;
          case Op::Nudge:
            // Set only once, so that a repeated nudge continues from the selection the last one
            // left.
            if (!app.edit.selection.rect) app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
            ASSERT_TRUE(app.nudge_selection(1, 0));
            break;
          case Op::StrokeBegun:
            // begin_edit starts the undo step. The step that goes on with the stroke leaves it
            // out, so its pixels join this same step.
            app.begin_edit();
            app.document.clear_region(10, 0, 1, 1, BLUE);
            app.done_with_change();
            break;
          case Op::StrokeGoesOn:
            app.document.clear_region(11, 0, 1, 1, BLUE);
            app.done_with_change();
            break;
          case Op::NoMemoryBudget:
            // Nothing is dropped yet. The next edits trim older steps but keep the newest, so one
            // undo still works.
            app.history_budget = 0;
            break;
        }
      }
      // The document, its tab, the app, the window title and the tab bar must all agree.
      EXPECT_EQ(app.document.dirty(), !step.clean);
      EXPECT_EQ(h.active_tab().document.dirty(), !step.clean);
      EXPECT_EQ(app.has_unsaved_changes(), !step.clean);
      EXPECT_EQ(app.window_title().starts_with(UNSAVED_MARKER), !step.clean) << app.window_title();
      const auto items = app.tab_bar_items();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].unsaved, !step.clean);
    }
  }
}

// Tabs are numbered from 1 in order of opening. The undo in tab 1 must leave both steps of tab 2
// in place.
TEST_F(History, EachTabHasItsOwnHistory) {
  edit_pixel(0, 0, RED);
  app.open_new_tab();
  edit_pixel(0, 0, BLUE);
  edit_pixel(1, 0, BLUE);
  app.activate_tab(1);
  app.undo();
  EXPECT_EQ(pixel(0, 0), WHITE);
  app.activate_tab(2);
  EXPECT_EQ(app.undo_stack.size(), 2u);
  EXPECT_EQ(pixel(1, 0), BLUE);
}

// Both stacks are empty here, so the message has to be cleared before or apart from any check for
// a step to take.
TEST_F(History, UndoAndRedoClearTheDetailMessageEvenWithNothingToDo) {
  app.status_detail = "Saved image a.png";
  app.undo();
  EXPECT_EQ(app.status_detail, "");
  EXPECT_EQ(active_tab().status_detail, "");
  app.status_detail = "x";
  app.redo();
  EXPECT_EQ(app.status_detail, "");
}

// Whole-image commands on a big image could fill the machine's memory with fifty
// snapshots; the histories of all tabs share one budget and lose their oldest steps first.
TEST_F(History, AllTabsTogetherStayWithinTheMemoryBudget) {
  // Every tile different, so no two snapshots share anything.
  const auto noise = [] {
    std::vector<std::uint8_t> bytes(256u * 256u * 4u);
    // Takes eight bits from the middle of each product, so neighbouring bytes differ and tiles do
    // not repeat.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return paint_core::ImageDocument::from_rgba(256, 256, std::move(bytes)).value();
  };
  const std::size_t image = 256u * 256u * 4u;
  app.replace_document(noise());
  // Gives the first tab a step of its own, which counts against the shared budget. The image is
  // square, so turning it never changes its size in bytes.
  app.rotate_right();
  app.open_new_tab();
  app.replace_document(noise());
  app.history_budget = 3 * image;
  int rotations = 0;
  // The limit of ten turns ends the loop even if the message never comes; the check after it then
  // fails instead of the test hanging.
  while (app.status_detail.empty() && rotations < 10) {
    app.rotate_right();
    ++rotations;
  }
  EXPECT_EQ(app.status_detail, "Oldest undo steps dropped to save memory");
  EXPECT_LE(rotations, 5);
  for (int i = 0; i < 10; ++i) {
    app.rotate_right();
    // The budget is 3 x 262144 = 786432 bytes. The edit adds its snapshot after the check, so the
    // total may pass that by one image, up to 1048576.
    EXPECT_LE(app.history_bytes(), app.history_budget + image);  // checked before each edit
    EXPECT_EQ(app.status_detail, "");                            // said once
  }
  // However tight the budget, the latest edit can still be undone.
  EXPECT_GE(app.undo_stack.size(), 1u);
  EXPECT_LE(app.undo_stack.size(), 4u);
  // Small strokes share tiles and are never trimmed by a generous budget.
  app.history_budget = PaintApp::default_history_budget();
  EXPECT_GT(app.history_budget, 64u << 20);
}

// The bound the budget is checked against: whole tiles, every position once, however much of
// an edge tile the image uses.
TEST(WholeTileBytes, CountsTheWholeTilesOfEveryPosition) {
  // Four bytes a pixel. The first factor is widened so that the product is computed as
  // std::size_t.
  constexpr std::size_t TILE =
      std::size_t{paint_core::ImageDocument::TILE_SIZE} * paint_core::ImageDocument::TILE_SIZE * 4;
  constexpr std::uint32_t T = paint_core::ImageDocument::TILE_SIZE;
  // Columns and rows are each rounded up to whole tiles: 2T + 1 by T + 1 needs 3 x 2 = 6 tiles,
  // and an empty image needs none.
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::size_t> cases[] = {
      {{0, 0}, 0}, {{1, 1}, TILE}, {{T, T}, TILE}, {{T + 1, 1}, 2 * TILE}, {{2 * T + 1, T + 1}, 6 * TILE},
  };
  for (const auto& [size, bytes] : cases) {
    // All tiles of a blank image look the same, yet each position must still be counted.
    const auto image = paint_core::ImageDocument::blank(size.first, size.second, WHITE);
    EXPECT_EQ(whole_tile_bytes(image), bytes) << size.first << " x " << size.second;
  }
}

}  // namespace
}  // namespace zorvel::testing
