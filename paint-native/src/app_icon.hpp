#pragma once

// The window icon, a 256 x 256 RGBA PNG compiled into the program.

#include <cstdint>
#include <span>

namespace zorvel {

std::span<const std::uint8_t> app_icon_png();

}  // namespace zorvel
