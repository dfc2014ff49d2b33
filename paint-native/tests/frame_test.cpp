/*
 * Drives the application frame by frame with a scripted shell and desktop: a test puts keys, close
 * requests, queued commands, files, worker messages or decode results in place, calls update, and
 * reads the outcome from the application and from the counters of the doubles. An effect may
 * belong to a later frame than its cause, so the number of update calls is itself part of what is
 * checked. The command and open-path queues are reached through free functions and not through an
 * application, so tests empty them before relying on their contents. The CanvasTexture tests
 * mostly work on a fake texture directly and count the tiles it uploads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "app/document_events.hpp"
#include "app/file_io.hpp"
#include "app_fixture.hpp"
#include "chrome/native_menu.hpp"
#include "decode_doubles.hpp"
#include "update/update.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;

using Frame = AppFixture;

// The modifiers are positional: ctrl, shift, alt, super. Shift+Delete is therefore
// press(Key::Delete, false, true).
KeyPress press(Key key, bool ctrl = false, bool shift = false, bool alt = false, bool super = false) {
  return KeyPress{key, Modifiers{ctrl, shift, alt, super}};
}

// The order of the list is the order of the presses within the frame, which decides the outcome
// when two shortcuts meet.
FrameKeys keys(std::initializer_list<KeyPress> presses) { return FrameKeys{std::vector<KeyPress>(presses)}; }

// ---------------------------------------------------------------------------------------
// Shortcuts

struct ShortcutCase {
  const char* name;
  FrameKeys keys;
  // Receives the harness after the one frame that carried the keys.
  std::function<void(const AppHarness&)> check;
};

// Every case starts with a 10 x 10 image, two edits of which one is undone, and a selection.
void start_state(AppHarness& h) {
  h.use_image_with_history(10, 10);
  h.app.status_detail = "detail";
  // The detail was written straight into the application, so the active tab is brought into step
  // with it before the frame runs.
  h.app.sync_active_tab();
}

// Compares with the start state: one undo entry, one redo entry, a selection and the detail text.
// The records of the desktop double also catch a copy or a panel, which would leave no trace in
// the image.
void unchanged(const AppHarness& h) {
  EXPECT_EQ(h.app.undo_stack.size(), 1u);
  EXPECT_EQ(h.app.redo_stack.size(), 1u);
  EXPECT_EQ(h.app.tabs.size(), 1u);
  EXPECT_EQ(h.desktop.writes, 0);
  EXPECT_TRUE(h.desktop.open_panel_calls.empty());
  EXPECT_TRUE(h.desktop.save_panel_calls.empty());
  EXPECT_TRUE(h.app.edit.selection.rect);
  EXPECT_EQ(h.app.status_detail, "detail");
}

// The start state holds one entry on each stack. An undo moves the remaining one across, so 1 and
// 1 become 0 and 2.
void undone(const AppHarness& h) {
  EXPECT_EQ(h.app.undo_stack.size(), 0u);
  EXPECT_EQ(h.app.redo_stack.size(), 2u);
}

// The mirror image of an undo: the single redo entry moves back, so 1 and 1 become 2 and 0.
void redone(const AppHarness& h) {
  EXPECT_EQ(h.app.undo_stack.size(), 2u);
  EXPECT_EQ(h.app.redo_stack.size(), 0u);
}

TEST(Shortcuts, TableOfKeysAndWhatTheyDo) {
  // Several cases put two shortcuts into one frame to pin down which one wins. If Ctrl+Z and
  // Ctrl+Y both ran, the stacks would be back at 1 and 1, so the expected 0 and 2 shows that the
  // undo ran alone. A plain Z next to Ctrl+Y is enough to block the redo, although that Z does
  // nothing by itself.
  const ShortcutCase cases[] = {
      {"Ctrl+V pastes", keys({press(Key::V, true)}),
       [](const AppHarness& h) { EXPECT_EQ(h.app.status, "Clipboard has no image"); }},
      {"Ctrl+O opens", keys({press(Key::O, true)}),
       [](const AppHarness& h) { EXPECT_EQ(h.desktop.open_panel_calls.size(), 1u); }},
      {"Ctrl+S saves", keys({press(Key::S, true)}),
       [](const AppHarness& h) { EXPECT_EQ(h.desktop.save_panel_calls.size(), 1u); }},
      {"Ctrl+T opens a tab", keys({press(Key::T, true)}),
       [](const AppHarness& h) { EXPECT_EQ(h.app.tabs.size(), 2u); }},
      {"Ctrl+Z undoes", keys({press(Key::Z, true)}), undone},
      {"Ctrl+Shift+Z redoes", keys({press(Key::Z, true, true)}), redone},
      {"Ctrl+Y redoes", keys({press(Key::Y, true)}), redone},
      {"Ctrl+Y with a Z in the frame does not redo", keys({press(Key::Z), press(Key::Y, true)}), unchanged},
      {"Ctrl+Z and Ctrl+Y: only the undo", keys({press(Key::Z, true), press(Key::Y, true)}), undone},
      {"Ctrl+S and Ctrl+Shift+S in one frame: one save panel", keys({press(Key::S, true), press(Key::S, true, true)}),
       [](const AppHarness& h) { EXPECT_EQ(h.desktop.save_panel_calls.size(), 1u); }},
      {"Ctrl+Shift+Z and Ctrl+Z: only the first, a redo", keys({press(Key::Z, true, true), press(Key::Z, true)}),
       redone},
      {"Ctrl+C copies", keys({press(Key::C, true)}),
       [](const AppHarness& h) {
         EXPECT_EQ(h.desktop.writes, 1);
         EXPECT_EQ(h.app.status, "Copied 2 x 2");
       }},
      {"Ctrl+X cuts", keys({press(Key::X, true)}),
       [](const AppHarness& h) {
         EXPECT_EQ(h.app.status, "Cut selection");
         // The selection covers (0, 0), which is red until the cut, as the copy-only case below
         // confirms. A cut leaves white behind.
         EXPECT_EQ(h.pixel(0, 0), WHITE);
       }},
      {"C and X in one frame: only the copy", keys({press(Key::C, true), press(Key::X, true)}),
       [](const AppHarness& h) {
         EXPECT_EQ(h.app.status, "Copied 2 x 2");
         EXPECT_EQ(h.pixel(0, 0), RED);
       }},
      {"Delete deletes", keys({press(Key::Delete)}),
       [](const AppHarness& h) {
         EXPECT_FALSE(h.app.edit.selection.rect);
         EXPECT_EQ(h.pixel(0, 0), WHITE);
       }},
      {"Shift+Delete deletes too", keys({press(Key::Delete, false, true)}),
       [](const AppHarness& h) { EXPECT_FALSE(h.app.edit.selection.rect); }},
      {"Ctrl+Delete does nothing", keys({press(Key::Delete, true)}), unchanged},
      {"Backspace is no shortcut", keys({press(Key::Backspace), press(Key::Backspace, true)}), unchanged},
      {"letters without the command key do nothing",
       keys({press(Key::Z), press(Key::Y), press(Key::V), press(Key::O), press(Key::S), press(Key::T), press(Key::C),
             press(Key::X), press(Key::Z, false, true)}),
       unchanged},
      {"Super is not the command key here",
       keys({press(Key::Z, false, false, false, true), press(Key::C, false, false, false, true)}), unchanged},
      {"no keys", keys({}), unchanged},
  };
  for (const ShortcutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the stacks, panel calls and counters of one case out of
    // the next.
    AppHarness h;
    start_state(h);
    h.app.update(c.keys);
    c.check(h);
  }
}

// The key and the menu command both delete, but the command clears the detail line first. Routing
// the key through handle_native_menu_command would therefore change what the user sees.
TEST_F(Frame, TheDeleteKeySkipsTheDetailPreambleOfTheMenuCommand) {
  app.status_detail = "detail";
  app.update(keys({press(Key::Delete)}));
  EXPECT_EQ(app.status_detail, "detail");
  app.handle_native_menu_command(NativeMenuCommand::DeletePaintSelection);
  EXPECT_EQ(app.status_detail, "");
}

TEST_F(Frame, UndoWorksWhileTheTextEditorIsOpen) {
  use_image(10, 10);
  edit_pixel(0, 0, RED);
  app.begin_text_edit(1, 1);
  app.update(keys({press(Key::Z, true)}));
  EXPECT_EQ(pixel(0, 0), WHITE);
  // The undo acts on the image and leaves the open editor in place.
  EXPECT_TRUE(app.edit.text_edit);
}

// ---------------------------------------------------------------------------------------
// Close protocol

void frame_with_close_request(AppHarness& h) {
  h.shell.close_request = true;
  h.app.update({});
  h.shell.close_request = false;
}

TEST_F(Frame, CleanImagesCloseAtOnce) {
  app.open_new_tab();
  frame_with_close_request(*this);
  EXPECT_EQ(shell.cancel_close_calls, 0);
  EXPECT_TRUE(desktop.alert_calls.empty());
  EXPECT_FALSE(app.close_prompt_pending);
}

TEST_F(Frame, DontSaveClosesOnTheNextFrame) {
  edit_pixel(0, 0, RED);
  frame_with_close_request(*this);
  EXPECT_EQ(shell.cancel_close_calls, 1);
  ASSERT_EQ(desktop.alert_calls.size(), 1u);  // asked in the same frame, after layout
  EXPECT_EQ(desktop.alert_calls[0].message, "Unsaved changes");
  EXPECT_EQ(desktop.alert_calls[0].informative, "Save changes before closing?");
  EXPECT_EQ(desktop.alert_calls[0].save_and_close, "Save and close");
  EXPECT_EQ(desktop.alert_calls[0].dont_save, "Don't save");
  EXPECT_EQ(desktop.alert_calls[0].cancel, "Cancel");
  // The default answer of the script is cancel; now answer don't save.
  desktop.alert_answers.push_back(CloseAnswer::DontSave);
  // The first question was answered with cancel, so this request starts afresh: it is vetoed, the
  // question is shown again, and the new answer makes the application ask the window to close.
  frame_with_close_request(*this);
  EXPECT_EQ(shell.close_window_calls, 1);
  EXPECT_TRUE(app.close_confirmed);
  frame_with_close_request(*this);
  EXPECT_EQ(shell.cancel_close_calls, 2);  // the confirmed close is let through
  EXPECT_EQ(desktop.alert_calls.size(), 2u);
  // Not saving leaves the edit dirty, so it was the confirmation and not a clean image that let
  // the close pass.
  EXPECT_TRUE(app.document.dirty());
}

// Where the panels and the close question cannot be shown at all (their toolkit is missing),
// what wanted them does nothing and the status line says why.
TEST_F(Frame, PanelsThatCannotBeShownSayWhyOnTheStatusLine) {
  desktop.unavailable = "the panels cannot be shown: libgtk-3.so.0: cannot open shared object file";
  edit_pixel(0, 0, RED);
  struct Case {
    const char* what;
    std::function<void()> ask;
    std::string_view prefix;
  };
  // Each entry reaches the desktop by a different route, yet all three must give the same form of
  // message: the application's own text, a colon, and the reason from the desktop.
  const Case cases[] = {
      {"open", [&] { EXPECT_FALSE(file_io::open_dialog(app)); }, app.texts.open_failed},
      {"save as", [&] { EXPECT_FALSE(file_io::save_as_dialog(app)); }, app.texts.save_failed},
      {"close", [&] { frame_with_close_request(*this); }, app.texts.unsaved_changes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.status = "before";
    c.ask();
    EXPECT_EQ(app.status, std::string(c.prefix) + ": " + *desktop.unavailable);
  }
  // A question that could not be shown counts as unanswered, never as consent, so the window stays
  // open and the edit stays unsaved.
  EXPECT_EQ(shell.close_window_calls, 0);
  EXPECT_TRUE(app.document.dirty());
}

TEST_F(Frame, AConfirmedCloseThatIsOvertakenAsksAgainNextTime) {
  edit_pixel(0, 0, RED);
  desktop.alert_answers.push_back(CloseAnswer::DontSave);
  frame_with_close_request(*this);
  frame_with_close_request(*this);  // let through, yet the window stays for a late hand-over
  ASSERT_EQ(shell.cancel_close_calls, 1);
  edit_pixel(1, 0, RED);
  // The earlier answer must not cover the edit made since. The script has no answer left, so this
  // second question gets the default, cancel.
  frame_with_close_request(*this);
  EXPECT_EQ(shell.cancel_close_calls, 2) << "new edits must not be closed away unasked";
  EXPECT_EQ(desktop.alert_calls.size(), 2u);
}

TEST_F(Frame, SaveAndCloseSavesThenCloses) {
  TempDir dir;
  edit_pixel(0, 0, RED);
  // With a path already set, the save needs no panel and can finish within the frame of the
  // request.
  app.path = dir / "a.png";
  desktop.alert_answers.push_back(CloseAnswer::SaveAndClose);
  frame_with_close_request(*this);
  EXPECT_EQ(shell.close_window_calls, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "a.png"));
  EXPECT_FALSE(app.close_prompt_pending);
  // The save left nothing dirty, so no confirmation has to be remembered. The next request passes
  // as an ordinary clean close, which is why the veto count stays at 1.
  EXPECT_FALSE(app.close_confirmed);
  frame_with_close_request(*this);
  EXPECT_EQ(shell.cancel_close_calls, 1);
}

TEST_F(Frame, ACancelledSaveAsksAgainAndCancelKeepsTheWindow) {
  edit_pixel(0, 0, RED);
  desktop.alert_answers = {CloseAnswer::SaveAndClose, CloseAnswer::Cancel};
  frame_with_close_request(*this);  // the save panel gets no answer: cancelled
  EXPECT_EQ(desktop.save_panel_calls.size(), 1u);
  EXPECT_TRUE(app.close_prompt_pending);
  EXPECT_EQ(shell.close_window_calls, 0);
  // No new close request is raised here; the pending flag alone brings the question back.
  app.update({});
  EXPECT_EQ(desktop.alert_calls.size(), 2u);
  EXPECT_FALSE(app.close_prompt_pending);
  EXPECT_FALSE(app.close_confirmed);
  // One more frame shows that Cancel ended the matter and did not merely put the question off.
  app.update({});
  EXPECT_EQ(desktop.alert_calls.size(), 2u);
  EXPECT_EQ(shell.close_window_calls, 0);
}

TEST_F(Frame, AFailedSaveKeepsTheWindowOpenAndAsksAgain) {
  TempDir dir;
  edit_pixel(0, 0, RED);
  // The directory does not exist, so the save fails by itself, without a panel and without an
  // answer from the user.
  app.path = dir / "missing" / "a.png";
  // The path was written straight into the application, so it is carried over to tab 1 before that
  // tab is left.
  app.sync_active_tab();
  app.open_new_tab();  // the tab that fails is not the one shown
  desktop.alert_answers = {CloseAnswer::SaveAndClose};
  frame_with_close_request(*this);
  EXPECT_EQ(shell.close_window_calls, 0);
  // Which tab, and why.
  EXPECT_TRUE(app.status.starts_with("Save failed: a.png: ")) << app.status;
  EXPECT_NE(app.status.find("No such file or directory"), std::string::npos) << app.status;
  EXPECT_TRUE(app.close_prompt_pending);
  EXPECT_TRUE(app.has_unsaved_changes());
  // The next frame shows the reason; the question comes back in the one after.
  const int repaints = shell.repaints.load();
  app.update({});
  EXPECT_EQ(desktop.alert_calls.size(), 1u);
  EXPECT_GT(shell.repaints.load(), repaints);
  EXPECT_TRUE(app.status.starts_with("Save failed: a.png: ")) << app.status;
  app.update({});
  EXPECT_EQ(desktop.alert_calls.size(), 2u);  // answered cancel
  EXPECT_FALSE(app.close_prompt_pending);
  EXPECT_EQ(shell.close_window_calls, 0);
}

TEST_F(Frame, UnsavedWorkInAnotherTabAlsoStopsTheClose) {
  TempDir dir;
  edit_pixel(0, 0, RED);  // tab 1 changed, then left
  app.open_new_tab();
  // The tab on show is clean, so looking at app.document alone would let the window close and lose
  // the edit in tab 1.
  ASSERT_FALSE(app.document.dirty());
  frame_with_close_request(*this);
  EXPECT_EQ(shell.cancel_close_calls, 1);
  EXPECT_EQ(desktop.alert_calls.size(), 1u);  // answered cancel
  EXPECT_EQ(shell.close_window_calls, 0);

  desktop.alert_answers.push_back(CloseAnswer::SaveAndClose);
  // Tab 1 has no path yet, so saving it needs an answer from the panel although tab 2 is the one
  // shown.
  desktop.save_answers.push_back(dir / "one.png");
  frame_with_close_request(*this);
  EXPECT_EQ(app.active_tab_id, 2u);  // saved where it was, the window stays on tab 2
  EXPECT_TRUE(std::filesystem::exists(dir / "one.png"));
  EXPECT_EQ(shell.close_window_calls, 1);
  EXPECT_FALSE(app.has_unsaved_changes());
}

TEST_F(Frame, SaveAndCloseWalksEveryDirtyTabAndStopsAtACancel) {
  TempDir dir;
  edit_pixel(0, 0, RED);
  app.open_new_tab();
  app.open_new_tab();
  // Tabs 1 and 3 are now dirty with a clean tab 2 between them, so the walk has to skip a tab and
  // go on.
  edit_pixel(0, 0, BLUE);
  desktop.alert_answers.push_back(CloseAnswer::SaveAndClose);
  desktop.save_answers.push_back(dir / "one.png");  // tab 3's panel gets no answer
  frame_with_close_request(*this);
  // One panel for tab 1 and one for tab 3; the clean tab 2 gets none.
  EXPECT_EQ(desktop.save_panel_calls.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "one.png"));
  EXPECT_EQ(app.active_tab_id, 3u);
  EXPECT_TRUE(app.document.dirty());
  EXPECT_EQ(shell.close_window_calls, 0);
  EXPECT_TRUE(app.close_prompt_pending);

  desktop.alert_answers.push_back(CloseAnswer::SaveAndClose);
  desktop.save_answers.push_back(dir / "three.png");
  // The question is still pending, so a plain frame is enough to ask it again and resume the
  // saving. Only tab 3 is left, which brings the panel total from two to three.
  app.update({});
  EXPECT_EQ(desktop.save_panel_calls.size(), 3u);  // tab 1 is saved already
  EXPECT_EQ(shell.close_window_calls, 1);
}

TEST_F(Frame, AwayFromTheMainThreadTheQuestionIsDropped) {
  edit_pixel(0, 0, RED);
  // Off the main thread no alert is shown, and the pending flag is cleared instead of being kept
  // for a later frame. Dropping the question must not count as permission, so no close is
  // confirmed.
  desktop.main_thread = false;
  frame_with_close_request(*this);
  EXPECT_TRUE(desktop.alert_calls.empty());
  EXPECT_FALSE(app.close_prompt_pending);
  EXPECT_FALSE(app.close_confirmed);
  EXPECT_EQ(shell.close_window_calls, 0);
}

// ---------------------------------------------------------------------------------------
// Queues and drops

TEST_F(Frame, IdleFramesGetTileMemoryReadyForTheNextWholeImageWrite) {
  // 40 x 30 tiles: a fill of the whole image writes every one of them anew.
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  use_image(40 * T, 30 * T);
  // One tile takes T rows of TILE_STRIDE bytes, and there are 40 x 30 = 1200 tiles. Starting the
  // product with a size_t keeps all of it in that type.
  const std::size_t image_bytes = std::size_t{40} * 30 * T * ImageDocument::TILE_STRIDE;
  // Tiles freed by earlier tests would count as ready.
  paint_core::release_tile_memory();

  // An image that is only looked at gets no second image's worth of memory, not even when
  // the pointer is reported without moving (as on entering the window).
  shell.motion = std::array<float, 2>{0.0f, 0.0f};
  app.update({});
  // Waiting before measuring matters for the upper bound too: a low reading taken early could just
  // mean that the memory was still being prepared.
  app.spare_tiles.wait_until_ready();
  EXPECT_LT(paint_core::prepared_tile_memory(), image_bytes);

  // The pointer moving is the user at work.
  shell.motion = std::array<float, 2>{3.0f, -1.0f};
  app.update({});
  // The movement is taken away again, so the top-up after the fill below cannot be set off by the
  // pointer.
  shell.motion.reset();
  app.spare_tiles.wait_until_ready();
  EXPECT_GE(paint_core::prepared_tile_memory(), image_bytes);

  // The fill takes its tiles from what was ready; the next idle frame tops it up again.
  app.document.flood_fill(0, 0, RED);
  EXPECT_LT(paint_core::prepared_tile_memory(), image_bytes);
  app.update({});
  app.spare_tiles.wait_until_ready();
  EXPECT_GE(paint_core::prepared_tile_memory(), image_bytes);
}

TEST(CommandQueue, DrainsEverythingInOrder) {
  // The queue is not tied to one test, so commands left over from an earlier one are thrown away
  // first.
  drain_commands();
  push_command(NativeMenuCommand::SaveFileAs);
  push_command(NativeMenuCommand::NewPaintTab);
  push_command(NativeMenuCommand::ShowPaintAbout);
  EXPECT_EQ(drain_commands(),
            (std::vector<NativeMenuCommand>{NativeMenuCommand::SaveFileAs, NativeMenuCommand::NewPaintTab,
                                            NativeMenuCommand::ShowPaintAbout}));
  EXPECT_TRUE(drain_commands().empty());
}

TEST_F(Frame, QueuedCommandsRunInOrderOnTheNextFrame) {
  drain_commands();
  // In this order the new tab is closed again; the other way round two tabs would remain.
  push_command(NativeMenuCommand::NewPaintTab);
  push_command(NativeMenuCommand::ClosePaintTab);
  push_command(NativeMenuCommand::ShowPaintAbout);
  EXPECT_EQ(app.tabs.size(), 1u);
  app.update({});
  EXPECT_EQ(app.tabs.size(), 1u);
  // The tab count is 1 before and after, so this text is the proof that a second tab was really
  // opened in between.
  EXPECT_EQ(app.status, "New tab 2");
  EXPECT_TRUE(app.show_about);
  EXPECT_TRUE(drain_commands().empty());
}

TEST_F(Frame, DroppedAndHandedOverFilesOpenTheFirstThatOpens) {
  TempDir dir;
  write_file(dir / "broken.png", "no image");
  const auto first = write_png(dir / "first.png", 5, 5);
  const auto second = write_png(dir / "second.png", 6, 6);

  // An entry without a path and a file that does not decode are both passed over. The first image
  // that opens ends the search, so second.png is not opened and no extra tab appears.
  shell.dropped = {std::nullopt, dir / "broken.png", first, second};
  app.raw_input_hook();
  EXPECT_EQ(app.path, first);
  EXPECT_EQ(app.status, "Opened image");
  EXPECT_EQ(app.tabs.size(), 1u);

  drain_open_document_paths();
  push_open_document_path(dir / "broken.png");
  push_open_document_path(second);
  // Queued in the opposite order to the drop above, so the path has to change to second.png. The
  // queue must end up empty although this last entry is not opened.
  push_open_document_path(first);
  app.update({});
  EXPECT_EQ(app.path, second);
  EXPECT_EQ(app.document.width(), 6u);
  EXPECT_TRUE(drain_open_document_paths().empty());

  push_open_document_path(dir / "broken.png");
  app.update({});
  EXPECT_TRUE(app.status.starts_with("Open failed: "));
  // When no queued file opens, the failure is reported and the image already on show stays.
  EXPECT_EQ(app.path, second);
}

TEST_F(Frame, AFileStillBeingReadAtLaunchLeavesTheFramesFreeAndShowsOnceRead) {
  TempDir dir;
  const auto path = write_png(dir / "launch.png", 7, 3);
  // Completes a decode only when finish is called, so the test can hold the file in its unread
  // state for as many frames as it likes.
  const auto decoder = std::make_shared<ScriptedDecodeService>();
  app.decodes.service = decoder;
  decode_client::adopt_open(app, path, decoder->start(DecodeInput::from_file(path)), 2);
  app.frames = 2;

  // Frames go on while the reader works; a frame that waited for it would hang here.
  app.update({});
  app.update({});
  EXPECT_EQ(app.document.width(), BLANK_WIDTH);
  EXPECT_FALSE(app.path);
  EXPECT_TRUE(decode_client::busy(app));

  // The decode is now complete, but the image is brought in by a frame, so the checks follow one
  // more update.
  decoder->finish(0, ImageDocument::open(path));
  app.update({});
  EXPECT_EQ(app.document.width(), 7u);
  EXPECT_EQ(app.path, path);
  EXPECT_EQ(app.status, "Opened image");
  EXPECT_FALSE(decode_client::busy(app));
}

TEST_F(Frame, EveryFrameAsksForAWakeUpWithinSixHoursAndMarksTheMenuInstalled) {
  EXPECT_FALSE(app.menu_installed);
  int laid_out = 0;
  app.update({}, [&](PaintApp&) { ++laid_out; });
  EXPECT_EQ(laid_out, 1);
  EXPECT_TRUE(app.menu_installed);
  // One wake-up for one frame. An idle window would otherwise draw no further frames, and the
  // periodic check for updates is started from a frame.
  ASSERT_EQ(shell.repaint_after.size(), 1u);
  EXPECT_EQ(shell.repaint_after[0], UPDATE_CHECK_INTERVAL_SECONDS);
}

// ---------------------------------------------------------------------------------------
// Updates

UpdateManifest offered_manifest() {
  return UpdateManifest{.download_url = "https://example.invalid/z.zip", .sha256 = "ab", .version = {9, 0, 0}};
}

TEST_F(Frame, UpdateMessagesAreAppliedOnTheNextFrame) {
  // Passing true marks a worker as running without starting one, so the message applied by the
  // next frame is what has to clear the mark.
  app.updates.set_state_for_test({}, true);
  ASSERT_TRUE(app.updates.worker_sender().send(UpdateMessage{UpdateMessage::AutoCheckFinished{offered_manifest()}}));
  app.update({});
  EXPECT_FALSE(app.updates.worker_running());
  EXPECT_EQ(app.updates.state(), (UpdateCheckState{UpdateCheckState::Available{offered_manifest()}}));
  EXPECT_GE(shell.repaints.load(), 1);

  // A staged download outside an application bundle cannot be installed: the program
  // goes on and offers the download again.
  TempDir dir;
  app.updates.set_state_for_test(app.updates.state(), true);
  ASSERT_TRUE(app.updates.worker_sender().send(
      UpdateMessage{UpdateMessage::ReadyToInstall{dir / "extracted" / "Zorvel.app", dir.path(), offered_manifest()}}));
  app.update({});
  EXPECT_FALSE(app.updates.worker_running());
  EXPECT_EQ(app.updates.state(), (UpdateCheckState{UpdateCheckState::DownloadFailed{offered_manifest()}}));
}

TEST_F(Frame, AStagedUpdateThatCannotBeInstalledAsksNothing) {
  TempDir dir;
  const auto ready =
      UpdateMessage{UpdateMessage::ReadyToInstall{dir / "extracted" / "Zorvel.app", dir.path(), offered_manifest()}};
  // Unsaved work in a tab that is not active; this test runs outside an application bundle,
  // so there is nothing to hand over to and no reason to ask.
  app.document.draw_point_sized(1, 1, paint_core::Rgba{1, 2, 3, 255}, 1);
  app.sync_active_tab();
  app.open_new_tab();
  // Confirms the condition the test rests on: no install parameters can be derived here. The
  // missing question is thus explained by that and not by a lack of unsaved work.
  ASSERT_FALSE(update_install_params(std::get<UpdateMessage::ReadyToInstall>(ready.value)));
  ASSERT_TRUE(app.updates.worker_sender().send(ready));
  app.update({});
  EXPECT_TRUE(desktop.alert_calls.empty());
  EXPECT_EQ(shell.close_window_calls, 0);
  EXPECT_EQ(app.updates.state(), (UpdateCheckState{UpdateCheckState::DownloadFailed{offered_manifest()}}));
  EXPECT_TRUE(app.has_unsaved_changes());
}

// The hand-over to the installer ends the program: the question says so, for the work of
// every tab, and a failed save keeps the program running.
TEST_F(Frame, BeforeAnUpdateTheQuestionSpeaksOfTheRestart) {
  TempDir dir;
  EXPECT_TRUE(app.confirm_quit_for_update());  // nothing unsaved: nothing asked
  EXPECT_TRUE(desktop.alert_calls.empty());
  edit_pixel(0, 0, RED);
  app.open_new_tab();
  desktop.alert_answers = {CloseAnswer::SaveAndClose};
  // The panel is answered with a path in a directory that does not exist. The save fails, so the
  // function returns false and the program must keep running.
  desktop.save_answers = {dir / "missing" / "one.png"};
  EXPECT_FALSE(app.confirm_quit_for_update());
  ASSERT_EQ(desktop.alert_calls.size(), 1u);
  EXPECT_EQ(desktop.alert_calls[0].informative, "Save changes before restarting to update?");
  EXPECT_EQ(desktop.alert_calls[0].save_and_close, "Save and update");
  EXPECT_TRUE(app.status.starts_with("Save failed: Untitled 1: ")) << app.status;
  // The failed save left tab 1 dirty, so a second call asks again, and the writable path now lets
  // it return true.
  desktop.alert_answers = {CloseAnswer::SaveAndClose};
  desktop.save_answers = {dir / "one.png"};
  EXPECT_TRUE(app.confirm_quit_for_update());
  EXPECT_FALSE(app.has_unsaved_changes());
}

TEST(UpdateWiring, TheFrameAfterTheFirstStartsOneAutomaticCheck) {
  ScriptedShell shell;
  ScriptedDesktop desktop;
  auto app = std::make_unique<PaintApp>(shell, desktop, english());
  // Nothing listens on port 1: the check fails at once, silently.
  app->updates.settings().manifest_url = "http://127.0.0.1:1/downloads/latest.json";
  const int repaints_before = shell.repaints.load();
  app->update({});
  // The first frame is drawn without a worker loading the network library beside it, and
  // asks for the frame that starts it.
  EXPECT_FALSE(app->updates.worker_running());
  EXPECT_FALSE(app->updates.last_auto_check());
  EXPECT_GT(shell.repaints.load(), repaints_before);
  app->update({});
  ASSERT_TRUE(app->updates.worker_running());
  ASSERT_TRUE(app->updates.last_auto_check());
  // Kept for the comparison after the loop: if one of the many frames below started a second
  // check, this time would change.
  const auto started = *app->updates.last_auto_check();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The worker's result is applied by update, so the loop has to go on running frames; sleeping
  // alone would leave worker_running set. The deadline only keeps a stuck worker from hanging the
  // test.
  while (app->updates.worker_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app->update({});
  }
  EXPECT_FALSE(app->updates.worker_running());
  EXPECT_EQ(*app->updates.last_auto_check(), started);  // not due again for six hours
  // The failed automatic check returns to Idle and leaves no error state, which is what failing
  // silently means here.
  EXPECT_TRUE(app->updates.state().is<UpdateCheckState::Idle>());
  EXPECT_GE(shell.repaints.load(), 1);
}

TEST(UpdateWiring, TheFirstAutomaticCheckWaitsForTheFileGivenAtLaunch) {
  TempDir dir;
  const auto path = write_png(dir / "launch.png", 7, 3);
  ScriptedShell shell;
  ScriptedDesktop desktop;
  auto app = std::make_unique<PaintApp>(shell, desktop, english());
  app->updates.settings().manifest_url = "http://127.0.0.1:1/downloads/latest.json";
  const auto decoder = std::make_shared<ScriptedDecodeService>();
  app->decodes.service = decoder;
  decode_client::adopt_open(*app, path, decoder->start(DecodeInput::from_file(path)), 2);
  // Without a file being read, the second frame would start the check, as the test above shows.
  // Three frames are therefore enough to prove that the decode holds it back.
  for (int frame = 0; frame < 3; ++frame) app->update({});
  EXPECT_TRUE(decode_client::busy(*app));
  EXPECT_FALSE(app->updates.last_auto_check()) << "no check while the file decodes";
  decoder->finish(0, ImageDocument::open(path));
  app->update({});
  EXPECT_EQ(app->path, path);
  EXPECT_TRUE(app->updates.last_auto_check()) << "the frame that shows the file starts it";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs frames until the worker has reported back, or the deadline passes, before the application
  // is destroyed.
  while (app->updates.worker_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app->update({});
  }
}

TEST(UpdateWiring, WorkersMayRepaintAfterTheApplicationIsGone) {
  // Lives outside the block, so its counter can still be read after the application has been
  // destroyed.
  ScriptedShell shell;
  std::function<void()> repaint;
  {
    ScriptedDesktop desktop;
    PaintApp app(shell, desktop, english());
    repaint = app.worker_repaint();
    repaint();
    EXPECT_EQ(shell.repaints.load(), 1);
  }
  // Stands for a worker that finishes late. The callback must turn into a no-op once the
  // application is gone, so the count stays at 1.
  repaint();
  EXPECT_EQ(shell.repaints.load(), 1);
}

// ---------------------------------------------------------------------------------------
// Canvas texture

TEST(CanvasTexture, UploadsOnlyTilesThatChanged) {
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  // 2T + 5 by T + 3 pixels need 3 columns and 2 rows, which makes the six tiles expected below.
  // The last one holds only 5 x 3 pixels.
  auto document = ImageDocument::blank(2 * T + 5, T + 3, WHITE);
  FakeTexture texture(document.width(), document.height(), 1);
  EXPECT_EQ(texture.update_tiles(document), 6u);
  // Edge tiles are clipped to the image.
  EXPECT_EQ(texture.uploads.back().w, 5u);
  EXPECT_EQ(texture.uploads.back().h, 3u);
  EXPECT_EQ(texture.update_tiles(document), 0u);

  // Pixels T + 1 to T + 3 in row 1 all lie in tile (1, 0), so one upload at x = T, y = 0 is
  // expected.
  document.draw_line_sized(T + 1, 1, T + 3, 1, RED, 1);
  texture.uploads.clear();
  EXPECT_EQ(texture.update_tiles(document), 1u);
  EXPECT_EQ(texture.uploads[0].x, T);
  EXPECT_EQ(texture.uploads[0].y, 0u);

  // Another image of the same size: every tile differs.
  const auto other = ImageDocument::blank(2 * T + 5, T + 3, RED);
  EXPECT_EQ(texture.update_tiles(other), 6u);
  // The result is an optional. This is the empty one, for a document the texture does not fit, and
  // not a count of zero, which would mean that everything is up to date.
  EXPECT_FALSE(texture.update_tiles(ImageDocument::blank(4, 4, WHITE)));
}

TEST(CanvasTexture, AWindowOfTilesWrapsRoundTheSlots) {
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  // 6 x 3 tiles, the last column 5 pixels wide, into 2 x 2 slots.
  auto document = ImageDocument::blank(5 * T + 5, 3 * T, WHITE);
  FakeTexture texture(2 * T, 2 * T, 1);
  struct Step {
    // Left, top, right, bottom in tiles, with right and bottom excluded: {1, 0, 3, 2} covers
    // columns 1 and 2 of rows 0 and 1.
    TileRange range;
    std::optional<std::size_t> uploaded;
    const char* why;
  };
  // A tile's slot is its column and row modulo 2, the slots per axis, so columns 0 and 2 compete
  // for the same place. The steps build on each other, since each count depends on what the
  // previous step left in the slots. For {1, 1, 3, 3} the slots hold columns 0 and 1 of rows 0 and
  // 1, so only tile (1, 1) can be reused and three are uploaded. The two refused steps come last
  // and leave the slots as they were.
  const Step steps[] = {
      {{0, 0, 2, 2}, 4, "four tiles, each in its slot"},
      {{1, 0, 3, 2}, 2, "column 2 takes column 0's slots"},
      {{1, 0, 3, 2}, 0, "all held"},
      {{0, 0, 2, 2}, 2, "column 0 again: its rows did not change, but its slots were taken"},
      {{1, 1, 3, 3}, 3, "row 2 takes row 0's slots; only tile (1, 1) is still held"},
      {{4, 1, 6, 3}, 4, "the last column, clipped to the image"},
      {{0, 0, 3, 1}, std::nullopt, "more columns than slots"},
      {{5, 2, 7, 3}, std::nullopt, "beyond the document"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    texture.uploads.clear();
    EXPECT_EQ(texture.update_tiles(document, step.range), step.uploaded);
  }
  // Tile 5 lives in slot column 1, tile 2 in slot row 0.
  EXPECT_EQ(texture.slot_x(5), T);
  EXPECT_EQ(texture.slot_y(2), 0u);
  // Column 5 starts at T in the texture and is 5 pixels wide, so T + 4 is its last valid texel.
  EXPECT_EQ(texture.texel(T + 4, T), WHITE);

  // A single point in tile (5, 2), at offset (1, 1) within it. That tile sits in slot (1, 0), so
  // the point must turn up at texel (T + 1, 1).
  document.draw_line_sized(5 * T + 1, 2 * T + 1, 5 * T + 1, 2 * T + 1, RED, 1);
  texture.uploads.clear();
  ASSERT_EQ(texture.update_tiles(document, {4, 1, 6, 3}), 1u);
  EXPECT_EQ(texture.uploads[0].x, T);
  EXPECT_EQ(texture.uploads[0].y, 0u);
  EXPECT_EQ(texture.uploads[0].w, 5u);
  EXPECT_EQ(texture.texel(T + 1, 1), RED);

  // The same tiles in a document of another size were uploaded clipped to the old size.
  auto cropped = document;
  cropped.crop(0, 0, 5 * T + 3, 3 * T);
  // Tile (4, 1) is still the same tile in both documents, so comparing tiles alone would skip it.
  // The change of width from 5T + 5 to 5T + 3 has to force all four uploads.
  ASSERT_TRUE(cropped.shares_tile_with(document, 4, 1));
  EXPECT_EQ(texture.update_tiles(cropped, {4, 1, 6, 3}), 4u);
}

TEST(CanvasTexture, FitsDocumentsOfItsSizeOrWholeTilesLarger) {
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  struct Case {
    std::uint32_t texture_w, texture_h, document_w, document_h;
    bool fits;
  };
  // Each axis is judged by itself: the texture must either equal the document there, or be a whole
  // number of tiles and no larger. 2T + 5 against 5T fails because it ends within a tile, and 6T
  // against 5T because it is larger.
  const Case cases[] = {
      {2 * T + 5, T + 3, 2 * T + 5, T + 3, true},  // the document's own size
      {2 * T, T, 5 * T + 1, 3 * T, true},          // whole tiles, fewer than the document's
      {2 * T, 3 * T, 5 * T, 3 * T, true},          // one axis each way
      {2 * T + 5, T, 5 * T, 3 * T, false},         // part of a tile smaller
      {6 * T, T, 5 * T, 3 * T, false},             // wider than the document
      {8, 6, 6, 8, false},                         // turned round
  };
  for (const Case& c : cases) {
    const FakeTexture texture(c.texture_w, c.texture_h, 1);
    EXPECT_EQ(texture.fits(ImageDocument::blank(c.document_w, c.document_h, WHITE)), c.fits)
        << c.texture_w << "x" << c.texture_h << " for " << c.document_w << "x" << c.document_h;
  }
}

TEST_F(Frame, ATextureOfAnotherSizeIsDroppedAfterAChange) {
  use_image(8, 6);
  app.canvas_texture = shell.create_texture(8, 6);
  edit_pixel(0, 0, RED);
  EXPECT_TRUE(app.canvas_texture);
  // A quarter turn makes the 8 x 6 image 6 x 8, which the texture no longer fits, as in the last
  // row of the table above. The pixel edit before it kept the size, and so kept the texture.
  app.rotate_right();
  EXPECT_FALSE(app.canvas_texture);
}

}  // namespace
}  // namespace zorvel::testing

namespace zorvel::testing {
namespace {

// The window shows its first frame before the initial file is decoded.
TEST(StartUp, TheInitialFileOpensOnceTheWindowHasBeenShown) {
  TempDir dir;
  ScriptedShell shell;
  ScriptedDesktop desktop;
  auto app = PaintApp::new_with_initial_path(shell, desktop, write_png(dir / "first.png", 7, 5));
  // Puts the automatic update check off, so that no network worker starts during the frames
  // counted here.
  app->updates.postpone_auto_check(std::chrono::steady_clock::now());
  EXPECT_EQ(app->document.width(), BLANK_WIDTH);
  // The first frame is drawn before the window appears, the second fills the shown window.
  for (int frame = 0; frame < 2; ++frame) {
    app->update({});
    EXPECT_EQ(app->document.width(), BLANK_WIDTH);
  }
  EXPECT_GE(shell.repaints.load(), 2);  // the frames come without input
  // The third frame both starts from the blank image and ends with the file on show, so the test
  // needs no wait between frames.
  app->update({});
  EXPECT_EQ(app->document.width(), 7u);
  EXPECT_EQ(app->path, dir / "first.png");
  EXPECT_TRUE(desktop.alert_calls.empty());
}

}  // namespace
}  // namespace zorvel::testing
