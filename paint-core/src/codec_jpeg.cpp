// libjpeg's own API both ways: it hands over and takes rows a band at a time, so pictures go
// between the tiles and the codec without a whole-image buffer.
// jpeglib.h uses FILE and size_t without including their headers.
#include <cstdio>

#include <jerror.h>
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

constexpr int JPEG_QUALITY = 75;
// libjpeg refuses longer sides, in either direction.
constexpr std::uint32_t JPEG_MAX_SIDE = JPEG_MAX_DIMENSION;
// What every file may use besides its tiles: a few rows of blocks, even for the widest picture.
constexpr std::size_t MIN_WORKING_BYTES = std::size_t{32} << 20;
// A hostile progressive file can hold thousands of tiny scans, each a pass over the whole picture.
constexpr int MAX_SCANS = 500;

PaintError side_error(std::string_view what, std::uint64_t width, std::uint64_t height) {
  return PaintError::image(std::string(what) + ": the image is " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels, more than the " + std::to_string(JPEG_MAX_SIDE) +
                           " pixels a side that JPEG allows");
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

struct LibraryError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void leave_library(j_common_ptr info) {
  auto* error = reinterpret_cast<LibraryError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// The library reports a file that ends early only as a warning, and goes on decoding grey;
// such a file is damaged. Other warnings, such as stray bytes between markers, are common in
// files every viewer opens, and are passed over.
void on_decoder_message(j_common_ptr info, int level) {
  const int code = info->err->msg_code;
  if (level == -1 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) leave_library(info);
}

void limit_scans(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > MAX_SCANS) {
    auto* error = reinterpret_cast<LibraryError*>(info->err);
    error->manager.msg_code = 0;  // not one of the library's own messages
    std::snprintf(error->message, sizeof error->message, "the progressive image has more than %d scans", MAX_SCANS);
    std::longjmp(error->jump, 1);
  }
}

// A file read a block at a time, rather than whole into memory.
struct FileInput {
  jpeg_source_mgr manager{};  // first, so the library's pointer to it is one to the whole
  const Source* source = nullptr;
  std::uint64_t offset = 0;
  std::vector<JOCTET> buffer;
  std::optional<PaintError> io_error;

  void attach(j_decompress_ptr info, const Source& input) {
    source = &input;
    buffer.resize(std::size_t{64} << 10);
    manager.init_source = [](j_decompress_ptr) {};
    manager.fill_input_buffer = fill;
    manager.skip_input_data = skip;
    manager.resync_to_restart = jpeg_resync_to_restart;
    manager.term_source = [](j_decompress_ptr) {};
    info->src = &manager;
  }

  static boolean fill(j_decompress_ptr info) {
    auto* self = reinterpret_cast<FileInput*>(info->src);
    auto got = self->source->read_at(self->offset, self->buffer.data(), self->buffer.size());
    if (!got) {
      self->io_error = got.error();
      ERREXIT(info, JERR_FILE_READ);
    }
    if (*got == 0) {
      // As the library's own sources do: an end-of-image marker where the file stops.
      self->buffer[0] = 0xFF;
      self->buffer[1] = JPEG_EOI;
      *got = 2;
      WARNMS(info, JWRN_JPEG_EOF);
    } else {
      self->offset += *got;
    }
    self->manager.next_input_byte = self->buffer.data();
    self->manager.bytes_in_buffer = *got;
    return TRUE;
  }

  static void skip(j_decompress_ptr info, long count) {
    auto* self = reinterpret_cast<FileInput*>(info->src);
    if (count <= 0) return;
    const auto n = static_cast<std::size_t>(count);
    if (n <= self->manager.bytes_in_buffer) {
      self->manager.next_input_byte += n;
      self->manager.bytes_in_buffer -= n;
    } else {
      self->offset += n - self->manager.bytes_in_buffer;
      self->manager.bytes_in_buffer = 0;
    }
  }
};

// Everything longjmp may skip lives in this struct, set up before setjmp.
struct Decoder {
  jpeg_decompress_struct info{};
  LibraryError error{};
  jpeg_progress_mgr progress{};
  FileInput file;
  std::optional<ImageDocument> doc;
  std::vector<std::uint8_t> band;
  std::vector<JSAMPROW> band_rows;
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&info);
  }

  PaintError failure() const {
    if (file.io_error) return *file.io_error;
    switch (error.manager.msg_code) {
      case JERR_IMAGE_TOO_BIG:
        // Told in our words, and as the cap when that is what it exceeds.
        if (auto fits = check_decode_size(info.image_width, info.image_height); !fits) return fits.error();
        return side_error("JPEG decoding error", info.image_width, info.image_height);
      case JERR_NO_BACKING_STORE:
        return PaintError::image("JPEG decoding error: the image needs more than " +
                                 std::to_string(static_cast<std::size_t>(info.mem->max_memory_to_use) >> 20) +
                                 " MiB of working memory");
      default:
        return PaintError::image(std::string("JPEG decoding error: ") + error.message);
    }
  }
};

}  // namespace

std::expected<ImageDocument, PaintError> decode_jpeg(const Source& source) {
  Decoder decoder;
  jpeg_decompress_struct& info = decoder.info;
  info.err = jpeg_std_error(&decoder.error.manager);
  decoder.error.manager.error_exit = leave_library;
  decoder.error.manager.emit_message = on_decoder_message;
  if (setjmp(decoder.error.jump) != 0) return std::unexpected(decoder.failure());
  jpeg_create_decompress(&info);
  decoder.created = true;
  // The working memory of progressive files, which hold the whole picture's coefficients.
  info.mem->max_memory_to_use = static_cast<long>(MAX_DECODE_BYTES);
  decoder.progress.progress_monitor = limit_scans;
  info.progress = &decoder.progress;
  if (source.in_memory()) {
    jpeg_mem_src(&info, source.memory().data(), source.memory().size());
  } else {
    decoder.file.attach(&info, source);
  }

  jpeg_read_header(&info, TRUE);
  const std::uint32_t width = info.image_width, height = info.image_height;
  // In a scope of its own, so that nothing with a destructor is alive when the library jumps.
  if (auto doc = allocate_document(width, height); doc) {
    decoder.doc = std::move(*doc);
  } else {
    return std::unexpected(doc.error());
  }
  // The coefficients of a progressive picture come on top of its tiles: together they keep
  // to the cap, with room left for the working buffers of any file.
  const std::size_t tile_bytes = std::size_t{decoder.doc->tiles_x()} * decoder.doc->tiles_y() *
                                 ImageDocument::TILE_STRIDE * ImageDocument::TILE_SIZE;
  info.mem->max_memory_to_use =
      static_cast<long>(std::max(MIN_WORKING_BYTES, MAX_DECODE_BYTES - std::min(MAX_DECODE_BYTES, tile_bytes)));

  // Grey and YCbCr come out as RGB with alpha 255.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);

  // Bands one tile high, stored as soon as they are complete.
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::uint32_t band_rows = std::min(ImageDocument::TILE_SIZE, height);
  decoder.band.resize(row_bytes * band_rows);
  decoder.band_rows.resize(band_rows);
  for (std::uint32_t i = 0; i < band_rows; ++i) decoder.band_rows[i] = decoder.band.data() + row_bytes * i;
  for (std::uint32_t top = 0; top < height; top += band_rows) {
    const std::uint32_t end = std::min(height, top + band_rows);
    while (info.output_scanline < end) {
      jpeg_read_scanlines(&info, decoder.band_rows.data() + (info.output_scanline - top), end - info.output_scanline);
    }
    if (cmyk) inverted_cmyk_to_rgba(decoder.band.data(), decoder.band.data(), std::uint64_t{end - top} * width);
    write_rows(*decoder.doc, top, end - top, decoder.band.data(), row_bytes);
  }
  // Reads on to the end of the image, so that a file cut off after its last row still fails.
  jpeg_finish_decompress(&info);
  return std::move(*decoder.doc);
}

namespace {

// Everything longjmp may skip lives in this plain struct, set up before setjmp.
struct Encoder {
  jpeg_compress_struct info{};
  LibraryError error{};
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
  encoder.error.manager.error_exit = leave_library;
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
  if (width > JPEG_MAX_SIDE || height > JPEG_MAX_SIDE)
    return std::unexpected(side_error("JPEG encoding error", width, height));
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
