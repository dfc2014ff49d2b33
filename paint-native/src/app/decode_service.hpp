#pragma once

// Decoding outside bytes (files, clipboard images) away from the frames. The desktop's
// service decodes in a limited helper process (desktop/decode_process.hpp), so a hostile or
// heavy file can neither freeze the window nor end the program; the in-process service
// (tests, checks) decodes with the document library before start returns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "paint_core/document.hpp"

namespace zorvel {

using DecodeResult = std::expected<paint_core::ImageDocument, paint_core::PaintError>;

// What to decode: a file by its path (the reader chosen by its extension), or encoded bytes
// whose format is recognised from their leading bytes.
struct DecodeInput {
  std::optional<std::filesystem::path> file;
  std::vector<std::uint8_t> bytes;

  static DecodeInput from_file(std::filesystem::path path) { return DecodeInput{std::move(path), {}}; }
  static DecodeInput from_bytes(std::vector<std::uint8_t> bytes) { return DecodeInput{std::nullopt, std::move(bytes)}; }
};

class DecodeJob {
 public:
  virtual ~DecodeJob() = default;  // a job still running is stopped
  // The result once the decoder is done, handed out once; none until then.
  virtual std::optional<DecodeResult> take_result() = 0;
  // The share of the input read so far, 0 to 1, when the decoder can tell.
  virtual std::optional<float> progress() const { return std::nullopt; }
};

class DecodeService {
 public:
  virtual ~DecodeService() = default;
  // when_done is called once the result is there, on any thread, possibly before start
  // returns; it must not touch the application.
  virtual std::unique_ptr<DecodeJob> start(DecodeInput input, std::function<void()> when_done = {}) = 0;
  // Called now and then from the main thread while no decode runs: a moment to get ready for
  // the next start.
  virtual void keep_ready() {}
};

// The document library's readers on the calling thread: the result is there when start returns.
class InProcessDecodeService final : public DecodeService {
 public:
  std::unique_ptr<DecodeJob> start(DecodeInput input, std::function<void()> when_done = {}) override;
};

// Only regular files are read, and none larger than any image that can be opened (twice the
// memory cap): a folder, a named pipe, a device, a socket or such a file is refused with an
// image error that says what it is, before anything opens it. Nothing for a file that may be
// read, or one that is not there (opening it tells why).
inline constexpr std::uint64_t MAX_FILE_BYTES = 2 * paint_core::ImageDocument::MEMORY_CAP;
std::optional<paint_core::PaintError> refuse_unreadable_file(const std::filesystem::path& path);
// The same for what an open descriptor refers to (the file may have been replaced meanwhile).
std::optional<paint_core::PaintError> refuse_unreadable_file(int fd);

}  // namespace zorvel
