#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "codecs.hpp"

namespace paint_core::codec {
namespace {

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// No legitimate ancillary chunk (profile, metadata, text) comes near these; they stop
// compressed text chunks from inflating without bound.
constexpr std::size_t CHUNK_SIZE_LIMIT = std::size_t{16} << 20;
constexpr std::size_t CHUNK_CACHE_LIMIT = std::size_t{64} << 20;

// Feeds a file to the decoder in large reads; the decoder asks for at most 8 KiB at a time.
struct StreamReader {
  const Source* source;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> buffer;
  std::size_t pos = 0;
  std::optional<PaintError> error;

  static int read(spng_ctx*, void* user, void* dst, std::size_t length) {
    auto* self = static_cast<StreamReader*>(user);
    auto* out = static_cast<std::uint8_t*>(dst);
    while (length > 0) {
      if (self->pos == self->buffer.size()) {
        self->buffer.resize(std::size_t{256} << 10);
        auto got = self->source->read_at(self->offset, self->buffer.data(), self->buffer.size());
        if (!got) {
          self->error = got.error();
          return SPNG_IO_ERROR;
        }
        self->buffer.resize(*got);
        self->pos = 0;
        self->offset += *got;
        if (*got == 0) return SPNG_IO_EOF;
      }
      const std::size_t n = std::min(length, self->buffer.size() - self->pos);
      std::memcpy(out, self->buffer.data() + self->pos, n);
      self->pos += n;
      out += n;
      length -= n;
    }
    return 0;
  }
};

struct StreamWriter {
  Sink* sink;
  std::optional<PaintError> error;

  static int write(spng_ctx*, void* user, void* src, std::size_t length) {
    auto* self = static_cast<StreamWriter*>(user);
    if (auto written = self->sink->write(src, length); !written) {
      self->error = written.error();
      return SPNG_IO_ERROR;
    }
    return 0;
  }
};

PaintError decode_error(int code, const std::optional<PaintError>& io_error) {
  if (io_error) return *io_error;
  return PaintError::image(std::string("PNG decoding error: ") + spng_strerror(code));
}

PaintError encode_error(int code, const std::optional<PaintError>& io_error) {
  if (io_error) return *io_error;
  return PaintError::image(std::string("PNG encoding error: ") + spng_strerror(code));
}

}  // namespace

std::expected<ImageDocument, PaintError> decode_png(const Source& source) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(PaintError::image("Not enough memory for the PNG decoder"));

  // Per side, the most a raster within the decoding cap can have; the real check is on the area.
  const auto max_side = static_cast<std::uint32_t>(MAX_DECODE_BYTES / 4);
  spng_set_image_limits(ctx.get(), max_side, max_side);
  spng_set_chunk_limits(ctx.get(), CHUNK_SIZE_LIMIT, CHUNK_CACHE_LIMIT);

  StreamReader reader{&source};
  int rc = source.in_memory() ? spng_set_png_buffer(ctx.get(), source.memory().data(), source.memory().size())
                              : spng_set_png_stream(ctx.get(), StreamReader::read, &reader);
  if (rc != 0) return std::unexpected(decode_error(rc, reader.error));

  spng_ihdr ihdr{};
  if ((rc = spng_get_ihdr(ctx.get(), &ihdr)) != 0) return std::unexpected(decode_error(rc, reader.error));
  auto doc = allocate_document(ihdr.width, ihdr.height);
  if (!doc) return std::unexpected(doc.error());

  // Any colour type and depth comes out as RGBA; tRNS becomes alpha, no gamma is applied.
  // 16-bit files are decoded at full depth and rounded to 8 bits here, as the decoder's own
  // 8-bit output keeps only the high byte.
  const bool wide = ihdr.bit_depth == 16;
  rc = spng_decode_image(ctx.get(), nullptr, 0, wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8,
                         SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  if (rc != 0) return std::unexpected(decode_error(rc, reader.error));

  const std::size_t row_bytes = std::size_t{ihdr.width} * 4;
  std::vector<std::uint16_t> wide_row(wide ? row_bytes : 0);
  // Decodes the next row into out; of an interlaced row, only the pixels of the pass are written.
  auto decode_row = [&](std::uint8_t* out, std::uint32_t first, std::uint32_t step) {
    if (!wide) return spng_decode_row(ctx.get(), out, row_bytes);
    const int result = spng_decode_row(ctx.get(), wide_row.data(), wide_row.size() * 2);
    if (result != 0 && result != SPNG_EOI) return result;
    for (std::size_t x = first; x < ihdr.width; x += step) {
      for (std::size_t c = x * 4; c < x * 4 + 4; ++c) out[c] = channel_16_to_8(wide_row[c]);
    }
    return result;
  };

  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    // Interlaced passes fill each row a few pixels at a time, into what earlier passes left.
    static constexpr std::uint32_t PASS_FIRST_COLUMN[7] = {0, 4, 0, 2, 0, 1, 0};
    static constexpr std::uint32_t PASS_COLUMN_STEP[7] = {8, 8, 4, 4, 2, 2, 1};
    std::vector<std::uint8_t> row(row_bytes);
    for (;;) {
      spng_row_info info{};
      if ((rc = spng_get_row_info(ctx.get(), &info)) != 0) break;
      if (info.pass < 0 || info.pass > 6) {
        rc = SPNG_EINTERNAL;
        break;
      }
      doc->read_row(info.row_num, 0, ihdr.width, row.data());
      rc = decode_row(row.data(), PASS_FIRST_COLUMN[info.pass], PASS_COLUMN_STEP[info.pass]);
      if (rc != 0 && rc != SPNG_EOI) break;
      doc->write_row(info.row_num, 0, ihdr.width, row.data());
      if (rc == SPNG_EOI) break;
    }
  } else {
    // Rows are gathered into bands one tile high and stored tile by tile.
    const std::uint32_t band_rows = std::min(ImageDocument::TILE_SIZE, ihdr.height);
    std::vector<std::uint8_t> band(row_bytes * band_rows);
    for (std::uint32_t y = 0; y < ihdr.height; ++y) {
      const std::uint32_t in_band = y % band_rows;
      rc = decode_row(band.data() + row_bytes * in_band, 0, 1);
      if (rc != 0 && rc != SPNG_EOI) break;
      if (in_band + 1 == band_rows || y + 1 == ihdr.height)
        write_rows(*doc, y - in_band, in_band + 1, band.data(), row_bytes);
      if (rc == SPNG_EOI) break;
    }
  }
  if (rc != SPNG_EOI) return std::unexpected(decode_error(rc, reader.error));
  return doc;
}

std::expected<void, PaintError> encode_png(const ImageDocument& document, Sink& sink) {
  if (document.empty()) return std::unexpected(PaintError::image("PNG encoding error: the image is empty"));
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(PaintError::image("Not enough memory for the PNG encoder"));

  StreamWriter writer{&sink};
  int rc = spng_set_png_stream(ctx.get(), StreamWriter::write, &writer);
  spng_ihdr ihdr{};
  ihdr.width = document.width();
  ihdr.height = document.height();
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  // The encoder's own compression level and filter choice.
  if (rc == 0) {
    rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  }
  if (rc != 0) return std::unexpected(encode_error(rc, writer.error));

  const std::size_t row_bytes = std::size_t{document.width()} * 4;
  const std::uint32_t band_rows = std::min(ImageDocument::TILE_SIZE, document.height());
  std::vector<std::uint8_t> band(row_bytes * band_rows);
  for (std::uint32_t y = 0; y < document.height(); ++y) {
    const std::uint32_t in_band = y % band_rows;
    if (in_band == 0) read_rows(document, y, band_rows, band.data(), row_bytes);
    rc = spng_encode_row(ctx.get(), band.data() + row_bytes * in_band, row_bytes);
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == document.height())) {
      return std::unexpected(encode_error(rc, writer.error));
    }
  }
  return {};
}

}  // namespace paint_core::codec
