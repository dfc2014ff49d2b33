#include <turbojpeg.h>

// libjpeg's own API for encoding: it takes rows a band at a time, so the picture goes from
// the tiles to the encoder without a whole-image buffer.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <string_view>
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

}  // namespace

std::expected<void, PaintError> encode_jpeg(const ImageDocument& document, Sink& sink) {
  if (document.empty()) return std::unexpected(PaintError::image("JPEG encoding error: the image is empty"));
  const std::uint32_t width = document.width(), height = document.height();
  if (width > JPEG_MAX_SIDE || height > JPEG_MAX_SIDE) {
    return std::unexpected(PaintError::image("JPEG encoding error: the image is larger than " +
                                             std::to_string(JPEG_MAX_SIDE) + " pixels on a side"));
  }

  constexpr std::uint32_t BAND = 16;  // one row of 4:2:0 blocks
  const std::size_t row_bytes = std::size_t{width} * 4;
  std::vector<std::uint8_t> band(row_bytes * BAND);
  JSAMPROW rows[BAND];
  for (std::uint32_t i = 0; i < BAND; ++i) rows[i] = band.data() + row_bytes * i;

  Encoder encoder;
  encoder.info.err = jpeg_std_error(&encoder.error.manager);
  encoder.error.manager.error_exit = leave_encoder;
  if (setjmp(encoder.error.jump) != 0) {
    return std::unexpected(PaintError::image(std::string("JPEG encoding error: ") + encoder.error.message));
  }
  jpeg_create_compress(&encoder.info);
  encoder.created = true;
  jpeg_mem_dest(&encoder.info, &encoder.output, &encoder.output_size);
  encoder.info.image_width = width;
  encoder.info.image_height = height;
  // RGBX: the alpha byte is skipped, colours are kept as stored, nothing is composited.
  encoder.info.input_components = 4;
  encoder.info.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&encoder.info);
  jpeg_set_quality(&encoder.info, JPEG_QUALITY, TRUE);
  // 4:2:0 and the accurate integer transform, as the TurboJPEG encoder chooses them.
  encoder.info.comp_info[0].h_samp_factor = 2;
  encoder.info.comp_info[0].v_samp_factor = 2;
  encoder.info.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&encoder.info, TRUE);
  for (std::uint32_t y = 0; y < height; y += BAND) {
    const std::uint32_t count = std::min(BAND, height - y);
    read_rows(document, y, count, band.data(), row_bytes);
    std::uint32_t written = 0;
    while (written < count) written += jpeg_write_scanlines(&encoder.info, rows + written, count - written);
  }
  jpeg_finish_compress(&encoder.info);
  sink.expect(encoder.output_size);
  return sink.write(encoder.output, encoder.output_size);
}

}  // namespace paint_core::codec
