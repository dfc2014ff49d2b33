/*
 * Draws ImGui's draw data into a pixel buffer on the CPU and repaints just the areas that differ
 * from the previous draw. The collect step turns the command lists into primitives and folds a
 * hash of each into the tiles it touches. Tiles whose hash differs from the last frame's, or that
 * an image upload damaged, are joined into rectangles, which raster clears and fills again from
 * the primitives in order. Hashes, image versions and pixels carry over between draws and have to
 * describe the same frame.
 */
#include "desktop/cpu_raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "desktop/repeated_frames.hpp"

namespace zorvel::desktop {

namespace {

// Vertex positions in 1/256 pixel, as Mesa's rasterisers snap them: coverage is decided in
// integers, so a shared edge belongs to exactly one of its triangles.
constexpr int SUBPIXEL = 256;
// Pixel x has its centre at x * 256 + 128 in snapped units, so this offset turns edge positions
// into positions relative to centres.
constexpr std::int64_t HALF = SUBPIXEL / 2;
// Far beyond any window, near enough for the edge products to stay inside 64 bits.
constexpr float POSITION_LIMIT = 4.0e6f;

// GL's window origin is the bottom-left corner and Mesa gives a pixel centre lying exactly on
// a horizontal edge to the triangle above it in GL's terms: below it on our screen, whose
// rows go down. Left edges own their pixels, right edges do not.
constexpr bool BOTTOM_EDGES_OWN = true;

// Integer division in C++ rounds toward zero, which is wrong for positions left of or above the
// window. The quotient is lowered when a remainder is left and the signs differ: -1 / 256 gives 0
// and becomes -1. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// round(a * b / 255) for bytes, as Mesa's 8-bit blending multiplies.
inline std::uint32_t mul8(std::uint32_t a, std::uint32_t b) {
  // Gives the rounded quotient without a division: 255 * 255 + 128 is 65153, adding its own upper
  // part 254 makes 65407, and the last shift yields 255. Multiplying by 255 therefore leaves a
  // byte unchanged.
  const std::uint32_t t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

std::int64_t snap(float device) {
  // At the limit a position is 1.024e9 units and a difference of two is at most 2.048e9. A product
  // of two differences is then about 4.2e18, so even the two products in a triangle's area fit in
  // 64 bits.
  return std::llrint(std::clamp(device, -POSITION_LIMIT, POSITION_LIMIT) * static_cast<float>(SUBPIXEL));
}

// The first and one past the last pixel whose centre lies in [lo, hi) (or (lo, hi] when the
// far edge owns its pixels), in snapped units.
std::pair<std::int64_t, std::int64_t> centre_span(std::int64_t lo, std::int64_t hi, bool far_owns) {
  // Edges at 128 and 384 run exactly through the centres of pixels 0 and 1. With far_owns the
  // result is {1, 2}, which is pixel 1; without it the result is {0, 1}, which is pixel 0. Two
  // rectangles sharing an edge thus neither overlap nor leave a gap.
  if (far_owns) return {floor_div(lo - HALF, SUBPIXEL) + 1, floor_div(hi - HALF, SUBPIXEL) + 1};
  return {ceil_div(lo - HALF, SUBPIXEL), ceil_div(hi - HALF, SUBPIXEL)};
}

// Rectangles that lie apart give a result whose end is not past its start, so it has to be tested
// with empty() before it is used.
PixelRect intersect(PixelRect a, PixelRect b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// The multiplication after each xor makes the result depend on order. Overlapping translucent
// primitives drawn in another order give other pixels, so their tiles need another hash.
inline std::uint64_t fold(std::uint64_t tile, std::uint64_t primitive) {
  const std::uint64_t h = (tile ^ primitive) * 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

// Channels hold byte values in 32 bits, which leaves room for the products in mul8 and lerp8.
struct Rgba8 {
  std::uint32_t r, g, b, a;
};

// Red is the lowest byte here, while the framebuffer keeps blue there; blend does the reordering
// when it packs the result.
inline Rgba8 unpack(std::uint32_t rgba) { return {rgba & 0xff, (rgba >> 8) & 0xff, (rgba >> 16) & 0xff, rgba >> 24}; }

// Source over destination, both straight colours; the framebuffer is 0x00RRGGBB.
inline std::uint32_t blend(std::uint32_t dst, Rgba8 src) {
  if (src.a == 255) return (src.r << 16) | (src.g << 8) | src.b;
  // With both colours at 255 the two terms are src.a and 255 - src.a, so a channel adds up to at
  // most 255 and cannot carry into the one beside it.
  const std::uint32_t keep = 255 - src.a;
  const std::uint32_t r = mul8(src.r, src.a) + mul8((dst >> 16) & 0xff, keep);
  const std::uint32_t g = mul8(src.g, src.a) + mul8((dst >> 8) & 0xff, keep);
  const std::uint32_t b = mul8(src.b, src.a) + mul8(dst & 0xff, keep);
  return (r << 16) | (g << 8) | b;
}

// The texel a colour multiplies, and how many of its neighbours along each axis are mixed in.
struct Tap {
  // Both indices are clamped to the image when the tap is made, so sample can read texels without
  // checking bounds. The image must have at least one texel along each axis.
  int i0 = 0;
  int i1 = 0;
  std::uint32_t weight = 0;  // of i1, in 1/256
};

Tap nearest_tap(float coordinate, int size) {
  // With 4 texels a coordinate of 0.5 picks texel 2, while 1.0 comes out as 4 and is clamped to
  // the last texel, 3.
  const int i = std::clamp(static_cast<int>(std::floor(coordinate * static_cast<float>(size))), 0, size - 1);
  return {i, i, 0};
}

Tap linear_tap(float coordinate, int size) {
  // Texel centres lie at half positions, hence the subtraction. With 4 texels a coordinate of 0.5
  // gives s = 1.5, so base is 1, the weight is 128 and texels 1 and 2 are mixed evenly.
  const float s = coordinate * static_cast<float>(size) - 0.5f;
  const float base = std::floor(s);
  // For a tiny negative s the difference from base can round up to 1.0, which would make the
  // weight 256; the clamp holds it at 255.
  const auto weight = static_cast<std::uint32_t>(std::clamp((s - base) * 256.0f, 0.0f, 255.0f));
  // Clamped as a float because converting an out-of-range float to int is undefined. Past either
  // end both indices then land on the edge texel, which repeats the edge colour.
  const int i = static_cast<int>(std::clamp(base, -1.0f, static_cast<float>(size)));
  return {std::clamp(i, 0, size - 1), std::clamp(i + 1, 0, size - 1), weight};
}

Tap tap(const CpuImage& image, float coordinate, int size) {
  return image.filter() == CpuImage::Filter::Nearest ? nearest_tap(coordinate, size) : linear_tap(coordinate, size);
}

// The weights add up to 256, so w = 0 returns a exactly and the added 128 rounds to nearest.
inline std::uint32_t lerp8(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
  return (a * (256 - w) + b * w + 128) >> 8;
}

inline Rgba8 sample(const CpuImage& image, const Tap& tx, const Tap& ty) {
  const std::uint32_t* texels = image.texels();
  const std::size_t w = image.width();
  const std::uint32_t t00 = texels[static_cast<std::size_t>(ty.i0) * w + static_cast<std::size_t>(tx.i0)];
  // Nearest taps have zero weights on both axes, so they end here with the stored texel and skip
  // the three further reads.
  if (tx.weight == 0 && ty.weight == 0) return unpack(t00);
  const Rgba8 a = unpack(t00);
  const Rgba8 b = unpack(texels[static_cast<std::size_t>(ty.i0) * w + static_cast<std::size_t>(tx.i1)]);
  const Rgba8 c = unpack(texels[static_cast<std::size_t>(ty.i1) * w + static_cast<std::size_t>(tx.i0)]);
  const Rgba8 d = unpack(texels[static_cast<std::size_t>(ty.i1) * w + static_cast<std::size_t>(tx.i1)]);
  const auto mix2 = [&](std::uint32_t p, std::uint32_t q, std::uint32_t r, std::uint32_t s) {
    return lerp8(lerp8(p, q, tx.weight), lerp8(r, s, tx.weight), ty.weight);
  };
  return {mix2(a.r, b.r, c.r, d.r), mix2(a.g, b.g, c.g, d.g), mix2(a.b, b.b, c.b, d.b), mix2(a.a, b.a, c.a, d.a)};
}

inline Rgba8 modulate(Rgba8 texel, Rgba8 colour) {
  return {mul8(texel.r, colour.r), mul8(texel.g, colour.g), mul8(texel.b, colour.b), mul8(texel.a, colour.a)};
}

}  // namespace

// Texels start at zero, which is fully transparent, so an area that has not been uploaded adds
// nothing to the picture.
CpuImage::CpuImage(std::uint32_t width, std::uint32_t height, Filter filter)
    : width_(width), height_(height), filter_(filter), texels_(std::size_t{width} * height, 0) {}

// The rectangle must lie inside the image. stride counts bytes from one source row to the next, so
// a part of a wider picture can be uploaded without being copied out first.
void CpuImage::upload(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                      std::size_t stride) {
  for (std::uint32_t row = 0; row < h; ++row) {
    std::memcpy(&texels_[std::size_t{y + row} * width_ + x], rgba + row * stride, std::size_t{w} * 4);
  }
  // Raised before the log entry is made, so each entry carries the version that its upload
  // produced. changes_since depends on these numbers rising by one per entry.
  ++version_;
  log_.push_back(
      {version_, {static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + w), static_cast<int>(y + h)}});
  if (log_.size() > LOG_LENGTH) log_.pop_front();
}

// Appends to out the areas uploaded after version since and returns true, or returns false when
// the log no longer reaches back that far. The caller must clear out beforehand and, on false,
// treat the whole image as changed.
bool CpuImage::changes_since(std::uint64_t since, std::vector<PixelRect>& out) const {
  if (since >= version_) return true;
  // If the log holds versions 5 to 8, since = 4 can be answered in full, but since = 3 would miss
  // upload 4, which has already been dropped.
  if (log_.empty() || log_.front().version > since + 1) return false;
  for (const Change& change : log_) {
    if (change.version > since) out.push_back(change.texels);
  }
  return true;
}

namespace {

// The scissor box as the GL backend sets it: each of x, y, width and height truncated to
// an integer in GL's upward rows, then turned into our downward rows.
PixelRect scissor(const ImVec4& clip, const ImDrawData& data, int fb_height) {
  const ImVec2 off = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  const ImVec2 min((clip.x - off.x) * scale.x, (clip.y - off.y) * scale.y);
  const ImVec2 max((clip.z - off.x) * scale.x, (clip.w - off.y) * scale.y);
  if (max.x <= min.x || max.y <= min.y) return {};
  // Keeps the conversions and the sums x + w and up_y + h inside the range of int.
  const float limit = 1.0e9f;
  const int x = static_cast<int>(std::clamp(min.x, -limit, limit));
  // Truncating in upward rows moves the result: with a height of 100 and a clip from 10.5 to 30.5,
  // up_y is 69 and h is 20, which gives rows 11 to 31. Truncating the downward values would give
  // 10 to 30.
  const int up_y = static_cast<int>(std::clamp(static_cast<float>(fb_height) - max.y, -limit, limit));
  const int w = static_cast<int>(std::clamp(max.x - min.x, 0.0f, limit));
  const int h = static_cast<int>(std::clamp(max.y - min.y, 0.0f, limit));
  return {x, fb_height - (up_y + h), x + w, fb_height - up_y};
}

struct Snapped {
  std::int64_t x, y;
};

// Quads, triangles and bounds all take their positions from here, so a vertex shared by two
// primitives lands on the same unit in both.
Snapped snapped(const ImDrawVert& vertex, const ImDrawData& data) {
  return {snap((vertex.pos.x - data.DisplayPos.x) * data.FramebufferScale.x),
          snap((vertex.pos.y - data.DisplayPos.y) * data.FramebufferScale.y)};
}

// Indices a, b, c, a, c, d over the corners of an axis-aligned rectangle of one colour whose
// texture coordinates follow its axes: what ImGui makes of rectangles, glyphs and images.
bool is_axis_quad(const ImDrawVert* const v[4], const ImDrawData& data) {
  const Snapped a = snapped(*v[0], data);
  const Snapped b = snapped(*v[1], data);
  const Snapped c = snapped(*v[2], data);
  const Snapped d = snapped(*v[3], data);
  // The first side has to be horizontal and the second vertical; a rectangle listed the other way
  // round is drawn as two triangles. Corners are compared after snapping, but texture coordinates
  // must match exactly.
  const bool corners = a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x;
  const bool colour = v[0]->col == v[1]->col && v[1]->col == v[2]->col && v[2]->col == v[3]->col;
  const bool uv =
      v[0]->uv.y == v[1]->uv.y && v[1]->uv.x == v[2]->uv.x && v[2]->uv.y == v[3]->uv.y && v[3]->uv.x == v[0]->uv.x;
  return corners && colour && uv;
}

PixelRect pixel_bounds(const ImDrawVert* const v[4], int count, const ImDrawData& data) {
  // Starts inside out so that the first vertex sets all four limits. count must be at least 1, or
  // the subtraction of HALF below would overflow.
  std::int64_t x0 = INT64_MAX;
  std::int64_t y0 = INT64_MAX;
  std::int64_t x1 = INT64_MIN;
  std::int64_t y1 = INT64_MIN;
  for (int i = 0; i < count; ++i) {
    const Snapped p = snapped(*v[i], data);
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  // Every pixel whose centre the primitive could own, under either edge rule.
  return {static_cast<int>(floor_div(x0 - HALF, SUBPIXEL)), static_cast<int>(floor_div(y0 - HALF, SUBPIXEL)),
          static_cast<int>(floor_div(x1 - HALF, SUBPIXEL) + 1), static_cast<int>(floor_div(y1 - HALF, SUBPIXEL) + 1)};
}

// The pixels of an axis-aligned quad inside `area`.
void fill_quad(std::uint32_t* pixels, int stride, const ImDrawVert* const v[4], const CpuImage& image,
               const ImDrawData& data, PixelRect area) {
  const Snapped a = snapped(*v[0], data);
  const Snapped c = snapped(*v[2], data);
  // Corner c may lie to the left of or above a, as in a mirrored quad, so the ends are put in
  // order for coverage. The texture slopes below keep the signed differences.
  const auto [x_lo, x_hi] = centre_span(std::min(a.x, c.x), std::max(a.x, c.x), false);
  const auto [y_lo, y_hi] = centre_span(std::min(a.y, c.y), std::max(a.y, c.y), BOTTOM_EDGES_OWN);
  const PixelRect span = intersect(area, {static_cast<int>(std::clamp<std::int64_t>(x_lo, INT32_MIN, INT32_MAX)),
                                          static_cast<int>(std::clamp<std::int64_t>(y_lo, INT32_MIN, INT32_MAX)),
                                          static_cast<int>(std::clamp<std::int64_t>(x_hi, INT32_MIN, INT32_MAX)),
                                          static_cast<int>(std::clamp<std::int64_t>(y_hi, INT32_MIN, INT32_MAX))});
  if (span.empty()) return;
  const Rgba8 colour = unpack(v[0]->col);
  // Texture coordinates are affine along each axis: u(x) = u_a + (x - x_a) * du/dx.
  const float xa = static_cast<float>(a.x) / SUBPIXEL;
  const float ya = static_cast<float>(a.y) / SUBPIXEL;
  const float dx = static_cast<float>(c.x - a.x) / SUBPIXEL;
  const float dy = static_cast<float>(c.y - a.y) / SUBPIXEL;
  const float du = dx != 0.0f ? (v[2]->uv.x - v[0]->uv.x) / dx : 0.0f;
  const float dv = dy != 0.0f ? (v[2]->uv.y - v[0]->uv.y) / dy : 0.0f;
  const int tw = static_cast<int>(image.width());
  const int th = static_cast<int>(image.height());

  if (du == 0.0f && dv == 0.0f) {
    // One texel for the whole quad: a solid fill (ImGui's white texel) or a tint.
    const Rgba8 src = modulate(sample(image, tap(image, v[0]->uv.x, tw), tap(image, v[0]->uv.y, th)), colour);
    // A fully transparent source would leave each pixel as it is, so the loop is skipped.
    if (src.a == 0) return;
    const std::uint32_t opaque = (src.r << 16) | (src.g << 8) | src.b;
    for (int y = span.y0; y < span.y1; ++y) {
      std::uint32_t* row = pixels + static_cast<std::size_t>(y) * stride;
      if (src.a == 255) {
        std::fill(row + span.x0, row + span.x1, opaque);
      } else {
        for (int x = span.x0; x < span.x1; ++x) row[x] = blend(row[x], src);
      }
    }
    return;
  }

  // As Mesa evaluates attributes: a plane through pixel (0, 0)'s centre, stepped per pixel.
  const float u_origin = v[0]->uv.x - du * (xa - 0.5f);
  // The half pixel is folded into the origin so that the loop can multiply by the bare pixel
  // number. Along x, a quad from 10 to 14 with u from 0 to 1 has du = 0.25 and origin -2.375;
  // pixel 10 then samples u = 0.125, the centre of the first of 4 texels.
  const float v_origin = v[0]->uv.y - dv * (ya - 0.5f);
  // The horizontal taps are the same in each row, so they are worked out once per quad. The buffer
  // is kept between calls to save an allocation for each one.
  thread_local std::vector<Tap> columns;
  columns.resize(static_cast<std::size_t>(span.x1 - span.x0));
  for (int x = span.x0; x < span.x1; ++x) {
    const float u = u_origin + du * static_cast<float>(x);
    columns[static_cast<std::size_t>(x - span.x0)] = tap(image, u, tw);
  }
  // Modulating by white changes no byte, so it can be left out without altering the result.
  const bool white = colour.r == 255 && colour.g == 255 && colour.b == 255 && colour.a == 255;
  for (int y = span.y0; y < span.y1; ++y) {
    const Tap ty = tap(image, v_origin + dv * static_cast<float>(y), th);
    std::uint32_t* row = pixels + static_cast<std::size_t>(y) * stride;
    const Tap* column = columns.data() - span.x0;
    for (int x = span.x0; x < span.x1; ++x) {
      Rgba8 src = sample(image, column[x], ty);
      if (!white) src = modulate(src, colour);
      if (src.a != 0) row[x] = blend(row[x], src);
    }
  }
}

// Any triangle, inside `area`: coverage by edge functions in snapped units, colours and
// texture coordinates interpolated at pixel centres.
void fill_triangle(std::uint32_t* pixels, int stride, const ImDrawVert* v0, const ImDrawVert* v1, const ImDrawVert* v2,
                   const CpuImage& image, const ImDrawData& data, PixelRect area) {
  Snapped p[3] = {snapped(*v0, data), snapped(*v1, data), snapped(*v2, data)};
  const ImDrawVert* v[3] = {v0, v1, v2};
  std::int64_t twice_area = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x);
  // Corners on one line enclose no pixel centre, and the area is divided by further down.
  if (twice_area == 0) return;
  if (twice_area < 0) {
    // Reversing the winding makes all three edge functions positive inside the triangle. The
    // vertices are swapped along with the positions so that colours and texture coordinates stay
    // with their corners.
    std::swap(p[1], p[2]);
    std::swap(v[1], v[2]);
    twice_area = -twice_area;
  }
  // Edge i runs from vertex i+1 to i+2, opposite vertex i: E_i(x) = step[i] * x + start[i].
  std::int64_t ax[3];
  std::int64_t ay[3];
  std::int64_t ex[3];
  std::int64_t ey[3];
  std::int64_t bias[3];
  for (int i = 0; i < 3; ++i) {
    const Snapped& from = p[(i + 1) % 3];
    const Snapped& to = p[(i + 2) % 3];
    ax[i] = from.x;
    ay[i] = from.y;
    ex[i] = to.x - from.x;
    ey[i] = to.y - from.y;
    // With rows going down and a positive area, an edge that runs upward has the inside on its
    // right. A horizontal edge running left has the inside above it, which makes it a bottom edge.
    const bool left = ey[i] < 0;
    const bool horizontal_owner = ey[i] == 0 && (BOTTOM_EDGES_OWN ? ex[i] < 0 : ex[i] > 0);
    // A pixel is covered when E >= bias. E is an integer, so a bias of 1 demands a value above
    // zero and leaves centres exactly on the edge to the neighbouring triangle.
    bias[i] = left || horizontal_owner ? 0 : 1;
  }
  const Rgba8 c[3] = {unpack(v[0]->col), unpack(v[1]->col), unpack(v[2]->col)};
  const bool flat_colour = v[0]->col == v[1]->col && v[1]->col == v[2]->col;
  const bool flat_uv =
      v[0]->uv.x == v[1]->uv.x && v[1]->uv.x == v[2]->uv.x && v[0]->uv.y == v[1]->uv.y && v[1]->uv.y == v[2]->uv.y;
  const int tw = static_cast<int>(image.width());
  const int th = static_cast<int>(image.height());
  const Rgba8 flat_texel = sample(image, tap(image, v[0]->uv.x, tw), tap(image, v[0]->uv.y, th));
  const double inverse_area = 1.0 / static_cast<double>(twice_area);

  for (int y = area.y0; y < area.y1; ++y) {
    const std::int64_t py = std::int64_t{y} * SUBPIXEL + HALF;
    // Each edge narrows the columns lo to hi, both included, so the covered part of the row is
    // found without testing single pixels.
    std::int64_t lo = area.x0;
    std::int64_t hi = area.x1 - 1;
    std::int64_t step[3];
    std::int64_t start[3];
    for (int i = 0; i < 3 && lo <= hi; ++i) {
      // E(P) = ex * (Py - ay) - ey * (Px - ax), Px = x * SUBPIXEL + HALF.
      step[i] = -ey[i] * SUBPIXEL;
      // The value of E at the centre of pixel 0 in this row; moving one pixel to the right adds
      // step.
      start[i] = ex[i] * (py - ay[i]) - ey[i] * (HALF - ax[i]);
      if (step[i] > 0) {
        // Solves step * x + start >= bias for x. With step 512, start -1000 and bias 1 the first
        // column is 2, where E is 24; at column 1 it is still -488.
        lo = std::max(lo, ceil_div(bias[i] - start[i], step[i]));
      } else if (step[i] < 0) {
        hi = std::min(hi, floor_div(start[i] - bias[i], -step[i]));
      } else if (start[i] < bias[i]) {
        // A horizontal edge has the same value along the whole row, so it either leaves the range
        // alone or empties it.
        hi = lo - 1;
      }
    }
    // The edge loop stops early once the range is empty, leaving later steps and starts unset, so
    // this test has to come before they are read.
    if (lo > hi) continue;
    std::uint32_t* row = pixels + static_cast<std::size_t>(y) * stride;
    for (std::int64_t x = lo; x <= hi; ++x) {
      // E divided by twice the area is the weight of the opposite vertex: 1 at that vertex and 0
      // along the edge.
      const double w0 = static_cast<double>(step[0] * x + start[0]) * inverse_area;
      const double w1 = static_cast<double>(step[1] * x + start[1]) * inverse_area;
      const double w2 = 1.0 - w0 - w1;
      const Rgba8 texel =
          flat_uv
              ? flat_texel
              : sample(image, tap(image, static_cast<float>(w0 * v[0]->uv.x + w1 * v[1]->uv.x + w2 * v[2]->uv.x), tw),
                       tap(image, static_cast<float>(w0 * v[0]->uv.y + w1 * v[1]->uv.y + w2 * v[2]->uv.y), th));
      Rgba8 src;
      if (flat_colour) {
        src = modulate(texel, c[0]);
      } else {
        // The colour is interpolated unrounded and multiplies the texel before it becomes a byte.
        const auto channel = [&](std::uint32_t Rgba8::*field) {
          const double colour = w0 * (c[0].*field) + w1 * (c[1].*field) + w2 * (c[2].*field);
          const double value = colour * static_cast<double>(texel.*field) / 255.0;
          return static_cast<std::uint32_t>(std::clamp(std::lrint(value), 0L, 255L));
        };
        src = {channel(&Rgba8::r), channel(&Rgba8::g), channel(&Rgba8::b), channel(&Rgba8::a)};
      }
      if (src.a != 0) row[x] = blend(row[x], src);
    }
  }
}

}  // namespace

// rect must not be empty and must lie inside the frame, which the clip in collect ensures. The end
// is exclusive, hence the - 1: a rectangle ending at 2 * TILE touches tile 1 but not tile 2.
void CpuRaster::mark(PixelRect rect, std::uint64_t hash) {
  for (int ty = rect.y0 / TILE; ty <= (rect.y1 - 1) / TILE; ++ty) {
    std::uint64_t* row = tile_hash_.data() + static_cast<std::size_t>(ty) * tiles_x_;
    for (int tx = rect.x0 / TILE; tx <= (rect.x1 - 1) / TILE; ++tx) row[tx] = fold(row[tx], hash);
  }
}

// Marks tiles for repainting even though their hash stays the same, as happens when an image's
// texels change under a quad that has not moved.
void CpuRaster::damage(PixelRect rect) {
  rect = intersect(rect, {0, 0, width_, height_});
  if (rect.empty()) return;
  for (int ty = rect.y0 / TILE; ty <= (rect.y1 - 1) / TILE; ++ty) {
    std::uint8_t* row = tile_dirty_.data() + static_cast<std::size_t>(ty) * tiles_x_;
    for (int tx = rect.x0 / TILE; tx <= (rect.x1 - 1) / TILE; ++tx) row[tx] = 1;
  }
}

// Works for quads alone, since it relies on vertices 0 and 2 being opposite corners with the
// texture running straight between them.
void CpuRaster::damage_changed_texels(const Primitive& primitive, const Command& command) {
  const CpuImage& image = *command.image;
  scratch_.clear();
  // An image not drawn in the last frame, or one with more uploads since then than its log holds,
  // gives no usable list of changes, so the whole primitive is repainted.
  if (!command.seen || !image.changes_since(*command.seen, scratch_)) {
    damage(primitive.bounds);
    return;
  }
  if (scratch_.empty()) return;
  const ImDrawVert& a = *primitive.vertices[0];
  const ImDrawVert& c = *primitive.vertices[2];
  // The screen position of texture coordinate t along an axis from corner a to corner c, or
  // the whole side when the coordinate does not change along it.
  const auto to_screen = [](float t, float ta, float tc, float pa, float pc, float whole_lo, float whole_hi) {
    if (tc == ta) return std::pair{whole_lo, whole_hi};
    // For a quad from x = 100 to 200 showing u from 0 to 1 of an image 50 texels wide, a change in
    // texels 10 to 20 maps to 120 and 140. The margin below widens that to 119 and 141.
    const float p = pa + (t - ta) * (pc - pa) / (tc - ta);
    return std::pair{p, p};
  };
  const ImVec2 scale = last_scale_;
  const ImVec2 off = last_offset_;
  const float ax = (a.pos.x - off.x) * scale.x;
  const float ay = (a.pos.y - off.y) * scale.y;
  const float cx = (c.pos.x - off.x) * scale.x;
  const float cy = (c.pos.y - off.y) * scale.y;
  const auto w = static_cast<float>(image.width());
  const auto h = static_cast<float>(image.height());
  for (const PixelRect& texels : scratch_) {
    const auto [x0a, x0b] = to_screen(static_cast<float>(texels.x0) / w, a.uv.x, c.uv.x, ax, cx, -1e9f, 1e9f);
    const auto [x1a, x1b] = to_screen(static_cast<float>(texels.x1) / w, a.uv.x, c.uv.x, ax, cx, -1e9f, 1e9f);
    const auto [y0a, y0b] = to_screen(static_cast<float>(texels.y0) / h, a.uv.y, c.uv.y, ay, cy, -1e9f, 1e9f);
    const auto [y1a, y1b] = to_screen(static_cast<float>(texels.y1) / h, a.uv.y, c.uv.y, ay, cy, -1e9f, 1e9f);
    // A mirrored quad maps the higher texel to the lower position, so the ends are sorted here.
    const float left = std::min({x0a, x0b, x1a, x1b});
    const float right = std::max({x0a, x0b, x1a, x1b});
    const float top = std::min({y0a, y0b, y1a, y1b});
    const float bottom = std::max({y0a, y0b, y1a, y1b});
    // A pixel either side for rounding; the quad's own bounds keep it inside.
    const PixelRect screen{static_cast<int>(std::clamp(std::floor(left), -1e9f, 1e9f)) - 1,
                           static_cast<int>(std::clamp(std::floor(top), -1e9f, 1e9f)) - 1,
                           static_cast<int>(std::clamp(std::ceil(right), -1e9f, 1e9f)) + 1,
                           static_cast<int>(std::clamp(std::ceil(bottom), -1e9f, 1e9f)) + 1};
    damage(intersect(screen, primitive.bounds));
  }
}

void CpuRaster::collect(const ImDrawData& data, const ImageLookup& images) {
  commands_.clear();
  primitives_.clear();
  // Built afresh for each frame, so a texture that is not drawn drops out and counts as unseen
  // when it comes back.
  seen_next_.clear();
  const PixelRect screen{0, 0, width_, height_};
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // The lists come from our own frame, which draws no callbacks.
      if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
      if (cmd.IdxOffset >= static_cast<unsigned>(list.IdxBuffer.Size) ||
          cmd.VtxOffset >= static_cast<unsigned>(list.VtxBuffer.Size)) {
        continue;
      }
      Command command;
      command.texture = cmd.GetTexID();
      // A command without an image adds nothing to the tile hashes, so when an image goes away the
      // tiles it covered change and are repainted.
      command.image = images ? images(command.texture) : nullptr;
      command.clip = intersect(scissor(cmd.ClipRect, data, height_), screen);
      if (command.image == nullptr || command.clip.empty()) continue;
      // Holds the version from the previous draw, while the line below records the current one for
      // the next draw. The two maps stay apart so that several commands with the same texture all
      // compare against the old version.
      if (const auto found = seen_.find(command.texture); found != seen_.end()) command.seen = found->second;
      seen_next_[command.texture] = command.image->version();
      const int index = static_cast<int>(commands_.size());
      commands_.push_back(command);

      Fingerprint state;
      state.add_value(command.texture);
      state.add_value(command.clip);
      // Quads leave the image version out of their hash, because damage_changed_texels narrows an
      // upload down to the area it reaches. Triangles have no such mapping, so their state
      // includes the version and any upload repaints all their tiles.
      const std::uint64_t quad_state = state.value();
      state.add_value(command.image->version());
      const std::uint64_t triangle_state = state.value();

      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
      const int vertex_count = list.VtxBuffer.Size - static_cast<int>(cmd.VtxOffset);
      // Indices count from the command's own vertex offset, so they are checked against the
      // vertices left after it.
      const auto valid = [&](unsigned i) { return static_cast<int>(idx[i]) < vertex_count; };
      unsigned i = 0;
      const unsigned count =
          std::min<unsigned>(cmd.ElemCount, static_cast<unsigned>(list.IdxBuffer.Size) - cmd.IdxOffset);
      while (i + 3 <= count) {
        Primitive primitive;
        primitive.command = index;
        // Matches index runs such as 0, 1, 2, 0, 2, 3, whose corners sit at places 0, 1, 2 and 5.
        // If the shape is no axis quad, the first three indices become a triangle and the next
        // turn of the loop takes the other three.
        if (i + 6 <= count && idx[i] == idx[i + 3] && idx[i + 2] == idx[i + 4] && valid(i) && valid(i + 1) &&
            valid(i + 2) && valid(i + 5)) {
          const ImDrawVert* corners[4] = {vtx + idx[i], vtx + idx[i + 1], vtx + idx[i + 2], vtx + idx[i + 5]};
          if (is_axis_quad(corners, data)) {
            std::copy(corners, corners + 4, primitive.vertices);
            primitive.quad = true;
          }
        }
        if (!primitive.quad) {
          if (!valid(i) || !valid(i + 1) || !valid(i + 2)) {
            i += 3;
            continue;
          }
          primitive.vertices[0] = vtx + idx[i];
          primitive.vertices[1] = vtx + idx[i + 1];
          primitive.vertices[2] = vtx + idx[i + 2];
        }
        const int corners = primitive.quad ? 4 : 3;
        i += primitive.quad ? 6 : 3;
        primitive.bounds = intersect(pixel_bounds(primitive.vertices, corners, data), command.clip);
        if (primitive.bounds.empty()) continue;
        Fingerprint print;
        print.add_value(primitive.quad ? quad_state : triangle_state);
        // Position, texture coordinates and colour all enter the hash. A primitive that moves also
        // changes the tiles it has left, because last_tile_hash_ still includes it there.
        for (int k = 0; k < corners; ++k) print.add(primitive.vertices[k], sizeof(ImDrawVert));
        mark(primitive.bounds, print.value());
        if (primitive.quad) damage_changed_texels(primitive, command);
        primitives_.push_back(primitive);
      }
    }
  }
}

void CpuRaster::dirty_rectangles() {
  dirty_.clear();
  tiles_drawn_ = 0;
  const auto changed = [&](std::size_t t) { return tile_dirty_[t] != 0 || tile_hash_[t] != last_tile_hash_[t]; };
  // Runs of changed tiles in each row; a run under a rectangle of the same columns that
  // reached the row above makes that rectangle taller.
  std::vector<std::size_t> open;
  std::vector<std::size_t> next;
  for (int ty = 0; ty < tiles_y_; ++ty) {
    next.clear();
    const int bottom = std::min((ty + 1) * TILE, height_);
    const std::size_t row = static_cast<std::size_t>(ty) * tiles_x_;
    for (int tx = 0; tx < tiles_x_;) {
      if (!changed(row + tx)) {
        ++tx;
        continue;
      }
      int end = tx + 1;
      while (end < tiles_x_ && changed(row + end)) ++end;
      // Counted before any merging, so the figure covers changed tiles and not the area finally
      // repainted.
      tiles_drawn_ += static_cast<std::size_t>(end - tx);
      const PixelRect run{tx * TILE, ty * TILE, std::min(end * TILE, width_), bottom};
      // Changed tiles 2 to 4 in two successive rows become one rectangle two tiles high. If the
      // second row has 2 to 5 instead, it starts a rectangle of its own.
      const auto above = std::find_if(open.begin(), open.end(),
                                      [&](std::size_t r) { return dirty_[r].x0 == run.x0 && dirty_[r].x1 == run.x1; });
      if (above != open.end()) {
        dirty_[*above].y1 = bottom;
        next.push_back(*above);
      } else {
        // An index is kept because push_back may move the elements of dirty_.
        next.push_back(dirty_.size());
        dirty_.push_back(run);
      }
      tx = end;
    }
    // A rectangle that found no matching run in this row is no longer in the list, so it cannot
    // grow across a gap.
    std::swap(open, next);
  }
  // Every primitive is tested against every rectangle: scattered changes become one.
  constexpr std::size_t MOST_RECTANGLES = 48;
  if (dirty_.size() > MOST_RECTANGLES) {
    PixelRect all = dirty_.front();
    for (const PixelRect& r : dirty_)
      all = {std::min(all.x0, r.x0), std::min(all.y0, r.y0), std::max(all.x1, r.x1), std::max(all.y1, r.y1)};
    // The rectangles must not overlap, since raster would blend a translucent primitive twice
    // where they did. One box around them all keeps to that, and the unchanged tiles inside it are
    // simply drawn again.
    dirty_.assign(1, all);
  }
}

void CpuRaster::set_target(std::uint32_t* pixels, int stride, int width, int height) {
  // The same target keeps its state, so its pixels must still hold the last frame when draw is
  // called again. stride counts pixels, not bytes.
  if (pixels == target_ && stride == target_stride_ && width == target_width_ && height == target_height_) return;
  target_ = pixels;
  target_stride_ = stride;
  target_width_ = width;
  target_height_ = height;
  // Sized anew at the next draw.
  width_ = 0;
  // A zero size differs from that of any visible frame, so the next draw sets up its tiles anew
  // and repaints everything.
  height_ = 0;
  pixels_ = {};
}

void CpuRaster::raster(const ImDrawData& data, std::uint32_t background) {
  std::uint32_t* const pixels = target_ != nullptr ? target_ : pixels_.data();
  const int stride = this->stride();
  // All rectangles are cleared before the first primitive, because blending over last frame's
  // pixels would add translucent colours a second time.
  for (const PixelRect& rect : dirty_) {
    for (int y = rect.y0; y < rect.y1; ++y) {
      std::uint32_t* row = pixels + static_cast<std::size_t>(y) * stride;
      std::fill(row + rect.x0, row + rect.x1, background);
    }
  }
  // Primitives form the outer loop so that within each rectangle they are painted in the order
  // ImGui listed them.
  for (const Primitive& primitive : primitives_) {
    const Command& command = commands_[static_cast<std::size_t>(primitive.command)];
    for (const PixelRect& rect : dirty_) {
      const PixelRect area = intersect(rect, primitive.bounds);
      if (area.empty()) continue;
      if (primitive.quad) {
        fill_quad(pixels, stride, primitive.vertices, *command.image, data, area);
      } else {
        fill_triangle(pixels, stride, primitive.vertices[0], primitive.vertices[1], primitive.vertices[2],
                      *command.image, data, area);
      }
    }
  }
}

const std::vector<PixelRect>& CpuRaster::draw(const ImDrawData& data, std::uint32_t background,
                                              const ImageLookup& images) {
  const float limit = 1 << 15;
  int width = static_cast<int>(std::clamp(data.DisplaySize.x * data.FramebufferScale.x, 0.0f, limit));
  int height = static_cast<int>(std::clamp(data.DisplaySize.y * data.FramebufferScale.y, 0.0f, limit));
  if (target_ != nullptr) {
    // A target smaller than the display gets the top left part of the frame, and nothing is
    // written beyond its edge.
    width = std::min(width, target_width_);
    height = std::min(height, target_height_);
  }
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    if (target_ == nullptr) pixels_.assign(static_cast<std::size_t>(width_) * height_, background);
    tiles_x_ = (width_ + TILE - 1) / TILE;
    tiles_y_ = (height_ + TILE - 1) / TILE;
    last_tile_hash_.assign(static_cast<std::size_t>(tiles_x_) * tiles_y_, 0);
    valid_ = false;
  }
  // The background is not part of the tile hashes, so a new colour has to invalidate the whole
  // frame.
  if (background != background_) valid_ = false;
  background_ = background;
  // damage_changed_texels reads the scale and offset from these members, so they must be set
  // before collect runs.
  last_scale_ = data.FramebufferScale;
  last_offset_ = data.DisplayPos;
  // Hashes start from zero each frame, so a tile that is empty in both this frame and the last
  // compares as unchanged.
  tile_hash_.assign(static_cast<std::size_t>(tiles_x_) * tiles_y_, 0);
  // After a change of size, target or background, each tile starts out dirty, whatever its hash
  // says.
  tile_dirty_.assign(tile_hash_.size(), valid_ ? 0 : 1);
  if (width_ > 0 && height_ > 0) collect(data, images);
  dirty_rectangles();
  raster(data, background);
  // The swaps make this frame the one to compare with next time. They have to follow
  // dirty_rectangles, which still needs the old hashes.
  std::swap(tile_hash_, last_tile_hash_);
  std::swap(seen_, seen_next_);
  valid_ = true;
  // The reference is to a member that the next draw overwrites, so the caller has to use the
  // rectangles before then.
  return dirty_;
}

}  // namespace zorvel::desktop
