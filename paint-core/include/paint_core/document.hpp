#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paint_core {

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(Rgba, Rgba) = default;
};

class PaintError {
 public:
  enum class Kind { UnsupportedFormat, Io, Image, Svg };

  static PaintError unsupported_format();
  static PaintError io(std::string message);
  static PaintError image(std::string message);
  static PaintError svg(std::string message);
  // The image error "Image too large: W x H" for a size beyond ImageDocument::MEMORY_CAP.
  static PaintError too_large(std::uint64_t width, std::uint64_t height);

  Kind kind() const { return kind_; }
  // The carried error's own text; empty for UnsupportedFormat.
  const std::string& message() const { return message_; }
  std::string display() const;
  std::string debug() const;
  // The refused size, for an error made by too_large, so that callers can word it themselves.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> too_large_size() const { return too_large_size_; }

 private:
  PaintError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> too_large_size_;
};

struct ImageFormat {
  enum Value : std::uint8_t { Png, Jpeg, Bmp };
  constexpr ImageFormat(Value v) : value(v) {}
  static std::expected<ImageFormat, PaintError> from_path(const std::filesystem::path& path);
  Value value;
  friend bool operator==(ImageFormat, ImageFormat) = default;
};

struct TextStyle {
  Rgba color;
  std::uint32_t size;
  bool fill_background;
  Rgba background;
  bool bold;
};

// The built-in 5 x 7 bitmap glyph of a character: byte r holds row r, bit 4 is the left column.
std::uint64_t glyph_rows(char32_t c);

namespace detail {
struct Tile;
struct TileTable;
}  // namespace detail

// An RGBA raster (straight alpha, 8 bits a channel) with a dirty flag. A value type:
// copies share tiles, and a write copies only the tiles it touches.
class ImageDocument {
 public:
  // Pixels are stored in square tiles of TILE_SIZE x TILE_SIZE. Tile (tx, ty) holds the
  // pixels x in [tx*TILE_SIZE, ...), y in [ty*TILE_SIZE, ...); edge tiles are full size,
  // with the part outside the image unused. Inside a tile, rows are TILE_STRIDE bytes apart.
  static constexpr std::uint32_t TILE_SHIFT = 6;
  static constexpr std::uint32_t TILE_SIZE = 1u << TILE_SHIFT;
  static constexpr std::size_t TILE_STRIDE = std::size_t{TILE_SIZE} * 4;

  ImageDocument();  // empty, 0 x 0
  ImageDocument(const ImageDocument&);
  ImageDocument(ImageDocument&&) noexcept;
  ImageDocument& operator=(const ImageDocument&);
  ImageDocument& operator=(ImageDocument&&) noexcept;
  ~ImageDocument();

  // The most tile memory one document may hold. Everything that makes an image of a size it is
  // given (decoders, blank, from_rgba, the application's growing commands) keeps to it.
  static constexpr std::uint64_t MEMORY_CAP = std::uint64_t{512} << 20;
  // Whether a width x height document, counted in the whole tiles it stores, stays within
  // MEMORY_CAP: a one-pixel-high row needs 64 times its pixels.
  static bool fits_memory_cap(std::uint64_t width, std::uint64_t height);

  // Beyond MEMORY_CAP the result is empty (0 x 0): nothing is allocated.
  static ImageDocument blank(std::uint32_t width, std::uint32_t height, Rgba color);
  // Beyond MEMORY_CAP: PaintError::too_large.
  static std::expected<ImageDocument, PaintError> from_rgba(std::uint32_t width, std::uint32_t height,
                                                            std::vector<std::uint8_t> bytes);
  // A document of the given size whose pixels are unspecified, for codecs that fill every
  // row with write_row; none when the raster could not be allocated or is beyond MEMORY_CAP.
  // dirty is false.
  static std::optional<ImageDocument> with_size(std::uint32_t width, std::uint32_t height);

  static std::expected<ImageDocument, PaintError> open(const std::filesystem::path& path);
  // An already open file, read as open(name) would read name: the reader chosen by its
  // extension, an SVG's linked images resolved from its folder. The descriptor stays the
  // caller's; a descriptor of anything but a regular file is refused before it is read.
  static std::expected<ImageDocument, PaintError> open_file(int fd, const std::filesystem::path& name);
  std::expected<void, PaintError> save(const std::filesystem::path& path);
  // In memory, for the clipboard: the format is recognised from the leading bytes (PNG, JPEG, BMP, TIFF).
  static std::expected<ImageDocument, PaintError> decode(std::span<const std::uint8_t> encoded);
  std::expected<std::vector<std::uint8_t>, PaintError> encode(ImageFormat format) const;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool dirty() const { return dirty_; }
  void set_dirty(bool dirty) { dirty_ = dirty; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  std::vector<std::uint8_t> to_rgba() const;
  std::optional<Rgba> pixel(std::uint32_t x, std::uint32_t y) const;

  // Row and tile access for codecs, the clipboard and the canvas.
  std::uint32_t tiles_x() const { return tiles_x_; }
  std::uint32_t tiles_y() const { return tiles_y_; }
  const std::uint8_t* tile_data(std::uint32_t tx, std::uint32_t ty) const;
  // Changes whenever the tile may have changed; unique across all tiles of the process.
  std::uint64_t tile_generation(std::uint32_t tx, std::uint32_t ty) const;
  // Changes whenever any tile of tile row ty may have changed; unique across the process.
  std::uint64_t row_generation(std::uint32_t ty) const;
  // Writable tile; copies it first when it is shared. Does not mark the document dirty.
  std::uint8_t* tile_data_mut(std::uint32_t tx, std::uint32_t ty);
  // Copies count pixels of row y starting at x into out (count*4 bytes); clipped to the image.
  void read_row(std::uint32_t y, std::uint32_t x, std::uint32_t count, std::uint8_t* out) const;
  // Writes count pixels into row y starting at x from in; clipped. Does not mark dirty.
  void write_row(std::uint32_t y, std::uint32_t x, std::uint32_t count, const std::uint8_t* in);
  // True when both documents hold the very same tile at (tx, ty) (no copy was made).
  bool shares_tile_with(const ImageDocument& other, std::uint32_t tx, std::uint32_t ty) const;
  // Tile memory held by all the given documents together, each distinct tile counted once.
  static std::size_t distinct_tile_bytes(std::span<const ImageDocument* const> documents);

  void blend_pixel(std::int32_t x, std::int32_t y, Rgba color, float coverage);
  std::optional<ImageDocument> copy_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const;
  void clear_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Rgba color);
  void paste_at(std::uint32_t x, std::uint32_t y, const ImageDocument& source);
  void crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);

  void draw_point_sized(std::int32_t x, std::int32_t y, Rgba color, std::uint32_t size);
  void draw_line_sized(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color,
                       std::uint32_t size);
  void draw_rectangle_sized(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color,
                            std::uint32_t size);
  void draw_ellipse_sized(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color,
                          std::uint32_t size);
  void fill_rectangle(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color);
  void fill_ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba color);
  void flood_fill(std::int32_t x, std::int32_t y, Rgba color);

  void rotate_left();
  void rotate_right();
  void rotate_180();
  void flip_horizontal();
  void flip_vertical();
  void resize(std::uint32_t width, std::uint32_t height);
  void resize_canvas(std::uint32_t width, std::uint32_t height, Rgba fill);

  void draw_text_styled(std::int32_t x, std::int32_t y, std::string_view utf8, const TextStyle& style);
  void draw_glyph_scaled(std::int32_t x, std::int32_t y, std::uint64_t rows, Rgba color, std::uint32_t scale);

 private:
  ImageDocument(std::uint32_t width, std::uint32_t height, std::shared_ptr<detail::TileTable> table);
  std::uint8_t* pixel_mut(std::uint32_t x, std::uint32_t y);
  const std::uint8_t* pixel_ptr(std::uint32_t x, std::uint32_t y) const;
  // Sets the pixels [x0, x1) of row y (all inside the image) to one colour.
  void fill_span(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, std::uint32_t packed);
  // Fills the clipped box [x0, x1] x [y0, y1] (inclusive, may lie outside); true when a pixel was written.
  bool fill_box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::uint32_t packed);
  bool stamp(std::int32_t x, std::int32_t y, std::uint32_t packed, std::uint32_t size);
  bool line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint32_t packed,
            std::uint32_t size);
  void make_table_unique();
  std::uint32_t* tile_words_mut(std::uint32_t tx, std::uint32_t ty);
  const std::uint32_t* row_words(std::uint32_t y, std::uint32_t tx) const;
  void read_row_reversed(std::uint32_t y, std::uint32_t x_end, std::uint32_t n, std::uint32_t* dst) const;

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t tiles_x_ = 0;
  std::uint32_t tiles_y_ = 0;
  bool dirty_ = false;
  std::shared_ptr<detail::TileTable> table_;
};

// Tile memory is faulted in on its first write, which on a big image costs more than the
// write itself. An idle caller can have enough tiles for the next whole-image write touched
// ahead: prepare_tile_memory makes sure at least `bytes` of tile memory is ready (blocking;
// meant for a background thread) and returns what is ready. Ready memory stays resident.
std::size_t prepare_tile_memory(std::size_t bytes);
std::size_t prepared_tile_memory();
// Gives the memory of every free tile back to the system; it is faulted in again when used.
// Returns the bytes given back (pages shared with a tile in use stay).
std::size_t release_tile_memory();

// Packs a colour as one 32-bit word, R in the low byte (the in-memory RGBA byte order).
std::uint32_t pack_rgba(Rgba c);
Rgba unpack_rgba(std::uint32_t word);

}  // namespace paint_core
