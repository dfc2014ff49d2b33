#define IMGUI_DEFINE_MATH_OPERATORS
#include "canvas/canvas.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zorvel::canvas {

float sanitized_device_scale(float device_scale) {
  return std::isfinite(device_scale) && device_scale > 0.0f ? device_scale : 1.0f;
}

float effective_zoom(float zoom) { return std::isfinite(zoom) ? std::clamp(zoom, MIN_ZOOM, MAX_ZOOM) : 1.0f; }

float view_scale(float zoom, float device_scale) {
  const float scale = effective_zoom(zoom) / sanitized_device_scale(device_scale);
  return std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
}

namespace {

std::int32_t saturated_i32(double whole) {
  if (std::isnan(whole)) return 0;
  if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(whole);
}

}  // namespace

std::int32_t round_to_i32(double value) { return saturated_i32(std::round(value)); }

std::int32_t floor_to_i32(double value) { return saturated_i32(std::floor(value)); }

View View::at(ImVec2 canvas_min, std::uint32_t width, std::uint32_t height, float zoom, float device_scale) {
  View view;
  view.device_scale = sanitized_device_scale(device_scale);
  view.scale = view_scale(zoom, device_scale);
  view.width = width;
  view.height = height;
  const float image_w = static_cast<float>(width) * view.scale;
  const float image_h = static_cast<float>(height) * view.scale;
  view.canvas_min = canvas_min;
  view.canvas_size = ImVec2(image_w + 2 * MARGIN, image_h + 2 * MARGIN);
  view.origin = ImVec2(canvas_min.x + MARGIN, canvas_min.y + MARGIN);
  view.image_max = ImVec2(view.origin.x + image_w, view.origin.y + image_h);
  return view;
}

ImVec2 View::to_screen(double x, double y) const {
  return ImVec2(origin.x + static_cast<float>(x * scale), origin.y + static_cast<float>(y * scale));
}

bool View::image_contains(ImVec2 p) const {
  return p.x >= origin.x && p.y >= origin.y && p.x <= image_max.x && p.y <= image_max.y;
}

namespace {

// The boundary nearest a pointer offset along one axis: in the right half of a pixel, the
// one after it.
std::int32_t image_axis(float offset, float scale) { return round_to_i32(offset / scale); }

// Positions left of or above the image give none.
template <typename Axis>
std::optional<Point> point_on_image(ImVec2 pos, ImVec2 origin, Axis axis) {
  const float dx = pos.x - origin.x;
  const float dy = pos.y - origin.y;
  if (dx < 0.0f || dy < 0.0f) return std::nullopt;
  return Point{axis(dx), axis(dy)};
}

}  // namespace

std::optional<Point> pixel_point(ImVec2 pos, ImVec2 origin, float scale) {
  return point_on_image(pos, origin, [scale](float d) { return floor_to_i32(static_cast<double>(d) / scale); });
}

std::optional<Point> boundary_point(ImVec2 pos, ImVec2 origin, float scale) {
  return point_on_image(pos, origin, [scale](float d) { return image_axis(d, scale); });
}

Point selection_point(ImVec2 pos, ImVec2 origin, float scale, std::uint32_t width, std::uint32_t height) {
  const auto axis = [scale](float offset, std::uint32_t size) {
    const std::int64_t v = offset < 0.0f ? 0 : std::max<std::int32_t>(image_axis(offset, scale), 0);
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(v, std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max())));
  };
  return Point{axis(pos.x - origin.x, width), axis(pos.y - origin.y, height)};
}

Point canvas_resize_point(ImVec2 pos, ImVec2 origin, float scale) {
  return Point{std::max(image_axis(pos.x - origin.x, scale), 1), std::max(image_axis(pos.y - origin.y, scale), 1)};
}

namespace {

constexpr std::uint32_t T = paint_core::ImageDocument::TILE_SIZE;

std::uint32_t tiles_for(std::uint32_t pixels) { return pixels / T + (pixels % T != 0 ? 1 : 0); }

// The tiles under the points lo ... hi of one axis, one more at each end, within the image.
std::pair<std::uint32_t, std::uint32_t> shown_axis(float lo, float hi, float origin, float scale, std::uint32_t size) {
  // Image pixels rounded outwards: a pixel partly on screen is shown.
  const double first = std::max(std::floor((static_cast<double>(lo) - origin) / scale), 0.0);
  const double end = std::min(std::ceil((static_cast<double>(hi) - origin) / scale), static_cast<double>(size));
  if (!(first < end)) return {0, 0};
  const auto t0 = static_cast<std::uint32_t>(first) / T;
  const auto t1 = (static_cast<std::uint32_t>(end) - 1) / T + 1;
  return {t0 > 0 ? t0 - 1 : 0, std::min(t1 + 1, tiles_for(size))};
}

std::uint32_t texture_axis(float visible, float scale, std::uint32_t size) {
  const double pixels = std::isfinite(visible) && visible > 0.0f ? static_cast<double>(visible) / scale : 0.0;
  // p pixels rounded outwards meet at most ceil(p / T) + 2 tiles, and a tile of margin
  // lies on each side.
  const double tiles = std::ceil(pixels / T) + 4.0;
  return tiles * T >= size ? size : static_cast<std::uint32_t>(tiles) * T;
}

// Runs of tiles t0 ... t1 - 1 whose slots do not wrap round: one, or two when the run
// passes slot 0. The second is empty when there is one.
std::array<std::pair<std::uint32_t, std::uint32_t>, 2> slot_runs(std::uint32_t t0, std::uint32_t t1,
                                                                 std::uint32_t slots) {
  const std::uint32_t wrap = (t0 / slots + 1) * slots;
  if (wrap < t1) return {{{t0, wrap}, {wrap, t1}}};
  return {{{t0, t1}, {t1, t1}}};
}

ImTextureID texture_id(const Texture& texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.id()));
}

}  // namespace

TileRange shown_tiles(const View& view, ImVec2 visible_min, ImVec2 visible_max) {
  const auto [tx0, tx1] = shown_axis(visible_min.x, visible_max.x, view.origin.x, view.scale, view.width);
  const auto [ty0, ty1] = shown_axis(visible_min.y, visible_max.y, view.origin.y, view.scale, view.height);
  if (tx0 == tx1 || ty0 == ty1) return {};
  return TileRange{tx0, ty0, tx1, ty1};
}

std::array<std::uint32_t, 2> texture_size(const View& view, ImVec2 visible_size) {
  return {texture_axis(visible_size.x, view.scale, view.width), texture_axis(visible_size.y, view.scale, view.height)};
}

void prepare_texture(PaintApp& app, const View& view, ImVec2 visible_size, TileRange shown) {
  const paint_core::ImageDocument& document = app.document;
  if (document.width() == 0 || document.height() == 0) {
    app.canvas_texture.reset();
    return;
  }
  auto [width, height] = texture_size(view, visible_size);
  // The bound above holds; should rounding ever break it, the shown tiles still get room.
  width = std::max(width, std::min(shown.columns() * T, document.width()));
  height = std::max(height, std::min(shown.rows() * T, document.height()));
  const Texture* texture = app.canvas_texture.get();
  if (texture && texture->fits(document) && shown.columns() <= texture->slot_columns() &&
      shown.rows() <= texture->slot_rows() && texture->width() <= std::uint64_t{2} * width &&
      texture->height() <= std::uint64_t{2} * height) {
    return;
  }
  // Free the old texture before asking for one of the new size.
  app.canvas_texture.reset();
  app.canvas_texture = app.shell.create_texture(width, height);
}

void draw_texture(ImDrawList& painter, const Texture& texture, const View& view, TileRange shown) {
  if (shown.empty() || texture.width() == 0 || texture.height() == 0) return;
  const float texture_w = static_cast<float>(texture.width());
  const float texture_h = static_cast<float>(texture.height());
  // One quad per block of slots that does not wrap round, at most four. Each maps image
  // pixels to screen points exactly as one quad over the whole image would.
  for (const auto& [tx0, tx1] : slot_runs(shown.tx0, shown.tx1, texture.slot_columns())) {
    if (tx0 == tx1) continue;
    for (const auto& [ty0, ty1] : slot_runs(shown.ty0, shown.ty1, texture.slot_rows())) {
      if (ty0 == ty1) continue;
      const std::uint32_t x0 = tx0 * T;
      const std::uint32_t y0 = ty0 * T;
      const std::uint32_t x1 = std::min(tx1 * T, view.width);
      const std::uint32_t y1 = std::min(ty1 * T, view.height);
      const std::uint32_t u0 = texture.slot_x(tx0);
      const std::uint32_t v0 = texture.slot_y(ty0);
      const std::uint32_t u1 = u0 + (x1 - x0);
      const std::uint32_t v1 = v0 + (y1 - y0);
      painter.AddImage(texture_id(texture), view.to_screen(x0, y0), view.to_screen(x1, y1),
                       ImVec2(static_cast<float>(u0) / texture_w, static_cast<float>(v0) / texture_h),
                       ImVec2(static_cast<float>(u1) / texture_w, static_cast<float>(v1) / texture_h));
    }
  }
}

namespace {

// The canvas item's interaction this frame. ImGui reports presses and releases; what a drag
// is (any button, past the drag threshold) and which button holds the canvas is kept in the
// window's state storage between frames.
PointerResponse read_response(ImGuiID id) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiIO& io = ImGui::GetIO();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID button_key = ImHashStr("button", 0, id);
  const ImGuiID dragging_key = ImHashStr("dragging", 0, id);
  int button = storage->GetInt(button_key, -1);
  bool dragging = storage->GetBool(dragging_key, false);

  if (ImGui::IsItemActivated()) {
    button = g.ActiveIdMouseButton;
    dragging = false;
  }
  const bool active = ImGui::IsItemActive();
  const bool released = ImGui::IsItemDeactivated();
  const bool valid_button = button >= 0 && button < IM_ARRAYSIZE(io.MouseDown);
  const bool moved_enough =
      valid_button && io.MouseDragMaxDistanceSqr[button] >= io.MouseDragThreshold * io.MouseDragThreshold;

  PointerResponse response;
  response.hovered = ImGui::IsItemHovered();
  if (ImGui::IsMousePosValid()) response.pointer = io.MousePos;
  if (valid_button && (active || released)) response.press_origin = io.MouseClickedPos[button];

  if ((active || released) && !dragging && moved_enough) {
    // A press that moved far enough in one frame, release included, is still a drag.
    response.drag_started = true;
    dragging = true;
  }
  if (active) {
    response.dragged = dragging;
  } else if (released) {
    if (dragging) {
      response.drag_stopped = true;
    } else if (response.hovered) {
      response.clicked = button == ImGuiMouseButton_Left;
      response.secondary_clicked = button == ImGuiMouseButton_Right;
    }
    dragging = false;
    button = -1;
  } else {
    dragging = false;
    button = -1;
  }
  storage->SetInt(button_key, button);
  storage->SetBool(dragging_key, dragging);
  return response;
}

// The hover position for cursors, glyphs and the eraser outline: only while the pointer is
// over the canvas's window and nothing else (a popup, the text editor) covers it.
Hover read_hover() {
  Hover hover;
  if (ImGui::IsMousePosValid() && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    hover.position = ImGui::GetIO().MousePos;
  }
  return hover;
}

}  // namespace

void show(PaintApp& app) {
  ImGui::PushID("paint-canvas-view");
  const View view = View::at(ImGui::GetCursorScreenPos(), app.document.width(), app.document.height(), app.view.zoom,
                             app.shell.device_scale());
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // A texture to draw with, for the tiles the window shows. They are uploaded once, at the
  // end of the frame: that catches what changed before the canvas, what the canvas itself
  // changes and what scrolled into view.
  const ImVec2 visible_min = painter.GetClipRectMin();
  const ImVec2 visible_max = painter.GetClipRectMax();
  const TileRange shown = shown_tiles(view, visible_min, visible_max);
  prepare_texture(app, view, visible_max - visible_min, shown);

  ImGui::InvisibleButton(
      "paint-canvas", view.canvas_size,
      ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle);
  const PointerResponse response = read_response(ImGui::GetItemID());
  const Hover hover = read_hover();

  const ImVec2 backing_grow(10.0f, 10.0f);
  painter.AddRectFilled(view.origin - backing_grow, view.image_max + backing_grow, BACKING_COLOR);
  Texture* drawn = app.canvas_texture.get();
  if (drawn) draw_texture(painter, *drawn, view, shown);

  paint_floating_previews(app, view, painter);
  if (app.edit.text_edit) show_text_editor(app, view);
  paint_canvas_handles(app, view, painter);
  paint_current_selection(app, view, painter);

  if (hover.position && view.image_contains(*hover.position) && tool_hides_cursor(app.tools.tool)) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_None);
  }
  set_handle_cursor(app, view, hover);

  if (response.secondary_clicked) ImGui::OpenPopup("paint-canvas-context-menu");
  if (ImGui::BeginPopup("paint-canvas-context-menu")) {
    show_canvas_context_menu(app);
    ImGui::EndPopup();
  }

  handle_gestures(app, view, response, hover, painter);

  // Uploads happen now, before the frame is drawn, so the screen shows the document as this
  // frame left it. A document of a new size starts over with the next frame, as does a
  // texture that replaced the one already in this frame's draw list.
  const bool same_size = app.document.width() == view.width && app.document.height() == view.height;
  if (app.canvas_texture.get() != drawn || (drawn && (!same_size || !drawn->update_tiles(app.document, shown)))) {
    app.canvas_texture.reset();
    app.shell.request_repaint();
  }
  ImGui::PopID();
}

}  // namespace zorvel::canvas
