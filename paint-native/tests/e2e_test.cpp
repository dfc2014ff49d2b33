// The real program in a real X server: CTest runs this under xvfb-run. xdotool drives the
// pointer and keys; the window is closed the way a window manager closes it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paint_core/document.hpp"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paint_core::ImageDocument;
using paint_core::Rgba;

constexpr Rgba WHITE{255, 255, 255, 255};

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/zorvel-e2e-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Starts the program with the arguments and the environment changes given.
pid_t start_program(const std::vector<std::string>& arguments, const fs::path& home, const char* stderr_file = nullptr) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    // The hand-over socket of this test alone, never that of a Zorvel the user runs.
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    setenv("LANG", "en_US.UTF-8", 1);
    // The GL driver and the toolkits keep allocations until exit; that is not ours to report.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (stderr_file) freopen(stderr_file, "w", stderr);
    std::vector<char*> argv;
    std::string binary = ZORVEL_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = arguments;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Exit status, or -1 when the process did not end in time (it is then killed).
int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// A started program that a failed check must not leave running.
struct Running {
  pid_t pid;
  ~Running() {
    if (pid > 0) wait_for_exit(pid, 0s);
  }
  int wait(std::chrono::seconds limit) { return wait_for_exit(std::exchange(pid, -1), limit); }
};

// What a window manager sends when the user clicks the close button.
void request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// The colour shown at a point of the window (24-bit TrueColor, as Xvfb's screen is).
std::optional<Rgba> window_pixel(unsigned long window, int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<Rgba> colour;
  if (XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
    const unsigned long pixel = XGetPixel(image, 0, 0);
    colour = Rgba{static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                  static_cast<std::uint8_t>(pixel), 255};
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colour;
}

// Waits until the window shows the colour at a point; false after the limit.
bool shows_colour(unsigned long window, int x, int y, Rgba colour, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (window_pixel(window, x, y) != colour && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return window_pixel(window, x, y) == colour;
}

// The 300 x 200 picture has replaced the 900 x 520 blank image once the workspace shows
// beside it (the picture opens on the frame after the first).
constexpr Rgba LIGHT_WORKSPACE{248, 248, 248, 255};

}  // namespace

TEST(EndToEnd, PaintAStrokeSaveAndClose) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  TempDir dir;
  const fs::path picture = dir.path / "picture.png";
  auto blank = ImageDocument::blank(300, 200, WHITE);
  ASSERT_TRUE(blank.save(picture));
  const auto saved_before = fs::last_write_time(picture);

  const pid_t pid = start_program({picture.string()}, dir.path);
  const std::string found = run_output("timeout 30 xdotool search --sync --onlyvisible --name 'Zorvel$' | head -n 1");
  ASSERT_FALSE(found.empty()) << "the window did not appear";
  const unsigned long window = std::stoul(found);
  const std::string w = std::to_string(window);
  ASSERT_TRUE(shows_colour(window, 500, 250, LIGHT_WORKSPACE)) << "the picture did not open";

  // The pencil is the default tool: press, move across the image in steps, release.
  std::string drag = "xdotool mousemove --window " + w + " 60 250 sleep 0.2 mousedown 1 sleep 0.1";
  for (int x = 70; x <= 220; x += 10) drag += " mousemove --window " + w + " " + std::to_string(x) + " 250 sleep 0.05";
  drag += " mouseup 1 sleep 0.3";
  ASSERT_EQ(std::system(drag.c_str()), 0);
  ASSERT_TRUE(shows_colour(window, 150, 250, Rgba{0, 0, 0, 255})) << "the stroke is not on screen";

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
  Rgba light, dark;
};

// Colours fixed by the chrome: the panel fill, the selected tool's background (the
// pencil's, the default tool) and the red palette swatch, in the light theme and after the
// theme toggle in the dark one; then the rectangle tool chosen on the ribbon draws a
// rectangle that ends up in the saved file.
TEST(EndToEnd, TheRibbonInBothThemesDrawsARectangle) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  TempDir dir;
  const fs::path picture = dir.path / "shapes.png";
  ASSERT_TRUE(ImageDocument::blank(300, 200, WHITE).save(picture));
  Running program{start_program({picture.string()}, dir.path)};
  const std::string found = run_output("timeout 30 xdotool search --sync --onlyvisible --name 'Zorvel$' | head -n 1");
  ASSERT_FALSE(found.empty()) << "the window did not appear";
  const unsigned long window = std::stoul(found);
  const std::string w = std::to_string(window);
  ASSERT_TRUE(shows_colour(window, 500, 250, LIGHT_WORKSPACE)) << "the picture did not open";

  const ChromeSpot spots[] = {
      {"panel fill", 1050, 90, {246, 248, 251, 255}, {34, 36, 38, 255}},
      {"selected tool", 70, 93, {148, 217, 253, 255}, {148, 217, 253, 255}},
      {"red swatch", 795, 83, {237, 28, 36, 255}, {237, 28, 36, 255}},
  };
  ASSERT_EQ(std::system(("xdotool mousemove --window " + w + " 600 400").c_str()), 0);
  for (const ChromeSpot& spot : spots) EXPECT_TRUE(shows_colour(window, spot.x, spot.y, spot.light, 5s)) << spot.what << ", light";
  ASSERT_EQ(std::system(("xdotool mousemove --window " + w + " 1076 39 sleep 0.2 click 1 sleep 0.2 mousemove --window " +
                         w + " 600 400")
                            .c_str()),
            0);
  for (const ChromeSpot& spot : spots) EXPECT_TRUE(shows_colour(window, spot.x, spot.y, spot.dark, 5s)) << spot.what << ", dark";

  // The rectangle tool, then a drag over the image from (38, 59) to (138, 119).
  const std::string draw = "xdotool mousemove --window " + w + " 401 93 sleep 0.2 click 1 sleep 0.3 mousemove --window " +
                           w + " 60 200 sleep 0.2 mousedown 1 sleep 0.1 mousemove --window " + w +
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
  const fs::path errors = dir.path / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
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

TEST(EndToEnd, AHandOverToAStartingInstanceOpensThereAndTheSecondExits) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  TempDir dir;
  constexpr Rgba CRIMSON{220, 20, 60, 255};
  const fs::path picture = dir.path / "handed over.png";
  ASSERT_TRUE(ImageDocument::blank(300, 200, CRIMSON).save(picture));
  const fs::path socket = dir.path / "zorvel.sock";

  // The second instance comes as soon as the first serves hand-overs, which it does before
  // it makes its window: the moment a desktop click most often finds a starting program.
  const fs::path errors = dir.path / "stderr.txt";
  Running first{start_program({}, dir.path, errors.c_str())};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(socket)) << "the first instance does not serve hand-overs";
  ASSERT_EQ(Running{start_program({"--hand-over", picture.string()}, dir.path)}.wait(20s), 0)
      << "the second instance did not hand its file over";

  const std::string found = run_output("timeout 30 xdotool search --sync --onlyvisible --name 'Zorvel$'");
  ASSERT_EQ(std::count(found.begin(), found.end(), '\n'), 1)
      << "one window, that of the first instance; it said: " << run_output("cat '" + errors.string() + "'");
  const unsigned long window = std::stoul(found);
  // The handed-over image replaces the blank one; (60, 250) lies on the image at zoom 1.
  const auto shown = std::chrono::steady_clock::now() + 15s;
  while (window_pixel(window, 60, 250) != CRIMSON && std::chrono::steady_clock::now() < shown) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(window_pixel(window, 60, 250), CRIMSON) << "the first instance did not open the file";

  request_close(window);
  EXPECT_EQ(first.wait(20s), 0) << "the window did not close";
  EXPECT_FALSE(fs::exists(socket)) << "a normal exit removes the socket";
}
