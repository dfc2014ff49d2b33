#pragma once

// The toolbar's line icons: SVG drawings compiled into the program, white strokes on
// transparent, rasterised by librsvg at the pixel size the screen needs and kept as
// textures. The toolbar tints the white image with the colour it wants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/shell.hpp"

namespace zorvel::toolbar {

enum class SvgIcon : std::uint8_t { Open, Save, Paste, Undo, Redo, Pencil, Eraser, Fill };
inline constexpr std::size_t SVG_ICON_COUNT = 8;

// The icon's SVG document as compiled in.
std::span<const std::uint8_t> svg_icon_bytes(SvgIcon icon);
// The name the icon goes by in messages: "bytes://../assets/toolbar/open.svg" and so on.
std::string_view svg_icon_uri(SvgIcon icon);

// Larger icons are a caller's mistake; refusing them keeps a bad size from allocating
// gigabytes.
inline constexpr std::uint32_t MAX_SVG_ICON_PIXELS = 1024;

// The whole drawing scaled into a square of pixels x pixels, as straight-alpha RGBA. An
// error when the size is 0 or above MAX_SVG_ICON_PIXELS, or librsvg or cairo fail.
std::expected<RgbaImage, std::string> rasterise_svg_icon(SvgIcon icon, std::uint32_t pixels);

// One texture for each icon, at the size last asked for: the device scale changes rarely,
// so a texture of another size is dropped rather than kept.
class SvgIconTextures {
 public:
  // The icon's texture of pixels x pixels, made on first use; none when the icon cannot be
  // rasterised or the texture not created (the caller then draws nothing). A failure is
  // remembered for that size, so it is not retried every frame.
  Texture* get(Shell& shell, SvgIcon icon, std::uint32_t pixels);

 private:
  struct Slot {
    std::uint32_t pixels = 0;  // 0: nothing asked for yet
    std::unique_ptr<Texture> texture;
  };
  std::array<Slot, SVG_ICON_COUNT> slots_;
};

}  // namespace zorvel::toolbar
