#pragma once

// What an SVG drawing may bring in from outside, checked before the renderer sees it. Linked
// resources are images only: XInclude (which puts the text or markup of another file into the
// picture), external entities and references into other files are refused; a linked file must
// be a regular file beside the drawing or below its folder, and every linked or embedded image
// a PNG, JPEG or GIF whose size keeps within the image memory cap, alone and all together.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "paint_core/document.hpp"

namespace zorvel::desktop {

// The local image files the drawing links, each checked: the only files its renderer needs
// to read. A refusal is an SVG error saying what was refused (an image beyond the cap is
// PaintError::too_large).
std::expected<std::vector<std::filesystem::path>, paint_core::PaintError> check_svg_links(
    std::span<const std::uint8_t> drawing, const std::filesystem::path& folder);

// The width and height an encoded PNG, JPEG or GIF declares in its first bytes; none for any
// other data, or when they are not among the bytes given.
std::optional<std::pair<std::uint32_t, std::uint32_t>> raster_image_size(std::span<const std::uint8_t> head);

}  // namespace zorvel::desktop
