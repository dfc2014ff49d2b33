#pragma once

// A private X server for a test binary, child processes such as xclip and xdotool scripts,
// and the shell functions that act as the user's hand on GTK dialogs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvel::testing {

// A child process; stdin and stdout can be files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& in = std::nullopt,
        const std::optional<std::filesystem::path>& out = std::nullopt) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in) posix_spawn_file_actions_addopen(&actions, 0, in->c_str(), O_RDONLY, 0);
    if (out) posix_spawn_file_actions_addopen(&actions, 1, out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status once the child has ended.
  std::optional<int> poll() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return status_;
  }
  // Waits, doing work meanwhile (answering clipboard requests); none on time-out.
  template <typename Work>
  std::optional<int> wait(Work work, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!poll() && std::chrono::steady_clock::now() < end) {
      work();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return poll();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One X server for the whole binary, found through -displayfd, so binaries running side by
// side never race for a display number. Register it with AddGlobalTestEnvironment.
class XvfbEnvironment : public ::testing::Environment {
 public:
  // Arguments of the server's own (e.g. "-extension", "GLX" for a display without GL).
  explicit XvfbEnvironment(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {}
  static bool available() { return display_started; }

  void SetUp() override {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const std::string fd = std::to_string(pipe_fds[1]);
    std::vector<char*> args;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const bool spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string number;
    pollfd waiting{pipe_fds[0], POLLIN, 0};
    char c = 0;
    while (spawned && ::poll(&waiting, 1, 10000) > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (!spawned || number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    display_started = true;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  static inline bool display_started = false;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

#define REQUIRE_DISPLAY() \
  if (!::zorvel::testing::XvfbEnvironment::available()) GTEST_SKIP() << "Xvfb is not available"

// For sh scripts that answer dialogs: `wait_for_dialog "SKIP..."` prints the id of a dialog
// once it has the keyboard, so that keys typed next reach it: the focused top-level window
// when it is none of the windows named, at least 200 wide (the choosers' pop-ups are
// narrower) and narrower than the screen. It fails after about 15 seconds.
inline constexpr std::string_view DIALOG_HAND = R"sh(
  wait_for_dialog() {
    screen_width=$(xdotool getdisplaygeometry | cut -d' ' -f1)
    for i in $(seq 300); do
      w=$(xdotool getwindowfocus 2>/dev/null)
      case " $1 " in
        *" $w "*) ;;
        *)
          if xdotool search --onlyvisible --maxdepth 1 --name '' | grep -qx "$w"; then
            eval "$(xdotool getwindowgeometry --shell "$w")"
            [ "$WIDTH" -ge 200 ] && [ "$WIDTH" -lt "$screen_width" ] && echo "$w" && return 0
          fi
          ;;
      esac
      sleep 0.05
    done
    return 1
  }
)sh";

}  // namespace zorvel::testing
