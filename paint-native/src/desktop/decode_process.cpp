// The program's side of the decode helpers: starting them, handing them their input, waiting
// for the answer on a thread of the job's own, and filling a document from their pixels.

#include "desktop/decode_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/decode_message.hpp"
#include "desktop/decode_transport.hpp"

extern char** environ;

namespace zorvel::desktop {

using paint_core::ImageDocument;
using paint_core::PaintError;
using Clock = std::chrono::steady_clock;

namespace {

// How much of a helper's standard error is kept to tell why it ended.
constexpr std::size_t ERRORS_KEPT = 4096;

std::string os_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// "30 seconds", "0.2 seconds".
std::string seconds_text(std::chrono::milliseconds time) {
  const auto tenths = (time.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text += '.';
    text += std::to_string(tenths % 10);
  }
  text += tenths == 10 ? " second" : " seconds";
  return text;
}

bool has_svg_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".svg";
}

// A descriptor number above the standard ones and the helper's socket, so that the spawn's
// dup2 to 2 and 3 always copies (a dup2 onto itself would keep close-on-exec).
int above_three(int fd) {
  if (fd > 3) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

struct HelperDecodeService::Helper {
  pid_t pid = -1;
  Descriptor socket;
  Descriptor errors;  // the read end of its standard error

  // Stops it, whatever it is doing, without waiting for it to go.
  void stop() const {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // Stops it and takes its exit status; -1 when there is none.
  int end() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGKILL);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
  // Stops it and leaves the wait for it to go to a thread of its own: a helper that mapped
  // a big image takes a while to go, and nothing needs to wait for that.
  void let_go() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    try {
      std::thread([gone = pid] {
        while (waitpid(gone, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      pid = -1;
    } catch (const std::system_error&) {
      end();
    }
  }
  ~Helper() { let_go(); }
};

struct HelperDecodeService::Shared {
  std::atomic<int> running{0};
};

using Helper = HelperDecodeService::Helper;

namespace {

// The two ends of a helper's socket and of its standard error, the helper's numbered above
// those it will have (the spawn's dup2 onto 2 and 3 then always copies).
struct Ends {
  Descriptor ours;
  Descriptor theirs;
  Descriptor errors;
  Descriptor errors_theirs;

  static std::optional<Ends> make() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    Ends ends{Descriptor(pair[0]), Descriptor(above_three(pair[1])), Descriptor(), Descriptor()};
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
    ends.errors = Descriptor(pipe_ends[0]);
    ends.errors_theirs = Descriptor(above_three(pipe_ends[1]));
    if (ends.theirs.get() < 0 || ends.errors_theirs.get() < 0) return std::nullopt;
    return ends;
  }
  std::unique_ptr<Helper> helper(pid_t pid) {
    auto helper = std::make_unique<Helper>();
    helper->pid = pid;
    helper->socket = std::move(ours);
    helper->errors = std::move(errors);
    fcntl(helper->errors.get(), F_SETFL, O_NONBLOCK);
    return helper;
  }
};

std::unique_ptr<Helper> spawn_helper(const std::filesystem::path& program, const DecodeLimits& limits) {
  auto ends = Ends::make();
  if (!ends) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends->errors_theirs.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, ends->theirs.get(), DECODE_HELPER_SOCKET);
  // Nothing else of ours goes along: no window, no clipboard, no other file.
  posix_spawn_file_actions_addclosefrom_np(&actions, DECODE_HELPER_SOCKET + 1);
  const std::string address_space = std::to_string(limits.address_space);
  const std::string cpu = std::to_string(limits.cpu.count());
  const std::string parent = std::to_string(getpid());
  const std::string flag(DECODE_HELPER_FLAG);
  std::array<char*, 6> argv{const_cast<char*>(program.c_str()),       const_cast<char*>(flag.c_str()),
                            const_cast<char*>(address_space.c_str()), const_cast<char*>(cpu.c_str()),
                            const_cast<char*>(parent.c_str()),        nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return nullptr;
  return ends->helper(pid);
}

// A copy of this process that becomes a helper at once; see HelperDecodeService::First.
std::unique_ptr<Helper> fork_helper(const DecodeLimits& limits) {
  auto ends = Ends::make();
  if (!ends) return nullptr;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(ends->errors_theirs.get(), 2) < 0 ||
        dup2(ends->theirs.get(), DECODE_HELPER_SOCKET) < 0) {
      _exit(3);
    }
    close_range(DECODE_HELPER_SOCKET + 1, ~0U, 0);
    serve_decode_request(limits);
  }
  return ends->helper(pid);
}

// The input as the helper gets it: the file opened here (regular files only, refused before
// anything reads them), or the bytes in a sealed memfd.
struct Input {
  Descriptor fd;
  HelperRequest request;
};

std::expected<Input, PaintError> prepare_input(DecodeInput& input) {
  Input prepared;
  if (input.file) {
    const std::filesystem::path& path = *input.file;
    // A drawing that cannot be read is an I/O error, a raster file an image error, as the
    // document library words them.
    const auto unreadable = [&](int error) {
      return has_svg_extension(path) ? PaintError::io(os_text(error)) : PaintError::image(os_text(error));
    };
    if (auto refused = refuse_unreadable_file(path)) return std::unexpected(std::move(*refused));
    prepared.fd = Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (prepared.fd.get() < 0) return std::unexpected(unreadable(errno));
    struct stat st {};
    if (fstat(prepared.fd.get(), &st) != 0) return std::unexpected(unreadable(errno));
    // It may have been replaced by something else since it was looked at.
    if (auto refused = refuse_unreadable_file(prepared.fd.get())) return std::unexpected(std::move(*refused));
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    prepared.request = {HelperRequest::Source::File, error ? path.string() : absolute.string(),
                        static_cast<std::uint64_t>(st.st_size)};
    if (prepared.request.name.size() > MAX_DECODE_NAME) {
      return std::unexpected(PaintError::image("the file's path is too long"));
    }
    return prepared;
  }
  prepared.fd = Descriptor(memfd_create("zorvel-clipboard", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (prepared.fd.get() < 0) return std::unexpected(PaintError::image(os_text(errno)));
  std::size_t done = 0;
  while (done < input.bytes.size()) {
    const ssize_t wrote = ::write(prepared.fd.get(), input.bytes.data() + done, input.bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected(PaintError::image(os_text(errno)));
    done += static_cast<std::size_t>(wrote);
  }
  fcntl(prepared.fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  prepared.request = {HelperRequest::Source::Bytes, {}, input.bytes.size()};
  return prepared;
}

bool send_request(int socket, const Input& input) {
  return send_datagram(socket, helper_request_message(input.request), input.fd.get());
}

struct Received {
  std::optional<HelperReply> reply;
  std::vector<Descriptor> fds;
  bool ended = false;  // the helper went, or said something that is no answer
};

Received receive_reply(int socket) {
  Received received;
  auto datagram = receive_datagram(socket, false);
  if (!datagram) {
    received.ended = errno != EAGAIN && errno != EWOULDBLOCK;
    return received;
  }
  if (!datagram->bytes.empty() && !datagram->cut) received.reply = read_helper_reply(datagram->bytes);
  received.fds = std::move(datagram->fds);
  received.ended = !received.reply;
  return received;
}

PaintError error_of(const HelperReply& reply) {
  using Kind = PaintError::Kind;
  if (reply.too_large) return PaintError::too_large(reply.too_large->first, reply.too_large->second);
  switch (static_cast<Kind>(reply.error_kind)) {
    case Kind::UnsupportedFormat:
      return PaintError::unsupported_format();
    case Kind::Io:
      return PaintError::io(reply.message);
    case Kind::Svg:
      return PaintError::svg(reply.message);
    case Kind::Image:
      break;
  }
  return PaintError::image(reply.message);
}

// The helper's rows into a new document's tiles. Nothing of the helper's is trusted: the size
// must keep within the cap, and the memfd must hold every row and be sealed against shrinking.
std::expected<ImageDocument, PaintError> import_pixels(int fd, std::uint32_t width, std::uint32_t height) {
  const auto broken = [] { return PaintError::image("the decoder's answer was damaged"); };
  if (!ImageDocument::fits_memory_cap(width, height)) return std::unexpected(PaintError::too_large(width, height));
  const std::size_t bytes = std::size_t{width} * 4 * height;
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  constexpr int NEEDED = F_SEAL_SHRINK;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < bytes || seals < 0 ||
      (seals & NEEDED) != NEEDED) {
    return std::unexpected(broken());
  }
  // Ready ahead when the helper said what to expect; the rest is faulted in here.
  fault_in_tile_memory(tile_bytes_for(width, height));
  auto document = ImageDocument::with_size(width, height);
  if (!document) return std::unexpected(PaintError::image("Not enough memory for the decoded image"));
  if (!read_rows_into_tiles(fd, *document)) return std::unexpected(broken());
  document->set_dirty(false);
  return std::move(*document);
}

// How much of its input the helper has read, from the kernel's count of its reads.
std::optional<std::uint64_t> bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Tile memory faulted in ahead of an image the helper said to expect, at the lowest priority
// (the window may still be starting, and it comes first) and in steps, so that it stops
// within one when the job ends.
class TilesAhead {
 public:
  TilesAhead() = default;
  TilesAhead(const TilesAhead&) = delete;
  TilesAhead& operator=(const TilesAhead&) = delete;
  ~TilesAhead() { stop(); }

  // Once per job; later calls change nothing.
  void start(std::size_t bytes) {
    if (thread_.joinable()) return;
    try {
      thread_ = std::thread([this, bytes] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        constexpr std::size_t STEP = std::size_t{8} << 20;
        for (std::size_t ready = paint_core::prepared_tile_memory(); ready < bytes && !stopping_;) {
          const std::size_t goal = std::min(bytes, ready + STEP);
          ready = paint_core::prepare_tile_memory(goal);
          if (ready < goal) break;  // out of memory
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the tiles are faulted in as the pixels arrive instead.
      return;
    }
  }
  // What is ready stays ready: the image's tiles are taken from it.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // No image came: what was made ready for it goes back to the system.
  void give_back() {
    const bool started = thread_.joinable();
    stop();
    if (started) paint_core::release_tile_memory();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class HelperJob final : public DecodeJob {
 public:
  HelperJob(std::unique_ptr<Helper> helper, DecodeInput input, DecodeLimits limits, std::function<void()> when_done,
            std::shared_ptr<HelperDecodeService::Shared> shared)
      : cancel_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), shared_(std::move(shared)) {
    ++shared_->running;
    thread_ = std::thread([this, helper = std::move(helper), input = std::move(input), limits,
                           when_done = std::move(when_done)]() mutable {
      DecodeResult result = run(*helper, input, limits);
      if (result) {
        tiles_ahead_.stop();
      } else {
        tiles_ahead_.give_back();
      }
      {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
      }
      --shared_->running;
      if (when_done) when_done();
      helper->let_go();
    });
  }
  ~HelperJob() override {
    const std::uint64_t one = 1;
    if (cancel_.get() >= 0) (void)::write(cancel_.get(), &one, sizeof one);
    thread_.join();
  }

  std::optional<DecodeResult> take_result() override {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
  }
  std::optional<float> progress() const override {
    const float value = progress_.load();
    return value < 0.0f ? std::nullopt : std::optional<float>(value);
  }

 private:
  DecodeResult run(Helper& helper, DecodeInput& input, const DecodeLimits& limits);

  Descriptor cancel_;
  std::shared_ptr<HelperDecodeService::Shared> shared_;
  std::atomic<float> progress_{-1.0f};
  std::mutex mutex_;
  std::optional<DecodeResult> result_;
  TilesAhead tiles_ahead_;
  std::thread thread_;
};

void keep_errors(int fd, std::string& kept) {
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got <= 0) return;
    // What the helper says still reaches our own standard error.
    (void)!::write(STDERR_FILENO, chunk.data(), static_cast<std::size_t>(got));
    kept.append(chunk.data(), static_cast<std::size_t>(got));
    if (kept.size() > ERRORS_KEPT) kept.erase(0, kept.size() - ERRORS_KEPT);
  }
}

DecodeResult HelperJob::run(Helper& helper, DecodeInput& input, const DecodeLimits& limits) {
  auto prepared = prepare_input(input);
  if (!prepared) return std::unexpected(prepared.error());
  if (helper.pid <= 0 || !send_request(helper.socket.get(), *prepared)) {
    return std::unexpected(PaintError::image("the decoder could not be started"));
  }
  prepared->fd.reset();
  // Bytes read tell how far a raster reader has got; a drawing is read whole before it is drawn.
  const bool drawing = input.file && has_svg_extension(*input.file);
  const std::uint64_t size = drawing ? 0 : prepared->request.size;
  const auto deadline = Clock::now() + limits.deadline;
  std::string errors;
  for (;;) {
    std::array<pollfd, 3> watched{
        {{cancel_.get(), POLLIN, 0}, {helper.socket.get(), POLLIN, 0}, {helper.errors.get(), POLLIN, 0}}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      helper.let_go();
      return std::unexpected(PaintError::image("reading the image took longer than " + seconds_text(limits.deadline) +
                                               ", so the decoder was stopped"));
    }
    const int ready =
        ::poll(watched.data(), helper.errors.get() >= 0 ? 3 : 2, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno != EINTR) return std::unexpected(PaintError::image(os_text(errno)));
    if (watched[0].revents != 0) {
      helper.let_go();
      return std::unexpected(PaintError::image("cancelled"));
    }
    if (helper.errors.get() >= 0 && watched[2].revents != 0) {
      keep_errors(helper.errors.get(), errors);
      if ((watched[2].revents & (POLLHUP | POLLERR)) != 0 && (watched[2].revents & POLLIN) == 0) helper.errors.reset();
    }
    if (watched[1].revents != 0) {
      Received received = receive_reply(helper.socket.get());
      if (received.reply && received.reply->kind == HelperReply::Kind::Expect && received.fds.empty()) {
        // Faulting in the tiles for the image now, while the helper decodes, takes that time
        // out of the wait for the answer. Within the cap, and given back if no image comes.
        if (ImageDocument::fits_memory_cap(received.reply->width, received.reply->height)) {
          tiles_ahead_.start(tile_bytes_for(received.reply->width, received.reply->height));
        }
        continue;
      }
      if (received.reply) {
        if (received.reply->kind != HelperReply::Kind::Decoded) {
          if (!received.fds.empty()) return std::unexpected(PaintError::image("the decoder's answer was damaged"));
          return std::unexpected(error_of(*received.reply));
        }
        if (received.fds.size() != 1) return std::unexpected(PaintError::image("the decoder's answer was damaged"));
        // The answer is in: the helper has nothing left to do. The copy does not wait for it to
        // be gone: what a helper could still write meanwhile is pixels, never their size.
        helper.stop();
        progress_ = 1.0f;
        tiles_ahead_.stop();
        return import_pixels(received.fds.front().get(), received.reply->width, received.reply->height);
      }
      if (received.ended) break;
    }
    if (size > 0) {
      if (const auto read = bytes_read(helper.pid)) {
        progress_ = static_cast<float>(std::min<double>(1.0, static_cast<double>(*read) / static_cast<double>(size)));
      }
    }
  }
  // It ended without an answer: what it last said and how it ended tell why.
  for (int waited = 0; waited < 20; ++waited) {
    int status = 0;
    const pid_t done = waitpid(helper.pid, &status, WNOHANG);
    if (helper.errors.get() >= 0) keep_errors(helper.errors.get(), errors);
    if (done == helper.pid) {
      helper.pid = -1;
      if (helper.errors.get() >= 0) keep_errors(helper.errors.get(), errors);
      return std::unexpected(PaintError::image(describe_helper_end(status, errors, limits)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int status = helper.end();
  return std::unexpected(PaintError::image(describe_helper_end(status, errors, limits)));
}

}  // namespace

std::string describe_helper_end(int wait_status, std::string_view errors, const DecodeLimits& limits) {
  const auto said = [&](std::string_view text) { return errors.find(text) != std::string_view::npos; };
  // The libraries' own words first: they say what the exit status cannot.
  if (said("overflowed its stack") || said("stack-overflow") || said("stack overflow")) {
    return "the image is nested too deeply to be read, so the decoder stopped";
  }
  if (said("memory allocation of") || said("failed to allocate") || said("out of memory") || said("out-of-memory") ||
      said("allocation-size-too-big") || said("Cannot allocate memory")) {
    return "reading the image needs more memory than an image may use, so the decoder stopped";
  }
  if (WIFSIGNALED(wait_status)) {
    switch (WTERMSIG(wait_status)) {
      case SIGXCPU:
        return "reading the image needs more than " + std::to_string(limits.cpu.count()) +
               " seconds of processor time, so the decoder was stopped";
      case SIGKILL:
        return "the system stopped the decoder (it may have run out of memory)";
      case SIGSYS:
        return "the decoder tried something it may not do, so it was stopped";
      case SIGABRT:
      case SIGTRAP:
        return "the decoder gave up on this file: it is damaged or uses something the decoder cannot handle";
      default:
        return "the file made the decoder crash: it is damaged or not really an image";
    }
  }
  if (said("panicked")) {
    return "the decoder gave up on this file: it is damaged or uses something the decoder cannot handle";
  }
  if (said("AddressSanitizer") || said("runtime error")) {
    return "the file made the decoder crash: it is damaged or not really an image";
  }
  return "the decoder ended without an answer";
}

HelperDecodeService::HelperDecodeService(std::filesystem::path helper, DecodeLimits limits, First first)
    : program_(std::move(helper)), limits_(limits), shared_(std::make_shared<Shared>()) {
  if (first == First::Copied) waiting_ = fork_helper(limits_);
}

HelperDecodeService::~HelperDecodeService() = default;

std::unique_ptr<DecodeJob> HelperDecodeService::start(DecodeInput input, std::function<void()> when_done) {
  std::unique_ptr<Helper> helper = std::move(waiting_);
  // One that ended while it waited (killed from outside, say) is of no use.
  if (helper && waitpid(helper->pid, nullptr, WNOHANG) == helper->pid) {
    helper->pid = -1;
    helper.reset();
  }
  if (!helper) helper = spawn_helper(program_, limits_);
  if (!helper) helper = std::make_unique<Helper>();  // fails the job with "could not be started"
  return std::make_unique<HelperJob>(std::move(helper), std::move(input), limits_, std::move(when_done), shared_);
}

void HelperDecodeService::keep_ready() {
  if (waiting_ || shared_->running.load() > 0) return;
  waiting_ = spawn_helper(program_, limits_);
}

std::optional<pid_t> HelperDecodeService::waiting_helper() const {
  if (!waiting_) return std::nullopt;
  return waiting_->pid;
}

}  // namespace zorvel::desktop
