#include "desktop/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/document_events.hpp"
#include "desktop/sdl_shell.hpp"

namespace zorvel::desktop {

namespace fs = std::filesystem;

namespace {

// One hand-over opens its files in exactly one instance:
//   client: the request of hand_over_message (handover_message.cpp)
//   server: READY      it will take the files if the client commits
//   client: COMMIT     one byte; from here on the files are the server's
//   server: DONE       after it queued them
// A client that gives up before committing just goes, and nothing is queued. A commit that
// was sent is always taken: before the server lets a connection go it shuts down its
// reading side, after which the client's commit fails with EPIPE, and then reads what had
// arrived. So a client's "sent" and the server's "read" are the same event.
constexpr std::string_view READY = "OK\n";
constexpr char COMMIT = 'C';
constexpr std::string_view DONE = "DONE\n";
// A hand-over is a few paths; anything bigger is not one of ours.
constexpr std::size_t MAX_MESSAGE = 1 << 20;

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<sockaddr_un> socket_address(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = socket.native();
  if (native.empty() || native.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  return address;
}

bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

// Milliseconds left until the deadline, rounded up, as poll takes them; 0 once it passed.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until the descriptor is ready for the events; false when the deadline passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd waiting{fd, events, 0};
    const int ready = ::poll(&waiting, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Sends all of the data by the deadline; on false none or only part of it was sent.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// Whether exactly the expected bytes arrive by the deadline.
bool read_reply(int fd, std::string_view expected, Clock::time_point deadline) {
  std::string got;
  char buffer[16];
  while (got.size() < expected.size()) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), expected.size() - got.size()), MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, deadline)) continue;
    return false;
  }
  return got == expected;
}

// A connected socket to whoever serves the path, or the errno of the failure: EAGAIN when
// its queue of connections stayed full for the whole time-out.
std::expected<Fd, int> connect_to(const fs::path& socket, std::chrono::milliseconds timeout) {
  const auto address = socket_address(socket);
  if (!address) return std::unexpected(ENAMETOOLONG);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  // A full queue keeps connect waiting, for as long as the send time-out (zero means forever).
  const auto micros = std::max<long long>(std::chrono::microseconds(timeout).count(), 1);
  const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(errno);
  return fd;
}

// One client of the listener, from its connection to its last byte.
struct Connection {
  Fd fd;
  Clock::time_point deadline;
  bool ready_sent = false;  // its request is whole and answered: its commitment is awaited
  std::string received;
  std::vector<fs::path> files;
};

enum class Request { Incomplete, Bad, Complete };

Request read_request(Connection& connection) {
  if (!hand_over_message_ended(connection.received)) return Request::Incomplete;
  auto files = read_hand_over_message(connection.received);
  if (!files) return Request::Bad;
  connection.files = std::move(*files);
  return Request::Complete;
}

}  // namespace

std::expected<fs::path, std::string> hand_over_socket_path(const char* runtime_dir, const fs::path& temp_dir) {
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    std::error_code error;
    if (fs::is_directory(runtime_dir, error)) return fs::path(runtime_dir) / "zorvel.sock";
  }
  // Other users can write the temporary folder: our folder in it must be ours alone, or
  // someone could answer in our place and collect the paths we hand over.
  const uid_t uid = ::getuid();
  const fs::path folder = temp_dir / ("zorvel-" + std::to_string(uid));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + folder.string() + ": " + errno_text(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected("cannot inspect " + folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid) {
    return std::unexpected(folder.string() + " is not a folder of this user");
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected("cannot make " + folder.string() + " private: " + errno_text(errno));
  }
  return folder / "zorvel.sock";
}

std::expected<fs::path, std::string> hand_over_socket_path() {
  const char* temp = std::getenv("TMPDIR");
  return hand_over_socket_path(std::getenv("XDG_RUNTIME_DIR"),
                               temp != nullptr && temp[0] == '/' ? fs::path(temp) : fs::path("/tmp"));
}

bool hand_over(std::span<const fs::path> files, const fs::path& socket, const HandOverTimeouts& timeouts) {
  std::vector<fs::path> absolute_files;
  for (const fs::path& file : files) {
    if (file.empty()) continue;
    std::error_code error;
    const fs::path absolute = fs::absolute(file, error);
    absolute_files.push_back(error ? file : absolute);
  }
  const std::string message = hand_over_message(absolute_files);
  if (absolute_files.empty() || message.size() > MAX_MESSAGE) return false;

  auto connection = connect_to(socket, timeouts.connect);
  if (!connection) return false;
  const int fd = connection->get();
  // Only an instance of this same user may receive our paths.
  if (!peer_is_us(fd)) return false;
  const auto answer_by = Clock::now() + timeouts.reply;
  if (!send_all(fd, message, answer_by) || !read_reply(fd, READY, answer_by)) return false;
  // The step that decides. Once the commitment is sent the files are the instance's, however
  // late it gets to them; if it cannot be sent, the instance will never take them.
  if (!send_all(fd, std::string_view(&COMMIT, 1), Clock::now() + timeouts.reply)) return false;
  // Only so that they are queued by the time we return; the answer is yes either way.
  read_reply(fd, DONE, Clock::now() + timeouts.reply);
  return true;
}

std::expected<std::unique_ptr<HandOverListener>, std::string> HandOverListener::start(fs::path socket,
                                                                                      Receiver receiver,
                                                                                      HandOverServing serving) {
  const auto address = socket_address(socket);
  if (!address) return std::unexpected("socket path too long: " + socket.string());

  // Two instances starting at once must not both find the socket stale and each remove the
  // other's: the check and the bind are made under a lock. It is never removed, as removing
  // it would let a third instance lock a new file while the second holds the old one.
  Fd lock(::open((socket.native() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() >= 0) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  struct stat existing {};
  if (::lstat(socket.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return std::unexpected(socket.string() + " exists and is not a socket");
    // A full queue of connections is a busy instance, not a dead one.
    const auto probe = connect_to(socket, std::chrono::milliseconds(1000));
    if (probe || probe.error() == EAGAIN) return std::unexpected("another instance serves " + socket.string());
    // Nobody answers: left behind by an instance that did not shut down cleanly.
    ::unlink(socket.c_str());
  }

  Fd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listen_fd.get() < 0) return std::unexpected("cannot create a socket: " + errno_text(errno));
  if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected("cannot bind " + socket.string() + ": " + errno_text(errno));
  }
  ::chmod(socket.c_str(), 0600);
  if (::listen(listen_fd.get(), 8) != 0) {
    const int error = errno;
    ::unlink(socket.c_str());
    return std::unexpected("cannot listen on " + socket.string() + ": " + errno_text(error));
  }
  struct stat bound {};
  ::stat(socket.c_str(), &bound);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::unlink(socket.c_str());
    return std::unexpected("cannot create a pipe: " + errno_text(error));
  }
  std::unique_ptr<HandOverListener> listener(
      new HandOverListener(std::move(socket), std::move(receiver), serving, listen_fd.release(), wake[0], wake[1]));
  listener->socket_device_ = bound.st_dev;
  listener->socket_inode_ = bound.st_ino;
  listener->thread_ = std::thread([raw = listener.get()] { raw->serve(); });
  return listener;
}

HandOverListener::HandOverListener(fs::path socket, Receiver receiver, HandOverServing serving, int listen_fd,
                                   int wake_read, int wake_write)
    : socket_(std::move(socket)), receiver_(std::move(receiver)), serving_(serving), listen_fd_(listen_fd),
      wake_read_(wake_read), wake_write_(wake_write) {}

void HandOverListener::stop() {
  if (std::exchange(stopped_, true)) return;
  // The name goes first, while we still answer on it: no one else can have taken it over as
  // stale meanwhile. Still, a socket that is not ours is left alone.
  struct stat current {};
  if (::lstat(socket_.c_str(), &current) == 0 && current.st_dev == socket_device_ && current.st_ino == socket_inode_) {
    ::unlink(socket_.c_str());
  }
  const char stop = 's';
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  // Connections still waiting to be accepted are refused by this, not left unanswered.
  ::close(listen_fd_);
  listen_fd_ = -1;
}

HandOverListener::~HandOverListener() {
  stop();
  ::close(wake_read_);
  ::close(wake_write_);
}

void HandOverListener::serve() {
  std::vector<Connection> connections;
  const auto deliver = [this](Connection& connection) {
    if (receiver_) receiver_(std::move(connection.files));
    send_all(connection.fd.get(), DONE, Clock::now());
  };
  // Takes in what a client sent; false once the connection is finished with, either way.
  const auto take_in = [&](Connection& connection) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (got == 0) return false;
      if (connection.ready_sent) {
        if (buffer[0] == COMMIT) deliver(connection);
        return false;
      }
      if (connection.received.size() + static_cast<std::size_t>(got) > MAX_MESSAGE) return false;
      connection.received.append(buffer, static_cast<std::size_t>(got));
      const Request request = read_request(connection);
      if (request == Request::Bad) return false;
      if (request == Request::Complete) {
        if (!send_all(connection.fd.get(), READY, Clock::now())) return false;
        connection.ready_sent = true;
        connection.deadline = Clock::now() + serving_.commit;
      }
    }
  };
  // A client told READY may be committing right now. Its sending is shut off first, so
  // that a commitment either arrived before, and is honoured, or fails on its side.
  const auto let_go = [&](Connection& connection) {
    if (!connection.ready_sent) return;
    ::shutdown(connection.fd.get(), SHUT_RD);
    char byte = 0;
    ssize_t got;
    do {
      got = ::recv(connection.fd.get(), &byte, 1, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 1 && byte == COMMIT) deliver(connection);
  };

  std::vector<pollfd> waiting;
  for (;;) {
    // Connections beyond the limit wait in the listening queue until a slot is free.
    const bool accepting = connections.size() < serving_.max_pending;
    waiting.assign({{wake_read_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}});
    auto next_deadline = Clock::time_point::max();
    for (const Connection& connection : connections) {
      waiting.push_back({connection.fd.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, connection.deadline);
    }
    const int ready = ::poll(waiting.data(), waiting.size(), connections.empty() ? -1 : ms_until(next_deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waiting[0].revents != 0) break;

    std::vector<Connection> open;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = connections[i];
      bool keep = waiting[i + 2].revents == 0 || take_in(connection);
      if (keep && Clock::now() >= connection.deadline) {
        let_go(connection);
        keep = false;
      }
      if (keep) open.push_back(std::move(connection));
    }
    connections = std::move(open);

    if ((waiting[1].revents & POLLIN) == 0) continue;
    while (connections.size() < serving_.max_pending) {
      Fd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.get() < 0) break;
      if (peer_is_us(connection.get())) {
        connections.push_back(Connection{std::move(connection), Clock::now() + serving_.request});
      }
    }
  }
  for (Connection& connection : connections) let_go(connection);
}

namespace {

struct HandOverService {
  std::mutex mutex;
  std::unique_ptr<HandOverListener> listener;
  bool stops_at_exit = false;
};

// Never destroyed: the exit hook may still reach it while static objects go away.
HandOverService& hand_over_service() {
  static auto* const service = new HandOverService;
  return *service;
}

}  // namespace

std::expected<void, std::string> start_hand_over_service(const fs::path& socket) {
  HandOverService& service = hand_over_service();
  std::lock_guard lock(service.mutex);
  if (service.listener) return std::unexpected(std::string("already serving hand-overs"));
  auto started = HandOverListener::start(socket, [](std::vector<fs::path> files) {
    push_open_document_paths(std::move(files));
    request_window_repaint();
  });
  if (!started) return std::unexpected(std::move(started.error()));
  service.listener = std::move(*started);
  // Also on a std::exit from deep inside the program: the socket file must not outlive us.
  if (!std::exchange(service.stops_at_exit, true)) std::atexit([] { stop_hand_over_service(); });
  return {};
}

bool stop_hand_over_service() {
  std::unique_ptr<HandOverListener> listener;
  {
    HandOverService& service = hand_over_service();
    std::lock_guard lock(service.mutex);
    listener = std::move(service.listener);
  }
  if (!listener) return false;
  listener->stop();
  return true;
}

}  // namespace zorvel::desktop
