// The installer script at work: it swaps real bundles in a folder of the test's own and starts
// the program again, whatever fails on the way. The programs here are small shell scripts that
// report how they were started.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bundle_fixture.hpp"
#include "update/update.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvel_test::make_bundle;
using zorvel_test::read_text;
using zorvel_test::TempDir;
using zorvel_test::write_file;

// Writes what it was started with to $REPORT: its bundle's version, its user, the display,
// whether it runs under the fake pkexec, and the signals it ignores.
constexpr std::string_view PROGRAM = R"sh(#!/bin/bash
{
  echo "version=$(sed -n 's/^version=//p' "$(dirname "$0")/zorvel-bundle")"
  echo "uid=$(id -u)"
  echo "display=$DISPLAY"
  echo "pkexec=${FAKE_PKEXEC:-no}"
  echo "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)"
} > "$REPORT.tmp"
mv "$REPORT.tmp" "$REPORT"
)sh";

// Records its arguments (NUL-separated) and runs them, as pkexec would once the user agreed.
constexpr std::string_view AGREEING_PKEXEC = R"sh(#!/bin/bash
printf '%s\0' "$@" > "$PKEXEC_RECORD"
FAKE_PKEXEC=yes exec "$@"
)sh";
// The user dismissed the password prompt.
constexpr std::string_view REFUSING_PKEXEC = R"sh(#!/bin/bash
printf '%s\0' "$@" > "$PKEXEC_RECORD"
exit 126
)sh";
// A copy that stops half-way: a part of the bundle is there, and the copy fails.
constexpr std::string_view FAILING_CP = R"sh(#!/bin/bash
destination="${@: -1}"
mkdir -p "$destination"
echo partial > "$destination/zorvel"
exit 1
)sh";

void write_program(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  fs::permissions(path, static_cast<fs::perms>(0755));
}

std::map<std::string, std::string> report_of(const fs::path& report) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(read_text(report));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// An installed bundle of version "old", a staged one of version "new" in the work folder,
// and the script that swaps them, all under a folder whose name the shell must not take apart.
struct Installation {
  TempDir root;
  fs::path base = root.path() / "it's $(touch pwned) `x` here";
  fs::path target = base / "lib" / "zorvel";
  fs::path work_dir = base / "cache" / "zorvel" / "update" / "0.2.0";
  fs::path staged = work_dir / "extracted" / "zorvel";
  fs::path report = base / "report";
  fs::path pkexec_record = base / "pkexec-record";
  fs::path fake_bin = base / "bin";

  Installation() {
    make_bundle(target, "old", PROGRAM);
    make_bundle(staged, "new", PROGRAM);
    write_file(target / "only-old", "x");
    write_file(staged / "only-new", "x");
  }

  zorvel::UpdateInstallParams params(std::uint32_t pid, bool needs_admin, const fs::path& pkexec = {}) const {
    auto with = [&](const char* suffix) { return fs::path(target.native() + suffix); };
    return {target, staged, with(".bak"), work_dir, pid, needs_admin, with(".new"), pkexec};
  }

  // Starts the script as the program's hand-over does, with this environment.
  pid_t start(const zorvel::UpdateInstallParams& p, const std::string& path) const {
    const auto script = work_dir / "updater.sh";
    write_file(script, zorvel::render_updater_script(p));
    std::vector<std::string> env = {"PATH=" + path, "HOME=" + base.native(), "DISPLAY=:77", "REPORT=" + report.native(),
                                    "PKEXEC_RECORD=" + pkexec_record.native()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bash = "/bin/bash", script_text = script.native();
    char* argv[] = {bash.data(), script_text.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }

  // Runs the script to its end: the swap, then the program it starts in its place.
  void run(const zorvel::UpdateInstallParams& p, const std::string& path = "/usr/bin:/bin") const {
    const pid_t pid = start(p, path);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string installed_version() const { return read_text(target / zorvel::BUNDLE_MARKER); }
  std::string log() const { return read_text(work_dir / "updater.log"); }
};

// A process id that nothing has any more.
std::uint32_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

TEST(InstallerScript, SwapsOrKeepsTheInstalledBundleAndAlwaysStartsTheProgramAgain) {
  enum class Pkexec { None, Agrees, Refuses };
  struct Case {
    const char* what;
    bool needs_admin;
    Pkexec pkexec;
    bool failing_copy;
    bool interrupted_before;  // an earlier run stopped with the installed bundle moved aside
    const char* installed;    // the version in place afterwards, which the program reports
  };
  const Case cases[] = {
      {"a swap the user may make", false, Pkexec::None, false, false, "new"},
      {"a copy that fails half-way", false, Pkexec::None, true, false, "old"},
      {"a swap through pkexec", true, Pkexec::Agrees, false, false, "new"},
      {"a dismissed password prompt", true, Pkexec::Refuses, false, false, "old"},
      {"a copy through pkexec that fails half-way", true, Pkexec::Agrees, true, false, "old"},
      {"after an earlier run stopped half-way", false, Pkexec::None, false, true, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation i;
    fs::path pkexec;
    if (c.pkexec != Pkexec::None) {
      pkexec = i.base / "pkexec";
      write_program(pkexec, c.pkexec == Pkexec::Agrees ? AGREEING_PKEXEC : REFUSING_PKEXEC);
    }
    std::string path = "/usr/bin:/bin";
    if (c.failing_copy) {
      write_program(i.fake_bin / "cp", FAILING_CP);
      path.insert(0, i.fake_bin.native() + ":");
    }
    if (c.interrupted_before) fs::rename(i.target, i.target.native() + ".bak");

    i.run(i.params(ended_process(), c.needs_admin, pkexec), path);

    EXPECT_EQ(i.installed_version(), "version=" + std::string(c.installed) + "\n");
    const bool updated = std::string(c.installed) == "new";
    EXPECT_EQ(fs::exists(i.target / "only-new"), updated) << "the bundle is replaced whole";
    EXPECT_EQ(fs::exists(i.target / "only-old"), !updated);
    EXPECT_EQ(read_text(i.target / "zorvel"), PROGRAM) << "no half-copied program";
    EXPECT_FALSE(fs::exists(i.target.native() + ".bak"));
    EXPECT_FALSE(fs::exists(i.target.native() + ".new"));
    EXPECT_TRUE(fs::exists(i.staged / "zorvel")) << "the staged bundle stays for another try";
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(i.base / "pwned"));

    // The program in place was started again, as this user with this environment, taking
    // hang-ups and interrupts again (bits 1 to 3 of the ignored set), never through pkexec.
    auto report = report_of(i.report);
    EXPECT_EQ(report["version"], c.installed);
    EXPECT_EQ(report["uid"], std::to_string(::getuid()));
    EXPECT_EQ(report["display"], ":77");
    EXPECT_EQ(report["pkexec"], "no");
    EXPECT_EQ(std::stoull(report["ignored"], nullptr, 16) & 0x7, 0u) << report["ignored"];

    if (c.pkexec != Pkexec::None) {
      // pkexec was asked once, for the swap alone: bash with the swap function as text.
      std::vector<std::string> args;
      std::istringstream record(read_text(i.pkexec_record));
      for (std::string arg; std::getline(record, arg, '\0');) args.push_back(arg);
      ASSERT_EQ(args.size(), 3u);
      EXPECT_EQ(args[0], "/bin/bash");
      EXPECT_EQ(args[1], "-c");
      EXPECT_TRUE(args[2].starts_with("swap () \n{")) << args[2];
      EXPECT_TRUE(args[2].ends_with("; swap")) << args[2];
    } else {
      EXPECT_FALSE(fs::exists(i.pkexec_record));
    }
    EXPECT_NE(i.log().find(updated ? " updated\n" : " update failed: the installed program is kept\n"),
              std::string::npos)
        << i.log();
  }
}

TEST(InstallerScript, WaitsForTheOldProgramToEnd) {
  Installation i;
  const pid_t old = ::fork();
  if (old == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t script = i.start(i.params(static_cast<std::uint32_t>(old), false), "/usr/bin:/bin");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(i.installed_version(), "version=old\n") << "swapped while the program still ran";
  EXPECT_FALSE(fs::exists(i.report));
  ::kill(old, SIGKILL);
  ::waitpid(old, nullptr, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(script, &status, 0), script);
  EXPECT_EQ(i.installed_version(), "version=new\n");
  EXPECT_EQ(report_of(i.report)["version"], "new");
}

}  // namespace
