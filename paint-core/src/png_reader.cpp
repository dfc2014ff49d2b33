#include "png_reader.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "png_format.hpp"

namespace paint_core::codec {

void limit_png_decoder(spng_ctx* ctx) {
  // Per side, the most a raster within the decoding cap can have; the real check is on the area.
  const auto max_side = static_cast<std::uint32_t>(MAX_DECODE_BYTES / 4);
  spng_set_image_limits(ctx, max_side, max_side);
  spng_set_chunk_limits(ctx, PNG_CHUNK_SIZE_LIMIT, PNG_CHUNK_CACHE_LIMIT);
  // A critical chunk (IHDR, PLTE, IDAT, IEND) that fails its checksum is damage; an ancillary
  // one (text, profile, metadata) is only dropped.
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
}

namespace {

constexpr std::uint32_t TS = ImageDocument::TILE_SIZE;
// Compressed data is read from a file in pieces of this size.
constexpr std::size_t READ_BYTES = std::size_t{1} << 20;
// Rows in a band: half a tile, so that a ring of bands costs little memory.
constexpr std::uint32_t BAND_ROWS = TS / 2;
// Bands in the ring between the inflating thread and the one that stores the rows.
constexpr std::size_t RING_BANDS = 3;
// From this many pixels on, inflating and storing rows run on two threads.
constexpr std::uint64_t PIPELINE_PIXELS = std::uint64_t{1} << 20;
// Pixels of three bytes are loaded four bytes at a time, one past the end of the last row.
constexpr std::size_t SLACK = 16;
constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7FFFFFFFu;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool is_type(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// The input read front to back: views of the memory itself, or of large reads from a file.
class Input {
 public:
  Input(const Source& source, std::uint64_t offset) : source_(&source), offset_(offset) {}

  // Up to max bytes from the current position; empty at the end of the input or when a read fails.
  std::span<const std::uint8_t> take(std::size_t max) {
    if (source_->in_memory()) {
      const auto memory = source_->memory();
      if (offset_ >= memory.size()) return {};
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, memory.size() - offset_));
      const auto piece = memory.subspan(static_cast<std::size_t>(offset_), n);
      offset_ += n;
      return piece;
    }
    if (pos_ == end_) {
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BYTES);
      auto got = source_->read_at(offset_, buffer_.get(), READ_BYTES);
      if (!got || *got == 0) return {};
      offset_ += *got;
      pos_ = 0;
      end_ = *got;
    }
    const std::size_t n = std::min(max, end_ - pos_);
    pos_ += n;
    return {buffer_.get() + pos_ - n, n};
  }

  bool read(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      const auto piece = take(n);
      if (piece.empty()) return false;
      std::memcpy(dst, piece.data(), piece.size());
      dst += piece.size();
      n -= piece.size();
    }
    return true;
  }

 private:
  const Source* source_;
  std::uint64_t offset_;  // of the first byte not yet read into the buffer
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0, end_ = 0;
};

// What the general decoder makes of the chunks before the image data. It reads them itself,
// so that every chunk it would refuse there is refused here too.
struct Header {
  std::uint32_t width = 0, height = 0;
  std::uint8_t color_type = 0;
  bool has_trns = false;
  spng_trns trns{};
  spng_plte plte{};
};

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

int read_for_decoder(spng_ctx*, void* user, void* dst, std::size_t n) {
  return static_cast<Input*>(user)->read(static_cast<std::uint8_t*>(dst), n) ? 0 : SPNG_IO_EOF;
}

std::optional<Header> read_header(const Source& source) {
  std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  limit_png_decoder(ctx.get());
  Input input(source, 0);
  const int set = source.in_memory() ? spng_set_png_buffer(ctx.get(), source.memory().data(), source.memory().size())
                                     : spng_set_png_stream(ctx.get(), read_for_decoder, &input);
  spng_ihdr ihdr{};
  if (set != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  if (ihdr.bit_depth != 8 || ihdr.interlace_method != SPNG_INTERLACE_NONE) return std::nullopt;
  // The same call as the general decoder's: it reads and checks every chunk up to the image data.
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    return std::nullopt;
  }
  Header header{ihdr.width, ihdr.height, ihdr.color_type};
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && spng_get_plte(ctx.get(), &header.plte) != 0) return std::nullopt;
  header.has_trns = spng_get_trns(ctx.get(), &header.trns) == 0;
  return header;
}

// Where the first IDAT chunk starts; the chunks before it have been checked already.
std::optional<std::uint64_t> first_image_chunk(const Source& source) {
  std::uint64_t offset = sizeof PNG_SIGNATURE;
  for (;;) {
    std::uint8_t head[8];
    auto got = source.read_at(offset, head, sizeof head);
    if (!got || *got != sizeof head || be32(head) > MAX_CHUNK_LENGTH || is_type(head + 4, "IEND")) {
      return std::nullopt;
    }
    if (is_type(head + 4, "IDAT")) return offset;
    offset += 12 + std::uint64_t{be32(head)};
  }
}

// The data of consecutive IDAT chunks as one stream, each chunk's CRC checked at its end; then
// the chunks after it, up to IEND.
class ImageData {
 public:
  explicit ImageData(Input input) : in_(std::move(input)) {}

  bool start() { return next_header() && is_type(type_, "IDAT"); }

  // The next piece of compressed data; empty when the IDAT chunks are over or damaged.
  std::span<const std::uint8_t> next() {
    while (!failed_ && !over_) {
      if (left_ > 0) {
        const auto piece = take_data();
        if (!piece.empty()) return piece;
        break;
      }
      if (!end_chunk() || !next_header()) break;
      over_ = !is_type(type_, "IDAT");
    }
    failed_ = failed_ || !over_;
    return {};
  }

  // After the end of the compressed stream: nothing left in the image data, no critical chunk
  // but IEND after it, every CRC right.
  bool finish() {
    if (failed_ || left_ != 0) return false;
    if (!over_ && (!end_chunk() || !next_header())) return false;
    for (;;) {
      if (is_type(type_, "IDAT")) return false;
      if (is_type(type_, "IEND")) return left_ == 0 && end_chunk();
      if ((type_[0] & 0x20) == 0) return false;
      while (left_ > 0) {
        if (take_data().empty()) return false;
      }
      if (!end_chunk() || !next_header()) return false;
    }
  }

 private:
  std::span<const std::uint8_t> take_data() {
    const auto piece = in_.take(std::min<std::size_t>(left_, READ_BYTES));
    if (piece.empty()) {
      failed_ = true;
      return {};
    }
    crc_ = crc32_gzip_refl(crc_, piece.data(), piece.size());
    left_ -= static_cast<std::uint32_t>(piece.size());
    return piece;
  }

  bool next_header() {
    std::uint8_t head[8];
    if (!in_.read(head, sizeof head) || be32(head) > MAX_CHUNK_LENGTH) return false;
    left_ = be32(head);
    std::memcpy(type_, head + 4, 4);
    crc_ = crc32_gzip_refl(0, type_, 4);
    return true;
  }

  bool end_chunk() {
    std::uint8_t stored[4];
    return in_.read(stored, sizeof stored) && be32(stored) == crc_;
  }

  Input in_;
  std::uint8_t type_[4] = {};
  std::uint32_t left_ = 0;  // data bytes of the current chunk not yet read
  std::uint32_t crc_ = 0;
  bool over_ = false, failed_ = false;
};

// The zlib stream across the IDAT chunks, inflated by ISA-L, which also checks the Adler-32.
class Inflater {
 public:
  explicit Inflater(ImageData& data) : data_(data), state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
  }

  // The stream header, held to what zlib accepts with its default window: deflate with a
  // 32 KiB window and no preset dictionary. Smaller windows go to the general decoder, whose
  // zlib limits distances to them.
  bool start() {
    std::size_t got = 0;
    while (got < 2) {
      const auto piece = data_.next();
      if (piece.empty()) return false;
      const std::size_t n = std::min(piece.size(), 2 - got);
      std::memcpy(header_ + got, piece.data(), n);
      got += n;
      rest_ = piece.subspan(n);
    }
    if (header_[0] != 0x78 || (header_[0] * 256 + header_[1]) % 31 != 0 || (header_[1] & 0x20) != 0) return false;
    state_->next_in = header_;
    state_->avail_in = 2;
    return true;
  }

  // Exactly n bytes of the stream; false when it ends early or is damaged.
  bool fill(std::uint8_t* out, std::size_t n) {
    state_->next_out = out;
    state_->avail_out = static_cast<std::uint32_t>(n);
    while (state_->avail_out > 0) {
      if (!step()) return false;
    }
    return true;
  }

  // The end of the stream right after the rows, its checksum right, and the chunks after it sound.
  bool finish() {
    std::uint8_t spare[64];
    while (state_->block_state != ISAL_BLOCK_FINISH) {
      state_->next_out = spare;
      state_->avail_out = sizeof spare;
      if (!step() || state_->avail_out != sizeof spare) return false;
    }
    // Bytes after the stream may sit in the inflater's bit buffer rather than in its input.
    return state_->avail_in == 0 && state_->read_in_length == 0 && rest_.empty() && data_.finish();
  }

 private:
  bool step() {
    if (state_->block_state == ISAL_BLOCK_FINISH) return false;
    if (state_->avail_in == 0) {
      // Without more data the inflater may still hold input of its own to write out.
      if (rest_.empty()) rest_ = data_.next();
      state_->next_in = const_cast<std::uint8_t*>(rest_.data());
      state_->avail_in = static_cast<std::uint32_t>(rest_.size());
      rest_ = {};
    }
    const std::uint32_t in = state_->avail_in, out = state_->avail_out;
    const auto block = state_->block_state;
    if (isal_inflate(state_.get()) != ISAL_DECOMP_OK) return false;
    // A stream that neither ends nor moves is cut short.
    return state_->avail_in != in || state_->avail_out != out || state_->block_state != block;
  }

  ImageData& data_;
  std::unique_ptr<inflate_state> state_;
  std::uint8_t header_[2] = {};
  std::span<const std::uint8_t> rest_;  // of the current piece, not yet handed to the inflater
};

// Restores a row in place; prev is the restored row above (zeros for the first row). Each
// byte depends on the one a pixel to its left, so only Up vectorises across the row.
template <std::size_t BPP>
void unfilter_bytes(Filter filter, std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev, std::size_t n) {
  switch (filter) {
    case NONE:
      break;
    case SUB:
      for (std::size_t i = BPP; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - BPP]);
      break;
    case UP:
      for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
      break;
    case AVERAGE:
      for (std::size_t i = 0; i < BPP; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + (prev[i] >> 1));
      for (std::size_t i = BPP; i < n; ++i) {
        cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - BPP] + prev[i]) >> 1));
      }
      break;
    case PAETH:
      for (std::size_t i = 0; i < BPP; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
      for (std::size_t i = BPP; i < n; ++i) {
        cur[i] = static_cast<std::uint8_t>(cur[i] + paeth_predictor(cur[i - BPP], prev[i], prev[i - BPP]));
      }
      break;
  }
}

#if defined(__SSE2__)
// A pixel at a time, its channels side by side in 16-bit lanes: for three-byte pixels the
// fourth lane carries a neighbour's byte along, and only three bytes are stored.
inline __m128i load_pixel(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

template <std::size_t BPP>
inline void store_pixel(std::uint8_t* p, __m128i v) {
  const std::int32_t bytes = _mm_cvtsi128_si32(v);
  std::memcpy(p, &bytes, BPP);
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <std::size_t BPP>
void unfilter_pixels(Filter filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  switch (filter) {
    case SUB: {
      __m128i left = zero;
      for (std::size_t i = 0; i < n; i += BPP) {
        left = _mm_add_epi8(load_pixel(cur + i), left);
        store_pixel<BPP>(cur + i, left);
      }
      break;
    }
    case AVERAGE: {
      __m128i a = zero;
      for (std::size_t i = 0; i < n; i += BPP) {
        const __m128i b = _mm_unpacklo_epi8(load_pixel(prev + i), zero);
        const __m128i predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        const __m128i x = _mm_add_epi8(load_pixel(cur + i), _mm_packus_epi16(predicted, predicted));
        store_pixel<BPP>(cur + i, x);
        a = _mm_unpacklo_epi8(x, zero);
      }
      break;
    }
    case PAETH: {
      __m128i a = zero, c = zero;
      for (std::size_t i = 0; i < n; i += BPP) {
        const __m128i b = _mm_unpacklo_epi8(load_pixel(prev + i), zero);
        const __m128i b_c = _mm_sub_epi16(b, c), a_c = _mm_sub_epi16(a, c);
        __m128i pa = abs16(b_c);
        const __m128i pb = abs16(a_c), pc = abs16(_mm_add_epi16(b_c, a_c));
        // a unless b is strictly closer, then c if it is strictly closer than the winner.
        const __m128i b_wins = _mm_cmplt_epi16(pb, pa);
        __m128i predicted = select(b_wins, b, a);
        pa = _mm_min_epi16(pa, pb);
        predicted = select(_mm_cmplt_epi16(pc, pa), c, predicted);
        const __m128i x = _mm_add_epi8(load_pixel(cur + i), _mm_packus_epi16(predicted, predicted));
        store_pixel<BPP>(cur + i, x);
        a = _mm_unpacklo_epi8(x, zero);
        c = b;
      }
      break;
    }
    default:
      unfilter_bytes<BPP>(filter, cur, prev, n);
  }
}
#endif

template <std::size_t BPP>
void unfilter(Filter filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
#if defined(__SSE2__)
  if constexpr (BPP >= 3) {
    unfilter_pixels<BPP>(filter, cur, prev, n);
    return;
  }
#endif
  unfilter_bytes<BPP>(filter, cur, prev, n);
}

// Restores bands of filtered rows (each led by its filter type) and stores them as RGBA in
// the document's tiles, converting as the general decoder's RGBA output with tRNS does.
class RowWriter {
 public:
  RowWriter(ImageDocument& document, const Header& header)
      : document_(document), color_type_(header.color_type),
        pixel_bytes_(header.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                     : header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                     : header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                            : 1),
        row_bytes_(std::size_t{header.width} * pixel_bytes_), above_(row_bytes_ + SLACK, 0),
        tiles_(document.tiles_x()) {
    // Grey and palette pixels are looked up; colours the palette lacks are opaque black.
    for (unsigned i = 0; i < 256; ++i) {
      Rgba c{0, 0, 0, 255};
      if (color_type_ == SPNG_COLOR_TYPE_GRAYSCALE) {
        const auto v = static_cast<std::uint8_t>(i);
        c = {v, v, v, header.has_trns && header.trns.gray == i ? std::uint8_t{0} : std::uint8_t{255}};
      } else if (i < header.plte.n_entries) {
        const spng_plte_entry& e = header.plte.entries[i];
        c = {e.red, e.green, e.blue,
             header.has_trns && i < header.trns.n_type3_entries ? header.trns.type3_alpha[i] : std::uint8_t{255}};
      }
      std::memcpy(&lookup_[i], &c, 4);
    }
    has_key_ = header.has_trns && color_type_ == SPNG_COLOR_TYPE_TRUECOLOR;
    key_ = {header.trns.red, header.trns.green, header.trns.blue};
  }

  std::size_t row_bytes() const { return row_bytes_; }

  // The rows of band `band`; false for an unknown filter type.
  bool write_band(std::uint8_t* rows, std::uint32_t band) {
    const std::uint32_t top = band * BAND_ROWS, ty = top / TS;
    const std::uint32_t count = std::min(BAND_ROWS, document_.height() - top);
    for (std::uint32_t tx = 0; tx < tiles_.size(); ++tx) {
      tiles_[tx] = document_.tile_data_mut(tx, ty) + ImageDocument::TILE_STRIDE * (top % TS);
    }
    const std::uint8_t* prev = above_.data();
    for (std::uint32_t r = 0; r < count; ++r) {
      std::uint8_t* row = rows + (row_bytes_ + 1) * r;
      if (row[0] > PAETH) return false;
      std::uint8_t* cur = row + 1;
      switch (pixel_bytes_) {
        case 1:
          unfilter<1>(static_cast<Filter>(row[0]), cur, prev, row_bytes_);
          break;
        case 2:
          unfilter<2>(static_cast<Filter>(row[0]), cur, prev, row_bytes_);
          break;
        case 3:
          unfilter<3>(static_cast<Filter>(row[0]), cur, prev, row_bytes_);
          break;
        default:
          unfilter<4>(static_cast<Filter>(row[0]), cur, prev, row_bytes_);
      }
      for (std::uint32_t tx = 0; tx < tiles_.size(); ++tx) {
        const std::uint32_t x = tx * TS;
        convert(cur + std::size_t{x} * pixel_bytes_, tiles_[tx] + ImageDocument::TILE_STRIDE * r,
                std::min(TS, document_.width() - x));
      }
      prev = cur;
    }
    std::memcpy(above_.data(), prev, row_bytes_);
    return true;
  }

 private:
  void convert(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t n) const {
    switch (color_type_) {
      case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        std::memcpy(dst, src, std::size_t{n} * 4);
        break;
      case SPNG_COLOR_TYPE_TRUECOLOR:
        if (has_key_) {
          for (std::uint32_t x = 0; x < n; ++x, src += 3, dst += 4) {
            const bool keyed = src[0] == key_[0] && src[1] == key_[1] && src[2] == key_[2];
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = keyed ? 0 : 255;
          }
        } else {
          for (std::uint32_t x = 0; x < n; ++x, src += 3, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
          }
        }
        break;
      case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        for (std::uint32_t x = 0; x < n; ++x, src += 2, dst += 4) {
          dst[0] = dst[1] = dst[2] = src[0];
          dst[3] = src[1];
        }
        break;
      default:
        for (std::uint32_t x = 0; x < n; ++x) std::memcpy(dst + std::size_t{x} * 4, &lookup_[src[x]], 4);
    }
  }

  ImageDocument& document_;
  std::uint8_t color_type_;
  std::size_t pixel_bytes_, row_bytes_;
  std::vector<std::uint8_t> above_;  // the last row of the previous band, restored
  std::vector<std::uint8_t*> tiles_;
  std::array<std::uint32_t, 256> lookup_{};
  bool has_key_ = false;
  std::array<std::uint16_t, 3> key_{};
};

// Bands lie within tile rows, so that each is stored tile by tile.
static_assert(TS % BAND_ROWS == 0);
struct Bands {
  std::uint32_t count;
  std::uint32_t height;
  std::size_t stream_row;  // bytes of a row in the stream, its filter type included

  std::size_t bytes(std::uint32_t band) const { return stream_row * std::min(BAND_ROWS, height - band * BAND_ROWS); }
};

bool decode_alone(Inflater& inflater, RowWriter& writer, const Bands& bands, std::uint8_t* slot) {
  for (std::uint32_t band = 0; band < bands.count; ++band) {
    if (!inflater.fill(slot, bands.bytes(band)) || !writer.write_band(slot, band)) return false;
  }
  return inflater.finish();
}

// A worker inflates bands into a ring of slots while the calling thread restores and stores
// them. Either side stopping releases the other; the worker's exception is rethrown here.
bool decode_pipelined(Inflater& inflater, RowWriter& writer, const Bands& bands, std::uint8_t* slots,
                      std::size_t slot_bytes) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t filled = 0, stored = 0;
  bool inflated = false, inflated_ok = false, stopped = false;
  std::exception_ptr thrown;
  auto slot = [&](std::uint32_t band) { return slots + slot_bytes * (band % RING_BANDS); };

  auto inflate_bands = [&] {
    bool ok = true;
    try {
      for (std::uint32_t band = 0; ok && band < bands.count; ++band) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stopped || filled - stored < RING_BANDS; });
          if (stopped) break;
        }
        ok = inflater.fill(slot(band), bands.bytes(band));
        if (ok) {
          std::lock_guard lock(mutex);
          ++filled;
        }
        changed.notify_all();
      }
      ok = ok && filled == bands.count && inflater.finish();
    } catch (...) {
      thrown = std::current_exception();
      ok = false;
    }
    {
      std::lock_guard lock(mutex);
      inflated = true;
      inflated_ok = ok;
    }
    changed.notify_all();
  };

  std::thread worker;
  try {
    worker = std::thread(inflate_bands);
  } catch (const std::system_error&) {
    return decode_alone(inflater, writer, bands, slots);
  }
  // Joined on every way out, after telling the worker to stop waiting for free slots.
  struct Join {
    std::thread& worker;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stopped;
    ~Join() {
      {
        std::lock_guard lock(mutex);
        stopped = true;
      }
      changed.notify_all();
      worker.join();
    }
  };
  bool ok = true;
  {
    Join join{worker, mutex, changed, stopped};
    for (std::uint32_t band = 0; ok && band < bands.count; ++band) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return filled > band || inflated; });
        if (filled <= band) break;
      }
      ok = writer.write_band(slot(band), band);
      {
        std::lock_guard lock(mutex);
        ++stored;
      }
      changed.notify_all();
    }
    ok = ok && stored == bands.count;
  }
  if (thrown) std::rethrow_exception(thrown);
  return ok && inflated_ok;
}

std::optional<ImageDocument> read(const Source& source, PngThreads threads) {
  // The file's own header says cheaply whether it is one of ours.
  std::uint8_t head[33];
  auto got = source.read_at(0, head, sizeof head);
  if (!got || *got != sizeof head || std::memcmp(head, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0 ||
      !is_type(head + 12, "IHDR") || head[24] != 8 || head[28] != 0) {
    return std::nullopt;
  }
  const std::uint8_t color_type = head[25];
  if (color_type == 1 || color_type == 5 || color_type > 6) return std::nullopt;

  const auto header = read_header(source);
  if (!header) return std::nullopt;
  const auto offset = first_image_chunk(source);
  if (!offset) return std::nullopt;
  auto document = allocate_document(header->width, header->height);
  if (!document) return std::nullopt;

  ImageData data(Input(source, *offset));
  Inflater inflater(data);
  if (!data.start() || !inflater.start()) return std::nullopt;
  RowWriter writer(*document, *header);
  const Bands bands{(header->height + BAND_ROWS - 1) / BAND_ROWS, header->height, writer.row_bytes() + 1};

  const bool pipelined =
      threads == PngThreads::Two || (threads == PngThreads::Auto && std::thread::hardware_concurrency() > 1 &&
                                     std::uint64_t{header->width} * header->height >= PIPELINE_PIXELS);
  const std::size_t slot_bytes = bands.bytes(0) + SLACK;
  // Small pages: huge ones would make resident far more than the few bands in use.
  const auto slots = std::make_unique_for_overwrite<std::uint8_t[]>(slot_bytes * (pipelined ? RING_BANDS : 1));
  const bool decoded = pipelined ? decode_pipelined(inflater, writer, bands, slots.get(), slot_bytes)
                                 : decode_alone(inflater, writer, bands, slots.get());
  if (!decoded) return std::nullopt;
  return std::move(*document);
}

}  // namespace

std::optional<ImageDocument> read_png_fast(const Source& source, PngThreads threads) {
  try {
    return read(source, threads);
  } catch (...) {
    return std::nullopt;  // out of memory or a thread that could not be had: the general decoder tries
  }
}

}  // namespace paint_core::codec
