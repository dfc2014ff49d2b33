/*
 * Keeps an image as a grid of square tiles, reached through a table of rows that copied documents
 * share until one of them is written. Reads find the tile and then the word inside it; pixel
 * writes go through tile_words_mut, which first makes the touched table, row and tile private. The
 * operations on regions and single pixels clip their coordinates, while the tile accessors and
 * fill_span expect them in range. The low-level writers leave dirty_ alone, so the operation that
 * calls them has to set it. The error values and their texts are built here too.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "raster.hpp"

namespace paint_core {

using namespace detail;

PaintError PaintError::unsupported_format() { return PaintError(Kind::UnsupportedFormat, {}); }
PaintError PaintError::io(std::string message) { return PaintError(Kind::Io, std::move(message)); }
PaintError PaintError::image(std::string message) { return PaintError(Kind::Image, std::move(message)); }
PaintError PaintError::svg(std::string message) { return PaintError(Kind::Svg, std::move(message)); }
// Has the Image kind and text like other image errors; too_large_size_ additionally keeps the two
// numbers, so nobody has to parse the message.
PaintError PaintError::too_large(std::uint64_t width, std::uint64_t height) {
  PaintError error(Kind::Image, "Image too large: " + std::to_string(width) + " x " + std::to_string(height));
  error.too_large_size_ = std::pair{width, height};
  return error;
}

std::string PaintError::display() const {
  switch (kind_) {
    case Kind::UnsupportedFormat:
      return "unsupported image format";
    case Kind::Io:
      return "io error: " + message_;
    case Kind::Image:
      return "image error: " + message_;
    case Kind::Svg:
      return "svg error: " + message_;
  }
  return {};
}

std::string PaintError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedFormat:
      return "UnsupportedFormat";
    case Kind::Io:
      return "Io(" + message_ + ")";
    case Kind::Image:
      return "Image(" + message_ + ")";
    case Kind::Svg:
      return "Svg(" + message_ + ")";
  }
  return {};
}

// Red lands in the low byte: {1, 2, 3, 4} packs to 0x04030201. On a little-endian machine that
// puts the bytes in memory as r, g, b, a, the order pixel() and to_rgba read them in.
std::uint32_t pack_rgba(Rgba c) {
  return std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 | std::uint32_t{c.a} << 24;
}

Rgba unpack_rgba(std::uint32_t w) {
  return Rgba{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w >> 16),
              static_cast<std::uint8_t>(w >> 24)};
}

ImageDocument::ImageDocument() = default;
ImageDocument::ImageDocument(const ImageDocument&) = default;
// The source ends up 0 x 0 with no table. Zeroing its sizes matters, because the range checks
// elsewhere then return before they touch the null table_.
ImageDocument::ImageDocument(ImageDocument&& other) noexcept
    : width_(std::exchange(other.width_, 0)), height_(std::exchange(other.height_, 0)),
      tiles_x_(std::exchange(other.tiles_x_, 0)), tiles_y_(std::exchange(other.tiles_y_, 0)),
      dirty_(std::exchange(other.dirty_, false)), table_(std::move(other.table_)) {}
ImageDocument& ImageDocument::operator=(const ImageDocument&) = default;
ImageDocument& ImageDocument::operator=(ImageDocument&& other) noexcept {
  // Without this test a self-move would zero the sizes of the very document it is meant to keep.
  if (this != &other) {
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    tiles_x_ = std::exchange(other.tiles_x_, 0);
    tiles_y_ = std::exchange(other.tiles_y_, 0);
    dirty_ = std::exchange(other.dirty_, false);
    table_ = std::move(other.table_);
  }
  return *this;
}
ImageDocument::~ImageDocument() = default;

ImageDocument::ImageDocument(std::uint32_t width, std::uint32_t height, std::shared_ptr<TileTable> table)
    : width_(width), height_(height), table_(std::move(table)) {
  // A document with one zero side, such as 5 x 0, has no tile in either direction, which matches
  // blank and with_size adding no rows for it.
  if (width_ != 0 && height_ != 0) {
    tiles_x_ = tiles_for(width_);
    tiles_y_ = tiles_for(height_);
  }
}

bool ImageDocument::fits_memory_cap(std::uint64_t width, std::uint64_t height) {
  // With both sides below 2^32 the products fit in 64 bits.
  const auto tiles = [](std::uint64_t pixels) { return (pixels + TILE_SIZE - 1) / TILE_SIZE; };
  // The side limits come first so that the products cannot wrap. Tiles are counted separately
  // because edge tiles are stored whole: a picture one pixel wide has few pixels but still needs a
  // full tile for every TILE_SIZE rows.
  return width <= 0xFFFFFFFFu && height <= 0xFFFFFFFFu && width * height <= MEMORY_CAP / 4 &&
         tiles(width) * tiles(height) <= MEMORY_CAP / TILE_BYTES;
}

// A size over the cap gives an empty document instead of an error, so callers that must tell the
// difference have to check the size themselves.
ImageDocument ImageDocument::blank(std::uint32_t width, std::uint32_t height, Rgba color) {
  // Even one shared tile needs a table entry for every position.
  if (!fits_memory_cap(width, height)) return ImageDocument();
  auto table = std::make_shared<TileTable>(tiles_for(width));
  if (width != 0 && height != 0) {
    // One tile stands for every position until something is drawn there.
    auto row = std::make_shared<TileRow>();
    row->tiles.assign(tiles_for(width), solid_tile(pack_rgba(color)));
    // The same row object serves every vertical position as well, so the first write has to copy
    // the row before it copies the tile.
    table->rows.assign(tiles_for(height), row);
  }
  return ImageDocument(width, height, std::move(table));
}

// Unlike blank, gives each position its own tile, so filling the document afterwards copies
// nothing. Both a size over the cap and a failed allocation come back as nullopt.
std::optional<ImageDocument> ImageDocument::with_size(std::uint32_t width, std::uint32_t height) {
  if (!fits_memory_cap(width, height)) return std::nullopt;
  try {
    auto table = std::make_shared<TileTable>(tiles_for(width));
    if (width != 0 && height != 0) {
      const std::size_t count = std::size_t{tiles_for(width)} * tiles_for(height);
      for (std::size_t i = 0; i < count; ++i) table->push(new_tile());
    }
    return ImageDocument(width, height, std::move(table));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::expected<ImageDocument, PaintError> ImageDocument::from_rgba(std::uint32_t width, std::uint32_t height,
                                                                  std::vector<std::uint8_t> bytes) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  // Dividing instead of multiplying keeps the test itself from overflowing; a wrapped product
  // could let a short buffer pass the length check below.
  if (height != 0 && row_bytes > std::numeric_limits<std::size_t>::max() / height) {
    return std::unexpected(PaintError::unsupported_format());
  }
  // Surplus bytes are ignored: a 3 x 2 image needs 24, so 30 are accepted and 23 refused.
  if (bytes.size() < row_bytes * height) return std::unexpected(PaintError::unsupported_format());
  if (!fits_memory_cap(width, height)) return std::unexpected(PaintError::too_large(width, height));
  auto doc = with_size(width, height);
  if (!doc) return std::unexpected(PaintError::image("not enough memory for the image"));
  for (std::uint32_t y = 0; y < height; ++y) doc->write_row(y, 0, width, bytes.data() + row_bytes * y);
  doc->dirty_ = true;
  return std::move(*doc);
}

std::vector<std::uint8_t> ImageDocument::to_rgba() const {
  std::vector<std::uint8_t> out(std::size_t{width_} * height_ * 4);
  if (empty()) return out;
  for (std::uint32_t y = 0; y < height_; ++y) read_row(y, 0, width_, out.data() + std::size_t{width_} * 4 * y);
  return out;
}

// A later write to this document may replace a shared tile with a private copy, so fetch the
// pointer again after writing.
const std::uint8_t* ImageDocument::tile_data(std::uint32_t tx, std::uint32_t ty) const {
  return reinterpret_cast<const std::uint8_t*>(table_->at(tx, ty)->px);
}

std::uint64_t ImageDocument::tile_generation(std::uint32_t tx, std::uint32_t ty) const {
  return table_->at(tx, ty)->generation;
}

// Copies only the row pointers; the rows and their tiles stay shared until tile_words_mut reaches
// them. Needs a non-null table_.
void ImageDocument::make_table_unique() {
  if (table_.use_count() != 1) table_ = std::make_shared<TileTable>(*table_);
}

// Makes the path to one tile private from the top down, and the order is essential. A tile can
// have a single owner, its row, while that row belongs to two documents; copying the row first
// adds a second owner, so the tile test below sees the sharing.
std::uint32_t* ImageDocument::tile_words_mut(std::uint32_t tx, std::uint32_t ty) {
  make_table_unique();
  std::shared_ptr<TileRow>& row = table_->rows[ty];
  if (row.use_count() != 1) row = std::make_shared<TileRow>(*row);
  // Stamped on every call, before the caller has written anything, so a new generation means the
  // row may have changed, not that it did.
  row->generation = next_generation();
  TileRef& ref = row->tiles[tx];
  if (!ref.unique()) {
    // Only the pixels are copied, so the new tile keeps the generation it was created with.
    TileRef copy = new_tile();
    std::memcpy(copy->px, ref->px, TILE_BYTES);
    ref = std::move(copy);
  } else {
    ref->generation = next_generation();
  }
  return ref->px;
}

std::uint64_t ImageDocument::row_generation(std::uint32_t ty) const { return table_->rows[ty]->generation; }

std::uint8_t* ImageDocument::tile_data_mut(std::uint32_t tx, std::uint32_t ty) {
  return reinterpret_cast<std::uint8_t*>(tile_words_mut(tx, ty));
}

// Compares identity, not content: two separate tiles with equal pixels give false, as does a
// position outside either document.
bool ImageDocument::shares_tile_with(const ImageDocument& other, std::uint32_t tx, std::uint32_t ty) const {
  if (!table_ || !other.table_ || tx >= tiles_x_ || ty >= tiles_y_ || tx >= other.tiles_x_ || ty >= other.tiles_y_) {
    return false;
  }
  return table_->at(tx, ty).get() == other.table_->at(tx, ty).get();
}

// Tiles are collected by address, so one used many times, within a document or across several,
// counts once; a fresh blank document adds a single tile. Tables and rows are not included.
std::size_t ImageDocument::distinct_tile_bytes(std::span<const ImageDocument* const> documents) {
  std::unordered_set<const void*> seen;
  for (const ImageDocument* doc : documents) {
    if (!doc->table_) continue;
    for (const auto& row : doc->table_->rows)
      for (const TileRef& t : row->tiles) seen.insert(t.get());
  }
  return seen.size() * sizeof(Tile);
}

// Rows inside a tile are TS words apart whatever the document's width, and the pointer is good
// only up to the right edge of that tile.
const std::uint32_t* ImageDocument::row_words(std::uint32_t y, std::uint32_t tx) const {
  return table_->at(tx, y >> TSHIFT)->px + std::size_t{y & TMASK} * TS;
}

// Whatever lies outside the document is skipped, leaving that part of out untouched.
void ImageDocument::read_row(std::uint32_t y, std::uint32_t x, std::uint32_t count, std::uint8_t* out) const {
  if (y >= height_ || x >= width_) return;
  count = std::min(count, width_ - x);
  while (count > 0) {
    // Stops each piece at the tile's edge. If TS were 256, x = 250 and count = 20 would give
    // pieces of 6 and 14 pixels. The piece is at least one pixel, so the loop ends.
    const std::uint32_t n = std::min(count, TS - (x & TMASK));
    std::memcpy(out, row_words(y, x >> TSHIFT) + (x & TMASK), std::size_t{n} * 4);
    out += std::size_t{n} * 4;
    x += n;
    count -= n;
  }
}

void ImageDocument::write_row(std::uint32_t y, std::uint32_t x, std::uint32_t count, const std::uint8_t* in) {
  if (y >= height_ || x >= width_) return;
  count = std::min(count, width_ - x);
  while (count > 0) {
    const std::uint32_t n = std::min(count, TS - (x & TMASK));
    // Fetched anew for each piece, since each lies in a different tile; once a tile is private,
    // later rows write to it without copying.
    std::uint32_t* words = tile_words_mut(x >> TSHIFT, y >> TSHIFT);
    std::memcpy(words + std::size_t{y & TMASK} * TS + (x & TMASK), in, std::size_t{n} * 4);
    in += std::size_t{n} * 4;
    x += n;
    count -= n;
  }
}

const std::uint8_t* ImageDocument::pixel_ptr(std::uint32_t x, std::uint32_t y) const {
  return reinterpret_cast<const std::uint8_t*>(row_words(y, x >> TSHIFT) + (x & TMASK));
}

std::uint8_t* ImageDocument::pixel_mut(std::uint32_t x, std::uint32_t y) {
  std::uint32_t* words = tile_words_mut(x >> TSHIFT, y >> TSHIFT);
  return reinterpret_cast<std::uint8_t*>(words + std::size_t{y & TMASK} * TS + (x & TMASK));
}

std::optional<Rgba> ImageDocument::pixel(std::uint32_t x, std::uint32_t y) const {
  if (x >= width_ || y >= height_) return std::nullopt;
  const std::uint8_t* p = pixel_ptr(x, y);
  return Rgba{p[0], p[1], p[2], p[3]};
}

// Mixes the colour over the pixel by coverage times the colour's own alpha. Half coverage of an
// opaque 200 over 100 gives 150; 201 over 100 gives 150.5, rounded up to 151.
void ImageDocument::blend_pixel(std::int32_t x, std::int32_t y, Rgba color, float coverage) {
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width_ || static_cast<std::uint32_t>(y) >= height_) return;
  float alpha = coverage * static_cast<float>(color.a) / 255.0f;
  // NaN coverage counts as none.
  if (!(alpha >= 0.0f)) alpha = 0.0f;
  if (alpha > 1.0f) alpha = 1.0f;
  std::uint8_t* p = pixel_mut(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  const std::uint8_t src[3] = {color.r, color.g, color.b};
  for (int i = 0; i < 3; ++i) {
    const float out = std::round(alpha * static_cast<float>(src[i]) + (1.0f - alpha) * static_cast<float>(p[i]));
    p[i] = static_cast<std::uint8_t>(std::clamp(out, 0.0f, 255.0f));
  }
  // The result is opaque whatever the pixel's alpha was, and the mix above does not weigh the old
  // colour by it.
  p[3] = 255;
  dirty_ = true;
}

// Fills [x0, x1) of one row without clipping; fill_box does that first.
void ImageDocument::fill_span(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, std::uint32_t packed) {
  while (x0 < x1) {
    const std::uint32_t n = std::min(x1 - x0, TS - (x0 & TMASK));
    std::uint32_t* words = tile_words_mut(x0 >> TSHIFT, y >> TSHIFT);
    std::fill_n(words + std::size_t{y & TMASK} * TS + (x0 & TMASK), n, packed);
    x0 += n;
  }
}

// Both corners are inclusive and may lie outside: on a 10 x 10 document, columns -3 to 4 become 0
// to 4, passed to fill_span as 0 and 5. Returns false when nothing is left, as with an empty
// document, whose last column is -1.
bool ImageDocument::fill_box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::uint32_t packed) {
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, std::int64_t{width_} - 1);
  y1 = std::min<std::int64_t>(y1, std::int64_t{height_} - 1);
  if (x0 > x1 || y0 > y1) return false;
  for (std::int64_t y = y0; y <= y1; ++y) {
    fill_span(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1 + 1),
              packed);
  }
  return true;
}

std::optional<ImageDocument> ImageDocument::copy_region(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                        std::uint32_t h) const {
  if (w == 0 || h == 0 || x >= width_ || y >= height_) return std::nullopt;
  const std::uint32_t cw = std::min(w, width_ - x);
  const std::uint32_t ch = std::min(h, height_ - y);
  // Only the origin has to be aligned; the width and height may end inside a tile.
  if ((x & TMASK) == 0 && (y & TMASK) == 0) {
    // Tile-aligned: the copy shares the tiles; what lies beyond its edge is never read.
    const std::uint32_t ntx = tiles_for(cw), nty = tiles_for(ch);
    auto table = std::make_shared<TileTable>(ntx);
    for (std::uint32_t ty = 0; ty < nty; ++ty) {
      for (std::uint32_t tx = 0; tx < ntx; ++tx) {
        table->push(table_->at((x >> TSHIFT) + tx, (y >> TSHIFT) + ty));
      }
    }
    return ImageDocument(cw, ch, std::move(table));
  }
  // Otherwise each new tile straddles old ones, so the pixels are copied; X and Y count from the
  // region's corner, and read_row handles the crossings.
  return ImageDocument(cw, ch,
                       build_table(cw, ch, [&](std::uint32_t* dst, std::uint32_t X, std::uint32_t Y, std::uint32_t n) {
                         read_row(y + Y, x + X, n, reinterpret_cast<std::uint8_t*>(dst));
                       }));
}

void ImageDocument::clear_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Rgba color) {
  if (w == 0 || h == 0 || x >= width_ || y >= height_) return;
  // In 32 bits, x = 10 with w = 4294967295 would wrap to 8, left of the start, and clear nothing;
  // in 64 bits it is 4294967304, which fill_box clips to the edge.
  const std::int64_t x1 = std::int64_t{x} + w - 1;
  const std::int64_t y1 = std::int64_t{y} + h - 1;
  fill_box(x, y, x1, y1, pack_rgba(color));
  dirty_ = true;
}

// Replaces pixels, alpha included, without blending. Each row passes through a buffer because
// source and destination cross tile edges at different places.
void ImageDocument::paste_at(std::uint32_t x, std::uint32_t y, const ImageDocument& source) {
  if (source.empty() || x >= width_ || y >= height_) return;
  const std::uint32_t rows = std::min(source.height_, height_ - y);
  const std::uint32_t cols = std::min(source.width_, width_ - x);
  std::vector<std::uint8_t> row(std::size_t{cols} * 4);
  for (std::uint32_t i = 0; i < rows; ++i) {
    source.read_row(i, 0, cols, row.data());
    write_row(y + i, x, cols, row.data());
  }
  dirty_ = true;
}

void ImageDocument::crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  auto region = copy_region(x, y, w, h);
  // A region that is empty or starts outside leaves the document and its dirty_ as they were.
  if (!region) return;
  *this = std::move(*region);
  // Has to follow the move, which overwrites dirty_ with the region's own flag.
  dirty_ = true;
}

}  // namespace paint_core
