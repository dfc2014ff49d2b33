// Build-time tool: scales the application icon down to one hicolor size.
// Usage: zorvel_scale_icon <source.png> <size> <target.png>
//
// An area-averaging (box) filter rather than the document's nearest-neighbour resize, so
// small icons keep their thin lines and soft edges instead of dropping whole pixel rows.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "paint_core/document.hpp"

namespace {

// For each target index, the source indices it covers with the overlap of each (in source
// pixels). Non-integer ratios (256 -> 24) split the edge source pixels between neighbours.
struct Tap {
  std::uint32_t index;
  double weight;
};

std::vector<std::vector<Tap>> box_taps(std::uint32_t source, std::uint32_t target) {
  const double scale = static_cast<double>(source) / target;
  std::vector<std::vector<Tap>> taps(target);
  for (std::uint32_t t = 0; t < target; ++t) {
    const double begin = t * scale, end = (t + 1) * scale;
    for (auto s = static_cast<std::uint32_t>(begin); s < source && s < end; ++s) {
      const double overlap = std::min<double>(s + 1, end) - std::max<double>(s, begin);
      if (overlap > 1e-9) taps[t].push_back({s, overlap / scale});
    }
  }
  return taps;
}

// Averages in premultiplied alpha: transparent pixels carry arbitrary colour, which must
// not bleed into the visible edge.
std::vector<std::uint8_t> box_scale(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t size) {
  std::vector<double> premultiplied(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const double a = rgba[i + 3] / 255.0;
    for (int c = 0; c < 3; ++c) premultiplied[i + c] = rgba[i + c] * a;
    premultiplied[i + 3] = rgba[i + 3];
  }
  const auto xs = box_taps(width, size), ys = box_taps(height, size);

  std::vector<double> rows(std::size_t{size} * height * 4, 0.0);  // horizontal pass
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < size; ++x)
      for (const Tap& tap : xs[x])
        for (int c = 0; c < 4; ++c)
          rows[(std::size_t{y} * size + x) * 4 + c] +=
              tap.weight * premultiplied[(std::size_t{y} * width + tap.index) * 4 + c];

  std::vector<std::uint8_t> out(std::size_t{size} * size * 4);
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (const Tap& tap : ys[y])
        for (int c = 0; c < 4; ++c) sum[c] += tap.weight * rows[(std::size_t{tap.index} * size + x) * 4 + c];
      const std::size_t o = (std::size_t{y} * size + x) * 4;
      const double alpha = sum[3];
      for (int c = 0; c < 3; ++c) {
        const double straight = alpha > 0 ? sum[c] * 255.0 / alpha : 0.0;
        out[o + c] = static_cast<std::uint8_t>(std::clamp(straight + 0.5, 0.0, 255.0));
      }
      out[o + 3] = static_cast<std::uint8_t>(std::clamp(alpha + 0.5, 0.0, 255.0));
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <source.png> <size> <target.png>\n", argv[0]);
    return 2;
  }
  const std::string_view size_text = argv[2];
  std::uint32_t size = 0;
  const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (parsed.ec != std::errc{} || parsed.ptr != size_text.data() + size_text.size() || size == 0) {
    std::fprintf(stderr, "%s: bad size '%s'\n", argv[0], argv[2]);
    return 2;
  }
  auto source = paint_core::ImageDocument::open(argv[1]);
  if (!source) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], source.error().display().c_str());
    return 1;
  }
  // Only ever scales down: enlarging with a box filter would just be nearest-neighbour.
  if (size > source->width() || size > source->height()) {
    std::fprintf(stderr, "%s: %s is smaller than %u x %u\n", argv[0], argv[1], size, size);
    return 1;
  }
  auto scaled = paint_core::ImageDocument::from_rgba(
      size, size, box_scale(source->to_rgba(), source->width(), source->height(), size));
  if (!scaled) {
    std::fprintf(stderr, "%s: %s\n", argv[0], scaled.error().display().c_str());
    return 1;
  }
  if (auto saved = scaled->save(argv[3]); !saved) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[3], saved.error().display().c_str());
    return 1;
  }
  return 0;
}
