#define IMGUI_DEFINE_MATH_OPERATORS
#include "canvas/workspace.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "canvas/canvas.hpp"

namespace zorvel::workspace {

namespace {

// The scroll position wanted for the next frame (after a zoom about the pointer) and the
// one of the last frame.
std::optional<ImVec2>& pending_scroll() {
  static std::optional<ImVec2> scroll;
  return scroll;
}
ImVec2& last_scroll() {
  static ImVec2 scroll;
  return scroll;
}

}  // namespace

void zoom_keeping(PaintApp& app, float steps, ImVec2 image_point, ImVec2 pointer) {
  app.zoom_by_steps(steps);
  const float after = canvas::view_scale(app.view.zoom, app.shell.device_scale());
  // Set once the canvas has been laid out at the new size, so the scroll range has room for it.
  // ImGui scrolls by whole points and would round down: to the nearest, the point stays
  // within half a point of the pointer, click after click.
  pending_scroll() = ImVec2(std::max(0.0f, std::round(image_point.x * after + canvas::MARGIN - pointer.x)),
                            std::max(0.0f, std::round(image_point.y * after + canvas::MARGIN - pointer.y)));
}

void zoom_about_pointer(PaintApp& app, float wheel, ImVec2 pointer) {
  const float before = canvas::view_scale(app.view.zoom, app.shell.device_scale());
  // The image point under the pointer, in pixels, before the zoom.
  const ImVec2 scroll = last_scroll();
  zoom_keeping(
      app, wheel,
      ImVec2((pointer.x + scroll.x - canvas::MARGIN) / before, (pointer.y + scroll.y - canvas::MARGIN) / before),
      pointer);
}

void show(PaintApp& app) {
  const ImGuiID menu_id = ImGui::GetID("workspace_context_menu");
  const ImVec2 area_min = ImGui::GetCursorScreenPos();
  const ImRect area(area_min, area_min + ImGui::GetContentRegionAvail());

  const ImGuiIO& io = ImGui::GetIO();
  app.view.workspace_size = {area.GetWidth(), area.GetHeight()};
  // Ctrl+wheel zooms about the pointer instead of scrolling.
  const bool zoom_wheel = io.KeyCtrl && io.MouseWheel != 0.0f && area.Contains(io.MousePos) &&
                          ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
  if (zoom_wheel) zoom_about_pointer(app, io.MouseWheel, io.MousePos - area.Min);

  ImGui::BeginChild("workspace_scroll_area", ImVec2(0.0f, 0.0f), false,
                    ImGuiWindowFlags_HorizontalScrollbar | (io.KeyCtrl ? ImGuiWindowFlags_NoScrollWithMouse : 0));
  // The canvas starts at the scroll area's content origin; its image a margin further in.
  const ImVec2 origin = ImGui::GetCursorScreenPos() + ImVec2(canvas::MARGIN, canvas::MARGIN);
  if (const auto pending = std::exchange(pending_scroll(), std::nullopt)) {
    ImGui::SetScrollX(pending->x);
    ImGui::SetScrollY(pending->y);
  }
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  last_scroll() = ImVec2(ImGui::GetScrollX(), ImGui::GetScrollY());
  canvas::show(app);
  ImGui::EndChild();
  app.view.pointer_pixel.reset();
  if (hovered && ImGui::IsMousePosValid()) {
    const float scale = canvas::view_scale(app.view.zoom, app.shell.device_scale());
    // The pixel the tools act on.
    if (const auto p = canvas::pixel_point(io.MousePos, origin, scale);
        p && p->first < static_cast<std::int64_t>(app.document.width()) &&
        p->second < static_cast<std::int64_t>(app.document.height())) {
      app.view.pointer_pixel = p;
    }
  }

  // The whole panel senses the secondary click, beside the image too. A click on the canvas
  // itself has opened the canvas's own menu by now, which this leaves alone.
  const bool secondary_click =
      ImGui::IsMouseReleased(ImGuiMouseButton_Right) &&
      io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Right] < io.MouseDragThreshold * io.MouseDragThreshold;
  if (secondary_click && area.Contains(io.MouseClickedPos[ImGuiMouseButton_Right]) && area.Contains(io.MousePos) &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_NoPopupHierarchy) &&
      !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
    ImGui::OpenPopupEx(menu_id);
  }
  if (ImGui::BeginPopupEx(menu_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                       ImGuiWindowFlags_NoSavedSettings)) {
    canvas::show_canvas_context_menu(app);
    ImGui::EndPopup();
  }
}

}  // namespace zorvel::workspace
