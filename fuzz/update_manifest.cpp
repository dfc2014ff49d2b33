// The update manifest comes from the network: versions, fields and the download address.

#include <string_view>

#include "fuzz_support.hpp"
#include "paint_core/utf8.hpp"
#include "update/update.hpp"

using zorvel::UpdateVersion;

// Each input goes through all the parsers in turn, and a refusal by one only skips the checks that
// need its result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto version = UpdateVersion::parse(text)) {
    // Compares parsed versions, not text, so another spelling of the same version passes; a failed
    // second parse counts as unequal.
    fuzz::require(UpdateVersion::parse(version->to_string()) == version, "a version does not read back");
  }

  const std::string repaired = paint_core::utf8::repair(text);
  fuzz::require(paint_core::utf8::is_valid(repaired), "repaired text is still not valid UTF-8");
  fuzz::require(paint_core::utf8::repair(repaired) == repaired, "repairing valid text changed it");

  if (auto manifest = zorvel::parse_update_manifest(text)) {
    fuzz::require(!manifest->download_url.empty(), "a manifest without a download address");
    fuzz::require(!manifest->sha256.empty(), "a manifest without a digest");
    for (char c : manifest->sha256) fuzz::require(c < 'A' || c > 'Z', "the digest is not lower-cased");
    // Absent notes pass; notes that are present but empty do not.
    fuzz::require(!manifest->notes || !manifest->notes->empty(), "empty notes kept");
    // The manifest is moved from here, so the checks on its own fields have to come first.
    const auto resolved =
        zorvel::with_resolved_download_url(std::move(*manifest), "https://updates.invalid/downloads/latest.json");
    fuzz::require(!resolved || resolved->download_url.find("://") != std::string::npos,
                  "a resolved address without a scheme");
  }

  // The first line as the manifest's own address, the rest as the asset's.
  const auto newline = text.find('\n');
  // The newline belongs to neither part: "a\nb" gives "a" and "b", and a newline at the very end
  // gives an empty second part.
  if (newline != std::string_view::npos) {
    const auto resolved = zorvel::resolve_manifest_asset_url(text.substr(0, newline), text.substr(newline + 1));
    fuzz::require(!resolved || resolved->find("://") != std::string::npos, "a resolved address without a scheme");
  }
  return 0;
}
