#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "codecs.hpp"

namespace paint_core::codec {
namespace {

// What the library's callbacks work on: the input and a read position in it.
struct Client {
  const Source* source;
  std::uint64_t position = 0;
  std::optional<PaintError> io_error;
  std::string first_error;

  static tmsize_t read(thandle_t handle, void* dst, tmsize_t size) {
    auto* self = static_cast<Client*>(handle);
    if (size < 0) return -1;
    auto got = self->source->read_at(self->position, dst, static_cast<std::size_t>(size));
    if (!got) {
      self->io_error = got.error();
      return -1;
    }
    self->position += *got;
    return static_cast<tmsize_t>(*got);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto* self = static_cast<Client*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = self->position;
    if (whence == SEEK_END) base = self->source->size();
    self->position = base + offset;
    return self->position;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return static_cast<Client*>(handle)->source->size(); }
  // Input already in memory is handed to the library as a mapping, which spares it copies.
  static int map(thandle_t handle, void** base, toff_t* size) {
    auto* self = static_cast<Client*>(handle);
    if (!self->source->in_memory() || self->source->size() == 0) return 0;
    *base = const_cast<std::uint8_t*>(self->source->memory().data());
    *size = self->source->size();
    return 1;
  }
  static void unmap(thandle_t, void*, toff_t) {}

  // Keeps the library's messages off standard error; the first error is the one reported.
  static int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* self = static_cast<Client*>(user);
    if (self->first_error.empty()) {
      char text[512];
      std::vsnprintf(text, sizeof text, format, args);
      self->first_error = text;
    }
    return 1;
  }
  static int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsDeleter {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

PaintError tiff_error(const Client& client, std::string_view fallback) {
  if (client.io_error) return *client.io_error;
  return PaintError::image("TIFF decoding error: " +
                           (client.first_error.empty() ? std::string(fallback) : client.first_error));
}

}  // namespace

std::expected<ImageDocument, PaintError> decode_tiff(const Source& source) {
  Client client{&source};
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
  if (!options) return std::unexpected(PaintError::image("Not enough memory for the TIFF decoder"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(MAX_DECODE_BYTES));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Client::on_error, &client);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Client::on_warning, &client);

  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image", "r", &client, Client::read, Client::write,
                                                          Client::seek, Client::close, Client::size, Client::map,
                                                          Client::unmap, options.get()));
  if (!tif) return std::unexpected(tiff_error(client, "not a TIFF file"));

  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  if (auto fits = check_decode_size(width, height); !fits) return std::unexpected(fits.error());

  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), message)) return std::unexpected(tiff_error(client, message));
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageBegin(&image, tif.get(), 1, message)) return std::unexpected(tiff_error(client, message));
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> image_guard(&image);
  // Rows are taken as stored; the orientation tag is not applied.
  image.req_orientation = ORIENTATION_TOPLEFT;
  image.orientation = ORIENTATION_TOPLEFT;

  auto doc = allocate_document(width, height);
  if (!doc) return std::unexpected(doc.error());

  // Bands of whole strips or tile rows, so no strip is decoded twice.
  std::uint32_t unit = 0;
  if (TIFFIsTiled(tif.get())) {
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &unit);
  } else {
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &unit);
  }
  unit = std::max<std::uint32_t>(unit, 1);
  std::uint64_t band = unit >= 64 ? unit : std::uint64_t{unit} * ((64 + unit - 1) / unit);
  band = std::min<std::uint64_t>(band, height);

  auto pixels = ScratchBuffer::allocate(static_cast<std::size_t>(band * width * 4));
  if (!pixels) return std::unexpected(pixels.error());
  auto* raster = reinterpret_cast<std::uint32_t*>(pixels->data());
  const bool premultiplied = image.alpha != 0;  // the library premultiplies either kind of alpha

  for (std::uint32_t first = 0; first < height; first += static_cast<std::uint32_t>(band)) {
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(band, height - first));
    image.row_offset = static_cast<int>(first);
    image.col_offset = 0;
    if (!TIFFRGBAImageGet(&image, raster, width, rows)) return std::unexpected(tiff_error(client, "damaged data"));
    // Packed words to RGBA bytes, in place.
    std::uint8_t* bytes = pixels->data();
    for (std::size_t i = 0; i < std::size_t{rows} * width; ++i) {
      const std::uint32_t word = raster[i];
      Rgba px{static_cast<std::uint8_t>(TIFFGetR(word)), static_cast<std::uint8_t>(TIFFGetG(word)),
              static_cast<std::uint8_t>(TIFFGetB(word)), static_cast<std::uint8_t>(TIFFGetA(word))};
      if (premultiplied) px = unpremultiply(px);
      std::memcpy(bytes + i * 4, &px, 4);
    }
    write_rows(*doc, first, rows, bytes, std::size_t{width} * 4);
  }
  return doc;
}

}  // namespace paint_core::codec
