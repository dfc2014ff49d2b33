#pragma once

// Frames that would put the same pixels on screen again are not drawn. With a software GL
// renderer a frame of the window costs both cores over ten milliseconds, and most follow-up
// frames after input (and the frames while a launch-time image decodes) show exactly what
// the last one showed.

#include <cstdint>
#include <optional>

struct ImDrawData;

namespace zorvel::desktop {

// Everything of a frame's draw lists that decides its pixels, given the textures' contents:
// display rectangle and scale, every vertex and index, every command's clip rectangle,
// texture and range. None when a command is a callback, which may draw anything.
std::optional<std::uint64_t> draw_data_fingerprint(const ImDrawData& data);

class RepeatedFrames {
 public:
  // The screen may no longer show the last frame (the window was shown, uncovered or
  // resized), or something it drew changed (a texture's contents): the next frame is drawn.
  void invalidate() { stale_ = true; }
  // Whether a frame with this fingerprint must be drawn; when it must, it counts as shown.
  bool must_draw(std::optional<std::uint64_t> fingerprint) {
    if (!stale_ && fingerprint && fingerprint == last_) return false;
    stale_ = false;
    last_ = fingerprint;
    return true;
  }

 private:
  bool stale_ = true;
  std::optional<std::uint64_t> last_;
};

}  // namespace zorvel::desktop
