#pragma once

// The view of the image: the zoom, the room the workspace gives the canvas and the pixel
// under the pointer. The zoom commands leave the zoom within MIN_ZOOM..MAX_ZOOM, and a zoom
// that is not a number goes back to 1; the workspace writes the other two every frame.

#include <cstdint>
#include <optional>
#include <utility>

namespace zorvel {

using Point = std::pair<std::int32_t, std::int32_t>;

inline constexpr float MIN_ZOOM = 0.25f;
inline constexpr float MAX_ZOOM = 8.0f;
// Room "fit" keeps around the image: the canvas's margin for its handles and a little more.
inline constexpr float FIT_MARGIN = 16.0f;

struct ViewState {
  float zoom = 1.0f;
  // The workspace's size in points and the image pixel under the pointer, from the last frame.
  std::pair<float, float> workspace_size{0.0f, 0.0f};
  std::optional<Point> pointer_pixel;

  // By `step` (0.1 is 10 %), clamped into MIN_ZOOM..MAX_ZOOM.
  void step_zoom(float step);
  // The largest zoom, in whole percent, that shows an image of that size whole in the
  // workspace; the zoom stays when the workspace has no room.
  void fit(std::uint32_t width, std::uint32_t height, float device_scale);
};

}  // namespace zorvel
