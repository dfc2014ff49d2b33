/*
 * Checks how the paint app keeps several images open in tabs: their ids and titles, which tab
 * becomes active after a close, and which state belongs to a tab. The app edits one working image
 * with its history, path and status detail, and that state is kept in the tab's record while
 * another tab is active. The tests act through the tab methods or menu commands, then compare the
 * working state with app.tabs. Tool settings, zoom and the copied selection lie outside the tabs,
 * so they must come through a switch unchanged.
 */
#include "app/tabs.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;

using Tabs = AppFixture;

std::vector<std::uint64_t> ids(const PaintApp& app) {
  std::vector<std::uint64_t> out;
  for (const PaintTab& tab : app.tabs) out.push_back(tab.id);
  return out;
}

TEST(TabTitle, UsesTheFileNameOrUntitledAndTheId) {
  EXPECT_EQ(tab_title(7, std::nullopt), "Untitled 7");
  EXPECT_EQ(tab_title(3, std::filesystem::path("/tmp/pictures/a.png")), "a.png");
  // std::filesystem gives ".." as the last component here, but it names no file, so the title
  // falls back to the id.
  EXPECT_EQ(tab_title(3, std::filesystem::path("/tmp/..")), "Untitled 3");
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this name cannot be shown as text and
  // the fallback applies.
  EXPECT_EQ(tab_title(4, std::filesystem::path("/tmp/\xff\xfe.png")), "Untitled 4");
}

TEST_F(Tabs, StartsWithOneBlankUntitledTab) {
  ASSERT_EQ(app.tabs.size(), 1u);
  EXPECT_EQ(app.tabs[0].id, 1u);
  EXPECT_EQ(app.tabs[0].title, "Untitled 1");
  EXPECT_EQ(app.active_tab_id, 1u);
  EXPECT_EQ(app.next_tab_id, 2u);
  EXPECT_EQ(app.document.width(), 900u);
  EXPECT_EQ(app.document.height(), 520u);
  // The last pixel of a 900 by 520 image, as coordinates start at 0.
  EXPECT_EQ(pixel(899, 519), WHITE);
  EXPECT_FALSE(app.document.dirty());
  EXPECT_EQ(app.status, "Zorvel");
  EXPECT_FALSE(app.path.has_value());

  const auto items = app.tab_bar_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].active);
  EXPECT_FALSE(items[0].closable);
}

TEST_F(Tabs, IdsKeepGrowingAfterTabsAreClosed) {
  app.open_new_tab();
  EXPECT_EQ(app.status, "New tab 2");
  app.open_new_tab();
  // Tabs 1, 2 and 3 are open. Closing 2 and 3 leaves only tab 1, yet the next id is 4, so an id is
  // not used twice.
  app.close_tab(2);
  app.close_tab(3);
  app.open_new_tab();
  EXPECT_EQ(ids(app), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(app.tabs.back().title, "Untitled 4");
  EXPECT_EQ(app.active_tab_id, 4u);
  EXPECT_EQ(app.status, "New tab 4");
}

TEST_F(Tabs, ClosingTheActiveTabActivatesItsRightNeighbourOrTheNewLast) {
  struct Case {
    std::size_t active_index;
    std::size_t closed_index;
    std::uint64_t expected_active;
  };
  // Tabs 1, 2, 3.
  const Case cases[] = {
      {0, 0, 2},  // first, active: its right neighbour
      {1, 1, 3},  // middle, active: its right neighbour
      {2, 2, 2},  // last, active: the new last tab
      {0, 1, 1},  // inactive tabs leave the active one alone
      {2, 0, 3},
  };
  for (const Case& c : cases) {
    // A new app for each case makes the ids start at 1 again, so the tab at index i has the id i +
    // 1.
    ScriptedShell sh;
    ScriptedDesktop desk;
    PaintApp a(sh, desk, english());
    desk.alert_answers = {CloseAnswer::DontSave};  // the marked tab has unsaved changes
    a.open_new_tab();
    a.open_new_tab();
    a.activate_tab(c.active_index + 1);
    // Mark each tab's image so the working image shows which tab it came from.
    a.document.clear_region(0, 0, 1, 1, paint_core::Rgba{static_cast<std::uint8_t>(a.active_tab_id), 0, 0, 255});
    // The mark was drawn straight on the working image, so the tab's record must take it over
    // before the close.
    a.sync_active_tab();
    a.close_tab(c.closed_index + 1);
    SCOPED_TRACE(::testing::Message() << "active " << c.active_index << " closed " << c.closed_index);
    EXPECT_EQ(a.tabs.size(), 2u);
    EXPECT_EQ(a.active_tab_id, c.expected_active);
    // The mark is seen only if the marked tab is still active. In {2, 0, 3} tab 3 stays and its
    // red is 3; in {0, 0, 2} blank tab 2 takes over and its red is 255.
    const bool marked = a.active_tab_id == c.active_index + 1;
    EXPECT_EQ(a.document.pixel(0, 0)->r, marked ? a.active_tab_id : 255u);
  }
}

TEST_F(Tabs, TheLastTabCannotBeClosed) {
  app.handle_native_menu_command(NativeMenuCommand::ClosePaintTab);
  app.close_tab(1);
  EXPECT_EQ(app.tabs.size(), 1u);
  app.open_new_tab();
  app.close_tab(99);  // no such tab
  EXPECT_EQ(app.tabs.size(), 2u);
}

TEST_F(Tabs, ClosingAnInactiveTabLeavesTheActiveStateAlone) {
  app.open_new_tab();
  use_image(10, 10);
  edit_pixel(1, 1, RED);
  app.edit.selection.rect = SelectionRect{0, 0, 2, 2};
  // Set last, because opening the tab wrote its own status.
  app.status = "kept";
  app.close_tab(1);
  EXPECT_EQ(app.active_tab_id, 2u);
  EXPECT_EQ(pixel(1, 1), RED);
  EXPECT_EQ(app.undo_stack.size(), 1u);
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{0, 0, 2, 2}));
  EXPECT_EQ(app.status, "kept");
}

TEST_F(Tabs, SwitchingAwayAndBackRestoresTheTabState) {
  TempDir dir;
  use_image(10, 10);
  edit_pixel(2, 2, RED);
  desktop.save_answers.push_back(dir / "a.png");
  app.handle_native_menu_command(NativeMenuCommand::SaveFileAs);
  edit_pixel(3, 3, BLUE);
  ASSERT_EQ(active_tab().title, "a.png");

  app.open_new_tab();
  app.edit.selection.rect = SelectionRect{1, 1, 2, 2};
  app.edit.text_edit = TextEditState{.text = "typed"};
  SelectionTestAccess::moving(app.edit.selection) = MovingSelection{ImageDocument::blank(2, 2, RED), {0, 0}, false};
  app.activate_tab(1);

  EXPECT_EQ(app.status, "Tab a.png");
  EXPECT_EQ(app.path, dir / "a.png");
  EXPECT_EQ(app.status_detail, "");  // the edit after saving cleared it
  // Both edits are still there: saving between them does not empty the history.
  EXPECT_EQ(app.undo_stack.size(), 2u);
  EXPECT_EQ(pixel(3, 3), BLUE);
  EXPECT_TRUE(app.document.dirty());
  // The other tab's transient editing state is gone, unstamped and uncommitted.
  EXPECT_FALSE(app.edit.selection.rect);
  EXPECT_FALSE(app.edit.text_edit);
  EXPECT_FALSE(app.edit.selection.moving());
  EXPECT_EQ(app.last_text, "");

  // Takes back the blue pixel, which leaves one step to redo. That step has to last through the
  // switch to tab 2 and back.
  app.undo();
  app.activate_tab(2);
  EXPECT_TRUE(app.undo_stack.empty());  // history is per tab
  app.activate_tab(1);
  EXPECT_EQ(pixel(3, 3), WHITE);
  EXPECT_EQ(app.redo_stack.size(), 1u);
}

TEST_F(Tabs, DetailMessageTravelsWithItsTab) {
  app.status_detail = "first tab detail";
  app.open_new_tab();
  EXPECT_EQ(app.status_detail, "");
  app.activate_tab(1);
  EXPECT_EQ(app.status_detail, "first tab detail");
}

TEST_F(Tabs, SettingsAndCopyBufferAreSharedByAllTabs) {
  app.tools.primary_color = Color::from(RED);
  app.tools.tool = Tool::Shape(ShapeKind::Arrow);
  app.tools.set_stroke_size(9);
  app.view.zoom = 2.0f;
  app.selection_clipboard = ImageDocument::blank(3, 3, BLUE);
  app.open_new_tab();
  app.activate_tab(1);
  app.activate_tab(2);
  EXPECT_EQ(app.tools.primary_color, Color::from(RED));
  EXPECT_EQ(app.tools.tool, Tool::Shape(ShapeKind::Arrow));
  EXPECT_EQ(app.tools.stroke_size(), 9u);
  EXPECT_EQ(app.view.zoom, 2.0f);
  ASSERT_TRUE(app.selection_clipboard);
  EXPECT_EQ(app.selection_clipboard->width(), 3u);
}

TEST_F(Tabs, NewFileReplacesTheImageInPlaceWithoutHistory) {
  use_image(10, 10);
  edit_pixel(0, 0, RED);
  app.status = "before";
  // The edit made the image dirty, so the scripted answer lets New File go on without saving.
  desktop.alert_answers = {CloseAnswer::DontSave};
  app.handle_native_menu_command(NativeMenuCommand::NewFile);
  EXPECT_EQ(app.tabs.size(), 1u);
  EXPECT_EQ(app.document.width(), 900u);
  EXPECT_FALSE(app.document.dirty());
  EXPECT_TRUE(app.undo_stack.empty());
  EXPECT_EQ(app.status, "before");
  // With an empty history this must change nothing; the 10 by 10 image must not come back.
  app.undo();
  EXPECT_EQ(app.document.width(), 900u);
  // The tab's own copy is replaced too, without waiting for a switch.
  EXPECT_EQ(active_tab().document.width(), 900u);
}

TEST_F(Tabs, TabCopiesShareTilesWithTheWorkingImage) {
  // Syncing and switching must never copy pixels: the copies share every tile.
  edit_pixel(5, 5, RED);
  app.open_new_tab();
  app.activate_tab(1);
  const PaintTab& tab = active_tab();
  for (std::uint32_t ty = 0; ty < app.document.tiles_y(); ++ty) {
    for (std::uint32_t tx = 0; tx < app.document.tiles_x(); ++tx) {
      ASSERT_TRUE(app.document.shares_tile_with(tab.document, tx, ty));
      // The first undo step holds the image from before the edit, and it is shared in the same way
      // as the current image.
      ASSERT_TRUE(app.undo_stack[0].shares_tile_with(tab.undo_stack[0], tx, ty));
    }
  }
}

}  // namespace
}  // namespace zorvel::testing
