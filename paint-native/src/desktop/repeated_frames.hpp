#pragma once

// Frames that would put the same pixels on screen again are not drawn. With a software GL
// renderer a frame of the window costs both cores over ten milliseconds, and most follow-up
// frames after input (and the frames while a launch-time image decodes) show exactly what
// the last one showed.

#include <cstdint>
#include <cstring>
#include <optional>

struct ImDrawData;

namespace zorvel::desktop {

// FNV-1a over 8-byte words: a fingerprint is compared with the last frame's only, so a fast
// hash is enough; a frame's lists are a few hundred kilobytes at most.
class Fingerprint {
 public:
  void add(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      mix(word);
    }
    std::uint64_t tail = 0;
    if (i < bytes) std::memcpy(&tail, p + i, bytes - i);
    mix(tail ^ (std::uint64_t{bytes} << 56));
  }
  template <typename T>
  void add_value(const T& value) {
    add(static_cast<const void*>(&value), sizeof(value));
  }
  std::uint64_t value() const { return hash_; }

 private:
  void mix(std::uint64_t word) {
    hash_ ^= word;
    hash_ *= 0x100000001b3ULL;
    hash_ ^= hash_ >> 29;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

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
