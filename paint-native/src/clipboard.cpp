#include "clipboard.hpp"

#include <utility>

namespace zorvel {

using paint_core::ImageDocument;
using paint_core::PaintError;

std::expected<void, std::string> copy_image(Desktop& desktop, const ImageDocument& document) {
  return desktop.clipboard_write_image(RgbaImage{document.width(), document.height(), document.to_rgba()});
}

namespace {

PasteError paste_error(const PaintError& error) { return {error.display(), error.too_large_size()}; }

}  // namespace

std::expected<std::optional<ImageDocument>, PasteError> paste_image(Desktop& desktop) {
  if (auto png = desktop.clipboard_png_bytes()) {
    auto document = document_from_encoded_image_bytes(*png);
    if (document) return std::optional(std::move(*document));
    // Damaged PNG data is not the end: the clipboard may offer the image in another form. One
    // too large to hold is the end: another form would only be as large.
    if (document.error().too_large_size()) return std::unexpected(paste_error(document.error()));
  }
  auto read = desktop.clipboard_read_image();
  if (!read) return std::unexpected(PasteError{std::move(read.error()), std::nullopt});
  if (!*read) return std::optional<ImageDocument>();
  RgbaImage& image = **read;
  auto document = ImageDocument::from_rgba(image.width, image.height, std::move(image.bytes));
  if (!document) return std::unexpected(paste_error(document.error()));
  return std::optional(std::move(*document));
}

std::expected<ImageDocument, PaintError> document_from_encoded_image_bytes(std::span<const std::uint8_t> bytes) {
  auto document = ImageDocument::decode(bytes);
  if (document) document->set_dirty(true);
  return document;
}

}  // namespace zorvel
