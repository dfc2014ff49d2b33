#pragma once

// The real program in a real X server: starting it, finding its window, reading what the
// window shows, closing it the way a window manager does. Include this header last: Xlib's
// macros (None, Status, ...) would clash with the headers after it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paint_core/document.hpp"
#include "zorvel_test/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zorvel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paint_core::Rgba;
using zorvel_test::read_file;
using zorvel_test::TempDir;
using zorvel_test::write_file;

inline constexpr Rgba WHITE{255, 255, 255, 255};
inline constexpr Rgba BLACK{0, 0, 0, 255};
// The 300 x 200 picture has replaced the 900 x 520 blank image once the workspace shows
// beside it (the picture opens on the frame after the first).
inline constexpr Rgba LIGHT_WORKSPACE{248, 248, 248, 255};

inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// Starts the program with the arguments given, at home in the folder given.
inline pid_t start_program(const std::vector<std::string>& arguments, const fs::path& home,
                           const char* stderr_file = nullptr) {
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
inline int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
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
  // Still running; an ended process stays to be waited for.
  bool alive() const {
    siginfo_t info{};
    return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
};

// The program's window once it is shown; none after the limit.
inline std::optional<unsigned long> main_window() {
  const std::string found = run_output("timeout 30 xdotool search --sync --onlyvisible --name 'Zorvel$' | head -n 1");
  if (found.empty()) return std::nullopt;
  return std::stoul(found);
}

inline std::string window_title(unsigned long window) {
  std::string title = run_output("xdotool getwindowname " + std::to_string(window) + " 2>/dev/null");
  if (!title.empty() && title.back() == '\n') title.pop_back();
  return title;
}

// Waits until the window's title is the one given; false after the limit.
inline bool shows_title(unsigned long window, const std::string& title, std::chrono::seconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (window_title(window) != title && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return window_title(window) == title;
}

// What a window manager sends when the user clicks the close button.
inline void request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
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
inline std::optional<Rgba> window_pixel(unsigned long window, int x, int y) {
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

// The pixels of a rectangle of the window, row by row; empty when it cannot be read.
inline std::vector<unsigned long> window_pixels(unsigned long window, int x, int y, int width, int height) {
  std::vector<unsigned long> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return pixels;
  if (XImage* image = XGetImage(display, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                AllPlanes, ZPixmap)) {
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) pixels.push_back(XGetPixel(image, column, row));
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

// Waits until the window shows the colour at a point; false after the limit.
inline bool shows_colour(unsigned long window, int x, int y, Rgba colour, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (window_pixel(window, x, y) != colour && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return window_pixel(window, x, y) == colour;
}

// A pencil stroke (the default tool) across a picture open at zoom 1, from (60, 250) to
// (220, 250) in window points: image row 109, columns 38 to 198. False if xdotool failed.
inline bool draw_stroke(unsigned long window) {
  const std::string w = std::to_string(window);
  std::string drag = "xdotool mousemove --window " + w + " 60 250 sleep 0.2 mousedown 1 sleep 0.1";
  for (int x = 70; x <= 220; x += 10) drag += " mousemove --window " + w + " " + std::to_string(x) + " 250 sleep 0.05";
  drag += " mouseup 1 sleep 0.3";
  return std::system(drag.c_str()) == 0;
}

inline bool press_keys(unsigned long window, const std::string& keys) {
  return std::system(("xdotool key --window " + std::to_string(window) + " " + keys).c_str()) == 0;
}

}  // namespace zorvel::e2e
