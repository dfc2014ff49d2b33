// The eraser: a stroke of the secondary colour, never narrower than ERASER_MIN_SIZE, with the
// square it stamps outlined under the pointer.

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <algorithm>
#include <limits>

#include "canvas/canvas.hpp"

namespace zorvel::canvas {

namespace {

// The eraser's square is this many pixels across at the least, whatever the stroke size.
constexpr std::uint32_t ERASER_MIN_SIZE = 6;

std::uint32_t eraser_size(std::uint32_t stroke_size) { return std::max(stroke_size, ERASER_MIN_SIZE); }

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void stroke(PaintApp& app, const View& view, const PointerResponse& response) {
  stroke_to_pointer(app, view, response, app.tools.secondary_color.channels(), eraser_size(app.tools.stroke_size()));
}

void outline(const PaintApp& app, const View& view, const Hover& hover, ImDrawList& painter) {
  if (view.empty() || !hover.position) return;
  const auto p = pixel_point(*hover.position, view.origin, view.scale);
  if (!p) return;
  const auto rect = eraser_outline(p->first, p->second, app.tools.stroke_size(), view.width, view.height);
  if (!rect) return;
  const ImVec2 a = view.to_screen(rect->left, rect->top);
  const ImVec2 b =
      view.to_screen(static_cast<double>(rect->left) + rect->width, static_cast<double>(rect->top) + rect->height);
  // The line lies outside the square, so the pixels it will stamp stay visible.
  painter.AddRect(a - ImVec2(1, 1), b + ImVec2(1, 1), ACCENT_COLOR, 0.0f, ImDrawFlags_None, 1.0f);
}

// An eraser block, its lower edge at the hotspot.
void glyph(ImDrawList& painter, ImVec2 hotspot) {
  const GlyphPen pen{painter, hotspot};
  const auto [m, big_m, c] = pen.box(-3.0f, -19.0f);
  const ImVec2 a(m.x + 3.0f, big_m.y - 5.0f);
  pen.outline({a, ImVec2(m.x + 8.5f, big_m.y - 1.0f), ImVec2(big_m.x - 1.5f, m.y + 8.0f),
               ImVec2(big_m.x - 7.5f, m.y + 2.5f), a});
  pen.light(ImVec2(big_m.x - 12.8f, c.y - 1.0f), ImVec2(big_m.x - 6.8f, c.y + 4.0f));
  pen.light(ImVec2(m.x + 8.0f, big_m.y - 1.0f), ImVec2(big_m.x - 4.0f, big_m.y - 1.0f));
}

}  // namespace

std::optional<SelectionRect> eraser_outline(std::int32_t x, std::int32_t y, std::uint32_t stroke_size,
                                            std::uint32_t width, std::uint32_t height) {
  const std::int64_t s = eraser_size(stroke_size);
  const std::int64_t before = (s - 1) / 2;
  const std::int64_t after = s / 2;
  return SelectionRect::from_points(saturate_i32(std::int64_t{x} - before), saturate_i32(std::int64_t{y} - before),
                                    saturate_i32(std::int64_t{x} + after), saturate_i32(std::int64_t{y} + after), width,
                                    height);
}

extern const ToolEntry ERASER_TOOL{.tool = Tool::Eraser,
                                   .row = ToolRow::Tools,
                                   .label = &InterfaceTexts::eraser,
                                   .icon = {.artwork = toolbar::SvgIcon::Eraser},
                                   .glyph = glyph,
                                   .drag = stroke,
                                   .preview = outline};

}  // namespace zorvel::canvas
