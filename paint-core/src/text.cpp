/*
 * Draws UTF-8 text into an ImageDocument, using a FreeType outline font when one loads and a
 * built-in 5x7 bitmap font otherwise. Both public drawing entry points end in small helpers: text
 * is decoded, an optional background is filled, then glyphs are placed with a moving pen and
 * blended or stamped. The background is measured before anything is drawn, so the text lands on
 * top of it. Outline glyphs are clipped to the document before rasterising, which keeps the cost
 * bounded for huge sizes. FreeType calls on a shared font are serialised by that font's mutex; its
 * metrics are copied out once at parse time.
 */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

#include "paint_core/utf8.hpp"
#include "text_font.hpp"

namespace paint_core {

namespace {

// Row r goes into byte r, so the top row is the lowest byte: rows {0x01, 0x02, ...} pack to
// 0x...0201. Seven rows use 56 bits and the top byte stays zero. stamp_bitmap_glyph unpacks the
// same layout, so the two must change together.
constexpr std::uint64_t pack_rows(std::array<std::uint8_t, 7> rows) {
  std::uint64_t packed = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) packed |= std::uint64_t{rows[r]} << (8 * r);
  return packed;
}

constexpr std::uint64_t BOX_GLYPH = pack_rows({0x1F, 0x11, 0x15, 0x15, 0x15, 0x11, 0x1F});

// Characters 32 ('space') to 95 ('_'); unlisted entries keep the box glyph.
constexpr std::array<std::uint64_t, 64> GLYPH_TABLE = [] {
  std::array<std::uint64_t, 64> t{};
  // Has to run before the set calls, which then overwrite the listed characters only.
  t.fill(BOX_GLYPH);
  // The character must lie in 32 to 95. The table is built in constant evaluation, so an index
  // outside it fails to compile rather than writing elsewhere.
  auto set = [&t](char c, std::array<std::uint8_t, 7> rows) { t[static_cast<std::size_t>(c - 32)] = pack_rows(rows); };
  set(' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  set('-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00});
  set('.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C});
  set('0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E});
  set('1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E});
  set('2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F});
  set('3', {0x1E, 0x01, 0x01, 0x06, 0x01, 0x01, 0x1E});
  set('4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02});
  set('5', {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x1E});
  set('6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E});
  set('7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08});
  set('8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E});
  set('9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C});
  set(':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00});
  set('A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11});
  set('B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E});
  set('C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E});
  set('D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E});
  set('E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F});
  set('F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10});
  set('G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0E});
  set('H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11});
  set('I', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1F});
  set('J', {0x07, 0x02, 0x02, 0x02, 0x12, 0x12, 0x0C});
  set('K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11});
  set('L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F});
  set('M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11});
  set('N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11});
  set('O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E});
  set('P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10});
  set('Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D});
  set('R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11});
  set('S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E});
  set('T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04});
  set('U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E});
  set('V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04});
  set('W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A});
  set('X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11});
  set('Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04});
  set('Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F});
  set('_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F});
  return t;
}();

// Overwrites the part of [x, x + w) x [y, y + h) that lies in the document.
void fill_clipped(ImageDocument& doc, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Rgba color) {
  // Clipping keeps only the visible part: x = -3 with w = 5 gives x0 = 0 and x1 = 2, so two
  // columns are written.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + w, doc.width());
  const std::int64_t y1 = std::min<std::int64_t>(y + h, doc.height());
  // Must come before the casts below: an empty range could give a negative difference, which would
  // wrap to a huge unsigned width.
  if (x0 >= x1 || y0 >= y1) return;
  doc.clear_region(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
                   static_cast<std::uint32_t>(y1 - y0), color);
}

// One bitmap glyph in 64-bit coordinates, so a pen far along a line cannot overflow.
// Runs of set bits in a row become one block each.
void stamp_bitmap_glyph(ImageDocument& doc, std::int64_t x, std::int64_t y, std::uint64_t rows, Rgba color,
                        std::int64_t scale) {
  if (scale <= 0) return;
  for (int r = 0; r < 7; ++r) {
    // Bit 4 is the leftmost column, hence the mask 16 >> c. A row of 01100 has columns 1 and 2 set
    // and becomes a single block that starts at 1 * scale and is 2 * scale wide.
    const unsigned bits = static_cast<unsigned>(rows >> (8 * r)) & 0x1Fu;
    int c = 0;
    while (c < 5) {
      if ((bits & (16u >> c)) == 0) {
        ++c;
        continue;
      }
      const int start = c;
      while (c < 5 && (bits & (16u >> c)) != 0) ++c;
      fill_clipped(doc, x + start * scale, y + r * scale, (c - start) * scale, scale, color);
    }
  }
}

// Doubles from layout can be huge for absurd sizes; keep them inside 64-bit integers.
std::int64_t to_pixel(double v) {
  constexpr double LIMIT = 4.0e18;
  // The negated comparison is also true for NaN, which therefore ends up here instead of in the
  // undefined cast below. The limit stays well under the 64-bit maximum of about 9.2e18, so adding
  // a 32-bit position to a result still fits.
  if (!(v > -LIMIT)) return static_cast<std::int64_t>(-LIMIT);
  if (!(v < LIMIT)) return static_cast<std::int64_t>(LIMIT);
  return static_cast<std::int64_t>(v);
}

// The views point into text, so it must outlive them. A newline at the end yields a final empty
// line: "A\n" gives two lines, which matches the pen moving down once more.
std::vector<std::u32string_view> split_lines(const std::u32string& text) {
  std::vector<std::u32string_view> lines;
  std::u32string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find(U'\n');
    lines.push_back(rest.substr(0, nl));
    // The last piece has no newline after it. Leaving here also keeps nl + 1 from wrapping around
    // to zero.
    if (nl == std::u32string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Pixels per font unit and the other per-size quantities of outline text.
struct OutlineMetrics {
  double scale;
  double line_height;
  double min_advance;
  double missing_advance;  // what a character without a glyph advances
};

// Scales the font so that ascent to descent spans exactly size pixels. With ascent 800, descent
// -200, gap 90 and size 20, scale is 0.02 and the line height is ceil(16 + 4 + 1.8) = 22. parse
// has already rejected fonts where ascent - descent is not positive, so the division is sound.
OutlineMetrics outline_metrics(const detail::TextFont& font, double size) {
  const double a = font.ascent(), d = font.descent(), g = font.line_gap();
  OutlineMetrics m{};
  m.scale = size / (a - d);
  // Whole-pixel line steps keep the vertical phase of glyphs equal on every line; the lower bound
  // stops a negative line gap from packing lines closer than size.
  m.line_height = std::max(std::ceil(a * m.scale - d * m.scale + g * m.scale), size);
  m.min_advance = 0.45 * size;
  // Glyph 0 is the font's missing-glyph shape. Its advance may be zero or unavailable, so the pen
  // still moves at least 0.45 * size.
  m.missing_advance = std::max(m.scale * static_cast<double>(font.advance(0)), m.min_advance);
  return m;
}

// Measures the text with the advances the drawing code uses, then fills one rectangle as wide as
// the longest line. A change to pen movement in draw_outline_text or draw_bitmap_text has to be
// repeated here. A null font selects the bitmap measurements, and k matters only then.
void fill_text_background(ImageDocument& doc, const detail::TextFont* font, std::int32_t x, std::int32_t y,
                          const std::vector<std::u32string_view>& lines, const TextStyle& style, double size,
                          std::int64_t k) {
  std::int64_t width = 0, height = 0;
  if (font != nullptr) {
    const OutlineMetrics m = outline_metrics(*font, size);
    double widest = 0;
    for (const auto line : lines) {
      double w = 0;
      for (const char32_t c : line) {
        const std::uint32_t glyph = font->glyph_index(c);
        w += glyph == 0 ? m.missing_advance : m.scale * static_cast<double>(font->advance(glyph));
      }
      widest = std::max(widest, w);
    }
    // Bold draws a second copy one pixel to the right, so the rectangle needs one more column.
    width = to_pixel(std::ceil(widest + (style.bold ? 1.0 : 0.0)));
    height = to_pixel(std::ceil(m.line_height * static_cast<double>(lines.size())));
  } else {
    std::size_t longest = 0;
    for (const auto line : lines) longest = std::max(longest, line.size());
    // A bitmap cell is 6 x 8 units: five columns and seven rows plus a gap of one. With k = 2, two
    // lines and a longest line of 5 characters, the box is 60 x 32 pixels.
    width = 6 * k * static_cast<std::int64_t>(longest) + (style.bold ? 1 : 0);
    height = 8 * k * static_cast<std::int64_t>(lines.size());
  }
  if (width >= 1 && height >= 1) fill_clipped(doc, x, y, width, height, style.background);
}

// Returns whether any glyph with an outline was drawn; if none was, the bitmap font takes over.
bool draw_outline_text(ImageDocument& doc, const detail::TextFont& font, std::int32_t x, std::int32_t y,
                       const std::u32string& text, const TextStyle& style, double size) {
  const OutlineMetrics m = outline_metrics(font, size);
  // The bold pass reaches one pixel right, so column -1 of a glyph can still land on column 0.
  const detail::PixelWindow window{style.bold ? -1 : 0, 0, doc.width(), doc.height()};
  double pen_x = x;
  // y is the top of the text, while glyphs hang from the baseline: y = 10, ascent 800 and scale
  // 0.02 put the baseline at 26.
  double baseline = static_cast<double>(y) + static_cast<double>(font.ascent()) * m.scale;
  bool drew_any = false;
  for (const char32_t c : text) {
    if (c == U'\n') {
      baseline += m.line_height;
      pen_x = x;
      continue;
    }
    const std::uint32_t glyph = font.glyph_index(c);
    // Nothing is drawn for a missing glyph, but the gap it leaves is the one the background
    // measurement counted.
    if (glyph == 0) {
      pen_x += m.missing_advance;
      continue;
    }
    // The pen keeps its fraction, so each glyph is rasterised at its exact sub-pixel position and
    // rounding errors do not build up along a line.
    const detail::GlyphCoverage cov = font.rasterize(glyph, pen_x, baseline, m.scale, window);
    if (cov.has_outline) {
      // Set even if the glyph lies wholly outside the document, because has_outline is decided
      // before clipping. Text that is merely off screen thus does not trigger the bitmap fallback.
      drew_any = true;
      for (std::uint32_t row = 0; row < cov.height; ++row) {
        const auto py = static_cast<std::int32_t>(cov.y0 + row);
        const std::uint8_t* gray = cov.gray.data() + std::size_t{row} * cov.width;
        for (std::uint32_t col = 0; col < cov.width; ++col) {
          const auto px = static_cast<std::int32_t>(cov.x0 + col);
          const float coverage = static_cast<float>(gray[col]) / 255.0f;
          doc.blend_pixel(px, py, style.color, coverage);
          // Where the two copies overlap, the pixel is blended twice, which also darkens soft
          // edges towards the text colour.
          if (style.bold) doc.blend_pixel(px + 1, py, style.color, coverage);
        }
      }
    }
    pen_x += m.scale * static_cast<double>(font.advance(glyph));
  }
  return drew_any;
}

// Fixed-pitch layout in cells of 6k x 8k pixels, with (x, y) as the top left corner of the first
// cell. The pen is 64-bit, so long lines cannot overflow it.
void draw_bitmap_text(ImageDocument& doc, std::int32_t x, std::int32_t y, const std::u32string& text,
                      const TextStyle& style, std::int64_t k) {
  const std::int64_t width = doc.width(), height = doc.height();
  std::int64_t pen_x = x, pen_y = y;
  for (const char32_t c : text) {
    if (c == U'\n') {
      pen_x = x;
      pen_y += 8 * k;
      continue;
    }
    if (pen_y >= height) break;  // every later glyph lies lower still
    // Advances only grow, so the rest of a line past the right edge is invisible.
    if (pen_x < width) {
      const std::uint64_t rows = glyph_rows(c);
      stamp_bitmap_glyph(doc, pen_x, pen_y, rows, style.color, k);
      // The bold offset is one document pixel whatever k is, matching the extra column in the
      // background width.
      if (style.bold) stamp_bitmap_glyph(doc, pen_x + 1, pen_y, rows, style.color, k);
      // The pen stops once it is past the right edge, yet the loop goes on, because a later
      // newline brings the text back into view.
      pen_x += 6 * k;
    }
  }
}

}  // namespace

// Lower case is folded to upper case, so 'a' reads entry 65 - 32 = 33. Characters outside 32 to 95
// get the box glyph, as do the unlisted ones inside the table.
std::uint64_t glyph_rows(char32_t c) {
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  if (c < 32 || c > 95) return BOX_GLYPH;
  return GLYPH_TABLE[c - 32];
}

void ImageDocument::draw_glyph_scaled(std::int32_t x, std::int32_t y, std::uint64_t rows, Rgba color,
                                      std::uint32_t scale) {
  stamp_bitmap_glyph(*this, x, y, rows, color, scale);
}

void ImageDocument::draw_text_styled(std::int32_t x, std::int32_t y, std::string_view utf8, const TextStyle& style) {
  detail::draw_text_with_font(*this, detail::system_text_font(), x, y, utf8, style);
}

namespace detail {

// Defined here and only declared in the header. A moved-from value has null data but keeps its old
// size, so read the size from the object that now owns the bytes.
struct FontBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

namespace {

// macOS system fonts first, then the Linux fonts that cover Korean, Japanese and Chinese.
constexpr std::array<std::string_view, 6> TEXT_FONT_PATHS = {
    "/System/Library/Fonts/Supplemental/AppleGothic.ttf",     "/System/Library/Fonts/AppleSDGothicNeo.ttc",
    "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",   "/System/Library/Fonts/Supplemental/Arial.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

// One allocation that the read fills: font files are large, and touching fresh memory
// twice (zeroing, then reading) doubles the cost of the first stamp.
std::optional<FontBytes> read_whole_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload returns false for a missing or unreadable path instead of throwing, so
  // trying the next font candidate stays cheap.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size == 0 || size > static_cast<std::uintmax_t>(std::numeric_limits<std::streamsize>::max())) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  FontBytes bytes{std::make_unique_for_overwrite<std::uint8_t[]>(size), static_cast<std::size_t>(size)};
  // A short read sets the stream's fail state, so a file that shrank after its size was taken is
  // rejected whole rather than left with an uninitialised tail.
  if (!in.read(reinterpret_cast<char*>(bytes.data.get()), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

// Outline points further than this from the coverage buffer would overflow the
// rasteriser's fixed-point cells; only absurd text sizes get there.
constexpr double MAX_RASTER_OFFSET = double{1 << 24};

}  // namespace

// Owns everything FreeType needs for one font. parse fills it step by step, and an early return
// destroys whatever had been created by then. Each font has its own library, so the mutex here
// covers the rasteriser too.
struct TextFont::Impl {
  // The face reads from these bytes for as long as it lives.
  FontBytes bytes;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  int ascent = 0, descent = 0, line_gap = 0;
  // A FreeType face keeps per-call state (glyph slot, stream position).
  mutable std::mutex mutex;

  // The face goes before the library that made it. The font bytes are a member, so they are freed
  // only after this body has run, while nothing reads them any more.
  ~Impl() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

TextFont::TextFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
TextFont::~TextFont() = default;

// A vector cannot hand over its buffer, so the bytes are copied into the array that FontBytes
// owns. An empty vector passes through and is refused by parse.
std::unique_ptr<TextFont> TextFont::from_bytes(std::vector<std::uint8_t> bytes) {
  FontBytes owned{std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size()), bytes.size()};
  std::copy(bytes.begin(), bytes.end(), owned.data.get());
  return parse(std::move(owned));
}

std::unique_ptr<TextFont> TextFont::from_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return nullptr;
  return parse(std::move(*bytes));
}

// Takes ownership of the bytes and returns null at the first check that fails. Order matters: the
// bytes are moved into Impl before the face is opened on them, because a memory face reads them in
// place.
std::unique_ptr<TextFont> TextFont::parse(FontBytes bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  const std::size_t size = impl->bytes.size;
  if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<FT_Long>::max())) return nullptr;
  if (FT_Init_FreeType(&impl->library) != 0) return nullptr;
  if (FT_New_Memory_Face(impl->library, impl->bytes.data.get(), static_cast<FT_Long>(size), 0, &impl->face) != 0) {
    impl->face = nullptr;
    return nullptr;
  }
  // Bitmap-only fonts have no outlines for rasterize to scale.
  if (!FT_IS_SCALABLE(impl->face)) return nullptr;
  // The table belongs to the face, so its values are copied out and the pointer is not kept. Font
  // formats without this table yield null and are refused.
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(impl->face, FT_SFNT_HHEA));
  if (hhea == nullptr) return nullptr;
  impl->ascent = hhea->Ascender;
  impl->descent = hhea->Descender;
  impl->line_gap = hhea->Line_Gap;
  // Without a positive height there is no pixels-per-unit scale to speak of.
  if (impl->ascent - impl->descent <= 0) return nullptr;
  // glyph_index passes Unicode code points, so the lookup needs the Unicode character map.
  FT_Select_Charmap(impl->face, FT_ENCODING_UNICODE);
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<TextFont>(new TextFont(std::move(impl)));
}

// These three need no lock: the values are set in parse before the font is shared and do not
// change afterwards.
int TextFont::ascent() const { return impl_->ascent; }
int TextFont::descent() const { return impl_->descent; }
int TextFont::line_gap() const { return impl_->line_gap; }

std::string TextFont::family_name() const {
  const char* name = impl_->face->family_name;
  return name != nullptr ? std::string(name) : std::string();
}

std::uint32_t TextFont::glyph_index(char32_t c) const {
  std::lock_guard lock(impl_->mutex);
  return FT_Get_Char_Index(impl_->face, c);
}

std::int64_t TextFont::advance(std::uint32_t glyph) const {
  std::lock_guard lock(impl_->mutex);
  FT_Fixed units = 0;
  // With FT_LOAD_NO_SCALE the result is in whole font units rather than 16.16 fixed point, so
  // callers multiply by the scale themselves. A failed lookup counts as zero width.
  if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE, &units) != 0) return 0;
  return units;
}

// Loads the unscaled outline, finds its pixel box, clips that to the window and renders only the
// remaining part. An early return before has_outline is set means there is nothing to draw; one
// after it means a real glyph with no pixels in reach, returned with zero width and height.
GlyphCoverage TextFont::rasterize(std::uint32_t glyph, double pen_x, double pen_y, double scale,
                                  const PixelWindow& window) const {
  std::lock_guard lock(impl_->mutex);
  GlyphCoverage out;
  FT_Face face = impl_->face;
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return out;
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return out;
  // This refers to the face's glyph slot, which the next load overwrites, so the lock has to be
  // held until the rendering is done.
  const FT_Outline& source = face->glyph->outline;
  if (source.n_contours <= 0 || source.n_points <= 0) return out;
  out.has_outline = true;

  FT_BBox bounds;
  // The control box encloses the curve control points too, so it may be larger than the shape but
  // does not cut it off.
  FT_Outline_Get_CBox(&source, &bounds);
  const std::int64_t box_x0 = to_pixel(std::floor(pen_x + static_cast<double>(bounds.xMin) * scale));
  const std::int64_t box_x1 = to_pixel(std::ceil(pen_x + static_cast<double>(bounds.xMax) * scale));
  // Font y points up and screen y down, so yMax gives the top edge. With pen_y = 26, scale 0.02,
  // yMax = 700 and yMin = -10, the box runs from floor(12) = 12 to ceil(26.2) = 27, which is 15
  // rows.
  const std::int64_t box_y0 = to_pixel(std::floor(pen_y - static_cast<double>(bounds.yMax) * scale));
  const std::int64_t box_y1 = to_pixel(std::ceil(pen_y - static_cast<double>(bounds.yMin) * scale));
  const std::int64_t x0 = std::max(box_x0, window.x0), x1 = std::min(box_x1, window.x1);
  const std::int64_t y0 = std::max(box_y0, window.y0), y1 = std::min(box_y1, window.y1);
  if (x0 >= x1 || y0 >= y1) return out;

  // Into the coverage buffer's own frame: 26.6 fixed point, y up from its bottom edge.
  std::vector<FT_Vector> points(static_cast<std::size_t>(source.n_points));
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double px = pen_x + static_cast<double>(source.points[i].x) * scale - static_cast<double>(x0);
    // Height above the buffer's bottom edge: continuing that example, y = 700 gives 27 - 26 + 14 =
    // 15, the very top of the 15 rows, stored as 15 * 64 = 960.
    const double py = static_cast<double>(y1) - pen_y + static_cast<double>(source.points[i].y) * scale;
    // Checked before rounding: at the limit the fixed-point value is 2^24 * 64 = 2^30, which still
    // fits in 32 bits.
    if (std::abs(px) > MAX_RASTER_OFFSET || std::abs(py) > MAX_RASTER_OFFSET) return out;
    points[i].x = std::lround(px * 64.0);
    points[i].y = std::lround(py * 64.0);
  }
  // A shallow copy that shares contours and tags with the glyph slot and swaps in the moved
  // points. The face's own outline stays untouched, and this copy must not be freed through
  // FreeType.
  FT_Outline placed = source;
  placed.points = points.data();

  out.x0 = x0;
  out.y0 = y0;
  out.width = static_cast<std::uint32_t>(x1 - x0);
  out.height = static_cast<std::uint32_t>(y1 - y0);
  // Zeroed first because the renderer writes only where the outline has coverage.
  out.gray.assign(std::size_t{out.width} * out.height, 0);
  FT_Bitmap target{};
  target.rows = out.height;
  target.width = out.width;
  target.pitch = static_cast<int>(out.width);  // positive pitch: the first row is the top one
  target.buffer = out.gray.data();
  target.num_grays = 256;
  target.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(impl_->library, &placed, &target) != 0) {
    // A failed render may leave partial coverage behind; clearing it makes the glyph blend as
    // nothing while its box stays valid.
    std::fill(out.gray.begin(), out.gray.end(), std::uint8_t{0});
  }
  return out;
}

// The order of the candidates is their priority, and a path that is missing or cannot be parsed is
// simply passed over.
std::unique_ptr<TextFont> load_first_font(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    if (auto font = TextFont::from_file(path)) return font;
  }
  return nullptr;
}

const TextFont* system_text_font() {
  // Never freed: documents may stamp text until the very end of the process.
  static const TextFont* const FONT = [] {
    const std::vector<std::filesystem::path> paths(TEXT_FONT_PATHS.begin(), TEXT_FONT_PATHS.end());
    // Runs once, even if several threads ask at the same time. A null result is kept as well, so
    // the paths are not tried again later.
    return load_first_font(paths).release();
  }();
  return FONT;
}

void draw_text_with_font(ImageDocument& doc, const TextFont* font, std::int32_t x, std::int32_t y,
                         std::string_view utf8, const TextStyle& style) {
  const std::u32string text = utf8::decode_lossy(utf8);
  const double size = std::max<std::uint32_t>(style.size, 1);
  // Whole-number scale for the seven-row bitmap font: size 16 gives round(2.29) = 2, and size 3
  // gives 0, which is raised to 1 so that text stays visible.
  const auto k = std::max<std::int64_t>(static_cast<std::int64_t>(std::round(size / 7.0)), 1);
  if (!text.empty()) {
    if (style.fill_background) fill_text_background(doc, font, x, y, split_lines(text), style, size, k);
    // The bitmap font replaces the whole text only if no outline was found at all. A string with
    // at least one outlined glyph keeps gaps for its missing characters, and one made of spaces
    // falls through to bitmap spaces, which draw nothing.
    const bool drew = font != nullptr && draw_outline_text(doc, *font, x, y, text, style, size);
    if (!drew) draw_bitmap_text(doc, x, y, text, style, k);
  }
  // Reached for empty text too, so every call marks the document as changed.
  doc.set_dirty(true);
}

}  // namespace detail

}  // namespace paint_core
