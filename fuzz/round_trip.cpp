// Whatever decodes must survive saving: PNG and BMP give back exactly the same pixels, JPEG
// the same size.

// jpeglib.h uses FILE and size_t without including their headers.
#include <cstdio>

#include <jpeglib.h>

#include "image_checks.hpp"

using paint_core::ImageDocument;
using paint_core::ImageFormat;

namespace {

// Bigger pictures only slow the search down; their codec paths are the same.
constexpr std::uint64_t MAX_PIXELS = std::uint64_t{1} << 20;

void check_format(const ImageDocument& original, ImageFormat format, const char* name, bool lossless) {
  auto encoded = original.encode(format);
  fuzz::require(encoded.has_value(),
                std::string(name) + " encoding failed: " + (encoded ? std::string() : encoded.error().debug()));
  auto decoded = ImageDocument::decode(*encoded);
  fuzz::require(decoded.has_value(),
                std::string(name) + " decoding of our own file failed: " + (decoded ? "" : decoded.error().debug()));
  fuzz::require(decoded->width() == original.width() && decoded->height() == original.height(),
                std::string(name) + " round trip changed the size");
  if (lossless)
    fuzz::require(decoded->to_rgba() == original.to_rgba(), std::string(name) + " round trip changed pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ReleaseMemoryAfterInput release;
  auto document = ImageDocument::decode({data, size});
  fuzz::check_read(document);
  if (!document || std::uint64_t{document->width()} * document->height() > MAX_PIXELS) return 0;
  check_format(*document, ImageFormat::Png, "PNG", true);
  check_format(*document, ImageFormat::Bmp, "BMP", true);
  if (document->width() <= JPEG_MAX_DIMENSION && document->height() <= JPEG_MAX_DIMENSION) {
    check_format(*document, ImageFormat::Jpeg, "JPEG", false);
  } else {
    // Beyond JPEG's own limit the encoder must refuse with a message.
    const auto encoded = document->encode(ImageFormat::Jpeg);
    fuzz::require(!encoded && encoded.error().kind() == paint_core::PaintError::Kind::Image,
                  "an image beyond JPEG's size limit was not refused as an image error");
  }
  return 0;
}
