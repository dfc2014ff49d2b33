#pragma once

// `zorvel --hand-over FILE…` gives its files to the Zorvel already running for this user,
// over a Unix socket that only this user can reach; the running instance queues them like
// files opened from the desktop. Without a running instance the caller starts normally.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvel::desktop {

// The request a client sends: a magic line, every non-empty path followed by a NUL, then one
// more NUL that ends the list.
std::string hand_over_message(std::span<const std::filesystem::path> files);
// Whether the bytes received so far hold a whole request (or can never become one), so that
// read_hand_over_message can judge them.
bool hand_over_message_ended(std::string_view received);
// The paths of a whole request, in order; nothing when it is not one of ours, is cut off,
// names no file, or has bytes after its end.
std::optional<std::vector<std::filesystem::path>> read_hand_over_message(std::string_view message);

// $XDG_RUNTIME_DIR/zorvel.sock, or zorvel.sock in a private folder zorvel-UID under the
// temporary folder. An error when that folder is not ours alone and cannot be made so.
std::expected<std::filesystem::path, std::string> hand_over_socket_path();
// The same with the environment spelled out: runtime_dir is XDG_RUNTIME_DIR (may be null).
std::expected<std::filesystem::path, std::string> hand_over_socket_path(const char* runtime_dir,
                                                                        const std::filesystem::path& temp_dir);

// How long a hand-over waits. The defaults leave room for a busy machine; tests pass short ones.
struct HandOverTimeouts {
  std::chrono::milliseconds connect{3000};  // for room in the listener's queue of connections
  std::chrono::milliseconds reply{5000};    // for each answer of the listener
};

// Sends the files (made absolute against our working folder) to the instance serving the
// socket. True when that instance takes them: they open there and nowhere else. False when
// it will not open them (nobody serves, it did not answer in time, or there are no files),
// so the caller may open them itself.
bool hand_over(std::span<const std::filesystem::path> files, const std::filesystem::path& socket,
               const HandOverTimeouts& timeouts = {});

// How the listener shares itself among clients; tests pass short deadlines.
struct HandOverServing {
  std::chrono::milliseconds request{2000};  // from accepting a connection to its whole request
  std::chrono::milliseconds commit{2000};   // from our answer to the client's commitment
  std::size_t max_pending = 16;             // connections served at once; more wait to be accepted
};

class HandOverListener {
 public:
  // Called on the listener's thread with the files of one hand-over whose client committed
  // to us, in the order given. The client hears "done" only after this returns.
  using Receiver = std::function<void(std::vector<std::filesystem::path>)>;

  // Binds the socket, listens and serves it on a thread of its own, so that a client is
  // served from the moment this returns; all connections at once, none holding up another.
  // An error when another instance already serves it or it cannot be made; a socket left
  // behind by a crashed instance is replaced.
  static std::expected<std::unique_ptr<HandOverListener>, std::string> start(std::filesystem::path socket,
                                                                             Receiver receiver,
                                                                             HandOverServing serving = {});
  // Stops serving: the files of every client that committed to us are received before it
  // returns, and after it the receiver is not called again and the socket file is gone,
  // unless another instance has taken its place. Every other client finds nobody and
  // starts on its own.
  void stop();
  ~HandOverListener();
  HandOverListener(const HandOverListener&) = delete;
  HandOverListener& operator=(const HandOverListener&) = delete;

 private:
  HandOverListener(std::filesystem::path socket, Receiver receiver, HandOverServing serving, int listen_fd,
                   int wake_read, int wake_write);
  void serve();

  std::filesystem::path socket_;
  Receiver receiver_;
  HandOverServing serving_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  bool stopped_ = false;
  unsigned long long socket_device_ = 0;
  unsigned long long socket_inode_ = 0;
  std::thread thread_;
};

// The program's own listener. The entry point starts it before anything else, so that a
// hand-over arriving while the window is still being made is not lost: each hand-over's
// files join the open-document queue, which the frames drain, and the window, if there is
// one yet, is asked for a frame. An error when it cannot serve (see HandOverListener::start).
std::expected<void, std::string> start_hand_over_service(const std::filesystem::path& socket);
// Stops the program's listener (see HandOverListener::stop) before the window goes, or at
// the latest when the process exits. True when it was serving until now.
bool stop_hand_over_service();

}  // namespace zorvel::desktop
