#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace zorvel::testing {
namespace {

using History = AppFixture;

// Edit i paints pixel (i, 0) of a 64 x 2 image; the image after edit n has n red pixels.
std::uint32_t red_count(const PaintApp& app) {
  std::uint32_t count = 0;
  for (std::uint32_t x = 0; x < app.document.width(); ++x) count += app.document.pixel(x, 0) == RED;
  return count;
}

TEST_F(History, KeepsFiftyStepsAndDropsTheOldest) {
  use_image(64, 2);
  for (std::uint32_t i = 0; i < HISTORY_LIMIT + 1; ++i) edit_pixel(i, 0, RED);
  EXPECT_EQ(app.undo_stack.size(), HISTORY_LIMIT);
  for (std::size_t i = 0; i < HISTORY_LIMIT; ++i) app.undo();
  EXPECT_EQ(red_count(app), 1u);  // as after the first edit
  app.undo();
  EXPECT_EQ(red_count(app), 1u);
  EXPECT_EQ(app.redo_stack.size(), HISTORY_LIMIT);
  for (std::size_t i = 0; i < HISTORY_LIMIT; ++i) app.redo();
  EXPECT_EQ(red_count(app), HISTORY_LIMIT + 1);
  app.redo();
  EXPECT_EQ(red_count(app), HISTORY_LIMIT + 1);
}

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
  app.edit.selection = SelectionRect{0, 0, 2, 2};
  app.resize_by_percent(200);
  ASSERT_EQ(app.document.width(), 12u);
  app.undo();
  EXPECT_EQ(app.document.width(), 6u);
  EXPECT_EQ(app.document.height(), 4u);
  EXPECT_EQ(pixel(1, 1), RED);
  EXPECT_EQ(app.edit.selection, (SelectionRect{0, 0, 2, 2}));  // undo leaves the selection as it was
  app.redo();
  EXPECT_EQ(app.document.width(), 12u);
  EXPECT_TRUE(app.document.dirty());
  EXPECT_EQ(active_tab().document.width(), 12u);
}

TEST_F(History, UndoingEveryChangeAfterOpeningLeavesTheImageClean) {
  TempDir dir;
  ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "a.png")));
  EXPECT_TRUE(app.undo_stack.empty());  // opening cannot be undone
  edit_pixel(0, 0, GREEN);
  edit_pixel(1, 0, GREEN);
  app.undo();
  EXPECT_TRUE(app.document.dirty());
  app.undo();
  EXPECT_FALSE(app.document.dirty());
  EXPECT_FALSE(app.has_unsaved_changes());
}

TEST_F(History, UndoRestoresTheSnapshotsOwnDirtyFlag) {
  TempDir dir;
  ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "a.png")));
  edit_pixel(0, 0, GREEN);
  ASSERT_TRUE(file_io::save_dialog(app));
  ASSERT_FALSE(app.document.dirty());
  edit_pixel(1, 0, GREEN);
  app.undo();
  EXPECT_FALSE(app.document.dirty());  // as saved
  app.undo();
  EXPECT_FALSE(app.document.dirty());  // as opened, although it differs from the saved file
  EXPECT_EQ(pixel(0, 0), RED);
  app.redo();
  EXPECT_FALSE(app.document.dirty());  // as saved
  app.redo();
  EXPECT_TRUE(app.document.dirty());  // the edit after the save
}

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
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return paint_core::ImageDocument::from_rgba(256, 256, std::move(bytes)).value();
  };
  const std::size_t image = 256u * 256u * 4u;
  app.replace_document(noise());
  app.rotate_right();
  app.open_new_tab();
  app.replace_document(noise());
  app.history_budget = 3 * image;
  int rotations = 0;
  while (app.status_detail.empty() && rotations < 10) {
    app.rotate_right();
    ++rotations;
  }
  EXPECT_EQ(app.status_detail, "Oldest undo steps dropped to save memory");
  EXPECT_LE(rotations, 5);
  for (int i = 0; i < 10; ++i) {
    app.rotate_right();
    EXPECT_LE(app.history_bytes(), app.history_budget + image);  // checked before each edit
    EXPECT_EQ(app.status_detail, "");                            // said once
  }
  EXPECT_GE(app.undo_stack.size(), 1u);
  EXPECT_LE(app.undo_stack.size(), 4u);
  // Small strokes share tiles and are never trimmed by a generous budget.
  app.history_budget = PaintApp::default_history_budget();
  EXPECT_GT(app.history_budget, 64u << 20);
}

}  // namespace
}  // namespace zorvel::testing
