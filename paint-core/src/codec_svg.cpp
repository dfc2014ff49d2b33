/*
 * Loads an SVG file, renders it once with librsvg onto a Cairo surface scaled to the fixed box,
 * and hands the pixels over as an ImageDocument. The path overload of open_svg only opens and
 * closes the descriptor; the other reads the bytes, parses them, settles the drawing's size, fits
 * it and renders. The order matters: the resolution is set before the size is asked for, and the
 * size is checked before the surface is allocated. The premultiplied result is then converted to
 * straight alpha in bands of rows.
 */
#include <cairo.h>
#include <fcntl.h>
#include <librsvg/rsvg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "codecs.hpp"

namespace paint_core::codec {
namespace {

// Pixels per inch, shared by length_in_pixels and the librsvg handle so that both turn physical
// units into the same sizes.
constexpr double SVG_DPI = 96.0;

// Takes void* so that one deleter serves the GFile, the stream and the handle; unique_ptr skips it
// for null, so an unset base folder is fine.
struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Takes ownership of error: the message is copied before the GError is freed, and the fallback
// stands in when there is none. Trailing newlines and spaces are trimmed.
PaintError take_svg_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return PaintError::svg(std::move(text));
}

// Reads from the descriptor's current offset, at most the size fstat reported: bytes added later
// are ignored, and a file that shrinks meanwhile gives a shorter result.
std::expected<std::vector<std::uint8_t>, PaintError> read_whole_file(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(PaintError::io(os_error_text(errno)));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(PaintError::io(os_error_text(EISDIR)));
  if (static_cast<std::uint64_t>(st.st_size) > MAX_DECODE_BYTES) {
    return std::unexpected(
        PaintError::svg("the file is larger than the " + std::to_string(MAX_DECODE_BYTES >> 20) + " MiB limit"));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return std::unexpected(PaintError::io(os_error_text(errno)));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// A length of the outermost element in pixels; percentages refer to the viewBox.
std::optional<double> length_in_pixels(const RsvgLength& length, bool has_viewbox, double viewbox_side) {
  switch (length.unit) {
    case RSVG_UNIT_PERCENT:
      if (!has_viewbox) return std::nullopt;
      // librsvg gives percentages as fractions: 50 % arrives as 0.5, so a viewBox side of 200
      // gives 100 pixels.
      return length.length * viewbox_side;
    case RSVG_UNIT_PX:
      return length.length;
    case RSVG_UNIT_IN:
      return length.length * SVG_DPI;
    case RSVG_UNIT_CM:
      // For example, 2.54 cm, 25.4 mm, 72 pt and 6 pc each come to 96 pixels.
      return length.length * SVG_DPI / 2.54;
    case RSVG_UNIT_MM:
      return length.length * SVG_DPI / 25.4;
    case RSVG_UNIT_PT:
      return length.length * SVG_DPI / 72.0;
    case RSVG_UNIT_PC:
      return length.length * SVG_DPI / 6.0;
    default:
      // Font-relative units end here, which leaves the drawing without a size.
      return std::nullopt;
  }
}

// The drawing's own size: its width and height when they are absolute, else resolved
// against the viewBox (missing ones count as 100 %).
std::optional<std::pair<double, double>> drawing_size(RsvgHandle* handle) {
  double width = 0, height = 0;
  // Fails when a side is a percentage or missing, which the viewBox has to settle below.
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) return std::pair{width, height};
  gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
  RsvgLength w{}, h{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox, &viewbox);
  const auto pw = length_in_pixels(w, has_viewbox, viewbox.width);
  const auto ph = length_in_pixels(h, has_viewbox, viewbox.height);
  if (!pw || !ph) return std::nullopt;
  return std::pair{*pw, *ph};
}

// Saturating conversion to unsigned, then at least one pixel.
std::uint32_t fitted_side(float value) {
  const float rounded = std::round(value);
  std::uint32_t side = 0;
  // As a float this limit is 2^32, so values that reach the cast below fit in 32 bits; casting a
  // larger one would be undefined. NaN fails both tests and ends as 1.
  if (rounded >= 4294967295.0f) {
    side = 0xFFFFFFFFu;
  } else if (rounded > 0.0f) {
    side = static_cast<std::uint32_t>(rounded);
  }
  return std::max<std::uint32_t>(side, 1);
}

}  // namespace

// The tighter side decides: 1800 x 520 gives min(0.5, 1) = 0.5, hence 900 x 260. Small drawings
// are enlarged: 90 x 52 gets scale 10 and becomes 900 x 520.
SvgFit svg_fit(double width, double height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float scale = std::min(SVG_BOX_WIDTH / w, SVG_BOX_HEIGHT / h);
  return {scale, fitted_side(w * scale), fitted_side(h * scale)};
}

Rgba unpremultiply(Rgba p) {
  if (p.a == 0) return {0, 0, 0, 0};
  if (p.a == 255) return p;
  const unsigned a = p.a;
  // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. The cap
  // matters when a channel exceeds its alpha, where the quotient would overflow a byte.
  auto channel = [a](std::uint8_t c) { return static_cast<std::uint8_t>(std::min((c * 255u + a / 2) / a, 255u)); };
  return {channel(p.r), channel(p.g), channel(p.b), p.a};
}

std::expected<ImageDocument, PaintError> open_svg(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(PaintError::io(os_error_text(errno)));
  // Closes the descriptor on return, since the overload called below leaves it open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return open_svg(fd, path);
}

std::expected<ImageDocument, PaintError> open_svg(int fd, const std::filesystem::path& path) {
  // Relative references (linked images) resolve from the file's own folder.
  std::error_code canonical_error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, canonical_error);

  auto bytes = read_whole_file(fd);
  if (!bytes) return std::unexpected(bytes.error());

  GObjectPtr<GFile> base;
  // Without a canonical path base stays null and the drawing is parsed with no base folder.
  if (!canonical_error) base.reset(g_file_new_for_path(canonical.c_str()));
  // The stream borrows the bytes, with no copy and no free function, so the vector must outlive
  // it.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(bytes->data(), bytes->size(), nullptr));
  GError* error = nullptr;
  GObjectPtr<RsvgHandle> handle(
      rsvg_handle_new_from_stream_sync(stream.get(), base.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  if (!handle) return std::unexpected(take_svg_error(error, "the drawing could not be parsed"));
  // Must precede drawing_size, whose pixel sizes for physical units depend on it.
  rsvg_handle_set_dpi(handle.get(), SVG_DPI);

  const auto size = drawing_size(handle.get());
  // Written as !(x > 0) so that NaN is refused along with zero and negative sizes.
  if (!size || !(size->first > 0) || !(size->second > 0) || !std::isfinite(size->first) ||
      !std::isfinite(size->second)) {
    return std::unexpected(PaintError::svg("the drawing has no usable size"));
  }
  const SvgFit fit = svg_fit(size->first, size->second);
  if (auto fits = check_decode_size(fit.width, fit.height); !fits) return std::unexpected(fits.error());

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::min<std::uint32_t>(fit.width, 0x7FFFFFFF)),
                                 static_cast<int>(std::min<std::uint32_t>(fit.height, 0x7FFFFFFF))));
  // Cairo reports failure through the surface's status, not a null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(PaintError::unsupported_format());
  }
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), fit.scale, fit.scale);
    // The viewport is in the drawing's own units; the scale above maps it onto the fitted pixels.
    const RsvgRectangle viewport{0, 0, size->first, size->second};
    // error is still null here, as GLib requires, because a failed parse has already returned.
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
      return std::unexpected(take_svg_error(error, "the drawing could not be rendered"));
    }
  }
  // Finishes pending drawing before the pixels are read directly.
  cairo_surface_flush(surface.get());

  auto doc = ImageDocument::with_size(fit.width, fit.height);
  if (!doc) return std::unexpected(PaintError::unsupported_format());
  // Cairo's pixels are premultiplied 32-bit words, alpha in the high byte, in native order;
  // converted a band one tile high at a time.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  const std::size_t row_bytes = std::size_t{fit.width} * 4;
  // At least 1, because fitted_side never returns 0, so the loop below always advances.
  const std::uint32_t band_rows = std::min(ImageDocument::TILE_SIZE, fit.height);
  std::vector<std::uint8_t> band(row_bytes * band_rows);
  for (std::uint32_t top = 0; top < fit.height; top += band_rows) {
    const std::uint32_t rows = std::min(band_rows, fit.height - top);
    for (std::uint32_t r = 0; r < rows; ++r) {
      // Steps by Cairo's stride, which may be wider than the packed rows of the band.
      const unsigned char* in = data + std::size_t(stride) * (top + r);
      for (std::uint32_t x = 0; x < fit.width; ++x) {
        std::uint32_t word = 0;
        std::memcpy(&word, in + std::size_t{x} * 4, 4);
        // For example, the word 0x80400000 is alpha 128 and red 64, stored as the bytes 128, 0, 0,
        // 128.
        const Rgba px = unpremultiply({static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                       static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)});
        std::memcpy(&band[row_bytes * r + std::size_t{x} * 4], &px, 4);
      }
    }
    write_rows(*doc, top, rows, band.data(), row_bytes);
  }
  return std::move(*doc);
}

}  // namespace paint_core::codec
