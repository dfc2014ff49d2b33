#pragma once

// The outline font behind text stamping, and the layout that uses it. Internal to the
// library: draw_text_styled always uses the process-wide font; tests pass their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "paint_core/document.hpp"

namespace paint_core::detail {

// A half-open pixel rectangle [x0, x1) x [y0, y1) in document coordinates.
struct PixelWindow {
  std::int64_t x0, y0, x1, y1;
};

// The coverage of one glyph over the part of its pixel box that lies in a window.
struct GlyphCoverage {
  bool has_outline = false;
  std::int64_t x0 = 0, y0 = 0;  // document position of gray[0]
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> gray;  // row-major, 0 = uncovered, 255 = fully covered
};

struct FontBytes;

// A parsed TrueType or OpenType font (first face of a collection). Everything is in
// unscaled font units; scaling happens while rasterising. Safe to use from any thread.
class TextFont {
 public:
  // Null when the bytes are not an outline font with usable vertical metrics.
  static std::unique_ptr<TextFont> from_bytes(std::vector<std::uint8_t> bytes);
  // Null when the file cannot be read whole or parsed.
  static std::unique_ptr<TextFont> from_file(const std::filesystem::path& path);

  TextFont(const TextFont&) = delete;
  TextFont& operator=(const TextFont&) = delete;
  ~TextFont();

  // From the horizontal header: ascent above the baseline (positive), descent below it
  // (negative), line gap.
  int ascent() const;
  int descent() const;
  int line_gap() const;
  std::string family_name() const;

  // 0 when the font has no glyph for the character.
  std::uint32_t glyph_index(char32_t c) const;
  std::int64_t advance(std::uint32_t glyph) const;

  // Scales the glyph's outline by `scale`, flips it to screen y and puts its origin at
  // (pen_x, pen_y), then returns the exact-area coverage of every pixel of its integer
  // box that lies in `window`. has_outline is false for glyphs with nothing to draw.
  GlyphCoverage rasterize(std::uint32_t glyph, double pen_x, double pen_y, double scale,
                          const PixelWindow& window) const;

 private:
  struct Impl;
  explicit TextFont(std::unique_ptr<Impl> impl);
  static std::unique_ptr<TextFont> parse(FontBytes bytes);
  std::unique_ptr<Impl> impl_;
};

// The first candidate that can be read whole and parsed, or null.
std::unique_ptr<TextFont> load_first_font(std::span<const std::filesystem::path> candidates);

// The process-wide text font, loaded from the system font paths on first use; null when
// none of them works.
const TextFont* system_text_font();

// draw_text_styled with an explicit font; null means the bitmap font only.
void draw_text_with_font(ImageDocument& doc, const TextFont* font, std::int32_t x, std::int32_t y,
                         std::string_view utf8, const TextStyle& style);

}  // namespace paint_core::detail
