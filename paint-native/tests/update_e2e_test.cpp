// Self-update from end to end: the program installed into a prefix of the test's own checks
// a local HTTPS server, downloads and verifies the archive `make bundle` made of a later
// build, swaps it in and starts again as that version; and whatever goes wrong on the way
// leaves a program that runs. Each case runs in a private X server, the user's hand is
// xdotool, and the relaunched program says its version in the User-Agent of its first check.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "x_session.hpp"

// Last: it brings Xlib.
#include "e2e_support.hpp"

namespace {

using namespace zorvel::e2e;
using zorvel::testing::Child;
using zorvel::testing::XvfbEnvironment;
using zorvel_test::read_text;

const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

const std::string OLD_VERSION = ZORVEL_OLD_VERSION;
const std::string NEW_VERSION = ZORVEL_NEXT_VERSION;
const fs::path BUILD_DIR = ZORVEL_BUILD_DIR;
// What `make bundle` made of the later build: its archive and manifest.
const fs::path NEXT_BUNDLE = ZORVEL_NEXT_BUNDLE_DIR;
const std::string ARCHIVE = "zorvel-" + NEW_VERSION + ".zip";
constexpr uid_t NOBODY = 65534;

bool same_bytes(const fs::path& a, const fs::path& b) { return read_file(a) == read_file(b); }

// Waits until `done` holds, doing `meanwhile` between looks; false after the limit.
template <class Done, class Meanwhile>
bool wait_until(Done done, Meanwhile meanwhile, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    meanwhile();
  }
  return true;
}
template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = 90s) {
  return wait_until(
      done, [] { std::this_thread::sleep_for(100ms); }, limit);
}

// One request as the server logged it once answered.
struct Request {
  std::string path;
  int count = 0;
  std::string agent;
  std::string outcome;
};

// The test's HTTPS server (update_server.py) on a free port of 127.0.0.1, with a
// certificate made for this run.
class UpdateServer {
 public:
  UpdateServer(const fs::path& folder, const std::vector<std::string>& cut_once) : folder_(folder) {
    fs::create_directories(folder / "downloads");
    const std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (folder / "key.pem").native() + "' -out '" + cert().native() + "' 2>/dev/null";
    EXPECT_EQ(std::system(openssl.c_str()), 0) << "openssl could not make a certificate";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     ZORVEL_UPDATE_SERVER,
                                     "--root",
                                     (folder / "root").native(),
                                     "--cert",
                                     cert().native(),
                                     "--key",
                                     (folder / "key.pem").native(),
                                     "--port-file",
                                     (folder / "port").native(),
                                     "--log",
                                     log_.native()};
    fs::create_directories(folder / "root");
    fs::create_symlink(folder / "downloads", folder / "root" / "downloads");
    for (const auto& path : cut_once) {
      argv.push_back("--cut-once");
      argv.push_back(path);
    }
    server_ = std::make_unique<Child>(argv);
    EXPECT_TRUE(wait_until([&] { return fs::exists(folder / "port") || server_->poll(); }, 30s));
    port_ = fs::exists(folder / "port") ? read_text(folder / "port") : "0";
  }

  fs::path downloads() const { return folder_ / "downloads"; }
  fs::path cert() const { return folder_ / "cert.pem"; }
  std::string manifest_url() const { return "https://127.0.0.1:" + port_ + "/downloads/latest.json"; }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::istringstream lines(read_text(log_));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Request r;
      if (fields >> r.path >> r.count >> r.agent >> r.outcome) out.push_back(r);
    }
    return out;
  }
  // How many answers for `path` have gone out, optionally only to `agent` or with `outcome`.
  int answered(const std::string& path, const std::string& agent = {}, const std::string& outcome = {}) const {
    const auto all = requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Request& r) {
      return r.path == path && (agent.empty() || r.agent == agent) && (outcome.empty() || r.outcome == outcome);
    }));
  }

 private:
  fs::path folder_;
  fs::path log_ = folder_ / "requests.log";
  std::string port_;
  std::unique_ptr<Child> server_;
};

// The processes running the program installed under `prefix`, found by what they execute.
// The processes of the program installed under `prefix`; its decode helpers (the same binary)
// only when asked for.
std::vector<pid_t> running_from(const fs::path& prefix, bool with_decode_helpers = false) {
  std::vector<pid_t> pids;
  const auto program = prefix / "lib" / "zorvel" / "zorvel";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != program) continue;
    if (!with_decode_helpers) {
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string first;
      std::string second;
      std::getline(cmdline, first, '\0');
      std::getline(cmdline, second, '\0');
      if (second == "--decode-helper") continue;
    }
    pids.push_back(std::stoi(name));
  }
  return pids;
}

struct Case {
  const char* name;
  bool wrong_digest = false;   // the manifest's digest is not the archive's
  bool cut_first = false;      // the server stops in the middle of the first download
  bool locked_prefix = false;  // the user cannot write the bundle's folder, and there is no pkexec
  bool failing_copy = false;   // the installer's copy fails half-way
  bool installs = false;       // the later version ends up installed and running
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case CASES[] = {
    {.name = "InstallsTheLaterVersionAndStartsIt", .installs = true},
    {.name = "RetriesADownloadTheServerCutShort", .cut_first = true, .installs = true},
    {.name = "KeepsEverythingOnAWrongDigest", .wrong_digest = true},
    {.name = "KeepsRunningWhereItCannotAskForRights", .locked_prefix = true},
    {.name = "StartsTheOldVersionAgainWhenTheCopyFails", .failing_copy = true},
};

class UpdateEndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    for (const pid_t pid : running_from(prefix, true)) ::kill(pid, SIGKILL);
    if (::geteuid() != 0 && fs::exists(prefix / "lib")) fs::permissions(prefix / "lib", fs::perms::owner_all);
  }

  // Starts the installed program with the environment a test build reads its update
  // settings from, as `nobody` when asked.
  Running start(const UpdateServer& server, bool as_nobody, const fs::path& fake_bin) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      unsetenv("XDG_CACHE_HOME");
      setenv("LANG", "en_US.UTF-8", 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      setenv("ZORVEL_TEST_UPDATE_MANIFEST_URL", server.manifest_url().c_str(), 1);
      setenv("ZORVEL_TEST_UPDATE_CA_FILE", server.cert().c_str(), 1);
      setenv("ZORVEL_TEST_UPDATE_PKEXEC", (root.path() / "no-pkexec").c_str(), 1);
      if (!fake_bin.empty()) setenv("PATH", (fake_bin.native() + ":" + std::getenv("PATH")).c_str(), 1);
      freopen((root.path() / "program-stderr").c_str(), "w", stderr);
      std::string program = (prefix / "bin" / "zorvel").native();
      if (as_nobody) {
        std::string setpriv = "/usr/bin/setpriv", uid = "--reuid=65534", gid = "--regid=65534",
                    groups = "--clear-groups";
        char* argv[] = {setpriv.data(), uid.data(), gid.data(), groups.data(), program.data(), nullptr};
        execv(setpriv.c_str(), argv);
      } else {
        char* argv[] = {program.data(), nullptr};
        execv(program.c_str(), argv);
      }
      _exit(127);
    }
    return Running{pid};
  }

  // Clicks the title row's update badge (at the row's right end, where every label of it
  // reaches) until `done` holds; false after the limit. Clicks are apart by more than a
  // double-click.
  template <class Done>
  bool click_badge_until(unsigned long window, Done done) {
    const std::string w = std::to_string(window);
    const std::string geometry = run_output("xdotool getwindowgeometry --shell " + w);
    const auto width_at = geometry.find("WIDTH=");
    const int width = width_at == std::string::npos ? 1100 : std::stoi(geometry.substr(width_at + 6));
    const std::string click = "xdotool mousemove --window " + w + " " + std::to_string(width - 30) + " 38 click 1";
    return wait_until(done, [&] {
      [[maybe_unused]] const int clicked = std::system(click.c_str());
      std::this_thread::sleep_for(700ms);
    });
  }

  std::string updater_log() const { return read_text(home / ".cache/zorvel/update" / NEW_VERSION / "updater.log"); }

  zorvel_test::TempDir root;
  fs::path prefix = root.path() / "prefix";
  fs::path home = root.path() / "home";
};

TEST_P(UpdateEndToEnd, Case) {
  REQUIRE_DISPLAY();
  const Case& c = GetParam();
  // Everything here must be readable to `nobody`, who runs the locked case for root.
  fs::permissions(root.path(), static_cast<fs::perms>(0755));
  fs::create_directories(home);
  ASSERT_EQ(std::system(("cmake --install '" + BUILD_DIR.native() + "' --prefix '" + prefix.native() +
                         "' --component desktop >/dev/null")
                            .c_str()),
            0);
  const auto installed = prefix / "lib" / "zorvel";
  const auto old_program = BUILD_DIR / "bin" / "zorvel";
  ASSERT_TRUE(same_bytes(installed / "zorvel", old_program));

  UpdateServer server(root.path() / "server",
                      c.cut_first ? std::vector<std::string>{"/downloads/" + ARCHIVE} : std::vector<std::string>{});
  fs::copy_file(NEXT_BUNDLE / ARCHIVE, server.downloads() / ARCHIVE);
  std::string manifest = read_text(NEXT_BUNDLE / "latest.json");
  if (c.wrong_digest) {
    const auto at = manifest.find("\"sha256\": \"") + 11;
    manifest.replace(at, 64, std::string(64, 'a'));
  }
  zorvel_test::write_file(server.downloads() / "latest.json", manifest);

  fs::path fake_bin;
  if (c.failing_copy) {
    // The installer's cp: a part of the bundle is copied, then it fails.
    fake_bin = root.path() / "bin";
    fs::create_directories(fake_bin);
    zorvel_test::write_file(fake_bin / "cp",
                            "#!/bin/bash\nd=\"${@: -1}\"\nmkdir -p \"$d\"\necho partial > \"$d/zorvel\"\nexit 1\n");
    fs::permissions(fake_bin / "cp", static_cast<fs::perms>(0755));
  }
  const bool as_nobody = c.locked_prefix && ::geteuid() == 0;
  if (as_nobody) {
    fs::create_directories(home / ".cache");
    for (const auto& p : {home, home / ".cache"}) ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
  } else if (c.locked_prefix) {
    fs::permissions(prefix / "lib", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }

  const std::string manifest_path = "/downloads/latest.json", archive_path = "/downloads/" + ARCHIVE;
  const std::string old_agent = "Zorvel/" + OLD_VERSION, new_agent = "Zorvel/" + NEW_VERSION;
  Running program = start(server, as_nobody, fake_bin);
  ASSERT_TRUE(wait_until([&] { return server.answered(manifest_path, old_agent) == 1; }))
      << "the installed program never checked: " << read_text(root.path() / "program-stderr");
  const auto shown = main_window();
  ASSERT_TRUE(shown) << "the window did not appear";

  // The first download; a second one shows that the first failed and the badge took a
  // click again.
  const auto downloads = [&] { return server.answered(archive_path); };
  ASSERT_TRUE(click_badge_until(*shown, [&] { return downloads() == 1; })) << "the badge started no download";
  const bool fails_first = c.cut_first || c.wrong_digest || c.locked_prefix;
  if (fails_first) {
    if (c.locked_prefix) {
      ASSERT_TRUE(wait_until([&] { return updater_log().find("not installed: ") != std::string::npos; }));
      EXPECT_NE(
          updater_log().find((prefix / "lib").native() + " is not writable, and " +
                             (root.path() / "no-pkexec").native() + " is not there to ask for administrator rights"),
          std::string::npos)
          << updater_log();
    }
    ASSERT_TRUE(click_badge_until(*shown, [&] { return downloads() == 2; })) << "no retry after a failed download";
  }
  EXPECT_EQ(server.answered(archive_path, old_agent, "cut"), c.cut_first ? 1 : 0);

  const bool hands_over = c.installs || c.failing_copy;
  if (hands_over) {
    EXPECT_EQ(program.wait(90s), 0) << "the old program did not end for the installer";
    // The program in place starts again and checks at once, saying its version.
    const std::string agent = c.installs ? new_agent : old_agent;
    const int before = c.installs ? 0 : 1;
    EXPECT_TRUE(wait_until([&] { return server.answered(manifest_path, agent) > before; }))
        << "no program started again as " << agent << ":\n"
        << updater_log();
    EXPECT_EQ(running_from(prefix).size(), 1u);
  } else {
    // Past the point where the staged update would have been handed over.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(program.alive()) << "the old program ended";
    EXPECT_FALSE(fs::exists(home / ".cache/zorvel/update" / NEW_VERSION / "updater.sh"));
    if (c.wrong_digest) {
      EXPECT_FALSE(fs::exists(home / ".cache/zorvel/update" / NEW_VERSION / "extracted"))
          << "unpacked before the digest was checked";
    }
  }

  // Installed: exactly the later build, or exactly the earlier one; nothing beside it.
  EXPECT_TRUE(same_bytes(installed / "zorvel", c.installs ? BUILD_DIR / "paint-native" / "zorvel_next" : old_program));
  EXPECT_EQ(read_text(installed / "zorvel-bundle"), "version=" + (c.installs ? NEW_VERSION : OLD_VERSION) + "\n");
  EXPECT_EQ(fs::canonical(prefix / "bin" / "zorvel"), installed / "zorvel");
  EXPECT_FALSE(fs::exists(prefix / "lib" / "zorvel.bak"));
  EXPECT_FALSE(fs::exists(prefix / "lib" / "zorvel.new"));
  if (hands_over) {
    EXPECT_NE(updater_log().find(c.installs ? " updated\n" : " update failed: the installed program is kept\n"),
              std::string::npos)
        << updater_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Flow, UpdateEndToEnd, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
