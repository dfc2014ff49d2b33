/*
 * Turns the compiled-in SVG icons into textures. A request goes to the texture cache, which
 * answers from the icon's slot if the size matches and otherwise has librsvg draw the document
 * onto a cairo surface. The surface's premultiplied words are then converted to straight-alpha
 * bytes and uploaded through the shell. Failures travel up as error texts as far as the cache,
 * which drops the text and returns null.
 */
#include "chrome/toolbar_icons.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zorvel::toolbar {
namespace {

// These deleters let unique_ptr release the C libraries' objects on every return path, including
// the early error returns.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error gives just `what`.
std::string take_error(GError* error, std::string_view what) {
  std::string text = std::string(what);
  if (error != nullptr) {
    if (error->message != nullptr) text.append(": ").append(error->message);
    g_error_free(error);
  }
  return text;
}

// Cairo's ARGB32 is one premultiplied 32-bit word a pixel, alpha in the high byte, in
// native byte order; textures want straight-alpha bytes in R, G, B, A order.
void copy_unpremultiplied(const unsigned char* data, int stride, std::uint32_t pixels, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < pixels; ++y) {
    // Rows are found through the stride, which may be larger than four bytes times the width.
    const unsigned char* row = data + static_cast<std::size_t>(stride) * y;
    for (std::uint32_t x = 0; x < pixels; ++x, out += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, row + std::size_t{x} * 4, 4);
      const unsigned a = word >> 24;
      // A fully transparent pixel has no colour to recover, and dividing by its alpha would be a
      // division by zero.
      if (a == 0) {
        std::memset(out, 0, 4);
        continue;
      }
      // Rounded to nearest; the clamp guards against words that are not validly
      // premultiplied (a colour above its alpha).
      auto straight = [a](std::uint32_t c) {
        // Half the alpha is added before dividing to round. A colour of 64 under alpha 128 gives
        // (16320 + 64) / 128 = 128.
        return static_cast<std::uint8_t>(std::min((c * 255u + a / 2) / a, 255u));
      };
      out[0] = straight((word >> 16) & 0xFF);
      out[1] = straight((word >> 8) & 0xFF);
      out[2] = straight(word & 0xFF);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
}

}  // namespace

std::expected<RgbaImage, std::string> rasterise_svg_icon(SvgIcon icon, std::uint32_t pixels) {
  if (pixels == 0 || pixels > MAX_SVG_ICON_PIXELS) {
    return std::unexpected(std::string(svg_icon_uri(icon)) + ": no icon of " + std::to_string(pixels) + " pixels");
  }
  const std::span<const std::uint8_t> bytes = svg_icon_bytes(icon);
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error));
  if (!handle) return std::unexpected(take_error(error, svg_icon_uri(icon)));

  const int side = static_cast<int>(pixels);
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side));
  // Cairo reports a failed creation through the status of the surface it returns, not through a
  // null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(std::string(svg_icon_uri(icon)) + ": " +
                           cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    const RsvgRectangle viewport{0, 0, static_cast<double>(pixels), static_cast<double>(pixels)};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
      return std::unexpected(take_error(error, svg_icon_uri(icon)));
    }
  }
  // Cairo requires a flush before the pixels are read directly, so that pending drawing has
  // reached them.
  cairo_surface_flush(surface.get());

  RgbaImage image{pixels, pixels, std::vector<std::uint8_t>(std::size_t{pixels} * pixels * 4)};
  copy_unpremultiplied(cairo_image_surface_get_data(surface.get()), cairo_image_surface_get_stride(surface.get()),
                       pixels, image.bytes.data());
  return image;
}

// The slot owns the texture: the pointer returned is good only until the same icon is asked for at
// another size.
Texture* SvgIconTextures::get(Shell& shell, SvgIcon icon, std::uint32_t pixels) {
  Slot& slot = slots_.at(static_cast<std::size_t>(icon));
  // A size of 0 matches an unused slot and returns null without trying to draw.
  if (slot.pixels == pixels) return slot.texture.get();
  slot.pixels = pixels;
  slot.texture.reset();
  auto image = rasterise_svg_icon(icon, pixels);
  if (!image) return nullptr;
  slot.texture = shell.create_texture(pixels, pixels);
  if (slot.texture) slot.texture->upload_region(0, 0, pixels, pixels, image->bytes.data(), std::size_t{pixels} * 4);
  return slot.texture.get();
}

}  // namespace zorvel::toolbar
