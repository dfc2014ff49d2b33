// The real program on a real desktop: its GTK panels and close question answered by
// xdotool as the user's hand, xclip as the other program on the clipboard. Each test runs
// in a private X server of its own (CTest runs them one per process).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "x_session.hpp"

// Last: it brings Xlib.
#include "e2e_support.hpp"

namespace {

using namespace zorvel::e2e;
using paint_core::ImageDocument;
using zorvel::testing::Child;
using zorvel::testing::XvfbEnvironment;

const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

constexpr Rgba CRIMSON{220, 20, 60, 255};
constexpr Rgba BLUE{0, 0, 255, 255};
// Image pixel (0, 0) of a picture open at zoom 1, in window points.
constexpr int IMAGE_LEFT = 22;
constexpr int IMAGE_TOP = 141;

// What GTK, GDK and GLib logged on the program's standard error as criticals or warnings;
// the panels and the clipboard must leave it clean.
std::string toolkit_complaints(const fs::path& errors) {
  std::ifstream in(errors);
  std::string complaints;
  for (std::string line; std::getline(in, line);) {
    if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos) {
      complaints += line + "\n";
    }
  }
  return complaints;
}

// Runs the sh commands once a dialog over the main window has the keyboard ($d is its id,
// $1 the argument), then waits for the dialog to go away. Escape on a time-out, so a dialog
// that took no keys cannot hang the program. Fails with what went wrong.
::testing::AssertionResult in_dialog(unsigned long main, const std::string& commands,
                                     const std::string& argument = {}) {
  const std::string script = std::string(zorvel::testing::DIALOG_HAND) + R"sh(
    gone() {
      for i in $(seq 60); do
        xdotool search --onlyvisible --maxdepth 1 --name '' | grep -qx "$d" || return 0
        sleep 0.05
      done
      return 1
    }
    # Types a path into the chooser until its entry holds exactly that (a key typed as the
    # completion list pops up can be lost), then presses Enter until the dialog takes it
    # (the first may only close that list).
    enter_path() {
      for attempt in 1 2 3; do
        xdotool key ctrl+a && xdotool type --delay 30 "$1" && xdotool key ctrl+a ctrl+c
        for i in $(seq 20); do
          [ "$(xclip -selection clipboard -o 2>/dev/null)" = "$1" ] && break 2
          sleep 0.05
        done
      done
      for attempt in 1 2 3 4 5; do
        xdotool key Return
        gone && return 0
      done
      return 1
    }
    d=$(wait_for_dialog )sh" +
                             std::to_string(main) + R"sh() || exit 3
  )sh" + commands + R"sh(
    for attempt in 1 2 3 4 5; do gone && exit 0; done
    xdotool key Escape
    exit 4
  )sh";
  Child hand({"sh", "-c", script, "hand", argument});
  switch (hand.wait([] {}, 90s).value_or(-1)) {
    case 0:
      return ::testing::AssertionSuccess();
    case 3:
      return ::testing::AssertionFailure() << "no dialog took the keyboard";
    case 4:
      return ::testing::AssertionFailure() << "the dialog stayed";
    default:
      return ::testing::AssertionFailure() << "xdotool failed";
  }
}

// Waits until the file's bytes differ from before (a save replaces the file whole).
bool file_changes(const fs::path& path, const std::vector<std::uint8_t>& before, std::chrono::seconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_file(path) == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return read_file(path) != before;
}

// Quietly: "target not available" is expected while the clipboard changes hands.
constexpr const char* PNG_FROM_CLIPBOARD = "xclip -selection clipboard -o -t image/png 2>/dev/null";
const std::string TITLE_DASH = " \u2014 Zorvel";
const std::string UNSAVED{zorvel::UNSAVED_MARKER};
// The title of picture.png with unsaved changes.
const std::string UNSAVED_PICTURE_TITLE = UNSAVED + "picture.png" + TITLE_DASH;

TEST(DesktopEndToEnd, PathsTypedIntoThePanelsSaveAndOpenAndGtkStaysQuiet) {
  REQUIRE_DISPLAY();
  TempDir dir;
  const fs::path picture = dir.path() / "picture.png";
  ASSERT_TRUE(ImageDocument::blank(300, 200, CRIMSON).save(picture));
  const fs::path errors = dir.path() / "stderr.txt";
  Running program{start_program({}, dir.path(), errors.c_str())};
  const auto window = main_window();
  ASSERT_TRUE(window) << "the window did not appear";
  ASSERT_TRUE(shows_title(*window, "Untitled 1" + TITLE_DASH));

  // Names typed into the save panel: without an extension the selected type's (PNG, the
  // first) is added; with one, the file is of that type. The new image's Ctrl+S asks first,
  // then Save As asks again; in between the open panel takes a typed path.
  struct Case {
    bool open_picture_first;
    const char* keys;
    const char* typed;
    const char* saved;
    std::vector<std::uint8_t> magic;
  };
  const Case cases[] = {
      {false, "ctrl+s", "drawing", "drawing.png", {0x89, 'P', 'N', 'G'}},
      {true, "ctrl+shift+s", "photo.jpg", "photo.jpg", {0xFF, 0xD8, 0xFF}},
      {false, "ctrl+shift+s", "scan.BMP", "scan.BMP", {'B', 'M'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.open_picture_first) {
      // Typing a path into the open panel slides its location bar in and completes names
      // from folders that load meanwhile, all without a complaint on standard error.
      ASSERT_TRUE(press_keys(*window, "ctrl+o"));
      ASSERT_TRUE(in_dialog(*window, "enter_path \"$1\"", picture.string()));
      ASSERT_TRUE(shows_title(*window, "picture.png" + TITLE_DASH)) << "the typed path did not open";
      EXPECT_TRUE(shows_colour(*window, IMAGE_LEFT + 40, IMAGE_TOP + 100, CRIMSON));
    }
    ASSERT_TRUE(press_keys(*window, c.keys));
    ASSERT_TRUE(in_dialog(*window, "enter_path \"$1\"", (dir.path() / c.typed).string()));
    ASSERT_TRUE(shows_title(*window, c.saved + TITLE_DASH)) << "not saved under the expected name";
    const auto bytes = read_file(dir.path() / c.saved);
    ASSERT_GE(bytes.size(), c.magic.size());
    EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), bytes.begin())) << "not the expected file type";
    EXPECT_FALSE(fs::exists(dir.path() / c.typed) && std::string_view(c.typed) != c.saved)
        << "saved under the typed name too";
  }
  const auto drawing = ImageDocument::open(dir.path() / "drawing.png");
  ASSERT_TRUE(drawing) << drawing.error().display();
  EXPECT_EQ(drawing->width(), 900u) << "the new image";
  const auto scan = ImageDocument::open(dir.path() / "scan.BMP");
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(scan->pixel(150, 100), CRIMSON) << "the opened picture";

  request_close(*window);
  EXPECT_EQ(program.wait(20s), 0) << "saved work closes without a question";
  EXPECT_EQ(toolkit_complaints(errors), "");
}

// The unsaved-changes question after a window-manager close or Ctrl+Q, answered with
// A display without GLX (a remote X server, a bare Xvfb): the program draws on the CPU,
// also when GL is asked for, and a stroke shows.
TEST(DesktopEndToEnd, WithoutGlxTheWindowRunsAndShowsAStroke) {
  REQUIRE_DISPLAY();
  const std::string display = std::getenv("DISPLAY");
  XvfbEnvironment no_glx({"-extension", "GLX"});
  no_glx.SetUp();
  ASSERT_NE(std::getenv("DISPLAY"), display) << "no second server";
  for (const char* setting : {"", "gl"}) {
    SCOPED_TRACE(setting);
    setenv("ZORVEL_RENDERER", setting, 1);
    TempDir dir;
    const fs::path picture = dir.path() / "picture.png";
    ASSERT_TRUE(ImageDocument::blank(300, 200, WHITE).save(picture));
    Running program{start_program({picture.string()}, dir.path())};
    const auto window = main_window();
    ASSERT_TRUE(window) << "the window did not appear";
    ASSERT_TRUE(shows_colour(*window, 500, 250, LIGHT_WORKSPACE)) << "the picture did not show";
    ASSERT_TRUE(shows_colour(*window, 140, 250, WHITE));
    ASSERT_TRUE(draw_stroke(*window));
    EXPECT_TRUE(shows_colour(*window, 140, 250, Rgba{0, 0, 0, 255})) << "the stroke did not show";
    EXPECT_TRUE(program.alive());
  }
  unsetenv("ZORVEL_RENDERER");
  no_glx.TearDown();
  setenv("DISPLAY", display.c_str(), 1);
}

// Enter (save and close), the second button (don't save) or Escape (cancel).
TEST(DesktopEndToEnd, TheCloseQuestionSavesDiscardsOrKeepsEverything) {
  REQUIRE_DISPLAY();
  const std::string second_button = R"sh(
    eval "$(xdotool getwindowgeometry --shell "$d")"
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT - 12)) click 1
  )sh";
  struct Case {
    const char* what;
    bool quit_key;  // Ctrl+Q instead of the window manager's close
    std::string answer;
    bool closes;
    bool saved;
  };
  const Case cases[] = {
      {"Enter", false, "xdotool key Return", true, true},
      {"second button", false, second_button, true, false},
      {"Escape", false, "xdotool key Escape", false, false},
      {"Ctrl+Q, Escape", true, "xdotool key Escape", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path picture = dir.path() / "picture.png";
    ASSERT_TRUE(ImageDocument::blank(300, 200, WHITE).save(picture));
    const auto original = read_file(picture);
    const fs::path errors = dir.path() / "stderr.txt";
    Running program{start_program({picture.string()}, dir.path(), errors.c_str())};
    const auto window = main_window();
    ASSERT_TRUE(window) << "the window did not appear";
    ASSERT_TRUE(shows_colour(*window, 500, 250, LIGHT_WORKSPACE)) << "the picture did not open";
    ASSERT_TRUE(draw_stroke(*window));
    ASSERT_TRUE(shows_title(*window, UNSAVED_PICTURE_TITLE)) << "the stroke left the image clean";

    if (c.quit_key) {
      ASSERT_TRUE(press_keys(*window, "ctrl+q"));
    } else {
      request_close(*window);
    }
    ASSERT_TRUE(in_dialog(*window, c.answer)) << "no question, or it did not go";
    if (c.closes) {
      EXPECT_EQ(program.wait(20s), 0);
      EXPECT_EQ(read_file(picture) != original, c.saved);
    } else {
      // The window stays with its unsaved stroke, which Ctrl+S still saves. The keys may
      // come before the window takes them again after the question: pressed until saved.
      EXPECT_TRUE(program.alive());
      EXPECT_EQ(window_title(*window), UNSAVED_PICTURE_TITLE);
      EXPECT_EQ(read_file(picture), original);
      bool saved = false;
      for (int attempt = 0; attempt < 5 && !saved; ++attempt) {
        ASSERT_TRUE(press_keys(*window, "ctrl+s"));
        saved = file_changes(picture, original, 3s);
      }
      EXPECT_TRUE(saved) << "the window no longer saves";
      request_close(*window);
      EXPECT_EQ(program.wait(20s), 0) << "saved work closes without a question";
    }
    if (read_file(picture) != original) {
      const auto stroke = ImageDocument::open(picture);
      ASSERT_TRUE(stroke) << stroke.error().display();
      EXPECT_EQ(stroke->pixel(100, 109), BLACK) << "the saved file lacks the stroke";
    }
    EXPECT_EQ(toolkit_complaints(errors), "");
  }
}

// Copying hands other programs the image's exact pixels as PNG, also while the program
// idles; an image another program put on the clipboard pastes into the picture.
// True when the process has a library whose file name starts with `name` mapped.
bool maps_library(pid_t pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/" + name) != std::string::npos) return true;
  }
  return false;
}

// GTK, which the first frame does not need, is loaded when the clipboard (or a panel, or
// the close question) is first used.
TEST(DesktopEndToEnd, GtkWaitsForTheFirstClipboardUse) {
  REQUIRE_DISPLAY();
  TempDir dir;
  Running program{start_program({}, dir.path())};
  const auto window = main_window();
  ASSERT_TRUE(window) << "the window did not appear";
  ASSERT_TRUE(shows_title(*window, "Untitled 1" + TITLE_DASH));
  EXPECT_FALSE(maps_library(program.pid, "libgtk-3.so")) << "GTK was loaded before it was needed";

  ASSERT_TRUE(press_keys(*window, "ctrl+a ctrl+c"));
  bool loaded = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(loaded = maps_library(program.pid, "libgtk-3.so")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(loaded) << "the copy did not load GTK";
  EXPECT_TRUE(program.alive());
}

// Where no session bus is named, the window starts none of its own (a dbus-launch of the
// test's own on PATH would leave a mark).
TEST(DesktopEndToEnd, NoSessionBusIsStartedWhereNoneIsNamed) {
  REQUIRE_DISPLAY();
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  const fs::path mark = dir.path() / "dbus-launch-ran";
  {
    std::ofstream script(bin / "dbus-launch");
    script << "#!/bin/sh\ntouch '" << mark.string() << "'\nexit 1\n";
  }
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string old_path = path != nullptr ? path : "/usr/bin:/bin";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> old_bus = bus != nullptr ? std::optional<std::string>(bus) : std::nullopt;
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  Running program{start_program({}, dir.path())};
  setenv("PATH", old_path.c_str(), 1);
  if (old_bus) setenv("DBUS_SESSION_BUS_ADDRESS", old_bus->c_str(), 1);

  const auto window = main_window();
  ASSERT_TRUE(window) << "the window did not appear";
  ASSERT_TRUE(shows_title(*window, "Untitled 1" + TITLE_DASH));
  EXPECT_FALSE(fs::exists(mark)) << "the window started a session bus";
  EXPECT_TRUE(program.alive());
}

TEST(DesktopEndToEnd, ImagesGoThroughTheClipboardBothWays) {
  REQUIRE_DISPLAY();
  TempDir dir;
  std::vector<std::uint8_t> pattern;
  for (std::uint32_t y = 0; y < 30; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      const std::array<std::uint8_t, 4> p{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 8),
                                          static_cast<std::uint8_t>((x + y) * 3), 255};
      pattern.insert(pattern.end(), p.begin(), p.end());
    }
  }
  const fs::path picture = dir.path() / "pattern.png";
  ASSERT_TRUE(ImageDocument::from_rgba(40, 30, pattern)->save(picture));
  const fs::path errors = dir.path() / "stderr.txt";
  Running program{start_program({picture.string()}, dir.path(), errors.c_str())};
  const auto window = main_window();
  ASSERT_TRUE(window) << "the window did not appear";
  ASSERT_TRUE(shows_title(*window, "pattern.png" + TITLE_DASH));

  ASSERT_TRUE(press_keys(*window, "ctrl+a ctrl+c"));
  const fs::path out = dir.path() / "out.png";
  std::optional<ImageDocument> copied;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!copied && std::chrono::steady_clock::now() < deadline) {
    Child reader({"sh", "-c", PNG_FROM_CLIPBOARD}, std::nullopt, out);
    if (reader.wait([] {}, 5s) == 0) {
      if (auto decoded = ImageDocument::decode(read_file(out))) copied = std::move(*decoded);
    }
    if (!copied) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(copied) << "no PNG on the clipboard";
  EXPECT_EQ(copied->width(), 40u);
  EXPECT_EQ(copied->height(), 30u);
  EXPECT_EQ(copied->to_rgba(), pattern);

  const fs::path blue = dir.path() / "blue.png";
  ASSERT_TRUE(ImageDocument::blank(100, 80, BLUE).save(blue));
  const auto blue_bytes = read_file(blue);
  // xclip -i stays behind as the clipboard's owner once its first process returns; its
  // background half takes the clipboard a moment later.
  Child owner({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", blue.string()});
  ASSERT_EQ(owner.wait([] {}, 10s), 0);
  bool offered = false;
  for (int i = 0; i < 100 && !offered; ++i) {
    Child reader({"sh", "-c", PNG_FROM_CLIPBOARD}, std::nullopt, out);
    offered = reader.wait([] {}, 5s) == 0 && read_file(out) == blue_bytes;
    if (!offered) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(offered) << "xclip did not take the clipboard";

  ASSERT_TRUE(press_keys(*window, "ctrl+v"));
  EXPECT_TRUE(shows_colour(*window, IMAGE_LEFT + 50, IMAGE_TOP + 40, BLUE)) << "the pasted image is not shown";
  EXPECT_TRUE(shows_title(*window, UNSAVED + "pattern.png" + TITLE_DASH));
  EXPECT_TRUE(program.alive());
  EXPECT_EQ(toolkit_complaints(errors), "");
}

}  // namespace
