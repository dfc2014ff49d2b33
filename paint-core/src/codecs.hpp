#pragma once

// The image codecs behind ImageDocument::open, save, decode and encode: one source file per
// format, sharing the input, output and memory helpers declared here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "paint_core/document.hpp"

namespace paint_core::codec {

// Decoding refuses images whose document would need more than this; the same bound limits
// what a codec library may allocate for its own work.
inline constexpr std::uint64_t MAX_DECODE_BYTES = ImageDocument::MEMORY_CAP;

// The operating system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// What a reader says of a file of another kind, in libjpeg's words for it: "Not a PNG file:
// starts with 0x47 0x49", naming the first two of the file's leading bytes.
std::string not_a_file_of(std::string_view format, std::span<const std::uint8_t> leading);

// Fails with an image error when a width x height document, counted in the whole tiles it
// stores, would exceed MAX_DECODE_BYTES (PaintError::too_large), or is empty; called with the
// header's numbers before anything is allocated.
std::expected<void, PaintError> check_decode_size(std::uint64_t width, std::uint64_t height);
// check_decode_size, then a document of that size whose rows the decoder fills.
std::expected<ImageDocument, PaintError> allocate_document(std::uint64_t width, std::uint64_t height);

// Whole bands of rows, copied tile by tile: rows [y, y + rows) of the document from or to a
// buffer whose rows are `stride` bytes apart. Much faster than row by row for big images.
void write_rows(ImageDocument& document, std::uint32_t y, std::uint32_t rows, const std::uint8_t* src,
                std::size_t stride);
void read_rows(const ImageDocument& document, std::uint32_t y, std::uint32_t rows, std::uint8_t* dst,
               std::size_t stride);

// Anonymous memory for big temporary buffers, mapped on its own so that it goes back to the
// system at once when the buffer goes (a band of an encoded file can be tens of megabytes).
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ScratchBuffer(ScratchBuffer&& other) noexcept;
  ScratchBuffer& operator=(ScratchBuffer&& other) noexcept;
  ~ScratchBuffer();

  // An image error when the memory cannot be mapped.
  static std::expected<ScratchBuffer, PaintError> allocate(std::size_t size);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// Threads for work split by the codecs: one per core, within reason.
unsigned worker_threads();

// Work in numbered tasks: produce(task, worker) runs on one of up to `threads` threads (worker
// tells which, from 0), and consume(task) on the calling thread in task order, each as soon as
// its task is done. Stops at the first task for which either returns false and then returns
// false; every thread is joined before it returns. With one thread, or when none can be
// started, every task is produced on the calling thread first.
bool run_in_order(std::size_t tasks, unsigned threads,
                  const std::function<bool(std::size_t task, unsigned worker)>& produce,
                  const std::function<bool(std::size_t task)>& consume);

// Encoded input: bytes already in memory, or an open file read on demand.
class Source {
 public:
  static Source from_memory(std::span<const std::uint8_t> bytes);
  // The descriptor stays owned by the caller.
  static Source from_file(int fd, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // The whole input when it is in memory; empty for a file.
  std::span<const std::uint8_t> memory() const { return memory_; }

  // Reads up to n bytes at offset; fewer only at the end of the input.
  std::expected<std::size_t, PaintError> read_at(std::uint64_t offset, void* dst, std::size_t n) const;
  // Reads exactly n bytes at offset; a short read is the image error `truncated`.
  std::expected<void, PaintError> read_exact(std::uint64_t offset, void* dst, std::size_t n,
                                             std::string_view truncated) const;

 private:
  std::span<const std::uint8_t> memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Encoded output: appended to a byte vector, or written to a file descriptor through a buffer.
class Sink {
 public:
  explicit Sink(std::vector<std::uint8_t>& out) : out_(&out) {}
  // The descriptor stays owned by the caller.
  explicit Sink(int fd) : fd_(fd) {}

  // The expected total size, so that a vector is allocated once (and in huge pages).
  void expect(std::size_t total);
  std::expected<void, PaintError> write(const void* data, std::size_t n);
  // Hands buffered bytes to the file; a no-op for vectors.
  std::expected<void, PaintError> flush();

 private:
  std::vector<std::uint8_t>* out_ = nullptr;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

std::expected<ImageDocument, PaintError> decode_png(const Source& source);
// The PNG decoder for every file, without the fast reader that decode_png tries first; it
// produces every error message a PNG file can give.
std::expected<ImageDocument, PaintError> decode_png_general(const Source& source);
std::expected<ImageDocument, PaintError> decode_jpeg(const Source& source);
std::expected<ImageDocument, PaintError> decode_bmp(const Source& source);
std::expected<ImageDocument, PaintError> decode_tiff(const Source& source);

// How the PNG encoder divides its work: rows per band of the compressed stream, and threads
// compressing bands at once. Zero lets the encoder choose; the file depends only on band_rows.
struct PngEncodeOptions {
  std::uint32_t band_rows = 0;
  unsigned threads = 0;
};

// Each fails with an image error for an empty document.
std::expected<void, PaintError> encode_png(const ImageDocument& document, Sink& sink, PngEncodeOptions options = {});
// Pictures taller than 256 rows get a restart marker after every row of blocks and are encoded
// in stripes on `threads` threads (zero: one per core); the file does not depend on threads.
std::expected<void, PaintError> encode_jpeg(const ImageDocument& document, Sink& sink, unsigned threads = 0);
std::expected<void, PaintError> encode_bmp(const ImageDocument& document, Sink& sink);

// Rasterises an SVG file to fit SVG_BOX_WIDTH x SVG_BOX_HEIGHT.
std::expected<ImageDocument, PaintError> open_svg(const std::filesystem::path& path);
// The same from an open descriptor of the file at path (the caller's to close).
std::expected<ImageDocument, PaintError> open_svg(int fd, const std::filesystem::path& path);

inline constexpr float SVG_BOX_WIDTH = 900.0f;
inline constexpr float SVG_BOX_HEIGHT = 520.0f;

struct SvgFit {
  float scale;
  std::uint32_t width;
  std::uint32_t height;
};
// The scale that fits a drawing of the given size into the box, keeping its aspect ratio,
// and the pixel size it gets (rounded half away from zero, at least 1).
SvgFit svg_fit(double width, double height);

// Premultiplied to straight alpha, rounding to nearest; alpha 0 becomes transparent black.
Rgba unpremultiply(Rgba premultiplied);

// A 16-bit channel value scaled to 8 bits, rounded to nearest: every codec scales this way, so
// a picture reads the same from any format that stores 16 bits.
constexpr std::uint8_t channel_16_to_8(std::uint32_t v) { return static_cast<std::uint8_t>((v * 255 + 32767) / 65535); }
// The same for a 32-bit value; the product needs 64 bits.
constexpr std::uint8_t channel_32_to_8(std::uint32_t v) {
  return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + 2147483647) / 4294967295u);
}

}  // namespace paint_core::codec
