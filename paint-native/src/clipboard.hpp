#pragma once

// Images to and from the system clipboard. PNG data is read first; every other image form
// goes through the desktop's own image reading.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "paint_core/document.hpp"
#include "shell.hpp"

namespace zorvel {

// Why the clipboard's image could not be taken: the clipboard's or the decoder's text and, for
// an image beyond the memory cap, its size, which the status line words in its own language.
struct PasteError {
  std::string message;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> too_large;
};

// Puts the document's pixels on the clipboard as they are (transparency included).
std::expected<void, std::string> copy_image(Desktop& desktop, const paint_core::ImageDocument& document);

// The clipboard's image, which counts as unsaved; none when it holds no readable image. An
// image too large to hold is refused in whatever form it is offered.
std::expected<std::optional<paint_core::ImageDocument>, PasteError> paste_image(Desktop& desktop);

// An encoded image (PNG, JPEG, BMP, TIFF, recognised from its leading bytes) as a dirty document.
std::expected<paint_core::ImageDocument, paint_core::PaintError> document_from_encoded_image_bytes(
    std::span<const std::uint8_t> bytes);

}  // namespace zorvel
