#pragma once

// The CPU renderer's raster: Dear ImGui's draw lists into a 32-bit framebuffer, pixel for
// pixel as the OpenGL 3 backend draws them (pixel centres, one owner for a shared edge,
// colours and texture coordinates interpolated across the triangle, SRC_ALPHA /
// ONE_MINUS_SRC_ALPHA blending in 8-bit steps, scissor rectangles cut as glScissor cuts
// them), but only where the frame differs from the one drawn before. It needs no window:
// the window part (cpu_renderer.cpp) shows the rectangles it reports.
//
// Damage: the framebuffer is cut into TILE x TILE squares; every primitive folds a hash of
// what decides its pixels (vertices, colours, texture coordinates, texture, clip) into each
// square it touches, in draw order, and the squares whose hash changed since the last frame
// are drawn again, from the background up. A texture's changed texels damage only the screen
// area they map to where an axis-aligned quad shows them (the canvas, whose texture changes
// under a stroke); any other triangle showing a changed texture is drawn again whole.

#include <imgui.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zorvel::desktop {

// Half-open: columns x0 ... x1 - 1 of rows y0 ... y1 - 1.
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A texture the raster samples: straight-alpha RGBA, the bytes as uploaded (R first).
class CpuImage {
 public:
  enum class Filter { Nearest, Linear };
  CpuImage(std::uint32_t width, std::uint32_t height, Filter filter);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  Filter filter() const { return filter_; }
  const std::uint32_t* texels() const { return texels_.data(); }
  // Counts the uploads: a raster that drew version v has seen every change up to v.
  std::uint64_t version() const { return version_; }

  // Replaces the w x h block at (x, y) with RGBA rows stride bytes apart; the caller keeps
  // the block inside the image.
  void upload(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
              std::size_t stride);

  // The texels changed after version `since`: false when the log no longer reaches back
  // that far (then anything may have changed).
  bool changes_since(std::uint64_t since, std::vector<PixelRect>& out) const;

 private:
  struct Change {
    std::uint64_t version;
    PixelRect texels;
  };
  static constexpr std::size_t LOG_LENGTH = 64;

  std::uint32_t width_;
  std::uint32_t height_;
  Filter filter_;
  std::vector<std::uint32_t> texels_;
  std::uint64_t version_ = 0;
  std::deque<Change> log_;
};

// Finds the image a draw command names; none for a name that means nothing (nothing drawn).
using ImageLookup = std::function<const CpuImage*(ImTextureID)>;

class CpuRaster {
 public:
  static constexpr int TILE = 32;

  // Draws the frame over the last one and returns the rectangles whose pixels may have
  // changed. The framebuffer is DisplaySize x FramebufferScale pixels, as the GL backend
  // makes its viewport; a new size draws everything. Pixels are 0x00RRGGBB.
  const std::vector<PixelRect>& draw(const ImDrawData& data, std::uint32_t background, const ImageLookup& images);
  // The next draw draws every pixel, as the first one does.
  void invalidate() { valid_ = false; }
  // Draws into `pixels` (rows `stride` pixels apart, width x height at most) instead of a
  // buffer of its own: the window's own image. A change of target draws everything; so must
  // the caller's invalidate when the same memory may have lost the frame. None: its own.
  void set_target(std::uint32_t* pixels, int stride, int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Rows stride() pixels apart.
  const std::uint32_t* pixels() const { return target_ != nullptr ? target_ : pixels_.data(); }
  int stride() const { return target_ != nullptr ? target_stride_ : width_; }
  // How many tiles the last draw drew again, for the benchmarks.
  std::size_t tiles_drawn() const { return tiles_drawn_; }

 private:
  struct Command {
    ImTextureID texture = nullptr;
    const CpuImage* image = nullptr;
    PixelRect clip;
    // The image's version this raster last drew; none when the last frame did not show it.
    std::optional<std::uint64_t> seen;
  };
  // A triangle, or an axis-aligned quad of two.
  struct Primitive {
    const ImDrawVert* vertices[4] = {};
    int command = 0;
    bool quad = false;
    PixelRect bounds;
  };

  void collect(const ImDrawData& data, const ImageLookup& images);
  void damage_changed_texels(const Primitive& primitive, const Command& command);
  void mark(PixelRect rect, std::uint64_t hash);
  void damage(PixelRect rect);
  void dirty_rectangles();
  void raster(const ImDrawData& data, std::uint32_t background);

  int width_ = 0;
  int height_ = 0;
  bool valid_ = false;
  std::uint32_t background_ = 0;
  ImVec2 last_scale_{1, 1};
  ImVec2 last_offset_{0, 0};
  std::vector<std::uint32_t> pixels_;
  std::uint32_t* target_ = nullptr;
  int target_stride_ = 0;
  int target_width_ = 0;
  int target_height_ = 0;
  int tiles_x_ = 0;
  int tiles_y_ = 0;
  std::vector<std::uint64_t> tile_hash_;
  std::vector<std::uint64_t> last_tile_hash_;
  std::vector<std::uint8_t> tile_dirty_;
  std::vector<Command> commands_;
  std::vector<Primitive> primitives_;
  std::vector<PixelRect> dirty_;
  std::vector<PixelRect> scratch_;
  std::size_t tiles_drawn_ = 0;
  // The version of each texture last drawn; textures not in the last frame are forgotten.
  std::unordered_map<ImTextureID, std::uint64_t> seen_;
  std::unordered_map<ImTextureID, std::uint64_t> seen_next_;
};

}  // namespace zorvel::desktop
