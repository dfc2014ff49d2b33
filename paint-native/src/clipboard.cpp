#include "clipboard.hpp"

#include <utility>

namespace zorvel {

using paint_core::ImageDocument;

std::expected<void, std::string> copy_image(Desktop& desktop, const ImageDocument& document) {
  return desktop.clipboard_write_image(RgbaImage{document.width(), document.height(), document.to_rgba()});
}

std::expected<std::optional<ImageDocument>, std::string> paste_image(Desktop& desktop) {
  if (auto png = desktop.clipboard_png_bytes()) {
    // Damaged PNG data is not the end: the clipboard may offer the image in another form.
    if (auto document = document_from_encoded_image_bytes(*png)) return std::optional(std::move(*document));
  }
  auto read = desktop.clipboard_read_image();
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<ImageDocument>();
  RgbaImage& image = **read;
  auto document = ImageDocument::from_rgba(image.width, image.height, std::move(image.bytes));
  if (!document) return std::unexpected(document.error().display());
  return std::optional(std::move(*document));
}

std::expected<ImageDocument, std::string> document_from_encoded_image_bytes(std::span<const std::uint8_t> bytes) {
  auto document = ImageDocument::decode(bytes);
  if (!document) return std::unexpected(document.error().display());
  document->set_dirty(true);
  return std::move(*document);
}

}  // namespace zorvel
