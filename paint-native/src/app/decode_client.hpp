#pragma once

// The application's side of decoding what comes from outside (files opened, handed over or
// dropped, clipboard images): it hands the input to its DecodeService (decode_service.hpp),
// keeps the job it gets back, and every frame looks whether the job is done. While a decode
// runs, the status line says so and Escape or the status bar's cancel button stops it; the
// image being edited stays as it is until the result is in, and other tabs can be used.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/decode_service.hpp"
#include "app/input.hpp"
#include "chrome/localization.hpp"

namespace zorvel {

class PaintApp;

// The status line's words for a decode in progress, in the interface language.
struct DecodeTexts {
  std::string_view opening;  // followed by the file's name
  std::string_view pasting;
  std::string_view cancelled;

  static DecodeTexts for_language(paint_core::Language language);
  // In the language of the given interface texts (English if none matches).
  static DecodeTexts matching(const InterfaceTexts& texts);
};

// An open or a paste waiting for its decoder.
struct PendingDecode {
  std::unique_ptr<DecodeJob> job;
  // The tab the result goes to (made active again if the user moved on; the active tab when
  // it was closed meanwhile).
  std::uint64_t tab_id = 0;
  // Open: the file being read, and the files tried in turn when it fails.
  std::filesystem::path path;
  std::vector<std::filesystem::path> rest;
  // The result is shown on this frame at the earliest (the file given at launch waits
  // until the window has been shown).
  std::uint64_t show_from_frame = 0;
};

// What PaintApp holds of all this: the service and what waits for it, at most one open and
// one paste at a time (a new one replaces the one before, which stops).
struct DecodeWork {
  std::shared_ptr<DecodeService> service = std::make_shared<InProcessDecodeService>();
  std::optional<PendingDecode> open;
  std::optional<PendingDecode> paste;
  DecodeTexts texts = DecodeTexts::for_language(paint_core::Language::English);
};

namespace decode_client {

// Opens the first of the paths that reads into the active tab, in order; a failure is
// reported in the status line and the next path is tried. True when one was opened before
// this returns (always the case with the in-process service); otherwise the frames finish
// the work.
bool open_paths(PaintApp& app, std::vector<std::filesystem::path> paths);
// The same for a decode already started (the file given at launch, read while the window
// starts), shown from the given frame on.
void adopt_open(PaintApp& app, std::filesystem::path path, std::unique_ptr<DecodeJob> job,
                std::uint64_t show_from_frame);
// Decodes the clipboard's encoded image and pastes it as a selection.
void paste_bytes(PaintApp& app, std::vector<std::uint8_t> bytes);
// Every frame: shows what finished, stops the decodes on Escape, keeps the status line's
// progress up to date and asks for the frames that waiting needs.
void poll(PaintApp& app, const FrameKeys& keys);
// Stops every decode still running; the status line says so.
void cancel(PaintApp& app);
bool busy(const PaintApp& app);

}  // namespace decode_client
}  // namespace zorvel
