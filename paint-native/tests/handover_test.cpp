#include "desktop/handover.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace zorvel::desktop {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("zorvel-handover-test-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What the listener received, filled on its thread.
struct Inbox {
  std::mutex mutex;
  std::vector<std::vector<fs::path>> batches;

  HandOverListener::Receiver receiver() {
    return [this](std::vector<fs::path> files) {
      std::lock_guard lock(mutex);
      batches.push_back(std::move(files));
    };
  }
  std::vector<std::vector<fs::path>> taken() {
    std::lock_guard lock(mutex);
    return batches;
  }
};

// Writes raw bytes to the socket the way a foreign or broken client would.
void send_raw(const fs::path& socket, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The listener may hang up early on a message it rejects.
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  ::recv(fd, reply, sizeof(reply), 0);  // waits until the listener is done with us
  ::close(fd);
}

TEST(HandOver, FilesReachTheRunningInstanceAsAbsolutePathsInOrder) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  Inbox inbox;
  auto listener = HandOverListener::start(socket, inbox.receiver());
  ASSERT_TRUE(listener) << listener.error();

  // Names a shell might hand over: relative, with spaces, a line break, bytes that are not UTF-8.
  const std::vector<fs::path> files = {"relative.png", dir.path() / "with space.png", dir.path() / "line\nbreak.bmp",
                                       dir.path() / "latin1-\xe9.jpg"};
  ASSERT_TRUE(hand_over(files, socket));

  const auto batches = inbox.taken();
  ASSERT_EQ(batches.size(), 1u);
  const std::vector<fs::path> expected = {fs::current_path() / "relative.png", files[1], files[2], files[3]};
  EXPECT_EQ(batches[0], expected);
}

TEST(HandOver, WithoutARunningInstanceTheCallerStartsItself) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  const std::vector<fs::path> files = {"a.png"};

  EXPECT_FALSE(hand_over(files, socket)) << "no socket at all";

  {
    Inbox inbox;
    auto listener = HandOverListener::start(socket, inbox.receiver());
    ASSERT_TRUE(listener);
    EXPECT_FALSE(hand_over(std::vector<fs::path>{}, socket)) << "nothing to hand over";
    EXPECT_TRUE(inbox.taken().empty());
  }
  EXPECT_FALSE(fs::exists(socket)) << "a clean shutdown removes the socket";
  EXPECT_FALSE(hand_over(files, socket));
}

TEST(HandOver, ASocketLeftByACrashIsReplacedButALiveOneIsNot) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";

  // A crashed instance: the socket file stays, nobody listens.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_FALSE(hand_over(std::vector<fs::path>{"a.png"}, socket));

  Inbox first;
  auto serving = HandOverListener::start(socket, first.receiver());
  ASSERT_TRUE(serving) << serving.error();

  Inbox second;
  auto refused = HandOverListener::start(socket, second.receiver());
  EXPECT_FALSE(refused) << "a second instance must not take over the live socket";

  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/x/a.png"}, socket));
  EXPECT_EQ(first.taken().size(), 1u);
  EXPECT_TRUE(second.taken().empty());

  // Something that is not a socket is never deleted to make room.
  const fs::path plain = dir.path() / "plain";
  {
    std::FILE* file = std::fopen(plain.c_str(), "w");
    std::fclose(file);
  }
  EXPECT_FALSE(HandOverListener::start(plain, first.receiver()));
  EXPECT_TRUE(fs::exists(plain));
}

TEST(HandOver, MalformedMessagesAreIgnoredAndTheListenerKeepsServing) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  Inbox inbox;
  auto listener = HandOverListener::start(socket, inbox.receiver());
  ASSERT_TRUE(listener);

  const std::string magic = "ZORVEL-HAND-OVER-1\n";
  const std::string cases[] = {
      "",                          // connect and leave
      "GET / HTTP/1.0\r\n\r\n",    // someone else's protocol
      magic,                       // no files
      magic + "/tmp/cut-off.png",  // last path not terminated
      std::string(2 << 20, 'x'),   // far too big
  };
  for (const std::string& bytes : cases) send_raw(socket, bytes);
  EXPECT_TRUE(inbox.taken().empty());

  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/tmp/ok.png"}, socket));
  ASSERT_EQ(inbox.taken().size(), 1u);
  EXPECT_EQ(inbox.taken()[0], std::vector<fs::path>{"/tmp/ok.png"});
}

TEST(HandOverSocketPath, PrivateFolderUnlessTheRuntimeFolderExists) {
  TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  const std::string uid = std::to_string(::getuid());

  auto in_runtime = hand_over_socket_path(runtime.c_str(), dir.path());
  ASSERT_TRUE(in_runtime);
  EXPECT_EQ(*in_runtime, runtime / "zorvel.sock");

  // Unset, relative or missing runtime folders fall back to a private folder in the temp folder.
  for (const char* runtime_dir : {static_cast<const char*>(nullptr), "relative/dir", "/nonexistent/zorvel-runtime"}) {
    auto fallback = hand_over_socket_path(runtime_dir, dir.path());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, dir.path() / ("zorvel-" + uid) / "zorvel.sock");
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / ("zorvel-" + uid)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(HandOverSocketPath, AFolderOthersCouldUseIsMadePrivateOrRefused) {
  TempDir dir;
  const fs::path folder = dir.path() / ("zorvel-" + std::to_string(::getuid()));

  // Our own folder with loose permissions is tightened.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(hand_over_socket_path(nullptr, dir.path()));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A symbolic link planted in its place could point anywhere: refused.
  fs::remove(folder);
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_FALSE(hand_over_socket_path(nullptr, dir.path()));

  // So is a plain file.
  fs::remove(folder);
  {
    std::FILE* file = std::fopen(folder.c_str(), "w");
    std::fclose(file);
  }
  EXPECT_FALSE(hand_over_socket_path(nullptr, dir.path()));
}

}  // namespace
}  // namespace zorvel::desktop
