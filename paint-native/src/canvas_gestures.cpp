/*
 * Turns one frame's pointer response into the current tool's action on the document, and paints
 * the previews and the cursor glyph over the canvas. handle_gestures is the entry point and runs
 * the stages in order: drag start, click, drag, overlays, drag stop. The stages share app.edit:
 * drag_start and last_point are set at the press, moved on by the drag and cleared at the stop,
 * while canvas_resize diverts the later stages to the resize functions. Pencil and eraser draw
 * into the document on each drag frame; shapes are only previewed until the stop commits them. The
 * arrow, axis and eraser geometry sits here as well, so that previews and drawing can share it.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "canvas.hpp"
#include "workspace.hpp"

namespace zorvel::canvas {

using paint_core::ImageDocument;
using paint_core::Rgba;

namespace {

// Values beyond the 32-bit range stop at its ends, where a plain cast would wrap to the other
// side.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool is_line_or_arrow(Tool tool) {
  const auto shape = tool.shape_kind();
  return shape && (*shape == ShapeKind::Line || *shape == ShapeKind::Arrow);
}

// Dashes 5 points long with gaps of 3, from a to b.
void draw_dashed_line(ImDrawList& painter, ImVec2 a, ImVec2 b) {
  const ImVec2 d = b - a;
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  // A drag that has not left its first pixel has no length, and the division below would yield
  // NaN.
  if (!(length > 0.0f)) return;
  const ImVec2 u = d / length;
  for (float t = 0.0f; t < length; t += 8.0f) {
    // min() trims the final dash: for a length of 10 the second dash runs from 8 to 10.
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
    // An ordinary 2D rotation. Changing the sign of sin mirrors the second stroke across the
    // shaft, and subtracting from the tip points both strokes backwards.
    const ImVec2 rotated(u.x * COS - u.y * sin, u.x * sin + u.y * COS);
    painter.AddLine(tip, tip - rotated * 10.0f, ACCENT_COLOR, 1.0f);
  }
}

void draw_shape_preview(const PaintApp& app, const View& view, ImDrawList& painter) {
  const auto shape = app.tool.shape_kind();
  // These checks also keep the preview off for tools that draw no shape and for a drag whose press
  // hit no pixel, which leaves drag_start empty.
  if (!shape || !app.edit.drag_start || !app.edit.last_point) return;
  const Point s = *app.edit.drag_start;
  Point e = *app.edit.last_point;
  // The same constraint as in the commit, so the dashed line shows where the stroke will land.
  if (is_line_or_arrow(app.tool) && ImGui::GetIO().KeyShift) e = axis_constrained(s, e);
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
  // Rectangle and ellipse cover whole pixels, so they are mapped by their bounding box, not by
  // pixel centres as lines are.
  const auto rect = SelectionRect::from_points(s.first, s.second, e.first, e.second, view.width, view.height);
  if (!rect) return;
  const ImVec2 a = view.to_screen(rect->left, rect->top);
  const ImVec2 b =
      view.to_screen(static_cast<double>(rect->left) + rect->width, static_cast<double>(rect->top) + rect->height);
  if (*shape == ShapeKind::Rectangle) {
    draw_dashed_rect(painter, a, b);
    return;
  }
  const ImVec2 radii((b.x - a.x) / 2.0f, (b.y - a.y) / 2.0f);
  const ImVec2 centre = (a + b) * 0.5f;
  // An ellipse with no extent on the screen is skipped.
  if (!(radii.x > 0.0f && radii.y > 0.0f)) return;
  constexpr int SEGMENTS = 48;
  std::array<ImVec2, SEGMENTS + 1> points;
  // k runs up to and including SEGMENTS, so the end point meets the first one and the open
  // polyline looks closed.
  for (int k = 0; k <= SEGMENTS; ++k) {
    const double phi = 2.0 * std::numbers::pi * k / SEGMENTS;
    points[k] = ImVec2(centre.x + radii.x * static_cast<float>(std::cos(phi)),
                       centre.y + radii.y * static_cast<float>(std::sin(phi)));
  }
  painter.AddPolyline(points.data(), static_cast<int>(points.size()), ACCENT_COLOR, ImDrawFlags_None, 1.0f);
}

void draw_eraser_outline(const PaintApp& app, const View& view, const Hover& hover, ImDrawList& painter) {
  // Needs an image to map onto and a pointer over the canvas. Unlike the shape preview this does
  // not wait for a drag, so the square shows while merely hovering.
  if (app.tool != Tool::Eraser || view.empty() || !hover.position) return;
  const auto p = pixel_point(*hover.position, view.origin, view.scale);
  if (!p) return;
  const auto rect = eraser_outline(p->first, p->second, app.stroke_size, view.width, view.height);
  if (!rect) return;
  const ImVec2 a = view.to_screen(rect->left, rect->top);
  const ImVec2 b =
      view.to_screen(static_cast<double>(rect->left) + rect->width, static_cast<double>(rect->top) + rect->height);
  // The line lies outside the square, so the pixels it will stamp stay visible.
  painter.AddRect(a - ImVec2(1, 1), b + ImVec2(1, 1), ACCENT_COLOR, 0.0f, ImDrawFlags_None, 1.0f);
}

// The pixel under the pointer, which every tool acts on.
std::optional<Point> pointer_point(const View& view, const PointerResponse& response) {
  // The response may carry no pointer position; callers treat that the same as a pointer that hits
  // no pixel.
  if (!response.pointer) return std::nullopt;
  return pixel_point(*response.pointer, view.origin, view.scale);
}

// True when a canvas-resize handle claimed the press: the rest of the frame's gesture is skipped.
bool drag_start(PaintApp& app, const View& view, const PointerResponse& response) {
  app.clear_status_detail();
  const bool select = app.tool == Tool::Select;
  if (select) {
    trace_drag_started("drag_started_received", app, view, response, pointer_point(view, response), std::nullopt);
  }
  // The resize handles get the first claim, before a selection drag starts or begin_edit opens a
  // history step.
  if (start_canvas_resize(app, view, response)) return true;
  if (select) {
    start_selection_drag(app, view, response);
    // Returns false so that handle_gestures goes on to this same frame's drag stage.
    return false;
  }
  // The gesture starts where the button went down, not where the pointer had travelled to
  // by the time the drag was recognised: the first drag frame draws from there.
  const auto p = response.press_origin ? pixel_point(*response.press_origin, view.origin, view.scale)
                                       : pointer_point(view, response);
  // If the press hit no pixel, no step is opened and drag_start stays empty. Pencil and eraser
  // then begin in drag(), while a shape drag draws nothing at all.
  if (p) {
    // One step for the whole gesture: drag and drag_stop report what they draw.
    app.begin_edit();
    app.edit.drag_start = p;
    // The first stroke segment starts from last_point, so it must begin at the press pixel.
    app.edit.last_point = p;
  }
  return false;
}

void click(PaintApp& app, const View& view, const PointerResponse& response) {
  // Handled before the pixel lookup, because zooming needs the exact fractional position and also
  // works without a pointer.
  if (app.tool == Tool::Magnifier) {
    if (!response.pointer) {
      app.zoom_in();
      return;
    }
    // One step, about the clicked point as Ctrl+wheel zooms: it stays under the pointer.
    const ImVec2 p = *response.pointer;
    // The first point is in image pixels: with the origin at (100, 50) and a scale of 2, a click
    // at (130, 90) gives (15, 20). The second is the same click measured from the window's corner,
    // which is where zoom_keeping puts that image point again.
    workspace::zoom_keeping(app, 1.0f, (p - view.origin) / view.scale, p - ImGui::GetWindowPos());
    return;
  }
  const auto p = pointer_point(view, response);
  if (!p) return;
  const auto [x, y] = *p;
  switch (app.tool.kind) {
    case Tool::Kind::Select:
      app.finish_selection_if_point_outside(x, y);
      break;
    case Tool::Kind::Text:
      app.begin_text_edit(x, y);
      break;
    case Tool::Kind::ColorPicker:
      app.pick_primary_color(x, y);
      break;
    case Tool::Kind::Fill: {
      // The scope object lives until the end of this case, so the fill happens while the step is
      // open. The braces are needed because a switch may not jump past an initialised variable.
      const EditScope step = app.edit_scope();
      app.document.flood_fill(x, y, app.primary_color.channels());
      break;
    }
    // Pencil, eraser and shapes act on drags only.
    default:
      break;
  }
}

void drag(PaintApp& app, const View& view, const PointerResponse& response) {
  // Tested before the tool, so once a handle has been grabbed the drag goes on resizing, whatever
  // tool is selected.
  if (app.edit.canvas_resize) {
    drag_canvas_resize(app, view, response);
    return;
  }
  switch (app.tool.kind) {
    case Tool::Kind::Select:
      drag_selection(app, view, response);
      return;
    case Tool::Kind::Pencil:
    case Tool::Kind::Eraser: {
      // Off the image the stroke waits; the next point on it is joined by a straight line.
      const auto p = pointer_point(view, response);
      if (!p) return;
      if (!app.edit.drag_start) {
        // Pressed off the image: the stroke begins, with its history step, where it enters.
        app.begin_edit();
        app.edit.drag_start = p;
      }
      // A stroke that has only just entered the image has no last point, so it begins as a line
      // from p to p.
      const Point from = app.edit.last_point.value_or(*p);
      const bool pencil = app.tool == Tool::Pencil;
      const Rgba color = (pencil ? app.primary_color : app.secondary_color).channels();
      // The eraser is never smaller than 6 pixels. eraser_outline applies the same minimum, and
      // the two must agree for the outline to match what is erased.
      const std::uint32_t size = pencil ? app.stroke_size : std::max<std::uint32_t>(app.stroke_size, 6);
      app.document.draw_line_sized(from.first, from.second, p->first, p->second, color, size);
      app.edit.last_point = p;
      // Reported on each frame, since the segment is already in the document.
      app.done_with_change();
      return;
    }
    case Tool::Kind::Shape:
      // Only the end point moves. drag_start is not filled in here, unlike for a stroke, so a
      // shape needs a press that hit a pixel.
      if (const auto p = pointer_point(view, response)) app.edit.last_point = p;
      return;
    default:
      return;
  }
}

void drag_stop(PaintApp& app, const View& view, const PointerResponse& response) {
  // Resize and selection drags finish in their own functions and return before the point handling
  // below.
  if (app.edit.canvas_resize) {
    stop_canvas_resize(app);
    return;
  }
  if (app.tool == Tool::Select) {
    stop_selection_drag(app, view, response);
    return;
  }
  auto end = pointer_point(view, response);
  // A release that hits no pixel ends the shape at the last pixel the drag reached.
  if (!end) end = app.edit.last_point;
  if (app.edit.drag_start && end) {
    // Pencil and eraser come through here as well. The commit returns false for them and draws
    // nothing, as their strokes were drawn during the drag, yet done_with_change is still called.
    const bool shape = commit_shape_drag_constrained(
        app.document, app.tool, app.edit.drag_start->first, app.edit.drag_start->second, end->first, end->second,
        app.primary_color.channels(), app.stroke_size, app.fill_shapes, ImGui::GetIO().KeyShift);
    app.done_with_change();
    if (shape) app.shell.request_repaint();
  }
  // Cleared even if nothing was committed: a last_point left over would make the next stroke that
  // enters from outside join up with this one.
  app.edit.drag_start.reset();
  app.edit.last_point.reset();
}

}  // namespace

void draw_arrow_sized(ImageDocument& document, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                      Rgba color, std::uint32_t size) {
  document.draw_line_sized(x0, y0, x1, y1, color, size);
  // The subtraction is done in 64 bits, so end points far apart cannot overflow it.
  const double dx = static_cast<double>(std::int64_t{x1} - x0);
  const double dy = static_cast<double>(std::int64_t{y1} - y0);
  const double length_sq = dx * dx + dy * dy;
  // With start and end on one pixel there is no direction, and dividing by the length would give
  // NaN. The shaft call above still stands.
  if (length_sq == 0.0) return;
  const double length = std::sqrt(length_sq);
  const double ux = dx / length;
  const double uy = dy / length;
  // Guards the unsigned subtraction against a size of 0. k then makes the head grow with the
  // stroke, from 4 long and 3 to each side at size 1.
  const double k = size == 0 ? 0.0 : static_cast<double>(size - 1);
  const double head = k + 4.0;
  const double half_width = k / 2.0 + 3.0;
  // From (0, 0) to (30, 40) at size 3 the direction is (0.6, 0.8), head is 6 and half_width 4. The
  // base is (26.4, 35.2) and the offset (-3.2, 2.4), so the barbs end at (23.2, 37.6) and (29.6,
  // 32.8) before rounding.
  const double bx = x1 - head * ux;
  const double by = y1 - head * uy;
  // (-uy, ux) is the shaft's direction turned by a right angle, so the barbs lie evenly on both
  // sides.
  const double px = -uy * half_width;
  const double py = ux * half_width;
  document.draw_line_sized(x1, y1, round_to_i32(bx + px), round_to_i32(by + py), color, size);
  document.draw_line_sized(x1, y1, round_to_i32(bx - px), round_to_i32(by - py), color, size);
}

Point axis_constrained(Point start, Point end) {
  const std::int64_t dx = std::int64_t{end.first} - start.first;
  const std::int64_t dy = std::int64_t{end.second} - start.second;
  // The signs do not matter, only the distances: from (5, 5) to (-3, 8) the spans are 8 and 3, so
  // the end becomes (-3, 5). A tie gives a horizontal line.
  if (std::abs(dx) < std::abs(dy)) return Point{start.first, end.second};
  return Point{end.first, start.second};
}

bool commit_shape_drag_constrained(ImageDocument& document, Tool tool, std::int32_t x0, std::int32_t y0,
                                   std::int32_t x1, std::int32_t y1, Rgba color, std::uint32_t size, bool fill,
                                   bool shift) {
  const auto shape = tool.shape_kind();
  // drag_stop relies on this early return to tell a shape from a stroke.
  if (!shape) return false;
  if (shift && is_line_or_arrow(tool)) std::tie(x1, y1) = axis_constrained({x0, y0}, {x1, y1});
  switch (*shape) {
    case ShapeKind::Line:
      document.draw_line_sized(x0, y0, x1, y1, color, size);
      break;
    case ShapeKind::Arrow:
      draw_arrow_sized(document, x0, y0, x1, y1, color, size);
      break;
    case ShapeKind::Rectangle:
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
  // True means that the tool was a shape tool, not that any pixel changed.
  return true;
}

void draw_dashed_rect(ImDrawList& painter, ImVec2 min, ImVec2 max) {
  // The first corner is repeated at the end, so four steps from one entry to the next cover all
  // the sides.
  const std::array<ImVec2, 5> corners = {min, ImVec2(max.x, min.y), max, ImVec2(min.x, max.y), min};
  for (std::size_t side = 0; side < 4; ++side) {
    const ImVec2 a = corners[side];
    const ImVec2 d = corners[side + 1] - a;
    const float length = std::abs(d.x) + std::abs(d.y);  // one of the two is zero
    // A rectangle without width or height still has two sides to draw, so only the empty side is
    // skipped.
    if (!(length > 0.0f)) continue;
    const ImVec2 u = d / length;
    // Dashes of 6 with gaps of 4, started afresh at each corner. A side of 25 gets 0 to 6, 10 to
    // 16 and 20 to 25.
    for (float t = 0.0f; t < length; t += 10.0f) {
      painter.AddLine(a + u * t, a + u * std::min(t + 6.0f, length), ACCENT_COLOR, 1.0f);
    }
  }
}

std::optional<SelectionRect> eraser_outline(std::int32_t x, std::int32_t y, std::uint32_t stroke_size,
                                            std::uint32_t width, std::uint32_t height) {
  const std::int64_t s = std::max<std::uint32_t>(stroke_size, 6);
  // The pixel itself counts as well, so before + 1 + after equals s. For s = 6 at x = 10 the
  // square covers 8 to 13; an even size reaches one pixel further right and down than left and up.
  const std::int64_t before = (s - 1) / 2;
  const std::int64_t after = s / 2;
  // Computed in 64 bits and then saturated, so a coordinate near the 32-bit limits cannot wrap
  // round to the opposite side.
  return SelectionRect::from_points(saturate_i32(std::int64_t{x} - before), saturate_i32(std::int64_t{y} - before),
                                    saturate_i32(std::int64_t{x} + after), saturate_i32(std::int64_t{y} + after), width,
                                    height);
}

// These are the three tools draw_tool_glyph has a drawing for. handle_gestures asks here before it
// draws a glyph, so a new glyph needs an entry in both.
bool tool_hides_cursor(Tool tool) { return tool == Tool::Pencil || tool == Tool::Eraser || tool == Tool::Fill; }

void draw_tool_glyph(ImDrawList& painter, Tool tool, ImVec2 p) {
  constexpr float HEAVY = 1.1f;
  constexpr float LIGHT = 0.8f;
  // Gives the top-left corner, the bottom-right corner and the centre of a square of 24 points,
  // placed by its offset from the hotspot p. Glyph points are measured from these three.
  const auto box = [p](float dx, float dy) {
    const ImVec2 m = p + ImVec2(dx, dy);
    const ImVec2 big_m = m + ImVec2(24.0f, 24.0f);
    return std::array<ImVec2, 3>{m, big_m, (m + big_m) * 0.5f};
  };
  const auto outline = [&painter](std::initializer_list<ImVec2> points) {
    // The polyline is left open, so each outline lists its first point again at the end.
    painter.AddPolyline(std::data(points), static_cast<int>(points.size()), GLYPH_COLOR, ImDrawFlags_None, HEAVY);
  };
  const auto light = [&painter](ImVec2 a, ImVec2 b) { painter.AddLine(a, b, GLYPH_COLOR, LIGHT); };
  if (tool == Tool::Pencil) {
    const auto [m, big_m, c] = box(-2.0f, -22.0f);
    const ImVec2 a(m.x + 4.2f, big_m.y - 7.0f), b(big_m.x - 6.0f, m.y + 3.0f), d(big_m.x - 2.2f, m.y + 7.0f),
        e(m.x + 7.5f, big_m.y - 3.5f);
    // The outline starts and ends at p itself, so the pencil's tip is exactly the hotspot.
    outline({p, a, b, d, e, p});
    light(a, e);
    light(b, d);
  } else if (tool == Tool::Eraser) {
    const auto [m, big_m, c] = box(-3.0f, -19.0f);
    // With the box at (-3, -19) this corner works out as p: -3 + 3 and -19 + 24 - 5 are both 0.
    // The eraser's lower left corner thus sits on the hotspot.
    const ImVec2 a(m.x + 3.0f, big_m.y - 5.0f);
    outline({a, ImVec2(m.x + 8.5f, big_m.y - 1.0f), ImVec2(big_m.x - 1.5f, m.y + 8.0f),
             ImVec2(big_m.x - 7.5f, m.y + 2.5f), a});
    light(ImVec2(big_m.x - 12.8f, c.y - 1.0f), ImVec2(big_m.x - 6.8f, c.y + 4.0f));
    light(ImVec2(m.x + 8.0f, big_m.y - 1.0f), ImVec2(big_m.x - 4.0f, big_m.y - 1.0f));
  } else if (tool == Tool::Fill) {
    const auto [m, big_m, c] = box(-22.5f, -21.0f);
    const ImVec2 a(m.x + 5.0f, m.y + 7.5f);
    outline({a, ImVec2(c.x, m.y + 2.0f), ImVec2(big_m.x - 2.5f, c.y + 1.0f), ImVec2(c.x + 2.0f, big_m.y - 1.5f),
             ImVec2(m.x + 4.0f, c.y + 3.5f), a});
    light(ImVec2(m.x + 7.0f, m.y + 7.5f), ImVec2(big_m.x - 4.5f, c.y + 0.5f));
    // The centre works out as p, since -22.5 + 24 - 1.5 and -21 + 24 - 3 are both 0. The small
    // circle therefore marks the pixel the fill starts from.
    painter.AddCircle(ImVec2(big_m.x - 1.5f, big_m.y - 3.0f), 2.5f, GLYPH_COLOR, 0, LIGHT);
  }
}

void handle_gestures(PaintApp& app, const View& view, const PointerResponse& response, const Hover& hover,
                     ImDrawList& painter) {
  // A claimed press ends the frame here, before any tool stage or overlay. Otherwise the drag
  // stage below may run in the same frame as the start.
  if (response.drag_started && drag_start(app, view, response)) return;
  if (response.clicked) click(app, view, response);
  if (response.dragged) drag(app, view, response);
  // The overlays come after the drag stage, so they show the points it has just moved. They are
  // left out of the frame that ends a drag, in which the result itself is drawn.
  if (!response.drag_stopped) {
    draw_shape_preview(app, view, painter);
    paint_rubber_band(app, view, painter);
    draw_eraser_outline(app, view, hover, painter);
    // Drawn last, on top of the other overlays, and only while the pointer is over the image.
    if (hover.position && view.image_contains(*hover.position) && tool_hides_cursor(app.tool)) {
      draw_tool_glyph(painter, app.tool, *hover.position);
    }
  }
  // Runs after the drag stage, so a final movement in this frame has already reached last_point.
  if (response.drag_stopped) drag_stop(app, view, response);
}

}  // namespace zorvel::canvas
