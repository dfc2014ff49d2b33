#pragma once

// Images to and from the system clipboard. PNG data is read first; every other image form
// goes through the desktop's own image reading.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "paint_core/document.hpp"
#include "shell.hpp"

namespace zorvel {

// Puts the document's pixels on the clipboard as they are (transparency included).
std::expected<void, std::string> copy_image(Desktop& desktop, const paint_core::ImageDocument& document);

// The clipboard's image, which counts as unsaved; none when it holds no readable image.
std::expected<std::optional<paint_core::ImageDocument>, std::string> paste_image(Desktop& desktop);

// An encoded image (PNG, JPEG, BMP, TIFF, recognised from its leading bytes) as a dirty document.
std::expected<paint_core::ImageDocument, std::string> document_from_encoded_image_bytes(
    std::span<const std::uint8_t> bytes);

}  // namespace zorvel
