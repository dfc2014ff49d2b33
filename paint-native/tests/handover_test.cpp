#include "desktop/handover.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/document_events.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace zorvel::desktop {
namespace {

namespace fs = std::filesystem;

using zorvel_test::TempDir;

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

const std::string MAGIC = "ZORVEL-HAND-OVER-2\n";
const std::string READY = "OK\n";
const char COMMIT = 'C';

// What a client sends before the listener answers: the paths, each ended, and an empty one.
std::string request_for(const std::vector<std::string>& paths) {
  std::string bytes = MAGIC;
  for (const std::string& path : paths) bytes += path + '\0';
  return bytes + '\0';
}

// A connection made the way a foreign or broken client would; -1 when nobody answers.
// Reads on it give up after a while rather than hang the test.
int connect_raw(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes on the connection and returns what comes back until the listener is done
// with us; closes the connection.
std::string send_and_read(int fd, const std::string& bytes) {
  // The listener may hang up early on a message it rejects.
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[64];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return reply;
}

void send_raw(const fs::path& socket, const std::string& bytes) {
  const int fd = connect_raw(socket);
  ASSERT_GE(fd, 0);
  send_and_read(fd, bytes);
}

// Up to size bytes, fewer when the listener hangs up first.
std::string read_up_to(int fd, std::size_t size) {
  std::string got;
  char buffer[64];
  ssize_t n;
  while (got.size() < size && (n = ::recv(fd, buffer, std::min(sizeof(buffer), size - got.size()), 0)) > 0) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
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
  zorvel_test::write_file(plain, "");
  EXPECT_FALSE(HandOverListener::start(plain, first.receiver()));
  EXPECT_TRUE(fs::exists(plain));
}

TEST(HandOver, MalformedMessagesAreIgnoredAndTheListenerKeepsServing) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  Inbox inbox;
  auto listener = HandOverListener::start(socket, inbox.receiver());
  ASSERT_TRUE(listener);

  const std::string cases[] = {
      "",                                    // connect and leave
      "GET / HTTP/1.0\r\n\r\n",              // someone else's protocol
      MAGIC,                                 // no files
      MAGIC + "/tmp/cut-off.png",            // last path not terminated
      MAGIC + '\0',                          // an empty list
      request_for({"/tmp/a.png"}) + COMMIT,  // committed before the listener answered
      request_for({"/tmp/a.png"}),           // answered, but never committed
      MAGIC + std::string(2 << 20, 'x'),     // far too big
  };
  for (const std::string& bytes : cases) send_raw(socket, bytes);
  EXPECT_TRUE(inbox.taken().empty());

  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/tmp/ok.png"}, socket));
  ASSERT_EQ(inbox.taken().size(), 1u);
  EXPECT_EQ(inbox.taken()[0], std::vector<fs::path>{"/tmp/ok.png"});
}

TEST(HandOver, IdleConnectionsHoldUpNoOne) {
  struct Case {
    const char* what;
    HandOverServing serving;
  };
  const Case cases[] = {
      // A listener serving one connection at a time would wait out the first idle one.
      {"all served at once", {std::chrono::hours(1), std::chrono::hours(1), 16}},
      // More idle connections than slots: they are let go at their deadline, and the
      // hand-over waiting behind them in the queue is served.
      {"more than the slots", {std::chrono::milliseconds(50), std::chrono::milliseconds(50), 2}},
  };
  const HandOverTimeouts patient{std::chrono::seconds(20), std::chrono::seconds(20)};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path socket = dir.path() / "zorvel.sock";
    Inbox inbox;
    auto listener = HandOverListener::start(socket, inbox.receiver(), c.serving);
    ASSERT_TRUE(listener) << listener.error();
    std::vector<int> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(connect_raw(socket));
    // One of them has started a request and stalled.
    ::send(idle[0], MAGIC.data(), MAGIC.size(), MSG_NOSIGNAL);

    EXPECT_TRUE(hand_over(std::vector<fs::path>{"/pictures/a.png"}, socket, patient)) << c.what;
    EXPECT_EQ(inbox.taken(), std::vector<std::vector<fs::path>>{{"/pictures/a.png"}}) << c.what;
    for (const int fd : idle) ::close(fd);
  }
}

// A client that reports failure opens its files itself: the listener must then never take them.
TEST(HandOver, FilesOpenInTheListenerExactlyWhenTheClientCommitted) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";

  // The client gives up before the listener gets to it: one slot, held by an idle connection.
  {
    Inbox inbox;
    auto listener =
        HandOverListener::start(socket, inbox.receiver(), {std::chrono::hours(1), std::chrono::hours(1), 1});
    ASSERT_TRUE(listener) << listener.error();
    const int idle = connect_raw(socket);
    ASSERT_GE(idle, 0);
    const HandOverTimeouts hasty{std::chrono::seconds(5), std::chrono::milliseconds(100)};
    EXPECT_FALSE(hand_over(std::vector<fs::path>{"/pictures/gave-up.png"}, socket, hasty));
    // Its request is still in the queue when the slot frees; the next client comes after it.
    ::close(idle);
    EXPECT_TRUE(hand_over(std::vector<fs::path>{"/pictures/next.png"}, socket));
    (*listener)->stop();
    EXPECT_EQ(inbox.taken(), std::vector<std::vector<fs::path>>{{"/pictures/next.png"}});
  }

  // The listener stops while a client holds its answer: committing before the stop ends,
  // the files are taken; after, the commitment fails. Whatever the order, the client's
  // send succeeded exactly when the files were taken.
  enum class Commit { BeforeStop, AfterStop, DuringStop };
  for (const Commit when : {Commit::BeforeStop, Commit::AfterStop, Commit::DuringStop}) {
    for (int round = 0; round < (when == Commit::DuringStop ? 20 : 1); ++round) {
      Inbox inbox;
      auto listener = HandOverListener::start(socket, inbox.receiver());
      ASSERT_TRUE(listener) << listener.error();
      const int client = connect_raw(socket);
      ASSERT_GE(client, 0);
      const std::string request = request_for({"/pictures/a.png"});
      ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      ASSERT_EQ(read_up_to(client, READY.size()), READY);

      const auto commit = [client] { return ::send(client, &COMMIT, 1, MSG_NOSIGNAL) == 1; };
      bool committed = false;
      if (when == Commit::BeforeStop) committed = commit();
      if (when == Commit::DuringStop) {
        std::thread committing([&] { committed = commit(); });
        (*listener)->stop();
        committing.join();
      }
      (*listener)->stop();
      if (when == Commit::AfterStop) committed = commit();
      ::close(client);

      if (when != Commit::DuringStop) {
        EXPECT_EQ(committed, when == Commit::BeforeStop);
      }
      const auto taken = inbox.taken();
      EXPECT_EQ(taken.size(), committed ? 1u : 0u) << "commit " << static_cast<int>(when) << " round " << round;
    }
  }
}

TEST(HandOver, StoppingLeavesTheSocketOfAnInstanceThatTookItsPlace) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  Inbox old_inbox;
  auto old = HandOverListener::start(socket, old_inbox.receiver());
  ASSERT_TRUE(old) << old.error();
  // Its name was removed from under it, and another instance serves there now.
  fs::remove(socket);
  Inbox new_inbox;
  auto current = HandOverListener::start(socket, new_inbox.receiver());
  ASSERT_TRUE(current) << current.error();

  (*old)->stop();
  ASSERT_TRUE(fs::exists(socket));
  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/x/a.png"}, socket));
  EXPECT_EQ(new_inbox.taken().size(), 1u);
  EXPECT_TRUE(old_inbox.taken().empty());
}

// The program's own listener, as the entry point starts it: no window and no frame loop yet.
TEST(HandOverService, HandOversBeforeAnyWindowWaitInTheQueueForTheFirstFrame) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  drain_open_document_paths();
  const auto started = start_hand_over_service(socket);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(start_hand_over_service(socket)) << "one listener per process";

  // Two files opened from the file manager one after the other; each request stays whole.
  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/pictures/a.png", "/pictures/b.png"}, socket));
  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/pictures/c.bmp"}, socket));
  EXPECT_TRUE(open_document_paths_waiting());
  EXPECT_EQ(drain_open_document_paths(),
            (std::vector<fs::path>{"/pictures/a.png", "/pictures/b.png", "/pictures/c.bmp"}));
  EXPECT_FALSE(open_document_paths_waiting());

  EXPECT_TRUE(stop_hand_over_service());
  EXPECT_FALSE(stop_hand_over_service()) << "already stopped";
}

TEST(HandOverService, OnceStoppedNoClientIsToldItsFilesWereTaken) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  drain_open_document_paths();
  ASSERT_TRUE(start_hand_over_service(socket));
  // Connected before the stop, its files not yet sent: it must not be left believing they open.
  const int early = connect_raw(socket);
  ASSERT_GE(early, 0);

  ASSERT_TRUE(stop_hand_over_service());
  EXPECT_FALSE(fs::exists(socket)) << "the socket file goes with the listener";
  EXPECT_EQ(send_and_read(early, request_for({"/pictures/early.png"}) + COMMIT), "");
  EXPECT_FALSE(hand_over(std::vector<fs::path>{"/pictures/late.png"}, socket)) << "no instance: start one";
  EXPECT_FALSE(open_document_paths_waiting());

  // The next instance serves the same socket.
  ASSERT_TRUE(start_hand_over_service(socket));
  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/pictures/next.png"}, socket));
  EXPECT_EQ(drain_open_document_paths(), std::vector<fs::path>{"/pictures/next.png"});
  EXPECT_TRUE(stop_hand_over_service());
}

TEST(HandOverService, AnExitFromDeepInsideTheProgramRemovesTheSocket) {
  TempDir dir;
  const fs::path socket = dir.path() / "zorvel.sock";
  // As the update's install does: std::exit, far from main and from the window's teardown.
  EXPECT_EXIT(
      {
        if (!start_hand_over_service(socket) || !fs::exists(socket)) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(socket));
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
  zorvel_test::write_file(folder, "");
  EXPECT_FALSE(hand_over_socket_path(nullptr, dir.path()));
}

}  // namespace
}  // namespace zorvel::desktop
