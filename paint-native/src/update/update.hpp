#pragma once

// Self-update's working parts: the manifest and version check, the download with digest
// check and unpacking, the hand-over to the installer script, and the channel the workers
// report through. Workers run on detached threads and talk to the main thread only through
// that channel; UpdateController starts them and applies what they send.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/update_state.hpp"

namespace zorvel {

// std::visit with one lambda per alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Pulls `"key": "value"` out of a document by plain text search (no JSON parser):
// the first occurrence of the quoted key wins, the value is the next quoted run after
// the following colon, taken verbatim without decoding escapes.
std::optional<std::string> json_string_field(std::string_view document, std::string_view key);

// Resolves the manifest's "url" against the manifest's own address. Absolute URLs
// pass through; "/x" is taken from the origin; anything else from the manifest's
// folder, unless its first segment already names that folder.
std::optional<std::string> resolve_manifest_asset_url(std::string_view manifest_url, std::string_view asset_url);

// The manifest's "version", "url" and "sha256" (all required, none empty) and "notes";
// nothing when one is missing or the version does not parse.
std::optional<UpdateManifest> parse_update_manifest(std::string_view document);

// The manifest with `download_url` resolved against `manifest_url`, or nothing when it
// cannot be resolved.
std::optional<UpdateManifest> with_resolved_download_url(UpdateManifest manifest, std::string_view manifest_url);

// The first argument that makes this program the transfer side of one manifest fetch or
// download (run_update_transfer) instead of a window.
inline constexpr std::string_view UPDATE_TRANSFER_FLAG = "--update-transfer";
// Transfers run in a process of `program` started with UPDATE_TRANSFER_FLAG, so the network
// library and its TLS stack never load into the calling process; without a program (the
// default) they run in the calling thread.
void set_update_transfer_program(std::optional<std::filesystem::path> program);
// The transfer side, run by the entry point when argv[1] is UPDATE_TRANSFER_FLAG: a manifest's
// body or a download's progress (one byte a percent) on standard output; the status says
// whether it succeeded. Ends the process.
[[noreturn]] void run_update_transfer(int argc, char** argv);

// Fetches and parses the manifest (redirects followed, HTTP errors fail, sent with
// "Cache-Control: no-cache"); nothing for any failure.
std::optional<UpdateManifest> fetch_manifest(std::string_view manifest_url, const UpdateNetworkLimits& limits = {});

// The manifest only when it offers a version newer than `current`.
std::optional<UpdateManifest> check_for_update(UpdateVersion current, std::string_view manifest_url,
                                               const UpdateNetworkLimits& limits = {});

struct ManualCheckResult {
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Available {
    UpdateManifest manifest;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<UpToDate, Available, Failed> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const ManualCheckResult&, const ManualCheckResult&) = default;
};

ManualCheckResult manual_check_for_update(UpdateVersion current, std::string_view manifest_url,
                                          const UpdateNetworkLimits& limits = {});

// Sent by the workers to the main thread.
struct UpdateMessage {
  struct AutoCheckFinished {
    std::optional<UpdateManifest> manifest;  // only when newer
    friend bool operator==(const AutoCheckFinished&, const AutoCheckFinished&) = default;
  };
  struct ManualCheckFinished {
    ManualCheckResult result;
    friend bool operator==(const ManualCheckFinished&, const ManualCheckFinished&) = default;
  };
  struct DownloadProgress {
    std::uint8_t percent = 0;
    friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
  };
  struct ReadyToInstall {
    std::filesystem::path staged_app;
    std::filesystem::path work_dir;
    UpdateManifest manifest;
    friend bool operator==(const ReadyToInstall&, const ReadyToInstall&) = default;
  };
  struct DownloadFailed {
    UpdateManifest manifest;
    friend bool operator==(const DownloadFailed&, const DownloadFailed&) = default;
  };

  std::variant<AutoCheckFinished, ManualCheckFinished, DownloadProgress, ReadyToInstall, DownloadFailed> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const UpdateMessage&, const UpdateMessage&) = default;
};

// An unbounded multi-producer, single-consumer queue of UpdateMessage.
namespace update_channel_detail {
struct Shared {
  std::mutex mutex;
  std::deque<UpdateMessage> queue;
  bool receiver_alive = true;
};
}  // namespace update_channel_detail

// A copyable sending end. A default-constructed sender drops everything.
class UpdateSender {
 public:
  UpdateSender() = default;
  // False when the receiver is gone; the message is then dropped.
  bool send(UpdateMessage message) const;

 private:
  friend struct UpdateChannel;
  explicit UpdateSender(std::shared_ptr<update_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<update_channel_detail::Shared> shared_;
};

// The one receiving end. Dropping it makes every later send a no-op and frees what
// was still queued. A default-constructed receiver never receives anything.
class UpdateReceiver {
 public:
  UpdateReceiver() = default;
  UpdateReceiver(UpdateReceiver&&) noexcept = default;
  UpdateReceiver& operator=(UpdateReceiver&& other) noexcept;
  UpdateReceiver(const UpdateReceiver&) = delete;
  UpdateReceiver& operator=(const UpdateReceiver&) = delete;
  ~UpdateReceiver();

  // Never blocks; nothing when the queue is empty.
  std::optional<UpdateMessage> try_recv();
  // Everything pending, in arrival order, in one take.
  std::vector<UpdateMessage> drain();

 private:
  friend struct UpdateChannel;
  explicit UpdateReceiver(std::shared_ptr<update_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
  void disconnect();
  std::shared_ptr<update_channel_detail::Shared> shared_;
};

struct UpdateChannel {
  UpdateSender tx;
  UpdateReceiver rx;
  static UpdateChannel open();
};

// ---- download, verification, installation ----

// What a test build takes from its environment so that it can be pointed at a server of the
// test's own; other builds read nothing and always give the defaults.
// The certificate file HTTPS peers are checked against instead of the system's
// (ZORVEL_TEST_UPDATE_CA_FILE); nothing outside a test build.
std::optional<std::string> update_test_ca_file();
// What asks for administrator rights for the swap: /usr/bin/pkexec
// (ZORVEL_TEST_UPDATE_PKEXEC in a test build).
std::filesystem::path privilege_helper();

// CACHE/zorvel/update/<version>.
std::filesystem::path update_workdir(const std::filesystem::path& cache, const UpdateVersion& version);

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, otherwise HOME/.cache;
// nothing when neither is set.
std::optional<std::filesystem::path> user_cache_folder();

using UpdateProgressReporter = std::function<void(std::uint8_t)>;

// Clears the work folder, downloads "download.zip", checks its digest, unpacks it
// into "extracted" and finds the bundle there. Reports 5, then (when the server
// gives a length) the share of bytes received scaled into 5..60, then 60, 75, 90
// and 100. The error text says which step failed.
std::expected<std::filesystem::path, std::string> download_and_stage(const UpdateManifest& manifest,
                                                                     const std::filesystem::path& work_dir,
                                                                     const UpdateProgressReporter& progress,
                                                                     const UpdateNetworkLimits& limits = {});

// Lower-case hexadecimal SHA-256 of a file.
std::expected<std::string, std::string> compute_file_sha256(const std::filesystem::path& file);

// Case- and surrounding-space-insensitive comparison; an empty digest never matches.
bool sha256_matches(std::string_view expected, std::string_view actual);

// The most an update archive may unpack to: 20 times its own size, never more than 2 GiB.
std::uint64_t unpacked_size_cap(std::uint64_t archive_size);

// Unpacks a zip archive into `destination` (which must exist), taking only what a program
// bundle is made of: folders and regular files inside it, and symbolic links whose target
// stays inside it. Anything else (absolute names, "..", writing through links, links that
// lead out, hard links, devices, FIFOs, sockets), or more than `max_unpacked` bytes of
// files in all, makes the whole extraction fail. Set-user-ID and set-group-ID bits are dropped.
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination, std::uint64_t max_unpacked);
// The same, with the cap unpacked_size_cap(the archive's size).
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination);

// The installed program is one folder, its bundle (`make install` puts it at
// PREFIX/lib/zorvel), that an update replaces whole: the program under this name, beside the
// marker file that makes the folder a bundle, and whatever else the program brings.
inline constexpr std::string_view BUNDLE_NAME = "zorvel";
inline constexpr std::string_view BUNDLE_PROGRAM = "zorvel";
inline constexpr std::string_view BUNDLE_MARKER = "zorvel-bundle";

// Whether `folder` is a bundle: a real folder (no link) holding the program and the
// marker as regular files.
bool is_app_bundle(const std::filesystem::path& folder);

// The bundle an update archive holds: the top-level folder named BUNDLE_NAME, when it is a
// bundle; "no zorvel bundle in archive" otherwise.
std::expected<std::filesystem::path, std::string> find_app_bundle(const std::filesystem::path& folder);

// The bundle the program `exe` runs from (its folder, when that is a bundle and `exe` is its
// program); nothing for a program run from elsewhere, such as the build tree.
std::optional<std::filesystem::path> app_bundle_root_from_exe(const std::filesystem::path& exe);

// Whether a probe file can be written next to `path`.
bool parent_is_writable(const std::filesystem::path& path);

struct UpdateInstallParams {
  std::filesystem::path target;      // the running bundle
  std::filesystem::path staged_app;  // the new bundle in "extracted"
  std::filesystem::path backup;      // target with ".bak" appended
  std::filesystem::path work_dir;
  std::uint32_t pid = 0;
  bool needs_admin = false;        // the swap runs through `pkexec`
  std::filesystem::path incoming;  // target with ".new" appended: the copy before it takes target's place
  std::filesystem::path pkexec;    // asks for administrator rights for the swap alone
};

// A path as one single-quoted shell word (invalid UTF-8 replaced).
std::string shell_quote(const std::filesystem::path& path);

// The installer script text: it waits for the program to end, copies the staged bundle in
// beside the installed one, swaps the two (the swap alone through pkexec when `needs_admin`),
// keeps the installed one on any failure, and starts the program in place again as the user
// who ran it, with that user's environment.
std::string render_updater_script(const UpdateInstallParams& params);

// The argument vector that runs the script. The script path is one argument, never re-parsed.
std::vector<std::string> updater_command(const std::filesystem::path& script_path);

// Starts `argv` with its standard streams on /dev/null and does not wait for it. It runs
// under an intermediate process that ends at once, so nothing of this process lives on
// beside it.
std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv);

// Writes the script (mode 0755) and launches it.
std::expected<void, std::string> spawn_updater(const std::filesystem::path& script_path, std::string_view script_text);

// What the installer needs for a staged bundle when the program runs as `exe`, or why it
// cannot install: `exe` is not inside a bundle, or the bundle's folder is not writable and
// `pkexec` (privilege_helper() by default) is not there to ask for administrator rights.
std::expected<UpdateInstallParams, std::string> update_install_params(
    const UpdateMessage::ReadyToInstall& ready, const std::filesystem::path& exe, std::uint32_t pid,
    std::filesystem::path pkexec = privilege_helper());
// The same for this process (its executable and process id).
std::expected<UpdateInstallParams, std::string> update_install_params(const UpdateMessage::ReadyToInstall& ready);

// Renders the script into the work folder as "updater.sh" and launches it. On success the
// caller must end the process at once.
std::expected<void, std::string> launch_installer(const UpdateInstallParams& params);

// The installation hand-over for a staged bundle when the program runs as `exe`:
// update_install_params, then launch_installer.
std::expected<void, std::string> hand_over_update(const UpdateMessage::ReadyToInstall& ready,
                                                  const std::filesystem::path& exe, std::uint32_t pid);

// Appends a dated line to the work folder's "updater.log", where the installer script
// writes too: why a staged update was not installed.
void note_in_update_log(const std::filesystem::path& work_dir, std::string_view line);

// ---- workers ----

// Worker bodies, run on detached threads. Each sends its message(s) on `tx` and calls
// `repaint` after every message.
void run_auto_check(const UpdateSender& tx, const std::function<void()>& repaint, const UpdateSettings& settings);
void run_manual_check(const UpdateSender& tx, const std::function<void()>& repaint, const UpdateSettings& settings);
void run_download(UpdateSender tx, std::function<void()> repaint, UpdateManifest manifest,
                  std::filesystem::path work_dir, UpdateNetworkLimits limits);

}  // namespace zorvel
