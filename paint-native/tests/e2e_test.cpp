// The real program in a real X server: CTest runs this under xvfb-run. xdotool drives the
// pointer and keys; the window is closed the way a window manager closes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "chrome/toolbar.hpp"

// Last: it brings Xlib.
#include "e2e_support.hpp"

namespace {

using namespace zorvel::e2e;
namespace toolbar = zorvel::toolbar;
using paint_core::ImageDocument;

// The colour of the pictures handed over.
constexpr Rgba CRIMSON{220, 20, 60, 255};

}  // namespace

TEST(EndToEnd, PaintAStrokeSaveAndClose) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  TempDir dir;
  const fs::path picture = dir.path() / "picture.png";
  auto blank = ImageDocument::blank(300, 200, WHITE);
  ASSERT_TRUE(blank.save(picture));
  const auto saved_before = fs::last_write_time(picture);

  const pid_t pid = start_program({picture.string()}, dir.path());
  const auto shown = main_window();
  ASSERT_TRUE(shown) << "the window did not appear";
  const unsigned long window = *shown;
  const std::string w = std::to_string(window);
  ASSERT_TRUE(shows_colour(window, 500, 250, LIGHT_WORKSPACE)) << "the picture did not open";

  ASSERT_TRUE(draw_stroke(window));
  ASSERT_TRUE(shows_colour(window, 150, 250, BLACK)) << "the stroke is not on screen";

  // The path is known, so Ctrl+S saves without a panel.
  ASSERT_EQ(std::system(("xdotool key --window " + w + " ctrl+s").c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (fs::last_write_time(picture) == saved_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(fs::last_write_time(picture), saved_before) << "Ctrl+S did not save";

  request_close(window);
  EXPECT_EQ(wait_for_exit(pid, 20s), 0) << "the window did not close";

  const auto saved = ImageDocument::open(picture);
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_EQ(saved->width(), 300u);
  ASSERT_EQ(saved->height(), 200u);
  // The stroke is one horizontal band of the primary colour; every other pixel is white.
  std::uint32_t min_x = 300, max_x = 0, min_y = 200, max_y = 0, black = 0;
  for (std::uint32_t y = 0; y < 200; ++y) {
    for (std::uint32_t x = 0; x < 300; ++x) {
      const Rgba p = *saved->pixel(x, y);
      if (p == WHITE) continue;
      ASSERT_EQ(p, (Rgba{0, 0, 0, 255})) << x << "," << y;
      ++black;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  ASSERT_GT(black, 0u) << "no stroke in the saved file";
  EXPECT_GE(max_x - min_x, 140u);  // the drag covered 160 points at zoom 1
  EXPECT_LE(max_y - min_y, 4u);    // one stroke of the default size
}

// Where the chrome puts things, in window points at the default window size.
struct ChromeSpot {
  const char* what;
  int x, y;
  zorvel::Color light, dark;
};

// Colours fixed by the chrome: the panel fill, the selected tool's background (the
// pencil's, the default tool) and the red palette swatch, in the light theme and after the
// theme toggle in the dark one; then the rectangle tool chosen on the ribbon draws a
// rectangle that ends up in the saved file.
TEST(EndToEnd, TheRibbonInBothThemesDrawsARectangle) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  TempDir dir;
  const fs::path picture = dir.path() / "shapes.png";
  ASSERT_TRUE(ImageDocument::blank(300, 200, WHITE).save(picture));
  Running program{start_program({picture.string()}, dir.path())};
  const auto shown = main_window();
  ASSERT_TRUE(shown) << "the window did not appear";
  const unsigned long window = *shown;
  const std::string w = std::to_string(window);
  ASSERT_TRUE(shows_colour(window, 500, 250, LIGHT_WORKSPACE)) << "the picture did not open";

  const ChromeSpot spots[] = {
      {"panel fill", 1050, 90, toolbar::CHROME_BG_LIGHT, toolbar::CHROME_BG_DARK},
      {"selected tool", 70, 93, toolbar::SELECTED_BUTTON_BG, toolbar::SELECTED_BUTTON_BG},
      {"red swatch", 795, 83, toolbar::PALETTE[5], toolbar::PALETTE[5]},
  };
  ASSERT_EQ(std::system(("xdotool mousemove --window " + w + " 600 400").c_str()), 0);
  for (const ChromeSpot& spot : spots)
    EXPECT_TRUE(shows_colour(window, spot.x, spot.y, spot.light.channels(), 5s)) << spot.what << ", light";
  ASSERT_EQ(std::system(("xdotool mousemove --window " + w +
                         " 1076 39 sleep 0.2 click 1 sleep 0.2 mousemove --window " + w + " 600 400")
                            .c_str()),
            0);
  for (const ChromeSpot& spot : spots)
    EXPECT_TRUE(shows_colour(window, spot.x, spot.y, spot.dark.channels(), 5s)) << spot.what << ", dark";

  // The rectangle tool, then a drag over the image from (38, 59) to (138, 119).
  const std::string draw = "xdotool mousemove --window " + w +
                           " 401 93 sleep 0.2 click 1 sleep 0.3 mousemove --window " + w +
                           " 60 200 sleep 0.2 mousedown 1 sleep 0.1 mousemove --window " + w +
                           " 110 230 sleep 0.1 mousemove --window " + w + " 160 260 sleep 0.2 mouseup 1 sleep 0.3";
  ASSERT_EQ(std::system(draw.c_str()), 0);
  ASSERT_TRUE(shows_colour(window, 60, 200, Rgba{0, 0, 0, 255})) << "the rectangle is not on screen";
  const auto saved_before = fs::last_write_time(picture);
  ASSERT_EQ(std::system(("xdotool key --window " + w + " ctrl+s").c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (fs::last_write_time(picture) == saved_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  request_close(window);
  EXPECT_EQ(program.wait(20s), 0) << "the window did not close";

  const auto saved = ImageDocument::open(picture);
  ASSERT_TRUE(saved) << saved.error().display();
  const Rgba black{0, 0, 0, 255};
  // Corners and edge midpoints of the outline, and white inside it.
  for (const auto& [x, y] : {std::pair{38u, 59u}, {138u, 59u}, {38u, 119u}, {138u, 119u}, {88u, 59u}, {38u, 89u}}) {
    EXPECT_EQ(*saved->pixel(x, y), black) << x << "," << y;
  }
  EXPECT_EQ(*saved->pixel(88, 89), WHITE);
}

TEST(EndToEnd, NoDisplayExitsWithAnError) {
  TempDir dir;
  const fs::path errors = dir.path() / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    freopen(errors.c_str(), "w", stderr);
    execl(ZORVEL_BINARY, ZORVEL_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(wait_for_exit(pid, 30s), 1);
  std::ifstream in(errors);
  std::string first_line;
  std::getline(in, first_line);
  EXPECT_EQ(first_line.rfind("Error: ", 0), 0u) << first_line;
}

// Then, with the window up, a hand-over whose first file is damaged: the running instance
// opens the second and carries on.
TEST(EndToEnd, HandOversToAStartingAndToARunningInstanceOpenThereAndTheSecondExits) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  TempDir dir;
  const fs::path picture = dir.path() / "handed over.png";
  ASSERT_TRUE(ImageDocument::blank(300, 200, CRIMSON).save(picture));
  const fs::path socket = dir.path() / "zorvel.sock";

  // The second instance comes as soon as the first serves hand-overs, which it does before
  // it makes its window: the moment a desktop click most often finds a starting program.
  const fs::path errors = dir.path() / "stderr.txt";
  Running first{start_program({}, dir.path(), errors.c_str())};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(socket)) << "the first instance does not serve hand-overs";
  ASSERT_EQ(Running{start_program({"--hand-over", picture.string()}, dir.path())}.wait(20s), 0)
      << "the second instance did not hand its file over";

  const std::string found = run_output("timeout 30 xdotool search --sync --onlyvisible --name 'Zorvel$'");
  ASSERT_EQ(std::count(found.begin(), found.end(), '\n'), 1)
      << "one window, that of the first instance; it said: " << run_output("cat '" + errors.string() + "'");
  const unsigned long window = std::stoul(found);
  // The handed-over image replaces the blank one; (60, 250) lies on the image at zoom 1.
  EXPECT_TRUE(shows_colour(window, 60, 250, CRIMSON, 15s)) << "the first instance did not open the file";
  EXPECT_TRUE(shows_title(window, "handed over.png \u2014 Zorvel"));

  constexpr Rgba TEAL{0, 128, 128, 255};
  const fs::path damaged = dir.path() / "damaged.png";
  write_file(damaged, "\x89PNG\r\n\x1a\n cut short");
  const fs::path good = dir.path() / "good.png";
  ASSERT_TRUE(ImageDocument::blank(300, 200, TEAL).save(good));
  ASSERT_EQ(Running{start_program({"--hand-over", damaged.string(), good.string()}, dir.path())}.wait(20s), 0)
      << "the running instance did not take the files";
  EXPECT_TRUE(shows_colour(window, 60, 250, TEAL, 15s)) << "the running instance did not open the good file";
  EXPECT_TRUE(shows_title(window, "good.png \u2014 Zorvel"));
  ASSERT_TRUE(first.alive());

  request_close(window);
  EXPECT_EQ(first.wait(20s), 0) << "the window did not close";
  EXPECT_FALSE(fs::exists(socket)) << "a normal exit removes the socket";
}

// A name whose letters the font atlas does not hold yet, handed over to a window that is
// idle: the frame that opened the file drew replacement glyphs, and the window must draw
// the name again by itself, not only once the pointer moves.
TEST(EndToEnd, AHandedOverNameInHangulShowsItsLettersWithoutFurtherInput) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  TempDir dir;
  const fs::path picture = dir.path() / "\ud55c\uae00.png";
  ASSERT_TRUE(ImageDocument::blank(300, 200, CRIMSON).save(picture));
  Running app{start_program({}, dir.path())};
  const auto window = main_window();
  ASSERT_TRUE(window);
  // Idle: the frames of the start are over.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(Running{start_program({"--hand-over", picture.string()}, dir.path())}.wait(20s), 0);
  ASSERT_TRUE(shows_colour(*window, 60, 250, CRIMSON, 15s));
  ASSERT_TRUE(shows_title(*window, "\ud55c\uae00.png \u2014 Zorvel"));
  std::this_thread::sleep_for(1s);

  // The menu strip and the title row with the tab, as the idle window left them, then after
  // the pointer has moved over the workspace, which makes frames.
  constexpr int TOP_ROWS = 60;
  const std::vector<unsigned long> idle = window_pixels(*window, 0, 0, 1100, TOP_ROWS);
  const std::string w = std::to_string(*window);
  ASSERT_EQ(std::system(("xdotool mousemove --window " + w + " 600 500 sleep 0.3 mousemove --window " + w +
                         " 620 520 sleep 0.3 mousemove --window " + w + " 640 540 sleep 0.5")
                            .c_str()),
            0);
  const std::vector<unsigned long> moved = window_pixels(*window, 0, 0, 1100, TOP_ROWS);
  ASSERT_EQ(idle.size(), moved.size());
  ASSERT_FALSE(idle.empty());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) changed += idle[i] != moved[i] ? 1 : 0;
  EXPECT_EQ(changed, 0u) << "the idle window still showed the name as it was before the atlas grew";

  request_close(*window);
  EXPECT_EQ(app.wait(20s), 0);
}
