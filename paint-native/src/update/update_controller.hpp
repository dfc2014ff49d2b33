#pragma once

// UpdateController: self-update as the rest of the program sees it. It owns the state the
// badge and the About window show, the channel the workers report through, whether a worker
// runs, when the last automatic check started and where checks go. What it runs is declared
// in update.hpp, which the rest of the program never includes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "update/update_state.hpp"

namespace zorvel {

struct UpdateChannel;
class UpdateSender;

class UpdateController {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Workers call `repaint` after every message they send, and may do so after the
  // controller is gone; the controller calls it for every message it applies.
  explicit UpdateController(std::function<void()> repaint, UpdateSettings settings = {});
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;
  ~UpdateController();

  const UpdateCheckState& state() const { return state_; }
  // A worker runs, or the state is Checking, Downloading or Installing: no check or
  // download starts now.
  bool busy() const { return running_ || state_.busy(); }
  bool worker_running() const { return running_; }
  std::optional<TimePoint> last_auto_check() const { return last_check_; }
  UpdateSettings& settings() { return settings_; }

  // Every frame: when an automatic check is due, records `now` and starts it; the state is
  // left alone. True when a worker started.
  bool maybe_start_auto_check(TimePoint now);
  // Nothing running, no download or installation under way, and a whole interval since the
  // last automatic check (or none yet).
  bool auto_check_due(TimePoint now) const;
  // The next automatic check waits a whole interval from `now`.
  void postpone_auto_check(TimePoint now) { last_check_ = now; }

  // The About window's button: a manual check; the state becomes Checking.
  bool start_check();
  // The badge and the About window: downloads the version held by Available or
  // DownloadFailed into the cache folder given (the user's by default); the state becomes
  // Downloading at 0 %, or DownloadFailed at once without one.
  bool start_download();
  bool start_download(std::optional<std::filesystem::path> cache);

  // Applies what the workers sent since the last call. A staged download that this process
  // can install is handed over to the installer once `may_quit` (the unsaved-work question)
  // agrees; true then: the installer waits for this process, which must close at once.
  // A cancel keeps the version on offer; a failed hand-over leaves DownloadFailed and the
  // staged files where they are, and says why in the work folder's updater.log.
  [[nodiscard]] bool drain(const std::function<bool()>& may_quit);

  // The sending end the workers get. Tests send through it what a worker would.
  UpdateSender worker_sender() const;
  // Puts the controller where earlier work would have left it, for tests.
  void set_state_for_test(UpdateCheckState state, bool worker_running = false) {
    state_ = std::move(state);
    running_ = worker_running;
  }

 private:
  void repaint() const;

  std::function<void()> repaint_;
  UpdateSettings settings_;
  std::unique_ptr<UpdateChannel> channel_;
  UpdateCheckState state_;
  bool running_ = false;
  std::optional<TimePoint> last_check_;
};

}  // namespace zorvel
