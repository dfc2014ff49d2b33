#include <turbojpeg.h>

// libjpeg's own API for encoding: it takes rows a band at a time, so the picture goes from
// the tiles to the encoder without a whole-image buffer.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs.hpp"

namespace paint_core::codec {
namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

constexpr int JPEG_QUALITY = 75;
constexpr std::uint32_t JPEG_MAX_SIDE = 65535;

PaintError library_error(std::string_view what, void* handle) {
  return PaintError::image(std::string(what) + ": " + tjGetErrorStr2(handle));
}

// The library reports a cut-off file only as a warning (and pads the missing part with
// grey); a file that ends early is damaged, whereas other warnings, such as stray bytes
// between markers, are common in files every viewer opens.
bool is_truncation_warning(std::string_view message) {
  return message.find("Premature end") != std::string_view::npos ||
         message.find("premature end") != std::string_view::npos;
}

// Adobe applications, which write nearly all CMYK JPEGs, store the inks inverted.
// Works in place: each pixel is read before it is written.
void inverted_cmyk_to_rgba(const std::uint8_t* cmyk, std::uint8_t* rgba, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i, cmyk += 4, rgba += 4) {
    const unsigned k = cmyk[3];
    rgba[0] = static_cast<std::uint8_t>((cmyk[0] * k + 127) / 255);
    rgba[1] = static_cast<std::uint8_t>((cmyk[1] * k + 127) / 255);
    rgba[2] = static_cast<std::uint8_t>((cmyk[2] * k + 127) / 255);
    rgba[3] = 255;
  }
}

}  // namespace

std::expected<ImageDocument, PaintError> decode_jpeg(const Source& source) {
  // The library decodes from one buffer holding the whole file.
  std::span<const std::uint8_t> data = source.memory();
  ScratchBuffer file_copy;
  if (!source.in_memory()) {
    if (source.size() > MAX_DECODE_BYTES) {
      return std::unexpected(PaintError::image("JPEG decoding error: the file is larger than the " +
                                               std::to_string(MAX_DECODE_BYTES >> 20) + " MiB memory limit"));
    }
    auto buffer = ScratchBuffer::allocate(source.size());
    if (!buffer) return std::unexpected(buffer.error());
    file_copy = std::move(*buffer);
    if (auto read = source.read_exact(0, file_copy.data(), source.size(), "JPEG decoding error: the file is truncated");
        !read) {
      return std::unexpected(read.error());
    }
    data = {file_copy.data(), source.size()};
  }

  Handle handle(tjInitDecompress());
  if (!handle) return std::unexpected(PaintError::image("Not enough memory for the JPEG decoder"));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // A file cut off inside its header can come back as a success with no size.
  if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::unexpected(library_error("JPEG decoding error", handle.get()));
  }
  auto doc = allocate_document(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!doc) return std::unexpected(doc.error());

  const std::size_t row_bytes = std::size_t(width) * 4;
  auto pixels = ScratchBuffer::allocate(row_bytes * std::size_t(height));
  if (!pixels) return std::unexpected(pixels.error());
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // Grey and YCbCr come out as RGB with alpha 255; scans are limited so a hostile
  // progressive file cannot keep the decoder busy for minutes.
  if (tjDecompress2(handle.get(), data.data(), data.size(), pixels->data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_LIMITSCANS) != 0) {
    if (tjGetErrorCode(handle.get()) == TJERR_FATAL || is_truncation_warning(tjGetErrorStr2(handle.get()))) {
      return std::unexpected(library_error("JPEG decoding error", handle.get()));
    }
  }

  if (cmyk) {
    std::uint8_t* p = pixels->data();
    inverted_cmyk_to_rgba(p, p, std::uint64_t(width) * std::uint64_t(height));
  }
  write_rows(*doc, 0, static_cast<std::uint32_t>(height), pixels->data(), row_bytes);
  return doc;
}

namespace {

struct EncoderError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void leave_encoder(j_common_ptr info) {
  auto* error = reinterpret_cast<EncoderError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Everything longjmp may skip lives in this plain struct, set up before setjmp.
struct Encoder {
  jpeg_compress_struct info{};
  EncoderError error{};
  unsigned char* output = nullptr;
  unsigned long output_size = 0;
  bool created = false;
  ~Encoder() {
    if (created) jpeg_destroy_compress(&info);
    std::free(output);
  }
};

struct FreeDeleter {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};

struct EncodedRows {
  std::unique_ptr<unsigned char, FreeDeleter> bytes;
  std::size_t size = 0;
};

constexpr std::uint32_t MCU_ROWS = 16;  // one row of 4:2:0 blocks
// Stripes of the picture are encoded on their own, a thread each. Their height is a multiple of
// eight block rows: restart markers count modulo 8, so the markers inside every stripe are then
// numbered as in one scan over the whole picture.
constexpr std::uint32_t STRIPE_STEP = 8 * MCU_ROWS;
// Pictures taller than this get restart markers, however many stripes they are cut into.
constexpr std::uint32_t STRIPE_MIN_ROWS = 2 * STRIPE_STEP;
// Stripes per thread: enough that a thread slowed by other programs holds up little, few enough
// that setting up each stripe's encoder costs little.
constexpr std::uint32_t STRIPES_PER_THREAD = 2;

// Rows [top, top + rows) as a JPEG file of their own. With restarts, a restart marker follows
// every row of blocks, so that such stripes joined with the right markers form one scan; each
// block is coded as in one pass over the whole picture, so the pixels decode the same.
bool encode_rows(const ImageDocument& document, std::uint32_t top, std::uint32_t rows, bool restarts,
                 EncodedRows& encoded, std::string& message) {
  const std::size_t row_bytes = std::size_t{document.width()} * 4;
  std::vector<std::uint8_t> band(row_bytes * MCU_ROWS);
  JSAMPROW band_rows[MCU_ROWS];
  for (std::uint32_t i = 0; i < MCU_ROWS; ++i) band_rows[i] = band.data() + row_bytes * i;

  Encoder encoder;
  encoder.info.err = jpeg_std_error(&encoder.error.manager);
  encoder.error.manager.error_exit = leave_encoder;
  if (setjmp(encoder.error.jump) != 0) {
    message = encoder.error.message;
    return false;
  }
  jpeg_create_compress(&encoder.info);
  encoder.created = true;
  jpeg_mem_dest(&encoder.info, &encoder.output, &encoder.output_size);
  encoder.info.image_width = document.width();
  encoder.info.image_height = rows;
  // RGBX: the alpha byte is skipped, colours are kept as stored, nothing is composited.
  encoder.info.input_components = 4;
  encoder.info.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&encoder.info);
  jpeg_set_quality(&encoder.info, JPEG_QUALITY, TRUE);
  // 4:2:0 and the accurate integer transform, as the TurboJPEG encoder chooses them.
  encoder.info.comp_info[0].h_samp_factor = 2;
  encoder.info.comp_info[0].v_samp_factor = 2;
  encoder.info.dct_method = JDCT_ISLOW;
  if (restarts) encoder.info.restart_in_rows = 1;
  jpeg_start_compress(&encoder.info, TRUE);
  for (std::uint32_t y = 0; y < rows; y += MCU_ROWS) {
    const std::uint32_t count = std::min(MCU_ROWS, rows - y);
    read_rows(document, top + y, count, band.data(), row_bytes);
    std::uint32_t written = 0;
    while (written < count) written += jpeg_write_scanlines(&encoder.info, band_rows + written, count - written);
  }
  jpeg_finish_compress(&encoder.info);
  encoded.bytes.reset(std::exchange(encoder.output, nullptr));
  encoded.size = encoder.output_size;
  return true;
}

// Where a file from encode_rows has its entropy-coded data: from the end of the scan header to
// the end-of-image marker. Also the offset of the frame header's height, when there is one.
struct ScanLayout {
  std::size_t data = 0, end = 0, height = 0;
};

std::optional<ScanLayout> scan_layout(const EncodedRows& encoded) {
  const unsigned char* bytes = encoded.bytes.get();
  const std::size_t size = encoded.size;
  ScanLayout layout;
  // Markers with a length follow the start-of-image marker up to the scan header.
  for (std::size_t pos = 2; pos + 4 <= size && bytes[pos] == 0xFF;) {
    const std::size_t length = std::size_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
    if (bytes[pos + 1] == 0xC0) layout.height = pos + 5;
    if (bytes[pos + 1] == 0xDA) {
      layout.data = pos + 2 + length;
      layout.end = size - 2;
      if (layout.data > layout.end || bytes[size - 2] != 0xFF || bytes[size - 1] != 0xD9) return std::nullopt;
      return layout;
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, PaintError> encode_jpeg(const ImageDocument& document, Sink& sink, unsigned threads) {
  if (document.empty()) return std::unexpected(PaintError::image("JPEG encoding error: the image is empty"));
  const std::uint32_t width = document.width(), height = document.height();
  if (width > JPEG_MAX_SIDE || height > JPEG_MAX_SIDE) {
    return std::unexpected(PaintError::image("JPEG encoding error: the image is larger than " +
                                             std::to_string(JPEG_MAX_SIDE) + " pixels on a side"));
  }
  auto failure = [](const std::string& message) {
    return std::unexpected(PaintError::image("JPEG encoding error: " + message));
  };

  // The stripes depend on the number of threads, the file does not.
  if (threads == 0) threads = worker_threads();
  const bool restarts = height > STRIPE_MIN_ROWS;
  const std::uint32_t wanted = std::max(1u, threads * STRIPES_PER_THREAD);
  const std::uint32_t stripe_rows =
      std::max(STRIPE_MIN_ROWS, ((height + wanted - 1) / wanted + STRIPE_STEP - 1) / STRIPE_STEP * STRIPE_STEP);
  const std::uint32_t stripes = (height + stripe_rows - 1) / stripe_rows;
  if (stripes == 1) {
    EncodedRows encoded;
    std::string message;
    if (!encode_rows(document, 0, height, restarts, encoded, message)) return failure(message);
    sink.expect(encoded.size);
    return sink.write(encoded.bytes.get(), encoded.size);
  }

  std::vector<EncodedRows> encoded(stripes);
  std::vector<std::string> messages(stripes);
  std::optional<PaintError> write_error;
  auto encode = [&](std::size_t i, unsigned) {
    const auto top = static_cast<std::uint32_t>(i * stripe_rows);
    return encode_rows(document, top, std::min(stripe_rows, height - top), true, encoded[i], messages[i]);
  };
  auto write = [&](std::size_t i) {
    const auto layout = scan_layout(encoded[i]);
    if (!layout || (i == 0 && layout->height == 0)) {
      messages[i] = "the encoder wrote an unexpected layout";
      return false;
    }
    unsigned char* bytes = encoded[i].bytes.get();
    std::expected<void, PaintError> written;
    if (i == 0) {
      // The first stripe's headers serve for the whole picture, with its full height.
      bytes[layout->height] = static_cast<unsigned char>(height >> 8);
      bytes[layout->height + 1] = static_cast<unsigned char>(height);
      written = sink.write(bytes, layout->data);
    }
    if (written) written = sink.write(bytes + layout->data, layout->end - layout->data);
    // Between stripes, the restart marker that closes the stripe's last row of blocks.
    static constexpr unsigned char RESTART_7[2] = {0xFF, 0xD7}, END_OF_IMAGE[2] = {0xFF, 0xD9};
    if (written) written = sink.write(i + 1 < stripes ? RESTART_7 : END_OF_IMAGE, 2);
    encoded[i] = {};
    if (!written) write_error = written.error();
    return written.has_value();
  };
  if (!run_in_order(stripes, threads, encode, write)) {
    if (write_error) return std::unexpected(*write_error);
    for (const std::string& message : messages) {
      if (!message.empty()) return failure(message);
    }
    return failure("not enough memory");
  }
  return {};
}

}  // namespace paint_core::codec
