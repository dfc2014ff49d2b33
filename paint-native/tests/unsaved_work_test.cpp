// What belongs to one image never reaches another, and nothing unsaved goes without a
// question: the paths that change the shown image, the paths that would discard it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/document_events.hpp"
#include "app_fixture.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;

using EditState = AppFixture;
using UnsavedWork = AppFixture;

// Every field of the image being edited, as a lifted selection in the middle of a move with
// the text editor open would leave it.
void fill_edit_state(PaintApp& app) {
  const SelectionRect rect{1, 1, 4, 4};
  app.edit.selection.rect = rect;
  SelectionTestAccess::underlay(app.edit.selection) = SelectionUnderlay{ImageDocument::blank(4, 4, BLUE), rect};
  SelectionTestAccess::moving(app.edit.selection) =
      MovingSelection{.image = ImageDocument::blank(4, 4, RED), .grab_offset = {1, 1}};
  SelectionTestAccess::resizing(app.edit.selection) =
      ResizingSelection{.image = ImageDocument::blank(4, 4, RED), .start_rect = rect};
  app.edit.canvas_resize = CanvasResizeDrag{.start_size = {20, 20}, .target_size = {30, 30}};
  app.edit.text_edit = TextEditState{.text = "typed", .x = 2, .y = 2};
  app.edit.drag_start = Point{1, 1};
  app.edit.last_point = Point{3, 3};
}

TEST_F(EditState, EveryPathThatChangesTheImageResetsWhatWasHeldForIt) {
  enum class Kept { Nothing, TextEditor, SelectionAndTextEditor };
  struct Case {
    const char* name;
    std::function<void(AppHarness&)> path;
    Kept kept;
  };
  const Case cases[] = {
      {"switching to another tab", [](AppHarness& h) { h.app.activate_tab(2); }, Kept::Nothing},
      {"a new tab", [](AppHarness& h) { h.app.open_new_tab(); }, Kept::Nothing},
      {"closing the active tab", [](AppHarness& h) { h.app.close_tab(h.app.active_tab_id); }, Kept::Nothing},
      {"replacing the image", [](AppHarness& h) { h.use_image(20, 20); }, Kept::Nothing},
      {"a new file", [](AppHarness& h) { h.app.handle_native_menu_command(NativeMenuCommand::NewFile); },
       Kept::Nothing},
      {"undo", [](AppHarness& h) { h.app.undo(); }, Kept::SelectionAndTextEditor},
      {"redo", [](AppHarness& h) { h.app.redo(); }, Kept::SelectionAndTextEditor},
      {"resize", [](AppHarness& h) { h.app.resize_by_percent(200); }, Kept::SelectionAndTextEditor},
      {"rotate", [](AppHarness& h) { h.app.rotate_right(); }, Kept::TextEditor},
      {"flip", [](AppHarness& h) { h.app.flip_vertical(); }, Kept::TextEditor},
      {"crop", [](AppHarness& h) { h.app.crop_center(); }, Kept::TextEditor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.app.open_new_tab();
    h.app.activate_tab(1);
    h.use_image(20, 20);
    h.edit_pixel(0, 0, RED);
    h.edit_pixel(1, 0, RED);
    h.app.undo();  // a step each way for undo and redo
    h.desktop.alert_answers = {CloseAnswer::DontSave};
    fill_edit_state(h.app);

    c.path(h);

    const ImageEditState& e = h.app.edit;
    EXPECT_FALSE(e.selection.underlay());
    EXPECT_FALSE(e.selection.moving());
    EXPECT_FALSE(e.selection.resizing());
    EXPECT_FALSE(e.canvas_resize);
    EXPECT_FALSE(e.drag_start);
    EXPECT_FALSE(e.last_point);
    EXPECT_EQ(e.selection.rect.has_value(), c.kept == Kept::SelectionAndTextEditor);
    EXPECT_EQ(e.text_edit.has_value(), c.kept != Kept::Nothing);
  }
}

// Pasted pixels covered blue ones in tab 1; a selection at the same place in tab 2 must lift
// tab 2's own pixels, not tab 1's blue.
TEST_F(EditState, APastedUnderlayNeverReachesAnotherTab) {
  const std::function<void(AppHarness&)> away_and_back[] = {
      [](AppHarness& h) { h.app.open_new_tab(); },
      [](AppHarness& h) {
        h.app.open_new_tab();
        h.app.activate_tab(1);
        h.app.activate_tab(2);
      },
      [](AppHarness& h) {
        h.app.open_new_tab();
        h.app.open_new_tab();
        h.app.activate_tab(1);
        h.desktop.alert_answers = {CloseAnswer::DontSave};
        h.app.close_tab(1);  // the neighbour, a clean white tab, becomes active
      },
  };
  for (std::size_t i = 0; i < std::size(away_and_back); ++i) {
    SCOPED_TRACE(i);
    AppHarness h;
    h.use_image(40, 40);
    h.app.document.clear_region(0, 0, 20, 20, BLUE);
    h.app.paste_image_as_selection(ImageDocument::blank(10, 10, RED));
    ASSERT_TRUE(h.app.edit.selection.underlay());

    away_and_back[i](h);
    ASSERT_NE(h.app.active_tab_id, 1u);
    const auto white = h.app.document.to_rgba();
    h.app.tools.tool = Tool::Select;
    h.app.edit.selection.rect = SelectionRect{0, 0, 10, 10};
    ASSERT_TRUE(h.app.begin_selection_move(1, 1));
    ASSERT_TRUE(h.app.commit_selection_move(SelectionRect{20, 20, 10, 10}));
    for (std::uint32_t y = 0; y < h.app.document.height(); ++y) {
      for (std::uint32_t x = 0; x < h.app.document.width(); ++x) {
        ASSERT_NE(*h.app.document.pixel(x, y), BLUE) << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Discarding unsaved work

struct ReplaceCase {
  const char* name;
  // Tab 1 holds a red pixel that was never saved; tab 2 exists. The path tries to close or
  // replace tab 1's image. Returns false when the path did not get as far as asking.
  std::function<void(AppHarness&, const TempDir&)> path;
  // Whether the path replaces the image (true) or closes the tab (false).
  bool replaces;
  // The question says what is about to happen, and so does its first button.
  const char* question;
  const char* save_and_go;
};

const std::vector<ReplaceCase>& replace_cases() {
  static const std::vector<ReplaceCase> cases{
      {"closing the active tab", [](AppHarness& h, const TempDir&) { h.app.close_tab(1); }, false,
       "Save changes before closing this tab?", "Save and close"},
      {"closing it from another tab",
       [](AppHarness& h, const TempDir&) {
         h.app.activate_tab(2);
         h.app.close_tab(1);
       },
       false, "Save changes before closing this tab?", "Save and close"},
      {"the close-tab command",
       [](AppHarness& h, const TempDir&) { h.app.handle_native_menu_command(NativeMenuCommand::ClosePaintTab); }, false,
       "Save changes before closing this tab?", "Save and close"},
      {"a new file",
       [](AppHarness& h, const TempDir&) { h.app.handle_native_menu_command(NativeMenuCommand::NewFile); }, true,
       "Save changes before creating a new image?", "Save and create new"},
      {"the open panel",
       [](AppHarness& h, const TempDir& d) {
         h.desktop.open_answers.push_back(write_png(d / "other.png", 7, 5));
         h.app.handle_native_menu_command(NativeMenuCommand::OpenFile);
       },
       true, "Save changes before opening another image?", "Save and open"},
      {"a hand-over",
       [](AppHarness& h, const TempDir& d) {
         push_open_document_path(d / "missing.png");  // fails quietly, the next one opens
         push_open_document_path(write_png(d / "other.png", 7, 5));
         h.app.update({});
       },
       true, "Save changes before opening another image?", "Save and open"},
      {"a drop",
       [](AppHarness& h, const TempDir& d) {
         h.shell.dropped = {write_png(d / "other.png", 7, 5), write_png(d / "third.png", 9, 9)};
         h.app.raw_input_hook();
       },
       true, "Save changes before opening another image?", "Save and open"},
  };
  return cases;
}

TEST_F(UnsavedWork, ClosingOrReplacingADirtyImageAsksFirst) {
  enum class Answer { Cancel, DontSave, Save, SaveCancelled, SaveFails };
  const std::pair<Answer, const char*> answers[] = {{Answer::Cancel, "cancel"},
                                                    {Answer::DontSave, "don't save"},
                                                    {Answer::Save, "save"},
                                                    {Answer::SaveCancelled, "save, panel cancelled"},
                                                    {Answer::SaveFails, "save fails"}};
  for (const ReplaceCase& c : replace_cases()) {
    for (const auto& [answer, answer_name] : answers) {
      SCOPED_TRACE(std::string(c.name) + ", " + answer_name);
      TempDir dir;
      AppHarness h;
      h.use_image(8, 6);
      h.edit_pixel(0, 0, RED);
      h.app.open_new_tab();
      h.app.activate_tab(1);
      switch (answer) {
        case Answer::Cancel:
          h.desktop.alert_answers = {CloseAnswer::Cancel};
          break;
        case Answer::DontSave:
          h.desktop.alert_answers = {CloseAnswer::DontSave};
          break;
        case Answer::Save:
          h.desktop.alert_answers = {CloseAnswer::SaveAndClose};
          h.desktop.save_answers = {dir / "kept.png"};
          break;
        case Answer::SaveCancelled:
          h.desktop.alert_answers = {CloseAnswer::SaveAndClose};
          break;
        case Answer::SaveFails:
          h.desktop.alert_answers = {CloseAnswer::SaveAndClose};
          h.desktop.save_answers = {dir / "no-such-folder" / "kept.png"};
          break;
      }

      c.path(h, dir);

      ASSERT_EQ(h.desktop.alert_calls.size(), 1u);
      EXPECT_EQ(h.desktop.alert_calls[0].informative, c.question);
      EXPECT_EQ(h.desktop.alert_calls[0].save_and_close, c.save_and_go);
      if (answer == Answer::SaveFails) {
        // Which tab could not be saved, and why.
        EXPECT_TRUE(h.app.status.starts_with("Save failed: Untitled 1: ")) << h.app.status;
        EXPECT_NE(h.app.status.find("No such file or directory"), std::string::npos) << h.app.status;
      }
      const bool went_ahead = answer == Answer::DontSave || answer == Answer::Save;
      const auto tab1 = std::ranges::find(h.app.tabs, 1u, &PaintTab::id);
      if (went_ahead && !c.replaces) {
        EXPECT_EQ(tab1, h.app.tabs.end());
      } else {
        ASSERT_NE(tab1, h.app.tabs.end());
        const ImageDocument& image = h.app.active_tab_id == 1 ? h.app.document : tab1->document;
        // Kept as it was, or replaced by the opened or new image.
        EXPECT_EQ(image.pixel(0, 0) == RED && image.width() == 8, !went_ahead);
        if (!went_ahead) {
          EXPECT_TRUE(image.dirty());
        }
      }
      if (answer == Answer::Save) {
        const auto saved = ImageDocument::open(dir / "kept.png");
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->pixel(0, 0), RED);
      }
    }
  }
}

// Opening the file being edited, and saving the changes when asked, writes that very file:
// the image shown afterwards is what the save wrote, not what was read before the question.
TEST_F(UnsavedWork, ReopeningTheEditedFileAfterSavingShowsTheSavedImage) {
  const std::pair<bool, const char*> cases[] = {{true, "opened from the file"}, {false, "saved there from the panel"}};
  for (const auto& [opened, name] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    AppHarness h;
    const auto file = write_png(dir / "a.png", 6, 4);
    if (opened) {
      ASSERT_TRUE(file_io::open_image_path(h.app, file));
    }
    h.edit_pixel(2, 2, GREEN);
    h.desktop.alert_answers = {CloseAnswer::SaveAndClose};
    h.desktop.save_answers = {file};
    h.desktop.open_answers = {file};
    h.app.handle_native_menu_command(NativeMenuCommand::OpenFile);
    EXPECT_EQ(h.pixel(2, 2), GREEN);
    EXPECT_FALSE(h.app.document.dirty());
    EXPECT_EQ(ImageDocument::open(file)->pixel(2, 2), GREEN);
  }
}

// Undoing past a save leaves an image that is not in the file: closing it asks first.
TEST_F(UnsavedWork, UndoingPastASaveAsksBeforeTheImageGoes) {
  TempDir dir;
  ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "a.png")));
  edit_pixel(1, 1, GREEN);
  ASSERT_TRUE(file_io::save_dialog(app));
  app.undo();
  app.open_new_tab();
  app.activate_tab(1);
  app.close_tab(1);  // answered cancel
  ASSERT_EQ(desktop.alert_calls.size(), 1u);
  shell.close_request = true;
  app.update({});
  EXPECT_EQ(shell.cancel_close_calls, 1);
  EXPECT_EQ(desktop.alert_calls.size(), 2u);
  EXPECT_EQ(pixel(1, 1), WHITE);
}

TEST_F(UnsavedWork, CleanImagesCloseAndReplaceWithoutAQuestion) {
  TempDir dir;
  app.open_new_tab();
  app.close_tab(1);
  app.handle_native_menu_command(NativeMenuCommand::NewFile);
  desktop.open_answers.push_back(write_png(dir / "a.png"));
  app.handle_native_menu_command(NativeMenuCommand::OpenFile);
  EXPECT_EQ(app.document.width(), 4u);
  EXPECT_TRUE(desktop.alert_calls.empty());
}

// "Save and close" saves each dirty tab where it is: the active tab keeps its lifted pixels
// and unfinished text, and the window stays on it, whatever the answers.
TEST_F(UnsavedWork, SaveAndCloseKeepsTheActiveTabsWorkingState) {
  TempDir dir;
  edit_pixel(0, 0, RED);  // tab 1, untitled and dirty
  app.open_new_tab();
  edit_pixel(1, 1, GREEN);  // tab 2 too, and active
  app.edit.selection.rect = SelectionRect{2, 2, 3, 3};
  ASSERT_TRUE(app.begin_selection_move(3, 3));
  app.edit.text_edit = TextEditState{.text = "unfinished"};
  app.status = "before";

  // Tab 1's panel is cancelled: nothing closes and nothing of tab 2 is touched.
  desktop.alert_answers = {CloseAnswer::SaveAndClose};
  desktop.save_answers = {std::nullopt};
  shell.close_request = true;
  app.update({});
  shell.close_request = false;
  EXPECT_EQ(shell.close_window_calls, 0);
  EXPECT_EQ(app.active_tab_id, 2u);
  EXPECT_TRUE(app.edit.selection.moving());
  ASSERT_TRUE(app.edit.text_edit);
  EXPECT_EQ(app.edit.text_edit->text, "unfinished");
  EXPECT_FALSE(app.status.starts_with("Tab")) << app.status;

  // Both saved: tab 1 under the name given, tab 2 after it; the window closes.
  desktop.alert_answers = {CloseAnswer::SaveAndClose};
  desktop.save_answers = {dir / "one.png", dir / "two.png"};
  app.update({});
  EXPECT_EQ(app.active_tab_id, 2u);
  EXPECT_EQ(shell.close_window_calls, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "one.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "two.png"));
  EXPECT_EQ(app.tabs.front().title, "one.png");
  EXPECT_EQ(app.path, dir / "two.png");
  EXPECT_FALSE(app.has_unsaved_changes());
}

TEST_F(UnsavedWork, AFailedSaveLeavesNoEarlierSuccessStanding) {
  TempDir dir;
  edit_pixel(0, 0, RED);
  ASSERT_TRUE(file_io::save_to_path(app, dir / "a.png"));
  ASSERT_TRUE(app.status_detail.starts_with("Saved image")) << app.status_detail;
  edit_pixel(0, 0, GREEN);
  EXPECT_FALSE(file_io::save_to_path(app, dir / "missing" / "a.png"));
  EXPECT_TRUE(app.status.starts_with("Save failed: ")) << app.status;
  EXPECT_EQ(app.status_detail, "");
  EXPECT_EQ(active_tab().status_detail, "");
}

}  // namespace
}  // namespace zorvel::testing
