#define IMGUI_DEFINE_MATH_OPERATORS
#include "workspace.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "canvas.hpp"

namespace zorvel::workspace {

void show(PaintApp& app) {
  const ImGuiID menu_id = ImGui::GetID("workspace_context_menu");
  const ImVec2 area_min = ImGui::GetCursorScreenPos();
  const ImRect area(area_min, area_min + ImGui::GetContentRegionAvail());

  ImGui::BeginChild("workspace_scroll_area", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
  canvas::show(app);
  ImGui::EndChild();

  // The whole panel senses the secondary click, beside the image too. A click on the canvas
  // itself has opened the canvas's own menu by now, which this leaves alone.
  const ImGuiIO& io = ImGui::GetIO();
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
