/*
 * Decodes on the calling thread and wraps the result in a job that is already finished, so callers
 * can poll it like a decode that runs elsewhere. A file passes a check of its type and size before
 * the reader opens it; bytes go straight to the decoder.
 */
#include "app/decode_service.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

namespace zorvel {

using paint_core::ImageDocument;
using paint_core::PaintError;

namespace {

class FinishedJob final : public DecodeJob {
 public:
  explicit FinishedJob(DecodeResult result) : result_(std::move(result)) {}
  // The exchange leaves nullopt behind; a plain move would leave the optional engaged, and a
  // second call would hand out a moved-from result.
  std::optional<DecodeResult> take_result() override { return std::exchange(result_, std::nullopt); }

 private:
  std::optional<DecodeResult> result_;
};

}  // namespace

std::unique_ptr<DecodeJob> InProcessDecodeService::start(DecodeInput input, std::function<void()> when_done) {
  DecodeResult result = [&]() -> DecodeResult {
    if (!input.file) return ImageDocument::decode(input.bytes);
    if (auto refused = refuse_unreadable_file(*input.file)) return std::unexpected(std::move(*refused));
    return ImageDocument::open(*input.file);
  }();
  // Runs before the caller holds the job, so the callback cannot count on having it.
  if (when_done) when_done();
  return std::make_unique<FinishedJob>(std::move(result));
}

namespace {

std::optional<PaintError> refuse_unreadable(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    // A file of exactly MAX_FILE_BYTES still passes; the size in the message is rounded down to
    // whole MiB.
    if (static_cast<std::uint64_t>(st.st_size) <= MAX_FILE_BYTES) return std::nullopt;
    return PaintError::image("the file is larger than any image that can be opened (" +
                             std::to_string(static_cast<std::uint64_t>(st.st_size) >> 20) + " MiB); it was not read");
  }
  if (S_ISDIR(st.st_mode)) return PaintError::image("this is a folder, not an image file");
  if (S_ISFIFO(st.st_mode)) return PaintError::image("this is a named pipe, not an image file; it was not read");
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return PaintError::image("this is a device, not an image file; it was not read");
  }
  return PaintError::image("this is not a regular file; it was not read");
}

}  // namespace

std::optional<PaintError> refuse_unreadable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return refuse_unreadable(st);
}

std::optional<PaintError> refuse_unreadable_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return refuse_unreadable(st);
}

}  // namespace zorvel
