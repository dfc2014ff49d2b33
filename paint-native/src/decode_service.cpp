/*
 * Decodes an image on the calling thread and hands back a job that already holds the result. A
 * path is first checked by its kind, so a folder, pipe or device is turned down with a message
 * before it is opened.
 */
#include "decode_service.hpp"

#include <sys/stat.h>

#include <utility>

namespace zorvel {

using paint_core::ImageDocument;
using paint_core::PaintError;

namespace {

class FinishedJob final : public DecodeJob {
 public:
  explicit FinishedJob(DecodeResult result) : result_(std::move(result)) {}
  // The exchange empties the slot, so the result is given out once and later calls return nullopt.
  std::optional<DecodeResult> take_result() override { return std::exchange(result_, std::nullopt); }

 private:
  std::optional<DecodeResult> result_;
};

}  // namespace

std::unique_ptr<DecodeJob> InProcessDecodeService::start(DecodeInput input, std::function<void()> when_done) {
  DecodeResult result = [&]() -> DecodeResult {
    if (!input.file) return ImageDocument::decode(input.bytes);
    if (auto refused = refuse_unreadable_kind(*input.file)) return std::unexpected(std::move(*refused));
    return ImageDocument::open(*input.file);
  }();
  // Runs before the caller has been given the job, so the callback cannot count on holding it yet.
  if (when_done) when_done();
  return std::make_unique<FinishedJob>(std::move(result));
}

std::optional<PaintError> refuse_unreadable_kind(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat, as for a missing path, is no refusal: start goes on to ImageDocument::open.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return PaintError::image("this is a folder, not an image file");
  if (S_ISFIFO(st.st_mode)) return PaintError::image("this is a named pipe, not an image file; it was not read");
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return PaintError::image("this is a device, not an image file; it was not read");
  }
  return PaintError::image("this is not a regular file; it was not read");
}

}  // namespace zorvel
