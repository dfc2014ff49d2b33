#pragma once

// Images to and from the system clipboard. A paste takes the raw bytes of the first image type
// the clipboard offers that our readers know and hands them to the decoder like a file.

#include <expected>
#include <string>

#include "app/shell.hpp"
#include "paint_core/document.hpp"

namespace zorvel {

// Puts the document's pixels on the clipboard as they are (transparency included).
std::expected<void, std::string> copy_image(Desktop& desktop, const paint_core::ImageDocument& document);

}  // namespace zorvel
