#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "canvas/canvas.hpp"

namespace zorvel::canvas {

using paint_core::ImageDocument;

namespace {

constexpr float SELECTION_HANDLE_REACH = 3.0f;   // half the 6-point square
constexpr float SELECTION_HANDLE_OFFSET = 4.0f;  // handles sit diagonally outside the corners
constexpr float CANVAS_HANDLE_REACH = 3.5f;      // half the 7-point square
// The least span, in points, that a press can grab a selection by to move it.
constexpr float MIN_MOVE_SPAN = 8.0f;

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// A square line 1 point wide just outside [min, max].
void outline_outside(ImDrawList& painter, ImVec2 min, ImVec2 max, float rounding) {
  painter.AddRect(min - ImVec2(1, 1), max + ImVec2(1, 1), ACCENT_COLOR, rounding, ImDrawFlags_None, 1.0f);
}

void paint_handle_square(ImDrawList& painter, ImVec2 centre, float reach) {
  const ImVec2 r(reach, reach);
  painter.AddRectFilled(centre - r, centre + r, HANDLE_FACE_COLOR, 2.0f);
  outline_outside(painter, centre - r, centre + r, 2.0f);
}

// Centres of the four selection handles relative to the image origin, in handle order.
std::array<ImVec2, 4> selection_handle_centres(const SelectionRect& selection, float scale) {
  const float xl = scale * static_cast<float>(selection.left) - SELECTION_HANDLE_OFFSET;
  const float xr =
      scale * static_cast<float>(saturating_add(selection.left, selection.width)) + SELECTION_HANDLE_OFFSET;
  const float yt = scale * static_cast<float>(selection.top) - SELECTION_HANDLE_OFFSET;
  const float yb =
      scale * static_cast<float>(saturating_add(selection.top, selection.height)) + SELECTION_HANDLE_OFFSET;
  return {ImVec2(xl, yt), ImVec2(xr, yt), ImVec2(xl, yb), ImVec2(xr, yb)};
}

// Centres of the canvas handles relative to the image origin, in handle order.
std::array<ImVec2, 3> canvas_handle_centres(std::uint32_t width, std::uint32_t height, float scale) {
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);
  const auto f = [](std::uint32_t v) { return static_cast<float>(v); };
  return {ImVec2(scale * f(w), scale * f(h / 2)), ImVec2(scale * f(w / 2), scale * f(h)),
          ImVec2(scale * f(w), scale * f(h))};
}

// Of the centres within reach of (x, y) on both axes, the nearest; ties to the earlier.
template <typename Handle, std::size_t N, typename Vec>
std::optional<Handle> nearest_within(const std::array<Vec, N>& centres, double x, double y, double reach) {
  std::optional<Handle> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < N; ++i) {
    const double dx = x - centres[i].x;
    const double dy = y - centres[i].y;
    if (std::abs(dx) > reach || std::abs(dy) > reach) continue;
    const double distance = dx * dx + dy * dy;
    if (distance < best_distance) {
      best_distance = distance;
      best = static_cast<Handle>(i);
    }
  }
  return best;
}

TraceFrame trace_frame(const View& view) { return TraceFrame{view.origin, view.image_max, view.scale}; }

// The selection is drawn (and so can be grabbed) when its top-left pixel lies in the image.
const SelectionRect* drawn_selection(const PaintApp& app, const View& view) {
  if (!app.edit.selection.rect || view.empty()) return nullptr;
  if (app.edit.selection.rect->left >= view.width || app.edit.selection.rect->top >= view.height) return nullptr;
  return &*app.edit.selection.rect;
}

// Where the press that started this drag was aimed, from the image origin: the press
// position when the toolkit knows it, else the pointer's. Hit tests need the pointer.
std::optional<ImVec2> press_hit_offset(const View& view, const PointerResponse& response) {
  if (!response.pointer) return std::nullopt;
  return (response.press_origin ? *response.press_origin : *response.pointer) - view.origin;
}

// The selection tool's handle under a screen offset: the selection's handles lie above the
// canvas's and take a press first.
std::optional<SelectionHandle> selection_handle_at(const PaintApp& app, const View& view, ImVec2 offset) {
  if (app.tools.tool != Tool::Select) return std::nullopt;
  const SelectionRect* selection = drawn_selection(app, view);
  if (!selection) return std::nullopt;
  return selection_resize_handle_at_screen_offset(*selection, view.scale, offset.x, offset.y);
}

// The selection position under the pointer; none without a pointer or an image.
std::optional<Point> pointer_selection_point(const View& view, const PointerResponse& response) {
  if (!response.pointer || view.empty()) return std::nullopt;
  return selection_point(*response.pointer, view.origin, view.scale, view.width, view.height);
}

void trace_drag(std::string_view event, const PaintApp& app, const View& view, const PointerResponse& response,
                std::optional<Point> resolved) {
  log_selection_drag_event(event, app, trace_frame(view), response.pointer, std::nullopt,
                           pointer_selection_point(view, response), resolved);
}

}  // namespace

void paint_selection_outline(ImDrawList& painter, const SelectionRect& selection, float origin_x, float origin_y,
                             float scale) {
  const ImVec2 origin(origin_x, origin_y);
  const ImVec2 a =
      origin + ImVec2(scale * static_cast<float>(selection.left), scale * static_cast<float>(selection.top));
  const ImVec2 b =
      a + ImVec2(scale * static_cast<float>(selection.width), scale * static_cast<float>(selection.height));
  outline_outside(painter, a, b, 0.0f);
  for (const ImVec2& centre : selection_handle_centres(selection, scale)) {
    paint_handle_square(painter, origin + centre, SELECTION_HANDLE_REACH);
  }
}

void paint_selection_image_preview(ImDrawList& painter, Shell& shell, const View& view, const ImageDocument& image,
                                   const SelectionRect& rect) {
  if (image.width() == 0 || image.height() == 0) return;
  // Made anew each frame: the lifted block is small next to the document, and the document's
  // own texture stays untouched between lift and drop.
  const std::unique_ptr<Texture> texture = shell.create_texture(image.width(), image.height());
  if (!texture) return;
  texture->update_tiles(image);
  const ImVec2 a = view.to_screen(rect.left, rect.top);
  const ImVec2 b =
      a + ImVec2(view.scale * static_cast<float>(rect.width), view.scale * static_cast<float>(rect.height));
  painter.PushClipRect(view.origin, view.image_max, true);
  painter.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture->id())), a, b);
  painter.PopClipRect();
}

std::optional<SelectionHandle> selection_resize_handle_at_screen_offset(const SelectionRect& selection, float scale,
                                                                        float ox, float oy) {
  return nearest_within<SelectionHandle>(selection_handle_centres(selection, scale), ox, oy, SELECTION_HANDLE_REACH);
}

bool selection_move_at_screen_offset(const SelectionRect& selection, float scale, float ox, float oy) {
  const auto within = [scale](float offset, std::uint32_t start, std::uint32_t extent) {
    double lo = static_cast<double>(scale) * start;
    double hi = static_cast<double>(scale) * (static_cast<double>(start) + extent);
    if (hi - lo < MIN_MOVE_SPAN) {
      const double middle = (lo + hi) / 2.0;
      lo = middle - MIN_MOVE_SPAN / 2.0;
      hi = middle + MIN_MOVE_SPAN / 2.0;
    }
    return offset >= lo && offset < hi;
  };
  return within(ox, selection.left, selection.width) && within(oy, selection.top, selection.height);
}

std::optional<SelectionHandle> selection_resize_handle_hit(const SelectionRect& selection, std::int32_t x,
                                                           std::int32_t y) {
  const double l = selection.left;
  const double t = selection.top;
  const double r = l + selection.width - 1.0;
  const double b = t + selection.height - 1.0;
  struct Centre {
    double x, y;
  };
  const std::array<Centre, 4> centres = {Centre{l, t}, Centre{r, t}, Centre{l, b}, Centre{r, b}};
  return nearest_within<SelectionHandle>(centres, x, y, 2.0);
}

std::optional<CanvasHandle> canvas_resize_handle_at_screen_offset(std::uint32_t width, std::uint32_t height,
                                                                  float scale, float ox, float oy) {
  const float x_edge = scale * static_cast<float>(std::max<std::uint32_t>(width, 1));
  const float y_edge = scale * static_cast<float>(std::max<std::uint32_t>(height, 1));
  const bool right_band = ox >= x_edge && ox <= x_edge + MARGIN;
  const bool bottom_band = oy >= y_edge && oy <= y_edge + MARGIN;
  if (right_band && bottom_band) return CanvasHandle::Corner;
  if (right_band && oy >= 0.0f && oy <= y_edge) return CanvasHandle::Right;
  if (bottom_band && ox >= 0.0f && ox <= x_edge) return CanvasHandle::Bottom;
  return nearest_within<CanvasHandle>(canvas_handle_centres(width, height, scale), ox, oy, CANVAS_HANDLE_REACH);
}

void paint_floating_previews(PaintApp& app, const View& view, ImDrawList& painter) {
  if (!app.edit.selection.rect) return;
  if (app.edit.selection.moving()) {
    paint_selection_image_preview(painter, app.shell, view, app.edit.selection.moving()->image,
                                  *app.edit.selection.rect);
  }
  if (app.edit.selection.resizing()) {
    paint_selection_image_preview(painter, app.shell, view, app.edit.selection.resizing()->image,
                                  *app.edit.selection.rect);
  }
}

void paint_current_selection(const PaintApp& app, const View& view, ImDrawList& painter) {
  // Outline and handles lie just outside the rectangle: a selection reaching the image's
  // edges would lose them to a clip at the image.
  if (const SelectionRect* selection = drawn_selection(app, view)) {
    paint_selection_outline(painter, *selection, view.origin.x, view.origin.y, view.scale);
  }
}

void paint_canvas_handles(const PaintApp& app, const View& view, ImDrawList& painter) {
  for (const ImVec2& centre : canvas_handle_centres(view.width, view.height, view.scale)) {
    paint_handle_square(painter, view.origin + centre, CANVAS_HANDLE_REACH);
  }
  if (app.edit.canvas_resize) {
    const auto [tw, th] = app.edit.canvas_resize->target_size;
    draw_dashed_rect(painter, view.origin,
                     view.origin + ImVec2(view.scale * static_cast<float>(tw), view.scale * static_cast<float>(th)));
  }
}

void set_handle_cursor(const PaintApp& app, const View& view, const Hover& hover) {
  if (!hover.position) return;
  const ImVec2 offset = *hover.position - view.origin;
  const ImVec2 grow(6.0f, 6.0f);
  const ImRect near_image(view.origin - grow, view.image_max + grow);
  if (near_image.Contains(*hover.position)) {
    if (const auto handle = selection_handle_at(app, view, offset)) {
      const bool rising = *handle == SelectionHandle::TopRight || *handle == SelectionHandle::BottomLeft;
      ImGui::SetMouseCursor(rising ? ImGuiMouseCursor_ResizeNESW : ImGuiMouseCursor_ResizeNWSE);
      return;  // a press here resizes the selection, whatever canvas band lies below
    }
  }
  if (const auto handle =
          canvas_resize_handle_at_screen_offset(view.width, view.height, view.scale, offset.x, offset.y)) {
    switch (*handle) {
      case CanvasHandle::Right:
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        break;
      case CanvasHandle::Bottom:
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        break;
      case CanvasHandle::Corner:
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
        break;
    }
  }
}

void trace_drag_started(std::string_view event, const PaintApp& app, const View& view, const PointerResponse& response,
                        std::optional<Point> point, std::optional<Point> resolved) {
  if (app.tools.tool != Tool::Select) return;
  std::optional<ImVec2> press_offset;
  if (response.press_origin) press_offset = *response.press_origin - view.origin;
  log_selection_drag_event(event, app, trace_frame(view), response.pointer, press_offset, point, resolved);
}

bool start_canvas_resize(PaintApp& app, const View& view, const PointerResponse& response) {
  const std::optional<ImVec2> hit = press_hit_offset(view, response);
  if (!hit) return false;
  const ImVec2 test = *hit;
  if (selection_handle_at(app, view, test)) return false;
  const auto handle = canvas_resize_handle_at_screen_offset(view.width, view.height, view.scale, test.x, test.y);
  if (!handle) return false;
  trace_drag_started("drag_started_canvas_resize_claimed", app, view, response,
                     boundary_point(*response.pointer, view.origin, view.scale), std::nullopt);
  // One step for the drag; stop_canvas_resize reports the change or takes the snapshot back.
  app.begin_edit();
  const std::pair size{app.document.width(), app.document.height()};
  app.edit.canvas_resize = CanvasResizeDrag{.start_size = size, .target_size = size, .handle = *handle};
  app.edit.drag_start.reset();
  app.edit.last_point.reset();
  return true;
}

namespace {

// Lifts the selection for a press on one of its handles or inside it, aimed at offset. The
// gesture points are where the press lies among the pixels as the drag maps the pointer,
// so a dragged block stays under the pointer from the first frame. False when the press
// is on neither or nothing could be lifted: the drag is a rubber band then.
bool lift_selection_for_press(PaintApp& app, const View& view, ImVec2 offset) {
  const SelectionRect* drawn = drawn_selection(app, view);
  if (!drawn) return false;
  const SelectionRect rect = *drawn;
  const Point grab = selection_point(view.origin + offset, view.origin, view.scale, view.width, view.height);
  if (const auto handle = selection_resize_handle_at_screen_offset(rect, view.scale, offset.x, offset.y)) {
    if (!app.begin_selection_resize(*handle)) return false;
  } else if (selection_move_at_screen_offset(rect, view.scale, offset.x, offset.y)) {
    if (!app.grab_selection_at(grab)) return false;
  } else {
    return false;
  }
  app.edit.drag_start = grab;
  app.edit.last_point = grab;
  return true;
}

}  // namespace

void start_selection_drag(PaintApp& app, const View& view, const PointerResponse& response) {
  std::optional<ImVec2> press_offset;
  if (response.press_origin) press_offset = *response.press_origin - view.origin;
  const std::optional<Point> pointer_point =
      response.pointer ? boundary_point(*response.pointer, view.origin, view.scale) : std::nullopt;
  // The press position is where the user aimed; the drag is only reported once the pointer
  // has travelled past the threshold.
  std::optional<Point> resolved = pointer_point;
  if (press_offset && press_offset->x >= 0.0f && press_offset->y >= 0.0f) {
    resolved = Point{round_to_i32(press_offset->x / view.scale), round_to_i32(press_offset->y / view.scale)};
  }
  trace_drag_started("drag_started_selection_before", app, view, response, pointer_point, resolved);
  // The selection's handles and inside are hit where they are drawn, at every zoom; they may
  // lie beyond the image's edges.
  std::optional<ImVec2> hit = press_offset;
  if (!hit && response.pointer) hit = *response.pointer - view.origin;
  if (hit && lift_selection_for_press(app, view, *hit)) {
    trace_drag_started("drag_started_selection_after", app, view, response, app.edit.drag_start, app.edit.drag_start);
    return;
  }
  if (!resolved) {
    trace_drag_started("drag_started_selection_no_point", app, view, response, pointer_point, std::nullopt);
    return;
  }
  app.edit.drag_start = resolved;
  app.edit.last_point = resolved;
  trace_drag_started("drag_started_selection_after", app, view, response, resolved, resolved);
}

void drag_canvas_resize(PaintApp& app, const View& view, const PointerResponse& response) {
  if (!response.pointer || !app.edit.canvas_resize) return;
  const Point p = canvas_resize_point(*response.pointer, view.origin, view.scale);
  CanvasResizeDrag& resize = *app.edit.canvas_resize;
  const auto px = static_cast<std::uint32_t>(p.first);
  const auto py = static_cast<std::uint32_t>(p.second);
  const std::uint32_t start_w = std::max<std::uint32_t>(resize.start_size.first, 1);
  const std::uint32_t start_h = std::max<std::uint32_t>(resize.start_size.second, 1);
  switch (resize.handle) {
    case CanvasHandle::Right:
      resize.target_size = {px, start_h};
      break;
    case CanvasHandle::Bottom:
      resize.target_size = {start_w, py};
      break;
    case CanvasHandle::Corner:
      resize.target_size = {px, py};
      break;
  }
}

void drag_selection(PaintApp& app, const View& view, const PointerResponse& response) {
  const std::optional<Point> pointer_point = pointer_selection_point(view, response);
  std::optional<Point> p = pointer_point;
  if (!p && app.edit.last_point && !view.empty()) {
    // Without a pointer position (it left the window) the raw motion keeps the drag going.
    if (const auto motion = app.shell.raw_pointer_motion()) {
      const float mx = (*motion)[0];
      const float my = (*motion)[1];
      if (std::isfinite(mx) && std::isfinite(my) && (mx != 0.0f || my != 0.0f)) {
        const std::int32_t dx = round_to_i32(static_cast<double>(mx) / view.device_scale / view.scale);
        const std::int32_t dy = round_to_i32(static_cast<double>(my) / view.device_scale / view.scale);
        if (dx != 0 || dy != 0) {
          const auto clamp_axis = [](std::int64_t v, std::uint32_t size) {
            return static_cast<std::int32_t>(
                std::clamp<std::int64_t>(v, 0, std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max())));
          };
          p = Point{
              clamp_axis(std::int64_t{saturate_i32(std::int64_t{app.edit.last_point->first} + dx)}, view.width),
              clamp_axis(std::int64_t{saturate_i32(std::int64_t{app.edit.last_point->second} + dy)}, view.height)};
        }
      }
    }
  }
  trace_drag("dragged_selection_before", app, view, response, p);
  const auto selection_before = app.edit.selection.rect;
  const auto last_point_before = app.edit.last_point;
  if (p) {
    app.drag_lifted_selection(*p, ImGui::GetIO().KeyShift);
    app.edit.last_point = p;
  }
  trace_drag("dragged_selection_after", app, view, response, p);
  if (app.edit.selection.rect != selection_before || app.edit.last_point != last_point_before)
    app.shell.request_repaint();
}

void stop_canvas_resize(PaintApp& app) {
  const CanvasResizeDrag resize = *app.edit.canvas_resize;
  app.edit.canvas_resize.reset();
  if (app.check_memory_cap(resize.target_size.first, resize.target_size.second)) {
    app.document.resize_canvas(resize.target_size.first, resize.target_size.second,
                               app.tools.secondary_color.channels());
  } else {
    app.take_back_step();  // the drag's snapshot: the image stays as it was
  }
  app.done_with_change();
  app.edit.drag_start.reset();
  app.edit.last_point.reset();
}

void stop_selection_drag(PaintApp& app, const View& view, const PointerResponse& response) {
  std::optional<Point> end = pointer_selection_point(view, response);
  if (!end) end = app.edit.last_point;
  trace_drag("drag_stopped_selection", app, view, response, end);
  if (app.edit.drag_start && end && !app.drop_lifted_selection(*end, ImGui::GetIO().KeyShift)) {
    app.edit.selection.rect = SelectionRect::from_points(app.edit.drag_start->first, app.edit.drag_start->second,
                                                         end->first, end->second, view.width, view.height);
  }
  app.edit.drag_start.reset();
  app.edit.last_point.reset();
}

void paint_rubber_band(const PaintApp& app, const View& view, ImDrawList& painter) {
  if (app.tools.tool != Tool::Select || app.edit.selection.moving() || app.edit.selection.resizing()) return;
  if (!app.edit.drag_start || !app.edit.last_point) return;
  const auto band =
      SelectionRect::from_points(app.edit.drag_start->first, app.edit.drag_start->second, app.edit.last_point->first,
                                 app.edit.last_point->second, view.width, view.height);
  if (band) paint_selection_outline(painter, *band, view.origin.x, view.origin.y, view.scale);
}

}  // namespace zorvel::canvas
