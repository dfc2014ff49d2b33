// The update controller: starts the workers and applies what they send on the main thread.

#include "update/update_controller.hpp"

#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "update/update.hpp"

namespace zorvel {
namespace {

// Starts `body` on a detached thread; false when no thread could be created.
template <class F>
bool start_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Applies one message to the state. ReadyToInstall changes nothing but `running` and is
// handed back for the installation.
std::optional<UpdateMessage::ReadyToInstall> apply_message(UpdateCheckState& state, bool& running,
                                                           UpdateMessage message) {
  using State = UpdateCheckState;
  using Msg = UpdateMessage;
  return std::visit(
      Overloaded{
          [&](Msg::AutoCheckFinished& m) -> std::optional<Msg::ReadyToInstall> {
            running = false;
            // A result arriving during a manual check or a download must not undo it.
            if (m.manifest && !state.busy()) state = {State::Available{std::move(*m.manifest)}};
            return std::nullopt;
          },
          [&](Msg::ManualCheckFinished& m) -> std::optional<Msg::ReadyToInstall> {
            running = false;
            std::visit(Overloaded{
                           [&](ManualCheckResult::UpToDate&) { state = {State::UpToDate{}}; },
                           [&](ManualCheckResult::Available& a) { state = {State::Available{std::move(a.manifest)}}; },
                           [&](ManualCheckResult::Failed&) { state = {State::CheckFailed{}}; },
                       },
                       m.result.value);
            return std::nullopt;
          },
          [&](Msg::DownloadProgress& m) -> std::optional<Msg::ReadyToInstall> {
            if (auto* downloading = std::get_if<State::Downloading>(&state.value)) {
              downloading->progress = m.percent;
            }
            return std::nullopt;
          },
          [&](Msg::ReadyToInstall& m) -> std::optional<Msg::ReadyToInstall> {
            running = false;
            return std::move(m);
          },
          [&](Msg::DownloadFailed& m) -> std::optional<Msg::ReadyToInstall> {
            running = false;
            state = {State::DownloadFailed{std::move(m.manifest)}};
            return std::nullopt;
          },
      },
      message.value);
}

}  // namespace

UpdateController::UpdateController(std::function<void()> repaint, UpdateSettings settings)
    : repaint_(std::move(repaint)), settings_(std::move(settings)),
      channel_(std::make_unique<UpdateChannel>(UpdateChannel::open())) {}

UpdateController::~UpdateController() = default;

void UpdateController::repaint() const {
  if (repaint_) repaint_();
}

UpdateSender UpdateController::worker_sender() const { return channel_->tx; }

bool UpdateController::auto_check_due(TimePoint now) const {
  if (running_) return false;
  if (state_.is<UpdateCheckState::Downloading>() || state_.is<UpdateCheckState::Installing>()) {
    return false;
  }
  if (last_check_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_check_);
    if (elapsed < AUTO_UPDATE_CHECK_INTERVAL) return false;
  }
  return true;
}

bool UpdateController::maybe_start_auto_check(TimePoint now) {
  if (!auto_check_due(now)) return false;
  last_check_ = now;
  running_ = true;
  if (!start_detached(
          [tx = channel_->tx, repaint = repaint_, settings = settings_] { run_auto_check(tx, repaint, settings); })) {
    running_ = false;
    return false;
  }
  return true;
}

bool UpdateController::start_check() {
  if (busy()) return false;
  running_ = true;
  state_ = {UpdateCheckState::Checking{}};
  const bool started = start_detached(
      [tx = channel_->tx, repaint = repaint_, settings = settings_] { run_manual_check(tx, repaint, settings); });
  if (!started) {
    running_ = false;
    state_ = {UpdateCheckState::CheckFailed{}};
  }
  repaint();
  return started;
}

bool UpdateController::start_download() { return start_download(user_cache_folder()); }

bool UpdateController::start_download(std::optional<std::filesystem::path> cache) {
  const UpdateManifest* held = state_.downloadable_manifest();
  if (!held) return false;
  UpdateManifest manifest = *held;
  if (running_) return false;
  if (!cache) {
    state_ = {UpdateCheckState::DownloadFailed{std::move(manifest)}};
    repaint();
    return false;
  }
  auto work_dir = update_workdir(*cache, manifest.version);
  running_ = true;
  state_ = {UpdateCheckState::Downloading{manifest, 0}};
  const bool started =
      start_detached([tx = channel_->tx, repaint = repaint_, manifest, work_dir, limits = settings_.limits]() mutable {
        run_download(std::move(tx), std::move(repaint), std::move(manifest), std::move(work_dir), limits);
      });
  if (!started) {
    running_ = false;
    state_ = {UpdateCheckState::DownloadFailed{std::move(manifest)}};
  }
  repaint();
  return started;
}

bool UpdateController::drain(const std::function<bool()>& may_quit) {
  for (UpdateMessage& message : channel_->rx.drain()) {
    const auto ready = apply_message(state_, running_, std::move(message));
    repaint();
    if (!ready) continue;
    // Nobody is asked about unsaved work for a hand-over that cannot happen (a run from the
    // build tree, a bundle in a folder the user cannot write with no pkexec to ask for rights).
    const auto params = update_install_params(*ready);
    if (!params) {
      note_in_update_log(ready->work_dir, "not installed: " + params.error());
      state_.value = UpdateCheckState::DownloadFailed{ready->manifest};
      continue;
    }
    // The hand-over ends this process: unsaved work is asked about first, and a cancel
    // keeps the program running with the same version still on offer.
    if (!may_quit()) {
      state_.value = UpdateCheckState::Available{ready->manifest};
      continue;
    }
    const auto launched = launch_installer(*params);
    if (launched) {
      state_ = {UpdateCheckState::Installing{}};
      return true;
    }
    // The work folder stays; the download may be tried again.
    note_in_update_log(ready->work_dir, "not installed: " + launched.error());
    state_ = {UpdateCheckState::DownloadFailed{ready->manifest}};
  }
  return false;
}

}  // namespace zorvel
