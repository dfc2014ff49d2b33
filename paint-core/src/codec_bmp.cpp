#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "codecs.hpp"

namespace paint_core::codec {
namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

constexpr std::size_t FILE_HEADER = 14;
constexpr std::size_t V4_HEADER = 108;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Swaps bytes 0 and 2 of every 4-byte pixel (BGRA <-> RGBA), four pixels per step where the
// compiler has vectors; in and out may be the same.
void swap_red_blue(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  using Words = std::uint32_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Words v;
    std::memcpy(&v, in + i * 4, 16);
    v = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
    std::memcpy(out + i * 4, &v, 16);
  }
  for (; i < count; ++i) {
    const std::uint8_t r = in[i * 4 + 2], g = in[i * 4 + 1], b = in[i * 4], a = in[i * 4 + 3];
    out[i * 4] = r;
    out[i * 4 + 1] = g;
    out[i * 4 + 2] = b;
    out[i * 4 + 3] = a;
  }
}

PaintError bmp_error(std::string_view what) { return PaintError::image("BMP decoding error: " + std::string(what)); }

std::string_view compression_name(std::uint32_t compression) {
  switch (compression) {
    case 4:
      return "JPEG";
    case 5:
      return "PNG";
    default:
      return "unknown";
  }
}

// One colour channel of a bit-field pixel, scaled from its own width to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint64_t max = 0;

  static Channel from_mask(std::uint32_t mask) {
    if (mask == 0) return {};
    const unsigned shift = static_cast<unsigned>(std::countr_zero(mask));
    return {mask, shift, mask >> shift};
  }
  std::uint8_t extract(std::uint32_t pixel, std::uint8_t absent) const {
    if (mask == 0) return absent;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t compression = BI_RGB;
  std::array<Channel, 4> channels{};  // R, G, B, A for bit-field pixels
  std::size_t stride = 0;
};

bool standard_byte_masks(const Layout& layout) {
  return layout.channels[0].mask == 0x00FF0000u && layout.channels[1].mask == 0x0000FF00u &&
         layout.channels[2].mask == 0x000000FFu &&
         (layout.channels[3].mask == 0 || layout.channels[3].mask == 0xFF000000u);
}

// Converts one stored row to RGBA; returns whether any fourth byte of a 32-bit BI_RGB row
// is non-zero (the only case where that byte's meaning is in doubt).
bool convert_row(const Layout& layout, const std::array<std::uint8_t, 1024>& palette, const std::uint8_t* in,
                 std::uint8_t* out) {
  const std::uint32_t w = layout.width;
  switch (layout.bpp) {
    case 1:
    case 4:
    case 8: {
      const unsigned bits = layout.bpp;
      const unsigned per_byte = 8 / bits;
      const unsigned mask = (1u << bits) - 1;
      for (std::uint32_t x = 0; x < w; ++x) {
        const unsigned shift = 8 - bits * (x % per_byte + 1);
        const unsigned index = (in[x / per_byte] >> shift) & mask;
        std::memcpy(out + std::size_t{x} * 4, &palette[index * 4], 4);
      }
      return false;
    }
    case 24:
      for (std::uint32_t x = 0; x < w; ++x, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
      return false;
    case 16:
      for (std::uint32_t x = 0; x < w; ++x, in += 2, out += 4) {
        const std::uint32_t px = le16(in);
        for (int c = 0; c < 4; ++c) out[c] = layout.channels[c].extract(px, c == 3 ? 255 : 0);
      }
      return false;
    default:
      break;
  }
  if (layout.compression == BI_RGB) {
    swap_red_blue(in, out, w);
    std::uint8_t alpha_bits = 0;
    for (std::uint32_t x = 0; x < w; ++x) alpha_bits |= in[std::size_t{x} * 4 + 3];
    return alpha_bits != 0;
  }
  if (standard_byte_masks(layout)) {
    swap_red_blue(in, out, w);
    if (layout.channels[3].mask == 0) {
      for (std::uint32_t x = 0; x < w; ++x) out[std::size_t{x} * 4 + 3] = 255;
    }
    return false;
  }
  for (std::uint32_t x = 0; x < w; ++x, in += 4, out += 4) {
    const std::uint32_t px = le32(in);
    for (int c = 0; c < 4; ++c) out[c] = layout.channels[c].extract(px, c == 3 ? 255 : 0);
  }
  return false;
}

void make_opaque(ImageDocument& doc) {
  for (std::uint32_t ty = 0; ty < doc.tiles_y(); ++ty) {
    for (std::uint32_t tx = 0; tx < doc.tiles_x(); ++tx) {
      std::uint8_t* tile = doc.tile_data_mut(tx, ty);
      for (std::size_t i = 3; i < ImageDocument::TILE_STRIDE * ImageDocument::TILE_SIZE; i += 4) tile[i] = 255;
    }
  }
}

// Compressed pixel data, read from the input a block at a time.
class ByteStream {
 public:
  ByteStream(const Source& source, std::uint64_t offset) : source_(source), offset_(offset) {}

  // The next byte; the end of the input is the image error "the pixel data is truncated".
  std::expected<std::uint8_t, PaintError> next() {
    if (pos_ == len_) {
      auto got = source_.read_at(offset_, buffer_.data(), buffer_.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(bmp_error("the pixel data is truncated"));
      offset_ += *got;
      len_ = *got;
      pos_ = 0;
    }
    return buffer_[pos_++];
  }
  std::expected<std::array<std::uint8_t, 2>, PaintError> pair() {
    auto first = next();
    if (!first) return std::unexpected(first.error());
    auto second = next();
    if (!second) return std::unexpected(second.error());
    return std::array<std::uint8_t, 2>{*first, *second};
  }
  bool at_end() {
    if (pos_ < len_) return false;
    std::uint8_t probe = 0;
    auto got = source_.read_at(offset_, &probe, 1);
    return got && *got == 0;
  }

 private:
  const Source& source_;
  std::uint64_t offset_;
  std::array<std::uint8_t, 16384> buffer_{};
  std::size_t pos_ = 0, len_ = 0;
};

// Rows decoded in file order, gathered into bands one tile high and stored band by band.
// Every band is stored exactly once, so rows the stream never reaches still get written.
class RowBands {
 public:
  RowBands(ImageDocument& doc, bool top_down)
      : doc_(doc), top_down_(top_down), row_bytes_(std::size_t{doc.width()} * 4),
        band_(row_bytes_ * ImageDocument::TILE_SIZE),
        current_(top_down ? 0 : (doc.height() - 1) / ImageDocument::TILE_SIZE) {}

  // Row `stored` of the file (0 is the first row stored); never earlier than the last one asked for.
  std::uint8_t* row(std::uint32_t stored) {
    const std::uint32_t y = top_down_ ? stored : doc_.height() - 1 - stored;
    while (y / ImageDocument::TILE_SIZE != current_) advance();
    return band_.data() + row_bytes_ * (y % ImageDocument::TILE_SIZE);
  }
  // Stores the band in progress and every band after it.
  void finish() {
    while (!done_) advance();
  }

 private:
  void advance() {
    const std::uint32_t y0 = current_ * ImageDocument::TILE_SIZE;
    write_rows(doc_, y0, std::min(ImageDocument::TILE_SIZE, doc_.height() - y0), band_.data(), row_bytes_);
    // Pixels the stream skips (moves, rows ended early) are left transparent black rather
    // than opaque palette entry 0, so that the gaps show as gaps.
    std::fill(band_.begin(), band_.end(), 0);
    const std::uint32_t last = top_down_ ? doc_.tiles_y() - 1 : 0;
    if (current_ == last) {
      done_ = true;
    } else {
      current_ = top_down_ ? current_ + 1 : current_ - 1;
    }
  }

  ImageDocument& doc_;
  bool top_down_;
  std::size_t row_bytes_;
  std::vector<std::uint8_t> band_;
  std::uint32_t current_;
  bool done_ = false;
};

// Run-length encoded pixels (BI_RLE8 with 8-bit indices, BI_RLE4 with 4-bit ones): pairs of a
// count and an index (two alternating indices for RLE4), or an escape: 0 0 ends the row, 0 1
// ends the picture, 0 2 dx dy moves right and on by rows, 0 n starts n literal indices padded
// to a whole 16-bit word.
std::expected<void, PaintError> decode_rle(const Source& source, std::uint64_t offset, const Layout& layout,
                                           const std::array<std::uint8_t, 1024>& palette, ImageDocument& doc) {
  const bool four_bits = layout.compression == BI_RLE4;
  // Some encoders compress each row as it would be stored uncompressed, padded to a whole number
  // of 4-byte words, so a run or literal may go on into that padding; what lies there is dropped.
  const auto padded_width = static_cast<std::uint32_t>(layout.stride * 8 / layout.bpp);
  ByteStream in(source, offset);
  RowBands bands(doc, layout.top_down);
  std::uint32_t x = 0, row = 0;  // x is at most padded_width
  struct Placed {
    std::uint8_t* out;
    std::uint32_t shown;  // of the pixels, those within the image's width
  };
  // Checks that count more pixels fit in the current row, padding included, and says where they go.
  auto place = [&](std::uint32_t count) -> std::expected<Placed, PaintError> {
    if (row >= layout.height) return std::unexpected(bmp_error("the compressed pixels run past the image"));
    if (count > padded_width - x) return std::unexpected(bmp_error("the compressed pixels run past the end of a row"));
    const std::uint32_t shown = x < layout.width ? std::min(count, layout.width - x) : 0;
    std::uint8_t* out = shown > 0 ? bands.row(row) + std::size_t{x} * 4 : nullptr;
    x += count;
    return Placed{out, shown};
  };
  // Pixel i of a run or literal, from the byte that holds it (RLE4: high nibble first).
  auto colour = [&](std::uint8_t byte, unsigned i) {
    const unsigned index = !four_bits ? byte : i % 2 == 0 ? byte >> 4 : byte & 0x0F;
    return &palette[index * 4];
  };

  for (;;) {
    // A stream that stops once every row is complete is taken as it is, end marker or not.
    if (row >= layout.height && in.at_end()) break;
    auto pair = in.pair();
    if (!pair) return std::unexpected(pair.error());
    const std::array<std::uint8_t, 2> op = *pair;

    if (op[0] != 0) {  // a run of one index (RLE4: two alternating ones)
      auto placed = place(op[0]);
      if (!placed) return std::unexpected(placed.error());
      for (unsigned i = 0; i < placed->shown; ++i) std::memcpy(placed->out + std::size_t{i} * 4, colour(op[1], i), 4);
    } else if (op[1] == 0) {  // end of row
      if (row >= layout.height) return std::unexpected(bmp_error("the compressed pixels run past the image"));
      x = 0;
      ++row;
    } else if (op[1] == 1) {  // end of picture
      break;
    } else if (op[1] == 2) {  // move
      auto delta = in.pair();
      if (!delta) return std::unexpected(delta.error());
      const auto [dx, dy] = *delta;
      if (x > layout.width || dx > layout.width - x || dy > layout.height - row) {
        return std::unexpected(bmp_error("a move in the compressed pixels leaves the image"));
      }
      x += dx;
      row += dy;
    } else {  // literal indices, padded to a whole word
      const unsigned count = op[1];
      auto placed = place(count);
      if (!placed) return std::unexpected(placed.error());
      const unsigned bytes = four_bits ? (count + 1) / 2 : count;
      std::array<std::uint8_t, 256> literal{};
      for (unsigned i = 0; i < bytes + bytes % 2; ++i) {
        auto next = in.next();
        if (!next) return std::unexpected(next.error());
        literal[i] = *next;
      }
      for (unsigned i = 0; i < placed->shown; ++i) {
        std::memcpy(placed->out + std::size_t{i} * 4, colour(literal[four_bits ? i / 2 : i], i), 4);
      }
    }
  }
  bands.finish();
  return {};
}

}  // namespace

std::expected<ImageDocument, PaintError> decode_bmp(const Source& source) {
  // File header, the largest info header, and room for masks after a short one.
  std::array<std::uint8_t, FILE_HEADER + 124 + 16> head{};
  auto got = source.read_at(0, head.data(), head.size());
  if (!got) return std::unexpected(got.error());
  const std::size_t have = *got;
  if (have < 2 || head[0] != 'B' || head[1] != 'M') return std::unexpected(bmp_error("not a BMP file"));
  if (have < FILE_HEADER + 4) return std::unexpected(bmp_error("the header is truncated"));

  const std::uint32_t pixel_offset = le32(&head[10]);
  const std::uint32_t info_size = le32(&head[14]);
  if (info_size != 12 && info_size != 40 && info_size != 52 && info_size != 56 && info_size != 64 && info_size != 108 &&
      info_size != 124) {
    return std::unexpected(bmp_error("unsupported header size " + std::to_string(info_size)));
  }
  if (have < FILE_HEADER + info_size) return std::unexpected(bmp_error("the header is truncated"));
  const std::uint8_t* info = &head[FILE_HEADER];

  Layout layout;
  std::int64_t width = 0, height = 0;
  std::uint32_t colors_used = 0;
  std::size_t palette_entry = 4;
  if (info_size == 12) {
    width = le16(info + 4);
    height = le16(info + 6);
    layout.bpp = le16(info + 10);
    palette_entry = 3;
  } else {
    width = static_cast<std::int32_t>(le32(info + 4));
    height = static_cast<std::int32_t>(le32(info + 8));
    layout.bpp = le16(info + 14);
    layout.compression = le32(info + 16);
    colors_used = le32(info + 32);
  }

  std::size_t masks_after_header = 0;
  // In the OS/2 header the compression numbers mean other schemes, none of them read here.
  if (info_size == 64 && layout.compression != BI_RGB) {
    return std::unexpected(bmp_error("unsupported OS/2 compression " + std::to_string(layout.compression)));
  }
  if (layout.compression == BI_BITFIELDS || layout.compression == BI_ALPHABITFIELDS) {
    if (layout.bpp != 16 && layout.bpp != 32) {
      return std::unexpected(bmp_error("bit fields with " + std::to_string(layout.bpp) + " bits per pixel"));
    }
    const std::size_t mask_count = layout.compression == BI_ALPHABITFIELDS ? 4 : 3;
    // A 40-byte header is followed by the masks; longer ones hold them.
    if (info_size == 40) {
      masks_after_header = mask_count * 4;
      if (have < FILE_HEADER + 40 + masks_after_header) return std::unexpected(bmp_error("the header is truncated"));
    }
    const std::size_t present = info_size == 40 ? mask_count : (info_size >= 56 ? 4 : 3);
    for (std::size_t c = 0; c < present; ++c) layout.channels[c] = Channel::from_mask(le32(info + 40 + 4 * c));
  } else if (layout.compression == BI_RLE8 || layout.compression == BI_RLE4) {
    if (layout.bpp != (layout.compression == BI_RLE8 ? 8u : 4u)) {
      return std::unexpected(bmp_error("run-length encoding with " + std::to_string(layout.bpp) + " bits per pixel"));
    }
  } else if (layout.compression != BI_RGB) {
    return std::unexpected(bmp_error("unsupported compression " + std::string(compression_name(layout.compression))));
  } else if (layout.bpp == 16) {
    layout.channels = {Channel::from_mask(0x7C00), Channel::from_mask(0x03E0), Channel::from_mask(0x001F), {}};
  }

  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
    return std::unexpected(bmp_error("invalid dimensions " + std::to_string(width) + " x " + std::to_string(height)));
  }
  layout.top_down = height < 0;
  layout.width = static_cast<std::uint32_t>(width);
  layout.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
  const unsigned bpp = layout.bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return std::unexpected(bmp_error("unsupported bit depth " + std::to_string(bpp)));
  }
  if (auto fits = check_decode_size(layout.width, layout.height); !fits) return std::unexpected(fits.error());

  const bool run_length = layout.compression == BI_RLE8 || layout.compression == BI_RLE4;
  layout.stride = static_cast<std::size_t>((std::uint64_t{layout.width} * bpp + 31) / 32 * 4);
  if (!run_length && std::uint64_t{pixel_offset} + std::uint64_t{layout.stride} * layout.height > source.size()) {
    return std::unexpected(bmp_error("the pixel data is truncated"));
  }

  // The pixels come after the headers and the palette; an offset inside them would read
  // header bytes as pixels, or pixels as palette.
  const std::size_t palette_offset = FILE_HEADER + info_size + masks_after_header;
  std::uint32_t palette_count = 0;
  std::size_t headers_end = palette_offset;
  if (bpp <= 8) {
    // Writers that store fewer entries than the depth allows, without saying how many, say so
    // only by where the pixels start; at least one entry must be there.
    palette_count = colors_used == 0 ? 1u << bpp : std::min<std::uint32_t>(colors_used, 256);
    headers_end += (colors_used == 0 ? 1 : palette_count) * palette_entry;
    if (colors_used == 0 && pixel_offset > palette_offset) {
      palette_count = static_cast<std::uint32_t>(
          std::min<std::size_t>(palette_count, (pixel_offset - palette_offset) / palette_entry));
    }
  }
  if (pixel_offset < headers_end) {
    return std::unexpected(bmp_error("the pixel data offset " + std::to_string(pixel_offset) +
                                     " lies inside the headers and palette (at least " + std::to_string(headers_end) +
                                     " bytes)"));
  }

  // Indices past the stored palette read as opaque black.
  std::array<std::uint8_t, 1024> palette{};
  for (std::size_t i = 3; i < palette.size(); i += 4) palette[i] = 255;
  if (palette_count > 0) {
    std::array<std::uint8_t, 1024> stored{};
    if (auto read = source.read_exact(palette_offset, stored.data(), palette_count * palette_entry,
                                      "BMP decoding error: the palette is truncated");
        !read) {
      return std::unexpected(read.error());
    }
    for (std::uint32_t i = 0; i < palette_count; ++i) {
      palette[i * 4 + 0] = stored[i * palette_entry + 2];
      palette[i * 4 + 1] = stored[i * palette_entry + 1];
      palette[i * 4 + 2] = stored[i * palette_entry + 0];
    }
  }

  auto doc = allocate_document(layout.width, layout.height);
  if (!doc) return std::unexpected(doc.error());
  if (run_length) {
    if (auto decoded = decode_rle(source, pixel_offset, layout, palette, *doc); !decoded) {
      return std::unexpected(decoded.error());
    }
    return doc;
  }

  // Bands one tile high, in document order; in a bottom-up file a band's rows are still
  // next to each other, only reversed.
  const std::uint32_t band_rows = std::min(ImageDocument::TILE_SIZE, layout.height);
  const std::size_t row_bytes = std::size_t{layout.width} * 4;
  std::vector<std::uint8_t> stored(band_rows * layout.stride);
  std::vector<std::uint8_t> band(band_rows * row_bytes);
  bool any_alpha = false;
  for (std::uint32_t y0 = 0; y0 < layout.height; y0 += band_rows) {
    const std::uint32_t rows = std::min(band_rows, layout.height - y0);
    const std::uint32_t first_stored = layout.top_down ? y0 : layout.height - y0 - rows;
    if (auto read = source.read_exact(pixel_offset + std::uint64_t{first_stored} * layout.stride, stored.data(),
                                      rows * layout.stride, "BMP decoding error: the pixel data is truncated");
        !read) {
      return std::unexpected(read.error());
    }
    for (std::uint32_t i = 0; i < rows; ++i) {
      const std::uint32_t in_band = layout.top_down ? i : rows - 1 - i;
      any_alpha |= convert_row(layout, palette, stored.data() + i * layout.stride, band.data() + in_band * row_bytes);
    }
    write_rows(*doc, y0, rows, band.data(), row_bytes);
  }
  // Most writers of 32-bit BI_RGB files leave the fourth byte zero and mean no alpha at all.
  if (bpp == 32 && layout.compression == BI_RGB && !any_alpha) make_opaque(*doc);
  return doc;
}

std::expected<void, PaintError> encode_bmp(const ImageDocument& document, Sink& sink) {
  if (document.empty()) return std::unexpected(PaintError::image("BMP encoding error: the image is empty"));
  const std::uint32_t width = document.width(), height = document.height();
  const std::uint64_t data_size = std::uint64_t{width} * height * 4;
  const std::uint64_t file_size = FILE_HEADER + V4_HEADER + data_size;
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || file_size > 0xFFFFFFFFu) {
    return std::unexpected(PaintError::image("BMP encoding error: the image is too large for a BMP file"));
  }

  // A V4 header with bit fields is the form that carries an alpha mask.
  std::array<std::uint8_t, FILE_HEADER + V4_HEADER> header{};
  header[0] = 'B';
  header[1] = 'M';
  put32(&header[2], static_cast<std::uint32_t>(file_size));
  put32(&header[10], FILE_HEADER + V4_HEADER);
  std::uint8_t* info = &header[FILE_HEADER];
  put32(info + 0, V4_HEADER);
  put32(info + 4, width);
  put32(info + 8, height);  // positive: rows bottom-up, which every reader accepts
  put16(info + 12, 1);
  put16(info + 14, 32);
  put32(info + 16, BI_BITFIELDS);
  put32(info + 20, static_cast<std::uint32_t>(data_size));
  put32(info + 24, 2835);  // 72 dots per inch
  put32(info + 28, 2835);
  put32(info + 40, 0x00FF0000u);
  put32(info + 44, 0x0000FF00u);
  put32(info + 48, 0x000000FFu);
  put32(info + 52, 0xFF000000u);
  put32(info + 56, 0x73524742u);  // LCS_sRGB

  sink.expect(static_cast<std::size_t>(file_size));
  if (auto written = sink.write(header.data(), header.size()); !written) return written;

  // Bottom-up: bands one tile high from the last, each written with its rows reversed.
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::uint32_t band_rows = std::min(ImageDocument::TILE_SIZE, height);
  std::vector<std::uint8_t> band(band_rows * row_bytes), stored(band_rows * row_bytes);
  for (std::uint32_t end = height; end > 0;) {
    const std::uint32_t y0 = (end - 1) / band_rows * band_rows;
    const std::uint32_t rows = end - y0;
    read_rows(document, y0, rows, band.data(), row_bytes);
    for (std::uint32_t i = 0; i < rows; ++i) {
      swap_red_blue(band.data() + (rows - 1 - i) * row_bytes, stored.data() + i * row_bytes, width);
    }
    if (auto written = sink.write(stored.data(), rows * row_bytes); !written) return written;
    end = y0;
  }
  return {};
}

}  // namespace paint_core::codec
