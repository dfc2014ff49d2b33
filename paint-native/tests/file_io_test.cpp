/*
 * Checks opening and saving images with real files in a temporary directory, while the panels are
 * played by a scripted desktop. The fixture tests call the file_io functions on one application
 * and then compare its status line, path, active tab and dirty flag, because a single open or save
 * touches several of them at once. An answer for a panel must be queued before the call that shows
 * the panel; without one the panel counts as cancelled. The InitialPath test builds a new
 * application for each case, because the file is handed to the constructor.
 */
#include "app/file_io.hpp"

#include <gtest/gtest.h>

#include "app/status.hpp"
#include "app_fixture.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;

using FileIo = AppFixture;

constexpr std::string_view SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="red"/></svg>)";

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

TEST(StatusMessages, WithFileNameUsesTheFinalComponentOnly) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // A trailing slash is skipped, so /tmp/pictures/ still yields pictures, while "..", the root and
  // an empty path have no usable name and leave the bare message. A name that is not UTF-8 is
  // dropped whole, not shown in part: c3 opens a two-byte sequence, but 28 cannot continue it.
  const Case cases[] = {
      {"/tmp/a.png", "Saved image a.png"},
      {"a.png", "Saved image a.png"},
      {"/tmp/pictures/", "Saved image pictures"},
      {"/tmp/..", "Saved image"},
      {"/", "Saved image"},
      {"", "Saved image"},
      {"/tmp/\xc3\x28.png", "Saved image"},      // not UTF-8
      {"/tmp/\xed\xa0\x80.png", "Saved image"},  // an encoded surrogate is not UTF-8 either
      {"/tmp/\xed\x95\x9c.png", "Saved image \xed\x95\x9c.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_file_name("Saved image", c.path), c.expected) << c.path;
  const ExtraTexts extra = ExtraTexts::for_language(paint_core::Language::English);
  EXPECT_EQ(error_status(extra, "Open failed", paint_core::PaintError::unsupported_format()),
            "Open failed: unsupported image format");
}

TEST_F(FileIo, OpenReplacesTheActiveImageAndReportsFailures) {
  TempDir dir;
  // Tab 1 is edited and then left, so a count of two tabs after the open shows that the image went
  // into the active tab and not into a third.
  edit_pixel(0, 0, RED);
  app.open_new_tab();
  app.status_detail = "detail";
  ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "a.png")));
  EXPECT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.status, "Opened image");
  EXPECT_EQ(app.status_detail, "");
  EXPECT_EQ(app.path, dir / "a.png");
  EXPECT_EQ(active_tab().title, "a.png");
  EXPECT_EQ(active_tab().document.width(), 4u);
  EXPECT_EQ(pixel(0, 0), RED);
  EXPECT_FALSE(app.document.dirty());
  // This edit marks the state that each failed open below must leave alone: one undo entry and a
  // green pixel.
  edit_pixel(1, 1, GREEN);

  // The signature is that of a PNG but no valid data follows, so a file that merely starts
  // correctly must fail as well.
  write_file(dir / "broken.png", "\x89PNG\r\n\x1a\nnot really");
  const std::filesystem::path failures[] = {dir / "broken.png", dir / "missing.png", dir.path()};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.string());
    // Cleared so that the message of the previous failure cannot satisfy the checks for this one.
    app.status = "";
    EXPECT_FALSE(file_io::open_image_path(app, failure));
    EXPECT_TRUE(starts_with(app.status, "Open failed: ")) << app.status;
    EXPECT_GT(app.status.size(), std::string_view("Open failed: ").size());
    EXPECT_EQ(app.path, dir / "a.png");
    EXPECT_EQ(app.undo_stack.size(), 1u);
    EXPECT_EQ(pixel(1, 1), GREEN);
  }
}

TEST_F(FileIo, AnSvgLeavesNoPathSoSaveAsksForAName) {
  TempDir dir;
  write_file(dir / "drawing.SVG", SVG);
  ASSERT_TRUE(file_io::open_image_path(app, dir / "drawing.SVG")) << app.status;
  EXPECT_FALSE(app.path);
  EXPECT_EQ(active_tab().title, "Untitled 1");
  EXPECT_EQ(app.status, "Opened image");

  // With no path set, the save falls through to the panel, whose filters offer PNG, JPEG and BMP
  // but not SVG.
  EXPECT_FALSE(file_io::save_dialog(app));  // no answer scripted: the user cancels
  ASSERT_EQ(desktop.save_panel_calls.size(), 1u);
  EXPECT_EQ(desktop.save_panel_calls[0].default_name, file_io::DEFAULT_SAVE_NAME);
  EXPECT_EQ(desktop.save_panel_calls[0].filter_names, (std::vector<std::string>{"PNG", "JPEG", "BMP"}));
  EXPECT_EQ(app.status, "Opened image");
  EXPECT_FALSE(app.path);
}

TEST_F(FileIo, SaveWritesToTheKnownPathWithoutAPanel) {
  TempDir dir;
  ASSERT_TRUE(file_io::open_image_path(app, write_png(dir / "a.png")));
  edit_pixel(2, 1, GREEN);
  ASSERT_TRUE(app.document.dirty());
  ASSERT_TRUE(file_io::save_dialog(app));
  EXPECT_TRUE(desktop.save_panel_calls.empty());
  EXPECT_EQ(app.status, "Saved image");
  EXPECT_EQ(app.status_detail, "Saved image a.png");
  EXPECT_EQ(active_tab().status_detail, "Saved image a.png");
  EXPECT_FALSE(app.document.dirty());
  EXPECT_FALSE(active_tab().document.dirty());
  // Decodes the file again, so the edit is shown to be in the written bytes and not just in
  // memory.
  EXPECT_EQ(ImageDocument::open(dir / "a.png")->pixel(2, 1), GREEN);
}

TEST_F(FileIo, SaveAsChangesThePathAndTheFormat) {
  TempDir dir;
  use_image(8, 8, RED);
  desktop.save_answers.push_back(dir / "b.jpg");
  ASSERT_TRUE(file_io::save_as_dialog(app));
  EXPECT_EQ(app.path, dir / "b.jpg");
  EXPECT_EQ(active_tab().title, "b.jpg");
  const auto saved = read_file(dir / "b.jpg");
  ASSERT_GE(saved.size(), 2u);
  EXPECT_EQ(saved[0], 0xFF);
  EXPECT_EQ(saved[1], 0xD8);  // a JPEG stream

  // With the file gone, its presence after the next save can only come from a second write. The
  // panel count staying at one shows that the chosen path was reused.
  std::filesystem::remove(dir / "b.jpg");
  edit_pixel(0, 0, BLUE);
  ASSERT_TRUE(file_io::save_dialog(app));
  EXPECT_EQ(desktop.save_panel_calls.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "b.jpg"));
  EXPECT_EQ(app.status_detail, "Saved image b.jpg");
}

TEST_F(FileIo, FailedSavesKeepTheImageDirtyAndThePath) {
  TempDir dir;
  use_image(4, 4);
  edit_pixel(0, 0, RED);
  app.path = dir / "kept.png";
  struct Case {
    std::filesystem::path target;
    const char* status_prefix;
  };
  // The first two targets fail on the extension. The third has a good extension but no directory,
  // so only the start of its message is compared.
  const Case cases[] = {
      {dir / "notes.txt", "Save failed: unsupported image format"},
      {dir / "no-extension", "Save failed: unsupported image format"},
      {dir / "missing" / "a.png", "Save failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_FALSE(file_io::save_to_path(app, c.target));
    EXPECT_TRUE(starts_with(app.status, c.status_prefix)) << app.status;
    EXPECT_TRUE(app.document.dirty());
    EXPECT_EQ(app.path, dir / "kept.png");
    EXPECT_EQ(app.status_detail, "");
  }
}

TEST_F(FileIo, OpenDialogCancelledChangesNothing) {
  app.status = "before";
  EXPECT_FALSE(file_io::open_dialog(app));
  EXPECT_EQ(desktop.open_panel_calls, (std::vector<std::vector<std::string>>{{"Images"}}));
  EXPECT_EQ(app.status, "before");
}

TEST(InitialPath, OpensTheFileOrStartsBlankWithTheFailure) {
  TempDir dir;
  write_file(dir / "bad.png", "not an image");
  write_file(dir / "pic.svg", SVG);
  struct Case {
    std::filesystem::path initial;
    const char* status_prefix;
    // Zero means that the width is not compared.
    std::uint32_t width;
    bool has_path;
  };
  const Case cases[] = {
      {write_png(dir / "a.png"), "Opened image", 4, true},
      {dir / "bad.png", "Open failed: ", BLANK_WIDTH, false},
      {dir / "pic.svg", "Opened image", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial.string());
    // Declared before the application that uses them, so they are destroyed after it.
    ScriptedShell shell;
    ScriptedDesktop desktop;
    PaintApp app(shell, desktop, english(), c.initial);
    EXPECT_TRUE(app.status.starts_with(c.status_prefix)) << app.status;
    if (c.width) {
      EXPECT_EQ(app.document.width(), c.width);
    }
    EXPECT_EQ(app.path.has_value(), c.has_path);
    EXPECT_EQ(app.tabs.size(), 1u);
    EXPECT_TRUE(app.undo_stack.empty());
  }
}

}  // namespace
}  // namespace zorvel::testing
