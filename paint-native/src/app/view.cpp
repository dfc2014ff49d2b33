#include "app/view.hpp"

#include <algorithm>
#include <cmath>

namespace zorvel {

void ViewState::step_zoom(float step) {
  const float z = zoom + step;
  zoom = std::isfinite(z) ? std::clamp(z, MIN_ZOOM, MAX_ZOOM) : 1.0f;
}

void ViewState::fit(std::uint32_t width, std::uint32_t height, float device_scale) {
  const auto [room_w, room_h] = workspace_size;
  const float w = static_cast<float>(std::max(width, 1u));
  const float h = static_cast<float>(std::max(height, 1u));
  // The canvas keeps a margin for its handles on every side; a zoom of 1 is one pixel a
  // physical pixel, so the device scale turns points into zoom.
  const float fitting = device_scale * std::min((room_w - 2.0f * FIT_MARGIN) / w, (room_h - 2.0f * FIT_MARGIN) / h);
  if (std::isfinite(fitting) && fitting > 0.0f) {
    zoom = std::clamp(std::floor(fitting * 100.0f) / 100.0f, MIN_ZOOM, MAX_ZOOM);
  }
}

}  // namespace zorvel
