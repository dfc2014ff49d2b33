// The shape tools: line, arrow, rectangle and ellipse. A drag shows the shape dashed and
// draws it once, on release, in the primary colour at the stroke size (the rectangle and the
// ellipse filled when the fill-shape toggle is on); Shift keeps a line or an arrow on an axis.

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <tuple>

#include "canvas/canvas.hpp"
#include "chrome/toolbar.hpp"

namespace zorvel::canvas {

using paint_core::ImageDocument;
using paint_core::Rgba;

namespace {

// shape_kind() is empty for a tool that draws no shape, so the optional is tested before it is
// read. Both the preview and the commit ask this, so that Shift bends the same shapes in each.
bool is_line_or_arrow(Tool tool) {
  const auto shape = tool.shape_kind();
  return shape && (*shape == ShapeKind::Line || *shape == ShapeKind::Arrow);
}

// Dashes 5 points long with gaps of 3, from a to b.
void draw_dashed_line(ImDrawList& painter, ImVec2 a, ImVec2 b) {
  const ImVec2 d = b - a;
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  // Rejects a zero length before the division below; written as a negated comparison, it rejects
  // NaN too.
  if (!(length > 0.0f)) return;
  const ImVec2 u = d / length;
  for (float t = 0.0f; t < length; t += 8.0f) {
    // The last dash is cut at the end point: with a length of 20 the dashes run 0 to 5, 8 to 13
    // and 16 to 20, not 21.
    painter.AddLine(a + u * t, a + u * std::min(t + 5.0f, length), ACCENT_COLOR, 1.0f);
  }
}

// The two solid strokes of the arrow head in a preview, 0.55 radians either side of the shaft.
void draw_preview_arrow_head(ImDrawList& painter, ImVec2 start, ImVec2 tip) {
  const ImVec2 d = tip - start;
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  if (!(length > 0.0f)) return;
  const ImVec2 u = d / length;
  constexpr float COS = 0.8525245f;
  constexpr float SIN = 0.52268726f;
  for (const float sin : {SIN, -SIN}) {
    // Rotates the shaft's unit vector by plus and then minus the angle. For a shaft pointing
    // right, u is (1, 0) and the strokes end about 8.5 points behind the tip and 5.2 to either
    // side. The length is fixed in screen points, so this head does not grow with the zoom or the
    // stroke size as the committed one does.
    const ImVec2 rotated(u.x * COS - u.y * sin, u.x * sin + u.y * COS);
    painter.AddLine(tip, tip - rotated * 10.0f, ACCENT_COLOR, 1.0f);
  }
}

void preview(const PaintApp& app, const View& view, const Hover& /*hover*/, ImDrawList& painter) {
  const auto shape = app.tools.tool.shape_kind();
  // Both points are needed: drag_start is cleared when a drag ends, so nothing is previewed
  // between drags.
  if (!shape || !app.edit.drag_start || !app.edit.last_point) return;
  const Point s = *app.edit.drag_start;
  Point e = *app.edit.last_point;
  // Only the local copy is bent. last_point keeps the real pixel, so pressing or letting go of
  // Shift during the drag takes effect at once, and release applies the same rule.
  if (is_line_or_arrow(app.tools.tool) && ImGui::GetIO().KeyShift) e = axis_constrained(s, e);
  // Lines run between the centres of their end pixels.
  const ImVec2 s_screen = view.to_screen(s.first + 0.5, s.second + 0.5);
  const ImVec2 e_screen = view.to_screen(e.first + 0.5, e.second + 0.5);
  switch (*shape) {
    case ShapeKind::Line:
      draw_dashed_line(painter, s_screen, e_screen);
      return;
    case ShapeKind::Arrow:
      draw_dashed_line(painter, s_screen, e_screen);
      draw_preview_arrow_head(painter, s_screen, e_screen);
      return;
    case ShapeKind::Rectangle:
    case ShapeKind::Ellipse:
      break;
  }
  // The drag may run in either direction, so the corners are first turned into a left, top, width
  // and height. An empty result means there is nothing to preview.
  const auto rect = SelectionRect::from_points(s.first, s.second, e.first, e.second, view.width, view.height);
  if (!rect) return;
  const ImVec2 a = view.to_screen(rect->left, rect->top);
  // The far corner is the outer edge of the last pixel: left 2 and width 3 give 5. Adding as
  // doubles keeps signed and unsigned integers from mixing in the sum.
  const ImVec2 b =
      view.to_screen(static_cast<double>(rect->left) + rect->width, static_cast<double>(rect->top) + rect->height);
  if (*shape == ShapeKind::Rectangle) {
    draw_dashed_rect(painter, a, b);
    return;
  }
  const ImVec2 radii((b.x - a.x) / 2.0f, (b.y - a.y) / 2.0f);
  const ImVec2 centre = (a + b) * 0.5f;
  if (!(radii.x > 0.0f && radii.y > 0.0f)) return;
  constexpr int SEGMENTS = 48;
  std::array<ImVec2, SEGMENTS + 1> points;
  // Takes 49 points in steps of 7.5 degrees. The last one falls on the first again, which closes
  // the outline, because ImDrawFlags_None leaves a polyline open.
  for (int k = 0; k <= SEGMENTS; ++k) {
    const double phi = 2.0 * std::numbers::pi * k / SEGMENTS;
    points[k] = ImVec2(centre.x + radii.x * static_cast<float>(std::cos(phi)),
                       centre.y + radii.y * static_cast<float>(std::sin(phi)));
  }
  painter.AddPolyline(points.data(), static_cast<int>(points.size()), ACCENT_COLOR, ImDrawFlags_None, 1.0f);
}

// The shape follows the pointer while it is on the image.
void follow(PaintApp& app, const View& view, const PointerResponse& response) {
  // When there is no pixel under the pointer, last_point stays as it was, and draw() falls back on
  // it.
  if (const auto p = pixel_under_pointer(view, response)) app.edit.last_point = p;
}

// Drawn once, to the pixel under the pointer or else the last one the drag reached.
void draw(PaintApp& app, const View& view, const PointerResponse& response) {
  auto end = pixel_under_pointer(view, response);
  if (!end) end = app.edit.last_point;
  // Without a start pixel nothing is drawn, but the resets below still run. Shift is read here, at
  // the release, so its state at that moment decides, not its state earlier in the drag.
  if (app.edit.drag_start && end) {
    commit_shape_drag_constrained(app.document, app.tools.tool, app.edit.drag_start->first, app.edit.drag_start->second,
                                  end->first, end->second, app.tools.primary_color.channels(), app.tools.stroke_size(),
                                  app.tools.fill_shapes, ImGui::GetIO().KeyShift);
    app.done_with_change();
    app.shell.request_repaint();
  }
  // Cleared whether or not a shape was drawn, since preview() takes these two fields as the sign
  // of a drag in progress.
  app.edit.drag_start.reset();
  app.edit.last_point.reset();
}

void line_icon(const toolbar::IconPen& pen) {
  pen.main(pen.left + 1.0f, pen.bottom - 1.0f, pen.right - 1.0f, pen.top + 1.0f);
}

void arrow_icon(const toolbar::IconPen& pen) {
  const float L = pen.left, R = pen.right, cy = pen.cy;
  pen.main(L + 1.0f, cy, R - 1.0f, cy);
  // Each barb goes back 5 points from the tip and 3 to the side.
  pen.main(R - 1.0f, cy, R - 6.0f, cy + 3.0f);
  pen.main(R - 1.0f, cy, R - 6.0f, cy - 3.0f);
}

void rectangle_icon(const toolbar::IconPen& pen) {
  pen.box(pen.left + 0.5f, pen.top + 0.5f, pen.right - 0.5f, pen.bottom - 0.5f);
}

void ellipse_icon(const toolbar::IconPen& pen) {
  // The radius is 0.48 of the shorter side, which keeps the circle just inside the icon. A segment
  // count of 0 lets ImGui choose one to suit the radius.
  pen.painter.AddCircle(ImVec2(pen.cx, pen.cy), 0.48f * std::min(pen.width, pen.height), pen.color, 0,
                        toolbar::MAIN_STROKE);
}

}  // namespace

void draw_arrow_sized(ImageDocument& document, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                      Rgba color, std::uint32_t size) {
  document.draw_line_sized(x0, y0, x1, y1, color, size);
  // Widened to 64 bits before subtracting, as the difference of two 32-bit coordinates may not fit
  // in 32 bits.
  const double dx = static_cast<double>(std::int64_t{x1} - x0);
  const double dy = static_cast<double>(std::int64_t{y1} - y0);
  const double length_sq = dx * dx + dy * dy;
  // A shaft of no length has no direction to hang a head on. The line call above has already been
  // made, so that is all such an arrow draws.
  if (length_sq == 0.0) return;
  const double length = std::sqrt(length_sq);
  const double ux = dx / length;
  const double uy = dy / length;
  // size is unsigned, so size - 1 would wrap round to a huge value for 0.
  const double k = size == 0 ? 0.0 : static_cast<double>(size - 1);
  const double head = k + 4.0;
  const double half_width = k / 2.0 + 3.0;
  // Both barbs run from the tip to points beside (bx, by), which lies head pixels back along the
  // shaft. For (0, 0) to (20, 0) at size 5, k is 4, head 8 and half_width 5, so the barbs end at
  // (12, 5) and (12, -5).
  const double bx = x1 - head * ux;
  const double by = y1 - head * uy;
  const double px = -uy * half_width;
  const double py = ux * half_width;
  document.draw_line_sized(x1, y1, round_to_i32(bx + px), round_to_i32(by + py), color, size);
  document.draw_line_sized(x1, y1, round_to_i32(bx - px), round_to_i32(by - py), color, size);
}

Point axis_constrained(Point start, Point end) {
  const std::int64_t dx = std::int64_t{end.first} - start.first;
  const std::int64_t dy = std::int64_t{end.second} - start.second;
  // The longer direction wins: from (10, 10) to (14, 17) the end becomes (10, 17). Equal distances
  // fall through to the horizontal line below.
  if (std::abs(dx) < std::abs(dy)) return Point{start.first, end.second};
  return Point{end.first, start.second};
}

bool commit_shape_drag_constrained(ImageDocument& document, Tool tool, std::int32_t x0, std::int32_t y0,
                                   std::int32_t x1, std::int32_t y1, Rgba color, std::uint32_t size, bool fill,
                                   bool shift) {
  const auto shape = tool.shape_kind();
  if (!shape) return false;
  // The new end is computed from the old x1 and y1 before tie writes to them. Shift has no effect
  // on a rectangle or an ellipse.
  if (shift && is_line_or_arrow(tool)) std::tie(x1, y1) = axis_constrained({x0, y0}, {x1, y1});
  switch (*shape) {
    case ShapeKind::Line:
      document.draw_line_sized(x0, y0, x1, y1, color, size);
      break;
    case ShapeKind::Arrow:
      draw_arrow_sized(document, x0, y0, x1, y1, color, size);
      break;
    case ShapeKind::Rectangle:
      // A filled shape has no use for the stroke size; only the outline calls take it.
      if (fill) {
        document.fill_rectangle(x0, y0, x1, y1, color);
      } else {
        document.draw_rectangle_sized(x0, y0, x1, y1, color, size);
      }
      break;
    case ShapeKind::Ellipse:
      if (fill) {
        document.fill_ellipse(x0, y0, x1, y1, color);
      } else {
        document.draw_ellipse_sized(x0, y0, x1, y1, color, size);
      }
      break;
  }
  return true;
}

namespace {

constexpr ToolEntry shape_tool(ShapeKind shape, std::string_view InterfaceTexts::*label,
                               void (*icon)(const toolbar::IconPen&), bool fills) {
  // press is left at its default, begin_at_press, which the release here relies on for the start
  // pixel. click stays null, so a press without a drag draws nothing. Designated initialisers must
  // keep the order in which ToolEntry declares its fields.
  return ToolEntry{.tool = Tool::Shape(shape),
                   .row = ToolRow::Shapes,
                   .label = label,
                   .icon = {.draw = icon},
                   .fills = fills,
                   .drag = follow,
                   .release = draw,
                   .preview = preview};
}

}  // namespace

// A const at namespace scope is private to its source file unless declared extern, and the table
// in tools.cpp takes the address of these entries.
extern const ToolEntry LINE_TOOL = shape_tool(ShapeKind::Line, &InterfaceTexts::line, line_icon, false);
extern const ToolEntry ARROW_TOOL = shape_tool(ShapeKind::Arrow, &InterfaceTexts::arrow, arrow_icon, false);
// fills is true for the two shapes whose commit looks at the fill flag.
extern const ToolEntry RECTANGLE_TOOL = shape_tool(ShapeKind::Rectangle, &InterfaceTexts::rect, rectangle_icon, true);
extern const ToolEntry ELLIPSE_TOOL = shape_tool(ShapeKind::Ellipse, &InterfaceTexts::oval, ellipse_icon, true);

}  // namespace zorvel::canvas
