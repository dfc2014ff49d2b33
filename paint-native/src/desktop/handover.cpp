#include "desktop/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "desktop/sdl_shell.hpp"
#include "document_events.hpp"

namespace zorvel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ACK = "OK\n";
// A hand-over is a few paths; anything bigger is not one of ours.
constexpr std::size_t MAX_MESSAGE = 1 << 20;
// A silent peer must not hold up the listener, or a client wait for a hung instance.
constexpr int SERVER_READ_TIMEOUT_MS = 2000;
constexpr int CLIENT_ACK_TIMEOUT_MS = 5000;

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

// Reads until end of stream; false on time-out, error, more than limit bytes, or once
// abort_fd (if any) becomes readable.
bool read_all(int fd, std::string& out, std::size_t limit, int timeout_ms, int abort_fd = -1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    const int ready = ::poll(waiting, abort_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || waiting[1].revents != 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (out.size() + static_cast<std::size_t>(got) > limit) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A connected socket to whoever serves the path, or the errno of the failure.
std::expected<Fd, int> connect_to(const fs::path& socket) {
  const auto address = socket_address(socket);
  if (!address) return std::unexpected(ENAMETOOLONG);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(errno);
  return fd;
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

bool hand_over(std::span<const fs::path> files, const fs::path& socket) {
  std::vector<fs::path> absolute_files;
  for (const fs::path& file : files) {
    if (file.empty()) continue;
    std::error_code error;
    const fs::path absolute = fs::absolute(file, error);
    absolute_files.push_back(error ? file : absolute);
  }
  const std::string message = hand_over_message(absolute_files);
  if (absolute_files.empty() || message.size() > MAX_MESSAGE) return false;

  auto connection = connect_to(socket);
  if (!connection) return false;
  const int fd = connection->get();
  // Only an instance of this same user may receive our paths.
  if (!peer_is_us(fd)) return false;
  if (!send_all(fd, message) || ::shutdown(fd, SHUT_WR) != 0) return false;
  std::string reply;
  return read_all(fd, reply, ACK.size(), CLIENT_ACK_TIMEOUT_MS) && reply == ACK;
}

std::expected<std::unique_ptr<HandOverListener>, std::string> HandOverListener::start(fs::path socket,
                                                                                      Receiver receiver) {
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
    if (connect_to(socket)) return std::unexpected("another instance serves " + socket.string());
    // Nobody answers: left behind by an instance that did not shut down cleanly.
    ::unlink(socket.c_str());
  }

  Fd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
      new HandOverListener(std::move(socket), std::move(receiver), listen_fd.release(), wake[0], wake[1]));
  listener->socket_device_ = bound.st_dev;
  listener->socket_inode_ = bound.st_ino;
  listener->thread_ = std::thread([raw = listener.get()] { raw->serve(); });
  return listener;
}

HandOverListener::HandOverListener(fs::path socket, Receiver receiver, int listen_fd, int wake_read, int wake_write)
    : socket_(std::move(socket)),
      receiver_(std::move(receiver)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write) {}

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
  for (;;) {
    pollfd waiting[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(waiting, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waiting[1].revents != 0) return;
    if ((waiting[0].revents & POLLIN) == 0) continue;
    Fd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() >= 0) serve_connection(connection.get());
  }
}

void HandOverListener::serve_connection(int fd) {
  if (!peer_is_us(fd)) return;
  std::string message;
  // A stop does not wait for a slow client: it gets no answer and starts on its own.
  if (!read_all(fd, message, MAX_MESSAGE, SERVER_READ_TIMEOUT_MS, wake_read_)) return;
  auto files = read_hand_over_message(message);
  if (!files) return;
  if (receiver_) receiver_(std::move(*files));
  send_all(fd, ACK);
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
