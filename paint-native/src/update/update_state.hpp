#pragma once

// What the interface knows about self-update: this build's version, the version on offer,
// the state the badge and the About window show, and where checks go. The work itself is
// behind UpdateController; its pieces are declared in update.hpp.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chrome/localization.hpp"

namespace zorvel {

// Where the manifest lives, fixed at build time.
inline constexpr std::string_view UPDATE_MANIFEST_URL = ZORVEL_UPDATE_MANIFEST_URL;
inline constexpr std::chrono::seconds AUTO_UPDATE_CHECK_INTERVAL{21600};

// The version of this build, fixed at build time. Defined in a file of its own, so that
// the update's end-to-end test can link the same program under a later version.
std::string_view app_version();

// The manifest address checks go to: UPDATE_MANIFEST_URL, except that a test build takes
// ZORVEL_TEST_UPDATE_MANIFEST_URL from the environment when it is set (other builds never
// read it).
std::string default_manifest_url();

struct UpdateVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // "1.2.3", "1.4" (1.4.0), "2" (2.0.0); pre-release and build suffixes after "-" or
  // "+" are dropped. Surrounding white space is allowed, anything else is not.
  static std::optional<UpdateVersion> parse(std::string_view text);

  // major.minor.patch in decimal.
  std::string to_string() const;

  friend auto operator<=>(const UpdateVersion&, const UpdateVersion&) = default;
};

// The version of this build; aborts if the build constant does not parse, which is a
// build fault rather than a runtime condition.
UpdateVersion current_version();

// A version on offer, as the manifest describes it (parse_update_manifest in update.hpp).
struct UpdateManifest {
  std::string download_url;
  std::string sha256;                // lower-cased, never empty
  std::optional<std::string> notes;  // never an empty string
  UpdateVersion version;

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// Keeps a stalled server from holding a worker forever. Tests shorten these.
struct UpdateNetworkLimits {
  std::chrono::milliseconds connect_timeout{30000};
  long low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_time{60};
  // Manifests and downloads come over HTTPS only, redirects included (tests that serve plain
  // HTTP on this machine turn it off).
  bool https_only = true;
  // A manifest is a few lines: a server that sends more is not answering with one.
  std::size_t max_manifest_bytes = std::size_t{64} << 10;
  // No bundle of this program comes near it; a longer download is stopped.
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
};

// Where update checks and downloads go; the build's manifest address unless changed.
struct UpdateSettings {
  std::string manifest_url{default_manifest_url()};
  UpdateNetworkLimits limits{};
};

// What the interface shows about updates.
struct UpdateCheckState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Available {
    UpdateManifest manifest;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Downloading {
    UpdateManifest manifest;
    std::uint8_t progress = 0;
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  struct Installing {
    friend bool operator==(const Installing&, const Installing&) = default;
  };
  struct CheckFailed {
    friend bool operator==(const CheckFailed&, const CheckFailed&) = default;
  };
  struct DownloadFailed {
    UpdateManifest manifest;
    friend bool operator==(const DownloadFailed&, const DownloadFailed&) = default;
  };

  std::variant<Idle, Checking, UpToDate, Available, Downloading, Installing, CheckFailed, DownloadFailed> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // Checking, Downloading or Installing: no new check or download may start.
  bool busy() const;
  // The manifest a download can start from: held by Available and DownloadFailed.
  const UpdateManifest* downloadable_manifest() const;

  // "Update", "Update...", "Up to date", "Update 1.2.3", "Update 60%",
  // "Update check failed" (English).
  std::string label(const InterfaceTexts& texts) const;

  friend bool operator==(const UpdateCheckState&, const UpdateCheckState&) = default;
};

}  // namespace zorvel
