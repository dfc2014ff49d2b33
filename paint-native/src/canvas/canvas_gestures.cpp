// A frame's pointer gesture on the canvas: the canvas's own handles first, then the current
// tool's entry (tools.hpp) for each stage; and what the tools share.

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "canvas/canvas.hpp"

namespace zorvel::canvas {

namespace {

// True when a canvas-resize handle claimed the press: the rest of the frame's gesture is skipped.
bool drag_start(PaintApp& app, const View& view, const PointerResponse& response) {
  app.clear_status_detail();
  trace_drag_started("drag_started_received", app, view, response, pixel_under_pointer(view, response), std::nullopt);
  if (start_canvas_resize(app, view, response)) return true;
  if (const ToolGesture press = tool_entry(app.tools.tool).press) press(app, view, response);
  return false;
}

void click(PaintApp& app, const View& view, const PointerResponse& response) {
  if (const ToolGesture click = tool_entry(app.tools.tool).click) click(app, view, response);
}

void drag(PaintApp& app, const View& view, const PointerResponse& response) {
  if (app.edit.canvas_resize) {
    drag_canvas_resize(app, view, response);
    return;
  }
  if (const ToolGesture drag = tool_entry(app.tools.tool).drag) drag(app, view, response);
}

void drag_stop(PaintApp& app, const View& view, const PointerResponse& response) {
  if (app.edit.canvas_resize) {
    stop_canvas_resize(app);
    return;
  }
  if (const ToolGesture release = tool_entry(app.tools.tool).release) release(app, view, response);
}

}  // namespace

std::optional<Point> pixel_under_pointer(const View& view, const PointerResponse& response) {
  if (!response.pointer) return std::nullopt;
  return pixel_point(*response.pointer, view.origin, view.scale);
}

void begin_at_press(PaintApp& app, const View& view, const PointerResponse& response) {
  // The gesture starts where the button went down, not where the pointer had travelled to
  // by the time the drag was recognised: the first drag frame draws from there.
  const auto p = response.press_origin ? pixel_point(*response.press_origin, view.origin, view.scale)
                                       : pixel_under_pointer(view, response);
  if (p) {
    // One step for the whole gesture: drag and release report what they draw.
    app.begin_edit();
    app.edit.drag_start = p;
    app.edit.last_point = p;
  }
}

void finish_drag(PaintApp& app, const View& view, const PointerResponse& response) {
  auto end = pixel_under_pointer(view, response);
  if (!end) end = app.edit.last_point;
  if (app.edit.drag_start && end) app.done_with_change();
  app.edit.drag_start.reset();
  app.edit.last_point.reset();
}

void stroke_to_pointer(PaintApp& app, const View& view, const PointerResponse& response, paint_core::Rgba color,
                       std::uint32_t size) {
  const auto p = pixel_under_pointer(view, response);
  if (!p) return;
  if (!app.edit.drag_start) {
    app.begin_edit();
    app.edit.drag_start = p;
  }
  const Point from = app.edit.last_point.value_or(*p);
  app.document.draw_line_sized(from.first, from.second, p->first, p->second, color, size);
  app.edit.last_point = p;
  app.done_with_change();
}

GlyphPen::Box GlyphPen::box(float dx, float dy) const {
  const ImVec2 m = hotspot + ImVec2(dx, dy);
  const ImVec2 big_m = m + ImVec2(24.0f, 24.0f);
  return Box{m, big_m, (m + big_m) * 0.5f};
}

namespace {

constexpr float HEAVY = 1.1f;
constexpr float LIGHT = 0.8f;

}  // namespace

void GlyphPen::outline(std::initializer_list<ImVec2> points) const {
  painter.AddPolyline(std::data(points), static_cast<int>(points.size()), GLYPH_COLOR, ImDrawFlags_None, HEAVY);
}

void GlyphPen::light(ImVec2 a, ImVec2 b) const { painter.AddLine(a, b, GLYPH_COLOR, LIGHT); }

void GlyphPen::light_circle(ImVec2 centre, float radius) const {
  painter.AddCircle(centre, radius, GLYPH_COLOR, 0, LIGHT);
}

void draw_dashed_rect(ImDrawList& painter, ImVec2 min, ImVec2 max) {
  const std::array<ImVec2, 5> corners = {min, ImVec2(max.x, min.y), max, ImVec2(min.x, max.y), min};
  for (std::size_t side = 0; side < 4; ++side) {
    const ImVec2 a = corners[side];
    const ImVec2 d = corners[side + 1] - a;
    const float length = std::abs(d.x) + std::abs(d.y);  // one of the two is zero
    if (!(length > 0.0f)) continue;
    const ImVec2 u = d / length;
    for (float t = 0.0f; t < length; t += 10.0f) {
      painter.AddLine(a + u * t, a + u * std::min(t + 6.0f, length), ACCENT_COLOR, 1.0f);
    }
  }
}

bool tool_hides_cursor(Tool tool) { return tool_entry(tool).glyph != nullptr; }

void handle_gestures(PaintApp& app, const View& view, const PointerResponse& response, const Hover& hover,
                     ImDrawList& painter) {
  if (response.drag_started && drag_start(app, view, response)) return;
  if (response.clicked) click(app, view, response);
  if (response.dragged) drag(app, view, response);
  if (!response.drag_stopped) {
    const ToolEntry& tool = tool_entry(app.tools.tool);
    if (tool.preview) tool.preview(app, view, hover, painter);
    if (hover.position && view.image_contains(*hover.position) && tool.glyph) tool.glyph(painter, *hover.position);
  }
  if (response.drag_stopped) drag_stop(app, view, response);
}

}  // namespace zorvel::canvas
