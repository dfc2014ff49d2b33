// The network side of self-update: the manifest fetch and the archive download.

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "paint_core/utf8.hpp"
#include "update/loaded_library.hpp"
#include "update/update.hpp"

namespace zorvel {
namespace {

// libcurl's functions, from the first transfer on.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Null when libcurl cannot be loaded: every transfer then fails.
const Curl* curl() {
  return loaded_functions<Curl>("libcurl.so.4", [](void* library, Curl& c) {
    // The chain stops at the first function not found, so global_init runs last, once every
    // pointer is filled, its own included. A failed initialisation gives false just as a missing
    // function does.
    return find_function(library, c.global_init, "curl_global_init") &&
           find_function(library, c.easy_init, "curl_easy_init") &&
           find_function(library, c.easy_cleanup, "curl_easy_cleanup") &&
           find_function(library, c.easy_setopt, "curl_easy_setopt") &&
           find_function(library, c.easy_perform, "curl_easy_perform") &&
           find_function(library, c.slist_append, "curl_slist_append") &&
           find_function(library, c.slist_free_all, "curl_slist_free_all") &&
           c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
}

// A handle only exists after curl() gave a table, and unique_ptr skips the deleter for null, so
// the pointer needs no check here.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl()->easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl()->slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, SlistDeleter>;

// Drops the result of fclose, which is good enough on early exits; download_in_process closes by
// hand where that result matters.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A transfer set up like `curl -fsSL`: redirects followed (at most 50, as the
// command-line tool does), HTTP error statuses fail, and stalled peers give up.
CurlHandle new_transfer(std::string_view url, const UpdateNetworkLimits& limits) {
  const Curl* api = curl();
  if (api == nullptr) return CurlHandle{};
  CurlHandle handle(api->easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  // The view need not end in a null byte, hence the copy. libcurl copies string options, so this
  // and the agent text may go when the function returns.
  const std::string url_text(url);
  const std::string agent = "Zorvel/" + std::string(app_version());
  api->easy_setopt(h, CURLOPT_URL, url_text.c_str());
  api->easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(h, CURLOPT_MAXREDIRS, 50L);
  api->easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Workers are plain threads: no signals for time-outs.
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  // Together with the time below: the transfer is given up when its average speed stays under this
  // many bytes a second for that many seconds.
  api->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  api->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  if (const auto ca_file = update_test_ca_file()) api->easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
  // The same list binds the first address and each redirect; without the second option an https
  // address could be redirected to plain http even with https_only set.
  const char* protocols = limits.https_only ? "https" : "http,https";
  api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  return handle;
}

// A body kept in memory up to a bound; past it the transfer stops (a short write ends it).
struct BoundedBody {
  std::string text;
  std::size_t most = 0;
};

// Takes a chunk whole or not at all. The text never grows past `most`, so the subtraction cannot
// wrap: with most 100 and 90 held, 10 more bytes fit and 11 return 0, which libcurl treats as a
// write error.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<BoundedBody*>(user);
  if (size * count > body.most - body.text.size()) return 0;
  body.text.append(data, size * count);
  return size * count;
}

struct BoundedFile {
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  std::uint64_t most = 0;
};

// The same bound for a file, with `written` never above `most`. fwrite counts items, so its result
// times `size` gives bytes; a full disk makes that fewer than were offered, and libcurl stops.
std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* user) {
  auto& out = *static_cast<BoundedFile*>(user);
  if (size * count > out.most - out.written) return 0;
  const std::size_t wrote = std::fwrite(data, size, count, out.file) * size;
  out.written += wrote;
  return wrote;
}

// `last` is the highest percentage reported so far; it keeps the reports rising although libcurl
// calls back far more often than the number changes.
struct DownloadProgressState {
  const UpdateProgressReporter* report = nullptr;
  std::uint8_t last = 0;
};

// Maps the received share of a download of known length onto 5..60; the 60 itself
// is reported once the file is complete.
int on_transfer_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& state = *static_cast<DownloadProgressState*>(user);
  // A total of 0 means the length is not known, so nothing is reported; now == total is left to
  // the caller's 60.
  if (total <= 0 || now <= 0 || now >= total) return 0;
  // Whole-number division rounds down: 500 of 1000 bytes gives 5 + 27 = 32, and 999 of 1000 gives
  // 5 + 54 = 59, so 60 is not reached here.
  const auto percent = static_cast<std::uint8_t>(5 + now * 55 / total);
  if (percent > state.last) {
    state.last = percent;
    if (*state.report) (*state.report)(percent);
  }
  // Anything but 0 would make libcurl abort the transfer.
  return 0;
}

// The manifest's body as sent, within its bound.
std::optional<std::string> manifest_body(std::string_view manifest_url, const UpdateNetworkLimits& limits) {
  CurlHandle handle = new_transfer(manifest_url, limits);
  if (!handle) return std::nullopt;
  const Curl& api = *curl();  // loaded: there is a transfer
  // libcurl keeps only the pointer to this list, so it must live until easy_perform has returned.
  // The same goes for `body`.
  CurlHeaders headers(api.slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers) return std::nullopt;
  BoundedBody body{{}, limits.max_manifest_bytes};
  CURL* h = handle.get();
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Refuses a body whose declared length is too large; append_to_string catches one that declares
  // none.
  api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_manifest_bytes));
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to_string);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (api.easy_perform(h) != CURLE_OK) return std::nullopt;
  // A member is not moved out by a plain return, so without std::move the whole text would be
  // copied.
  return std::move(body.text);
}

// Downloads `url` into `file`, replacing it.
bool download_in_process(std::string_view url, const std::filesystem::path& file,
                         const UpdateProgressReporter& progress, const UpdateNetworkLimits& limits) {
  // Made before the file is opened, because "wb" empties an existing file: when libcurl is not
  // available, the file stays as it was.
  CurlHandle handle = new_transfer(url, limits);
  if (!handle) return false;
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
  if (!out) return false;
  // Starts at 5, which download_and_stage has already reported, so the first value from the
  // transfer is at least 6.
  DownloadProgressState state{&progress, 5};
  BoundedFile bounded{out.get(), 0, limits.max_download_bytes};
  const Curl& api = *curl();  // loaded: there is a transfer
  CURL* h = handle.get();
  // A declared length beyond the bound is refused before anything comes; an undeclared one
  // is stopped where it passes it.
  api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_download_bytes));
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_file);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &bounded);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  // libcurl leaves the progress callback uncalled unless this is switched off.
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode result = api.easy_perform(h);
  // Buffered bytes may reach the disk only on closing, so a failure here means an incomplete file
  // even if the transfer succeeded. release() keeps the deleter from closing it a second time.
  const bool closed = std::fclose(out.release()) == 0;
  return result == CURLE_OK && closed;
}

// ---- the transfer side ----

std::mutex& transfer_program_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to shared state: hold transfer_program_mutex for as long as it is used.
std::optional<std::filesystem::path>& transfer_program_slot() {
  // Allocated and never freed, so no destructor runs at exit while a worker thread may still read
  // it.
  static auto* program = new std::optional<std::filesystem::path>;
  return *program;
}

// Returns a copy made under the lock, so a transfer keeps the program it started with even if
// another is set meanwhile.
std::optional<std::filesystem::path> transfer_program() {
  const std::lock_guard lock(transfer_program_mutex());
  return transfer_program_slot();
}

// What the transfer side is told, in this order after the flag: the parent's process id, the
// kind ("manifest" or "download"), the address, the limits, and a download's file.
std::vector<std::string> transfer_arguments(std::string_view kind, std::string_view url,
                                            const UpdateNetworkLimits& limits) {
  // transfer() reads these by position, so a change of order or number must be made there and in
  // TRANSFER_ARGUMENTS too.
  return {std::to_string(getpid()),
          std::string(kind),
          std::string(url),
          std::to_string(limits.connect_timeout.count()),
          std::to_string(limits.low_speed_bytes_per_second),
          std::to_string(limits.low_speed_time.count()),
          limits.https_only ? "1" : "0",
          std::to_string(limits.max_manifest_bytes),
          std::to_string(limits.max_download_bytes)};
}
// The entries transfer_arguments makes; a download has one more, its file, at index 9.
constexpr std::size_t TRANSFER_ARGUMENTS = 9;

// Runs the transfer side with `arguments`; `take` gets what it writes, and stops it by
// returning false. True when it ended with success and everything was taken.
bool run_transfer_side(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::function<bool(std::string_view)>& take) {
  std::array<int, 2> ends{};
  // Close-on-exec matters for the write end: a process started by another thread at the same
  // moment could otherwise inherit it and keep the read loop below from seeing the end.
  if (pipe2(ends.data(), O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not carry close-on-exec, so it survives into the new
  // program as its standard output.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  // Nothing else of ours goes along: no window, no clipboard, no other file.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string flag(UPDATE_TRANSFER_FLAG);
  // These pointers lead into `program`, `flag` and `arguments`, which all outlive the posix_spawn
  // call.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return false;
  }
  bool taken = true;
  std::array<char, 16384> buffer{};
  // Ends when the last copy of the write end is closed, which is why the parent closes its own
  // copy first. After a refusal the loop goes on reading, and drops what comes, until the killed
  // process is gone.
  for (;;) {
    const ssize_t got = ::read(ends[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (taken && !take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      taken = false;
      ::kill(pid, SIGKILL);
    }
  }
  ::close(ends[0]);
  int status = 0;
  // Reaps the process on success and failure alike, so that no zombie is left.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // `taken` is checked as well because the process may have ended with status 0 before the kill
  // reached it. One ended by a signal fails WIFEXITED.
  return taken && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> manifest_body_from(const std::filesystem::path& program, std::string_view manifest_url,
                                              const UpdateNetworkLimits& limits) {
  std::string body;
  const bool done =
      run_transfer_side(program, transfer_arguments("manifest", manifest_url, limits), [&](std::string_view chunk) {
        // The bound is kept on this side too, whatever the other process sends. The body never
        // exceeds it, so the subtraction cannot wrap.
        if (chunk.size() > limits.max_manifest_bytes - body.size()) return false;
        body.append(chunk);
        return true;
      });
  if (!done) return std::nullopt;
  return body;
}

bool download_from(const std::filesystem::path& program, std::string_view url, const std::filesystem::path& file,
                   const UpdateProgressReporter& progress, const UpdateNetworkLimits& limits) {
  auto arguments = transfer_arguments("download", url, limits);
  arguments.push_back(file.string());
  return run_transfer_side(program, arguments, [&](std::string_view percents) {
    // Each byte is one percentage, as the `report` in transfer() writes them. A read may bring
    // several at once: bytes 6, 7 and 8 give three calls.
    for (const char percent : percents) {
      if (progress) progress(static_cast<std::uint8_t>(percent));
    }
    return true;
  });
}

bool download_to_file(std::string_view url, const std::filesystem::path& file, const UpdateProgressReporter& progress,
                      const UpdateNetworkLimits& limits) {
  const auto program = transfer_program();
  return program ? download_from(*program, url, file, progress, limits)
                 : download_in_process(url, file, progress, limits);
}

// The whole text must be a number that fits the type: "12" gives 12, while "", "12x", " 12" and a
// value out of range give nothing.
template <class Number>
std::optional<Number> number_argument(const char* text) {
  const std::string_view digits(text);
  Number value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Writes to standard output, which is the pipe run_transfer_side reads. A write may take only part
// of the bytes, so the rest is tried again; a result of 0 counts as failure, or the loop might
// never end.
bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(1, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// The transfer side's work; its exit status.
int transfer(int argc, char** argv) {
  // Leaves out the program's name and the flag. The status is 2 for arguments that do not fit, 1
  // for a failed transfer and 0 for success; run_transfer_side only tells 0 from the rest.
  const int given = argc - 2;
  if (given != static_cast<int>(TRANSFER_ARGUMENTS) && given != static_cast<int>(TRANSFER_ARGUMENTS) + 1) return 2;
  char** argument = argv + 2;
  // It ends with the thread that started it, and with the program.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Must come after the prctl call: had the parent ended before it, no signal would ever arrive,
  // but getppid would then name another process. Text that is no number gives an empty optional,
  // which equals no process id.
  if (number_argument<pid_t>(argument[0]) != getppid()) return 2;
  const std::string_view kind(argument[1]);
  const std::string_view url(argument[2]);
  const auto connect_ms = number_argument<long long>(argument[3]);
  const auto low_speed = number_argument<long>(argument[4]);
  const auto low_speed_seconds = number_argument<long long>(argument[5]);
  const auto manifest_bytes = number_argument<std::size_t>(argument[7]);
  const auto download_bytes = number_argument<std::uint64_t>(argument[8]);
  if (!connect_ms || !low_speed || !low_speed_seconds || !manifest_bytes || !download_bytes) return 2;
  UpdateNetworkLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(*connect_ms);
  limits.low_speed_bytes_per_second = *low_speed;
  limits.low_speed_time = std::chrono::seconds(*low_speed_seconds);
  // Only an exact "0" allows plain http; any other text keeps the stricter setting.
  limits.https_only = std::string_view(argument[6]) != "0";
  limits.max_manifest_bytes = *manifest_bytes;
  limits.max_download_bytes = *download_bytes;
  if (kind == "manifest" && given == static_cast<int>(TRANSFER_ARGUMENTS)) {
    // The body is complete before the first byte is written, so a failed transfer sends nothing.
    const auto body = manifest_body(url, limits);
    return body && write_all(*body) ? 0 : 1;
  }
  if (kind == "download" && given == static_cast<int>(TRANSFER_ARGUMENTS) + 1) {
    // Sends the percentage as one raw byte, not as digits. A failed write is ignored, as progress
    // does not decide whether the download succeeds.
    const UpdateProgressReporter report = [](std::uint8_t percent) {
      write_all(std::string_view(reinterpret_cast<const char*>(&percent), 1));
    };
    return download_in_process(url, argument[9], report, limits) ? 0 : 1;
  }
  return 2;
}

}  // namespace

// Affects transfers that start afterwards; an empty value makes them run inside this process.
void set_update_transfer_program(std::optional<std::filesystem::path> program) {
  const std::lock_guard lock(transfer_program_mutex());
  transfer_program_slot() = std::move(program);
}

void run_update_transfer(int argc, char** argv) {
  // Its output is written as it comes; no destructors, no leak check: what the network
  // library holds is the kernel's to take back.
  _exit(transfer(argc, argv));
}

std::optional<UpdateManifest> fetch_manifest(std::string_view manifest_url, const UpdateNetworkLimits& limits) {
  const auto program = transfer_program();
  const auto body = program ? manifest_body_from(*program, manifest_url, limits) : manifest_body(manifest_url, limits);
  if (!body) return std::nullopt;
  // Every failure up to here, be it the transfer, the size bound or the parsing, looks the same to
  // the caller: no manifest.
  auto manifest = parse_update_manifest(paint_core::utf8::repair(*body));
  if (!manifest) return std::nullopt;
  // Given the address that was asked for, not one a redirect led to.
  return with_resolved_download_url(std::move(*manifest), manifest_url);
}

std::expected<std::filesystem::path, std::string> download_and_stage(const UpdateManifest& manifest,
                                                                     const std::filesystem::path& work_dir,
                                                                     const UpdateProgressReporter& progress,
                                                                     const UpdateNetworkLimits& limits) {
  const auto report = [&](std::uint8_t percent) {
    if (progress) progress(percent);
  };
  std::error_code ec;
  // Deletes the folder with everything in it, so `work_dir` must hold nothing but update files.
  // Its error is dropped, since create_directories below decides whether work can go on.
  std::filesystem::remove_all(work_dir, ec);  // a leftover from an earlier attempt, if any
  ec.clear();
  std::filesystem::create_directories(work_dir, ec);
  if (ec) return std::unexpected(ec.message());
  report(5);

  const auto archive = work_dir / "download.zip";
  if (!download_to_file(manifest.download_url, archive, progress, limits)) {
    return std::unexpected(std::string("download failed"));
  }
  report(60);

  // Needs the file complete and closed, which download_to_file ensures before it returns true. The
  // digest is compared before unpacking, so an archive that does not match is never extracted.
  const auto digest = compute_file_sha256(archive);
  if (!digest) return std::unexpected(digest.error());
  if (!sha256_matches(manifest.sha256, *digest)) {
    return std::unexpected(std::string("sha256 mismatch"));
  }
  report(75);

  const auto extracted = work_dir / "extracted";
  std::filesystem::create_directories(extracted, ec);
  if (ec) return std::unexpected(ec.message());
  // Without a size given, extract_archive allows twenty times the archive's size, at most 2 GiB.
  // Its detailed reason is replaced by the short message below.
  if (!extract_archive(archive, extracted)) {
    // What a refused archive left is of no use, and may be large.
    std::filesystem::remove_all(extracted, ec);
    return std::unexpected(std::string("extract failed"));
  }
  report(90);

  // The path found lies inside `work_dir`, so that folder must stay until the installer has copied
  // the bundle.
  auto bundle = find_app_bundle(extracted);
  if (!bundle) return std::unexpected(bundle.error());
  // Linux keeps no quarantine attribute on downloaded files, so there is nothing to clear.
  report(100);
  return bundle;
}

}  // namespace zorvel
