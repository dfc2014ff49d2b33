#define IMGUI_DEFINE_MATH_OPERATORS
#include "canvas.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvel::canvas {

float sanitized_device_scale(float device_scale) {
  return std::isfinite(device_scale) && device_scale > 0.0f ? device_scale : 1.0f;
}

float effective_zoom(float zoom) { return std::isfinite(zoom) ? std::clamp(zoom, MIN_ZOOM, MAX_ZOOM) : 1.0f; }

float view_scale(float zoom, float device_scale) {
  const float scale = effective_zoom(zoom) / sanitized_device_scale(device_scale);
  return std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
}

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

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

// The image coordinate of one axis: a pointer in the right half of a pixel addresses the
// pixel after it.
std::int32_t image_axis(float offset, float scale) { return round_to_i32(offset / scale); }

}  // namespace

std::optional<Point> painting_point(ImVec2 pos, ImVec2 origin, float scale) {
  const float dx = pos.x - origin.x;
  const float dy = pos.y - origin.y;
  if (dx < 0.0f || dy < 0.0f) return std::nullopt;
  return Point{image_axis(dx, scale), image_axis(dy, scale)};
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

void bring_texture_up_to_date(PaintApp& app) {
  const paint_core::ImageDocument& document = app.document;
  if (document.width() == 0 || document.height() == 0) {
    app.canvas_texture.reset();
    return;
  }
  if (app.canvas_texture && app.canvas_texture->update_tiles(document)) return;
  // Free the old texture before asking for one of the new size.
  app.canvas_texture.reset();
  app.canvas_texture = app.shell.create_texture(document.width(), document.height());
  if (app.canvas_texture) app.canvas_texture->update_tiles(document);
}

namespace {

ImTextureID texture_id(const Texture& texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.id()));
}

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
  // A texture to draw with. Its tiles are brought up to date once, at the end of the frame:
  // that catches what changed before the canvas and what the canvas itself changes.
  const paint_core::ImageDocument& document = app.document;
  if (!app.canvas_texture || app.canvas_texture->width() != document.width() ||
      app.canvas_texture->height() != document.height()) {
    bring_texture_up_to_date(app);
  }

  const View view = View::at(ImGui::GetCursorScreenPos(), app.document.width(), app.document.height(), app.zoom,
                             app.shell.device_scale());
  ImGui::InvisibleButton(
      "paint-canvas", view.canvas_size,
      ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle);
  const PointerResponse response = read_response(ImGui::GetItemID());
  const Hover hover = read_hover();
  ImDrawList& painter = *ImGui::GetWindowDrawList();

  const ImVec2 backing_grow(10.0f, 10.0f);
  painter.AddRectFilled(view.origin - backing_grow, view.image_max + backing_grow, BACKING_COLOR);
  Texture* drawn = app.canvas_texture.get();
  if (drawn) painter.AddImage(texture_id(*drawn), view.origin, view.image_max);

  paint_floating_previews(app, view, painter);
  paint_current_selection(app, view, painter);
  if (app.edit.text_edit) show_text_editor(app, view);
  paint_canvas_handles(app, view, painter);

  if (hover.position && view.image_contains(*hover.position) && tool_hides_cursor(app.tool)) {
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
  // frame left it. A texture of a new size cannot replace the one already in this frame's
  // draw list: it comes with the next frame.
  if (app.canvas_texture.get() != drawn || (drawn && !drawn->update_tiles(app.document))) {
    app.canvas_texture.reset();
    app.shell.request_repaint();
  }
  ImGui::PopID();
}

}  // namespace zorvel::canvas
