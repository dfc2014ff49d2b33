/*
 * Converts the document to RGBA at its own size and returns the desktop's result unchanged.
 */
#include "app/clipboard.hpp"

namespace zorvel {

using paint_core::ImageDocument;

std::expected<void, std::string> copy_image(Desktop& desktop, const ImageDocument& document) {
  return desktop.clipboard_write_image(RgbaImage{document.width(), document.height(), document.to_rgba()});
}

}  // namespace zorvel
