/*
 * Finds out whether a newer release exists and passes the results of background work to the
 * interface. The manifest's fields are picked out of its text, its version is compared with the
 * running one, and a relative download address is resolved against the manifest's own. The worker
 * functions at the end send their outcome through a mutex-guarded channel and only then ask for a
 * repaint, so the redraw can find the message waiting.
 */
#include "update/update.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "paint_core/utf8.hpp"

namespace zorvel {
namespace {

// Accepts plain digits only, so signs, spaces and empty text fail. Leading zeros pass, "007" being
// 7, and a value beyond 32 bits such as 4294967296 gives nullopt instead of wrapping.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The result is a view into the same text, and text made up of slashes alone becomes empty.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Calling an empty std::function would throw, so a missing repaint callback is skipped.
void call(const std::function<void()>& repaint) {
  if (repaint) repaint();
}

#ifdef ZORVEL_UPDATE_TEST_HOOKS
// A test build's setting from the environment; unset or empty gives nothing. Other builds
// have no such settings: neither this function nor the names exist in them.
std::optional<std::string> test_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace

// ---- settings ----

std::string default_manifest_url() {
#ifdef ZORVEL_UPDATE_TEST_HOOKS
  if (auto url = test_setting("ZORVEL_TEST_UPDATE_MANIFEST_URL")) return std::move(*url);
#endif
  return std::string(UPDATE_MANIFEST_URL);
}

std::optional<std::string> update_test_ca_file() {
#ifdef ZORVEL_UPDATE_TEST_HOOKS
  return test_setting("ZORVEL_TEST_UPDATE_CA_FILE");
#else
  return std::nullopt;
#endif
}

std::filesystem::path privilege_helper() {
#ifdef ZORVEL_UPDATE_TEST_HOOKS
  if (auto helper = test_setting("ZORVEL_TEST_UPDATE_PKEXEC")) return std::move(*helper);
#endif
  // An absolute path, so PATH plays no part in which program is found.
  return "/usr/bin/pkexec";
}

// ---- versions ----

std::optional<UpdateVersion> UpdateVersion::parse(std::string_view text) {
  text = paint_core::utf8::trim_white_space(text);
  // A pre-release or build suffix is dropped, so "1.4.0-rc1" reads as 1.4.0 and compares equal to
  // the release.
  if (const auto cut = text.find_first_of("-+"); cut != std::string_view::npos) {
    text = text.substr(0, cut);
  }
  // Parts that are not given stay 0: "2" is 2.0.0 and "1.4" is 1.4.0.
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    if (count == 3) return std::nullopt;
    const auto dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto value = parse_u32(piece);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return UpdateVersion{parts[0], parts[1], parts[2]};
}

std::string UpdateVersion::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

UpdateVersion current_version() {
  // Parsed once, on the first call; initialisation of a local static is thread-safe, so workers
  // may call this too.
  static const std::optional<UpdateVersion> parsed = UpdateVersion::parse(app_version());
  if (!parsed) {
    std::fputs("Error: the build version does not parse\n", stderr);
    std::abort();
  }
  return *parsed;
}

// ---- manifest ----

std::optional<std::string> json_string_field(std::string_view document, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  // The quotes are part of the search, so looking for url does not stop at a key such as
  // "download_url".
  needle.push_back('"');
  needle.append(key);
  needle.push_back('"');
  const auto at = document.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = document.find(':', at + needle.size());
  if (colon == std::string_view::npos) return std::nullopt;
  // The value is the text between the next two quotes, returned as it stands: backslash escapes
  // are not decoded.
  const auto open = document.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = document.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(document.substr(open + 1, close - open - 1));
}

// Version, url and sha256 are required, and lacking any of them gives no manifest at all. Notes
// are optional, and empty notes count as none.
std::optional<UpdateManifest> parse_update_manifest(std::string_view document) {
  const auto version_text = json_string_field(document, "version");
  if (!version_text) return std::nullopt;
  const auto version = UpdateVersion::parse(*version_text);
  if (!version) return std::nullopt;
  auto url = json_string_field(document, "url");
  if (!url) return std::nullopt;
  const auto sha_text = json_string_field(document, "sha256");
  if (!sha_text) return std::nullopt;
  auto sha256 = paint_core::utf8::ascii_lower(*sha_text);
  if (url->empty() || sha256.empty()) return std::nullopt;
  auto notes = json_string_field(document, "notes");
  if (notes && notes->empty()) notes.reset();
  return UpdateManifest{std::move(*url), std::move(sha256), std::move(notes), *version};
}

// An asset with its own scheme is used as it is; others are placed under the manifest's scheme and
// host. With a manifest at /app/latest.json, "a.zip" becomes /app/a.zip, "/a.zip" stays at the
// root, and "app/a.zip" becomes /app/a.zip without repeating the folder.
std::optional<std::string> resolve_manifest_asset_url(std::string_view manifest_url, std::string_view asset_url) {
  const std::string_view asset = paint_core::utf8::trim_white_space(asset_url);
  if (asset.empty()) return std::nullopt;

  if (const auto sep = asset.find("://"); sep != std::string_view::npos && sep > 0) {
    bool scheme_like = true;
    for (char c : asset.substr(0, sep)) scheme_like = scheme_like && is_scheme_char(c);
    if (scheme_like) return std::string(asset);
  }

  const std::string_view manifest = paint_core::utf8::trim_white_space(manifest_url);
  const auto sep = manifest.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view after_scheme = manifest.substr(sep + 3);
  const auto host_end = after_scheme.find('/');
  const std::string_view host = after_scheme.substr(0, host_end);
  if (host.empty()) return std::nullopt;
  // Scheme, the three characters of "://", and the host with its port if it has one.
  const std::string origin = std::string(manifest.substr(0, sep + 3 + host.size()));
  const std::string_view manifest_path =
      host_end == std::string_view::npos ? std::string_view("/") : after_scheme.substr(host_end);

  if (asset.front() == '/') return origin + std::string(asset);

  const auto last_slash = manifest_path.rfind('/');
  const std::string_view directory = last_slash == std::string_view::npos || last_slash <= 1
                                         ? std::string_view("/")
                                         : manifest_path.substr(0, last_slash);
  // For the directory "/releases/app" this ends up as "app", the name compared with the asset's
  // first segment.
  std::string_view last_segment = trim_slashes(directory);
  if (const auto cut = last_segment.rfind('/'); cut != std::string_view::npos) {
    last_segment = last_segment.substr(cut + 1);
  }
  const std::string_view first_segment = asset.substr(0, asset.find('/'));

  if ((!last_segment.empty() && last_segment == first_segment) || directory == "/") {
    return origin + "/" + std::string(asset);
  }
  // Trailing slashes go so that the one added below is not doubled.
  std::string_view dir = directory;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return origin + std::string(dir) + "/" + std::string(asset);
}

std::optional<UpdateManifest> with_resolved_download_url(UpdateManifest manifest, std::string_view manifest_url) {
  auto resolved = resolve_manifest_asset_url(manifest_url, manifest.download_url);
  if (!resolved) return std::nullopt;
  manifest.download_url = std::move(*resolved);
  return manifest;
}

std::optional<UpdateManifest> check_for_update(UpdateVersion current, std::string_view manifest_url,
                                               const UpdateNetworkLimits& limits) {
  auto manifest = fetch_manifest(manifest_url, limits);
  // An equal or older version gives nullopt, and so does a failed fetch; the manual check below
  // tells the two apart.
  if (!manifest || !(manifest->version > current)) return std::nullopt;
  return manifest;
}

ManualCheckResult manual_check_for_update(UpdateVersion current, std::string_view manifest_url,
                                          const UpdateNetworkLimits& limits) {
  auto manifest = fetch_manifest(manifest_url, limits);
  if (!manifest) return {ManualCheckResult::Failed{}};
  if (!(manifest->version > current)) return {ManualCheckResult::UpToDate{}};
  return {ManualCheckResult::Available{std::move(*manifest)}};
}

// ---- state ----

bool UpdateCheckState::busy() const { return is<Checking>() || is<Downloading>() || is<Installing>(); }

// A failed download keeps its manifest, so it can be tried again without a new check. The pointer
// leads into this state and is invalid once the state changes.
const UpdateManifest* UpdateCheckState::downloadable_manifest() const {
  if (const auto* available = std::get_if<Available>(&value)) return &available->manifest;
  if (const auto* failed = std::get_if<DownloadFailed>(&value)) return &failed->manifest;
  return nullptr;
}

std::string UpdateCheckState::label(const InterfaceTexts& texts) const {
  const std::string update(texts.update);
  return std::visit(Overloaded{
                        [&](const Idle&) { return std::string(update); },
                        [&](const Checking&) { return update + "..."; },
                        [&](const UpToDate&) { return std::string(texts.up_to_date); },
                        [&](const Available& s) { return update + " " + s.manifest.version.to_string(); },
                        [&](const Downloading& s) { return update + " " + std::to_string(s.progress) + "%"; },
                        [&](const Installing&) { return update + "..."; },
                        [&](const CheckFailed&) { return std::string(texts.update_check_failed); },
                        [&](const DownloadFailed&) { return std::string(texts.update_check_failed); },
                    },
                    value);
}

// ---- channel ----

bool UpdateSender::send(UpdateMessage message) const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  // Read under the same lock that disconnect uses, so a message is either queued for a live
  // receiver or refused with false.
  if (!shared_->receiver_alive) return false;
  shared_->queue.push_back(std::move(message));
  return true;
}

UpdateReceiver& UpdateReceiver::operator=(UpdateReceiver&& other) noexcept {
  if (this != &other) {
    // The old channel is closed before the new one is taken over, so its senders see false instead
    // of filling a queue that nobody reads.
    disconnect();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

UpdateReceiver::~UpdateReceiver() { disconnect(); }

void UpdateReceiver::disconnect() {
  if (!shared_) return;
  // Declared outside the locked block so that the leftover messages are destroyed after the mutex
  // is released.
  std::deque<UpdateMessage> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
  }
  // Released only after the lock is gone, since the mutex lives in this shared object and this may
  // be its last owner.
  shared_.reset();
}

// Never waits for a message: an empty queue or a disconnected receiver gives nullopt at once.
std::optional<UpdateMessage> UpdateReceiver::try_recv() {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  if (shared_->queue.empty()) return std::nullopt;
  UpdateMessage message = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return message;
}

std::vector<UpdateMessage> UpdateReceiver::drain() {
  std::vector<UpdateMessage> out;
  if (!shared_) return out;
  std::deque<UpdateMessage> taken;
  {
    std::lock_guard lock(shared_->mutex);
    // The whole queue is taken in one short lock, oldest first; messages sent during the moves
    // below wait for the next call.
    taken.swap(shared_->queue);
  }
  out.reserve(taken.size());
  for (auto& message : taken) out.push_back(std::move(message));
  return out;
}

UpdateChannel UpdateChannel::open() {
  auto shared = std::make_shared<update_channel_detail::Shared>();
  return UpdateChannel{UpdateSender(shared), UpdateReceiver(shared)};
}

// ---- folders and digests ----

std::filesystem::path update_workdir(const std::filesystem::path& cache, const UpdateVersion& version) {
  // Each version has its own folder, for example zorvel/update/1.4.0 under the cache.
  return cache / "zorvel" / "update" / version.to_string();
}

std::optional<std::filesystem::path> user_cache_folder() {
  // A relative XDG_CACHE_HOME is ignored, as the XDG specification asks, and HOME is tried
  // instead.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return std::filesystem::path(cache);
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / ".cache";
}

bool sha256_matches(std::string_view expected, std::string_view actual) {
  const std::string a = paint_core::utf8::ascii_lower(paint_core::utf8::trim_white_space(expected));
  const std::string b = paint_core::utf8::ascii_lower(paint_core::utf8::trim_white_space(actual));
  // Two empty digests do not match, so a missing digest cannot pass as equal.
  return !a.empty() && !b.empty() && a == b;
}

// ---- workers ----

void run_auto_check(const UpdateSender& tx, const std::function<void()>& repaint, const UpdateSettings& settings) {
  auto manifest = check_for_update(current_version(), settings.manifest_url, settings.limits);
  // Sent even when there is no update, so the receiver learns that the check has ended.
  tx.send({UpdateMessage::AutoCheckFinished{std::move(manifest)}});
  call(repaint);
}

void run_manual_check(const UpdateSender& tx, const std::function<void()>& repaint, const UpdateSettings& settings) {
  auto result = manual_check_for_update(current_version(), settings.manifest_url, settings.limits);
  tx.send({UpdateMessage::ManualCheckFinished{std::move(result)}});
  call(repaint);
}

// The arguments are taken by value so that a worker thread owns them for the whole download.
void run_download(UpdateSender tx, std::function<void()> repaint, UpdateManifest manifest,
                  std::filesystem::path work_dir, UpdateNetworkLimits limits) {
  // Captures tx and repaint by reference, so it must not be used after this function returns.
  const UpdateProgressReporter progress = [&](std::uint8_t percent) {
    tx.send({UpdateMessage::DownloadProgress{percent}});
    call(repaint);
  };
  auto staged = download_and_stage(manifest, work_dir, progress, limits);
  if (staged) {
    // The manifest and folder are moved out only now, when the download that reads them has
    // returned.
    tx.send({UpdateMessage::ReadyToInstall{std::move(*staged), std::move(work_dir), std::move(manifest)}});
  } else {
    // The reason is not shown: every failure reads "Update check failed".
    tx.send({UpdateMessage::DownloadFailed{std::move(manifest)}});
  }
  call(repaint);
}

}  // namespace zorvel
