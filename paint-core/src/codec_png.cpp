#include <spng.h>
// zlib takes its input as const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "codecs.hpp"
#include "png_format.hpp"
#include "png_reader.hpp"

namespace paint_core::codec {
namespace {

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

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

PaintError decode_error(int code, const std::optional<PaintError>& io_error) {
  if (io_error) return *io_error;
  if (code == SPNG_ECHUNK_CRC) {
    return PaintError::image("PNG decoding error: the file is damaged: a chunk's checksum does not match its data");
  }
  return PaintError::image(std::string("PNG decoding error: ") + spng_strerror(code));
}

// A file of another kind is named as such rather than reported as a broken PNG; one that starts
// like a PNG but stops within the signature is left to the decoder, as a cut-short file.
std::optional<PaintError> other_kind_of_file(const Source& source) {
  std::uint8_t leading[sizeof PNG_SIGNATURE];
  auto got = source.read_at(0, leading, sizeof leading);
  if (!got) return got.error();
  if (*got > 0 && std::memcmp(leading, PNG_SIGNATURE, *got) == 0) return std::nullopt;
  return PaintError::image("PNG decoding error: " + not_a_file_of("PNG", {leading, *got}));
}

}  // namespace

std::expected<ImageDocument, PaintError> decode_png(const Source& source) {
  if (auto fast = read_png_fast(source)) return std::move(*fast);
  return decode_png_general(source);
}

std::expected<ImageDocument, PaintError> decode_png_general(const Source& source) {
  if (auto other = other_kind_of_file(source)) return std::unexpected(*other);
  Context ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(PaintError::image("Not enough memory for the PNG decoder"));
  limit_png_decoder(ctx.get());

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
  // The decoder stops with the last row, before the checksum of the chunk that holds the end of
  // the image data; reading on checks it, and the critical chunks after it. Nothing else after
  // the picture is held against the file.
  if (spng_decode_chunks(ctx.get()) == SPNG_ECHUNK_CRC) return std::unexpected(decode_error(SPNG_ECHUNK_CRC, {}));
  return doc;
}

namespace {

// Compression effort for the image data. zlib's level 6 makes photographs about 7 % smaller
// but takes four to five times as long; its lazy matcher with these limits stays within 5 % of
// that size. Any level from 4 up selects the lazy matcher; the tuning sets how hard it looks.
constexpr int DEFLATE_LEVEL = 4;
constexpr int GOOD_LENGTH = 4, MAX_LAZY = 4, NICE_LENGTH = 64, MAX_CHAIN = 32;
constexpr int WINDOW_BITS = 15;
constexpr int MEM_LEVEL = 8;
// The zlib stream header for a 32 KiB window, with the level flag zlib itself writes for level 4.
constexpr std::uint8_t ZLIB_HEADER[2] = {0x78, 0x5E};
static_assert((ZLIB_HEADER[0] * 256 + ZLIB_HEADER[1]) % 31 == 0);

// Raw image data per band. A band's compressor starts with an empty window, which costs a few
// hundred bytes a band; the size does not depend on the machine, so neither does the file.
constexpr std::size_t BAND_BYTES = std::size_t{2} << 20;
// The compressed stream is split into IDAT chunks of at most this size.
constexpr std::size_t IDAT_BYTES = std::size_t{1} << 20;
constexpr std::size_t PIXEL_BYTES = 4;
// Filtered rows go to the compressor in slices of this size, so no second row-sized buffer is needed.
constexpr std::size_t SLICE_BYTES = std::size_t{64} << 10;

// The predictors are written without branches so that the loops vectorise.
inline std::uint8_t average(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>((unsigned{a} + b) >> 1);
}

// A filtered byte's distance from zero when read as a signed byte.
inline std::uint8_t magnitude(std::uint8_t v) {
  const auto negated = static_cast<std::uint8_t>(-v);
  return v < negated ? v : negated;
}

inline std::uint8_t minus(std::uint8_t x, std::uint8_t predicted) { return static_cast<std::uint8_t>(x - predicted); }

// The filter whose output has the smallest sum of magnitudes (ties go to the lower type), the
// usual heuristic: it tracks the compressed size well at a fraction of the cost of trying.
// prev is the row above, zeros for the first row of the image.
Filter choose_filter(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev, std::size_t n) {
  std::uint64_t sums[5] = {};
  // The first pixel has no left neighbour: a and c read as zero.
  for (std::size_t i = 0; i < PIXEL_BYTES; ++i) {
    const std::uint8_t x = cur[i], b = prev[i];
    sums[NONE] += magnitude(x);
    sums[SUB] += magnitude(x);
    sums[UP] += magnitude(minus(x, b));
    sums[AVERAGE] += magnitude(minus(x, static_cast<std::uint8_t>(b >> 1)));
    sums[PAETH] += magnitude(minus(x, b));
  }
  // 32-bit sums over at most 2^16 bytes cannot overflow and keep the loop vectorised.
  for (std::size_t start = PIXEL_BYTES; start < n;) {
    const std::size_t end = std::min(n, start + (std::size_t{1} << 16));
    std::uint32_t none = 0, sub = 0, up = 0, avg = 0, paeth = 0;
    for (std::size_t i = start; i < end; ++i) {
      const std::uint8_t x = cur[i], a = cur[i - PIXEL_BYTES], b = prev[i], c = prev[i - PIXEL_BYTES];
      none += magnitude(x);
      sub += magnitude(minus(x, a));
      up += magnitude(minus(x, b));
      avg += magnitude(minus(x, average(a, b)));
      paeth += magnitude(minus(x, paeth_predictor(a, b, c)));
    }
    sums[NONE] += none;
    sums[SUB] += sub;
    sums[UP] += up;
    sums[AVERAGE] += avg;
    sums[PAETH] += paeth;
    start = end;
  }
  Filter best = NONE;
  for (Filter f : {SUB, UP, AVERAGE, PAETH}) {
    if (sums[f] < sums[best]) best = f;
  }
  return best;
}

// Filters bytes [begin, end) of the row into out; begin is 0 or at least one pixel in.
void apply_filter(Filter filter, const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev,
                  std::size_t begin, std::size_t end, std::uint8_t* __restrict out) {
  std::size_t i = begin;
  for (; i < std::min(end, PIXEL_BYTES); ++i) {
    const std::uint8_t x = cur[i], b = prev[i];
    out[i - begin] = filter == NONE || filter == SUB ? x
                     : filter == AVERAGE             ? minus(x, static_cast<std::uint8_t>(b >> 1))
                                                     : minus(x, b);
  }
  out -= begin;
  switch (filter) {
    case NONE:
      std::memcpy(out + i, cur + i, end - i);
      break;
    case SUB:
      for (; i < end; ++i) out[i] = minus(cur[i], cur[i - PIXEL_BYTES]);
      break;
    case UP:
      for (; i < end; ++i) out[i] = minus(cur[i], prev[i]);
      break;
    case AVERAGE:
      for (; i < end; ++i) out[i] = minus(cur[i], average(cur[i - PIXEL_BYTES], prev[i]));
      break;
    case PAETH:
      for (; i < end; ++i) {
        out[i] = minus(cur[i], paeth_predictor(cur[i - PIXEL_BYTES], prev[i], prev[i - PIXEL_BYTES]));
      }
      break;
  }
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::expected<void, PaintError> write_chunk(Sink& sink, const char* type, const std::uint8_t* data, std::size_t n) {
  std::uint8_t head[8];
  put_be32(head, static_cast<std::uint32_t>(n));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  if (n > 0) crc = crc32(crc, data, static_cast<uInt>(n));  // a null buffer would restart the sum
  std::uint8_t tail[4];
  put_be32(tail, static_cast<std::uint32_t>(crc));
  if (auto written = sink.write(head, sizeof head); !written) return written;
  if (n > 0) {
    if (auto written = sink.write(data, n); !written) return written;
  }
  return sink.write(tail, sizeof tail);
}

// Rows [top, top + rows) of the image as one piece of the zlib stream.
struct PngBand {
  std::uint32_t top = 0, rows = 0;
  // Bytes kept free in front of the compressed data: the stream header, in the first band.
  std::size_t lead = 0;
  ScratchBuffer out;
  std::size_t size = 0;     // bytes of out in use, lead included
  std::uint32_t adler = 1;  // of the filtered rows
};

// Filters and compresses bands of rows; one per thread, reused from band to band.
class BandCompressor {
 public:
  BandCompressor(const ImageDocument& document) : document_(document) {}
  BandCompressor(const BandCompressor&) = delete;
  BandCompressor& operator=(const BandCompressor&) = delete;
  ~BandCompressor() {
    if (ready_) deflateEnd(&stream_);
  }

  bool start() {
    ready_ = deflateInit2(&stream_, DEFLATE_LEVEL, Z_DEFLATED, -WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }

  // Ends the band with a sync flush, so that the next band's data can follow it in the same
  // stream, or, for the last band, with the end of the stream; leaves room for the 4-byte checksum.
  bool compress(PngBand& band, bool last) {
    const std::size_t row_bytes = std::size_t{document_.width()} * PIXEL_BYTES;
    // The row above comes first, then up to one tile's height of rows.
    const std::uint32_t chunk_rows = std::min(ImageDocument::TILE_SIZE, document_.height());
    if (rows_.size() == 0) {
      auto rows = ScratchBuffer::allocate(row_bytes * (chunk_rows + 1) + SLICE_BYTES);
      if (!rows) return false;
      rows_ = std::move(*rows);
    }
    std::uint8_t* above = rows_.data();
    std::uint8_t* slice = rows_.data() + row_bytes * (chunk_rows + 1);

    // deflateReset restores the level's own tuning.
    if (deflateReset(&stream_) != Z_OK ||
        deflateTune(&stream_, GOOD_LENGTH, MAX_LAZY, NICE_LENGTH, MAX_CHAIN) != Z_OK) {
      return false;
    }
    const std::size_t raw = (row_bytes + 1) * band.rows;
    auto out = ScratchBuffer::allocate(band.lead + deflateBound(&stream_, raw) + 64);
    if (!out) return false;
    band.out = std::move(*out);
    stream_.next_out = band.out.data() + band.lead;
    stream_.avail_out = static_cast<uInt>(band.out.size() - band.lead);

    if (band.top == 0) {
      std::memset(above, 0, row_bytes);
    } else {
      read_rows(document_, band.top - 1, 1, above, row_bytes);
    }
    std::uint32_t adler = static_cast<std::uint32_t>(adler32(0, nullptr, 0));
    const std::uint32_t end = band.top + band.rows;
    for (std::uint32_t y = band.top; y < end;) {
      // Up to the next tile boundary, so that the rows are read tile by tile.
      const std::uint32_t n = std::min(end - y, ImageDocument::TILE_SIZE - y % ImageDocument::TILE_SIZE);
      read_rows(document_, y, n, above + row_bytes, row_bytes);
      for (std::uint32_t r = 0; r < n; ++r) {
        const std::uint8_t* prev = above + row_bytes * r;
        const std::uint8_t* cur = prev + row_bytes;
        const Filter filter = choose_filter(cur, prev, row_bytes);
        slice[0] = filter;
        if (!deflate_bytes(band, slice, 1, Z_NO_FLUSH, adler)) return false;
        for (std::size_t begin = 0; begin < row_bytes; begin += SLICE_BYTES) {
          const std::size_t stop = std::min(row_bytes, begin + SLICE_BYTES);
          apply_filter(filter, cur, prev, begin, stop, slice);
          const bool band_end = y + r + 1 == end && stop == row_bytes;
          const int flush = !band_end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
          if (!deflate_bytes(band, slice, stop - begin, flush, adler)) return false;
        }
      }
      std::memcpy(above, above + row_bytes * n, row_bytes);
      y += n;
    }
    band.size = band.out.size() - stream_.avail_out;
    band.adler = adler;
    return stream_.avail_out >= 4 || grow(band);
  }

 private:
  bool deflate_bytes(PngBand& band, const std::uint8_t* data, std::size_t n, int flush, std::uint32_t& adler) {
    adler = static_cast<std::uint32_t>(adler32(adler, data, static_cast<uInt>(n)));
    stream_.next_in = data;
    stream_.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (stream_.avail_out == 0 && !grow(band)) return false;
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) return false;
      // Done when zlib had room to spare, or, at the end, once it says so.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return true;
    }
  }

  // Only when the bound allowed for was not enough; kept so that an underestimate cannot fail a save.
  bool grow(PngBand& band) {
    const std::size_t used = band.out.size() - stream_.avail_out;
    auto bigger = ScratchBuffer::allocate(band.out.size() * 2);
    if (!bigger) return false;
    std::memcpy(bigger->data(), band.out.data(), used);
    band.out = std::move(*bigger);
    stream_.next_out = band.out.data() + used;
    stream_.avail_out = static_cast<uInt>(band.out.size() - used);
    return true;
  }

  const ImageDocument& document_;
  z_stream stream_{};
  bool ready_ = false;
  ScratchBuffer rows_;
};

}  // namespace

std::expected<void, PaintError> encode_png(const ImageDocument& document, Sink& sink, PngEncodeOptions options) {
  if (document.empty()) return std::unexpected(PaintError::image("PNG encoding error: the image is empty"));
  const std::uint32_t height = document.height();
  const std::size_t stream_row = std::size_t{document.width()} * PIXEL_BYTES + 1;

  std::uint64_t band_rows = options.band_rows;
  if (band_rows == 0) {
    constexpr std::uint64_t TS = ImageDocument::TILE_SIZE;
    band_rows = (std::max<std::uint64_t>(1, BAND_BYTES / stream_row) + TS - 1) / TS * TS;
  }
  std::vector<PngBand> bands;
  for (std::uint64_t top = 0; top < height; top += band_rows) {
    PngBand& band = bands.emplace_back();
    band.top = static_cast<std::uint32_t>(top);
    band.rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(band_rows, height - top));
  }
  bands.front().lead = sizeof ZLIB_HEADER;

  unsigned threads = options.threads != 0 ? options.threads : worker_threads();
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, bands.size()));
  std::vector<std::unique_ptr<BandCompressor>> compressors;
  while (compressors.size() < threads) {
    auto compressor = std::make_unique<BandCompressor>(document);
    if (!compressor->start()) break;
    compressors.push_back(std::move(compressor));
  }
  if (compressors.empty()) return std::unexpected(PaintError::image("Not enough memory for the PNG encoder"));

  std::uint8_t ihdr[13] = {};
  put_be32(ihdr, document.width());
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;  // bits per channel
  ihdr[9] = 6;  // RGBA; compression, filter method and interlace stay 0
  if (auto written = sink.write(PNG_SIGNATURE, sizeof PNG_SIGNATURE); !written) return written;
  if (auto written = write_chunk(sink, "IHDR", ihdr, sizeof ihdr); !written) return written;

  std::uint32_t adler = static_cast<std::uint32_t>(adler32(0, nullptr, 0));
  std::optional<PaintError> write_error;
  auto compress = [&](std::size_t i, unsigned worker) {
    return compressors[worker]->compress(bands[i], i + 1 == bands.size());
  };
  auto write = [&](std::size_t i) {
    PngBand& band = bands[i];
    if (i == 0 && bands.size() > 1) {
      // Taking the rest to compress like the first band, so that an in-memory output is
      // allocated once rather than grown copy by copy.
      sink.expect(band.size / band.rows * height / 8 * 9 + 1024);
    }
    const auto band_bytes = static_cast<z_off_t>(stream_row * band.rows);
    adler = static_cast<std::uint32_t>(adler32_combine(adler, band.adler, band_bytes));
    if (i == 0) std::memcpy(band.out.data(), ZLIB_HEADER, sizeof ZLIB_HEADER);
    if (i + 1 == bands.size()) {
      put_be32(band.out.data() + band.size, adler);
      band.size += 4;
    }
    for (std::size_t offset = 0; offset < band.size; offset += IDAT_BYTES) {
      const std::size_t n = std::min(IDAT_BYTES, band.size - offset);
      if (auto written = write_chunk(sink, "IDAT", band.out.data() + offset, n); !written) {
        write_error = written.error();
        return false;
      }
    }
    band.out = {};
    return true;
  };
  if (!run_in_order(bands.size(), static_cast<unsigned>(compressors.size()), compress, write)) {
    return std::unexpected(write_error.value_or(PaintError::image("Not enough memory for the PNG encoder")));
  }
  return write_chunk(sink, "IEND", nullptr, 0);
}

}  // namespace paint_core::codec
