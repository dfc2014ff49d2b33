// The magnifier: a click zooms in one step about the clicked point, as Ctrl+wheel does, so
// that it stays under the pointer.

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>

#include "canvas/canvas.hpp"
#include "canvas/workspace.hpp"
#include "chrome/toolbar.hpp"

namespace zorvel::canvas {

namespace {

void zoom_in_at(PaintApp& app, const View& view, const PointerResponse& response) {
  if (!response.pointer) {
    app.zoom_in();
    return;
  }
  const ImVec2 p = *response.pointer;
  workspace::zoom_keeping(app, 1.0f, (p - view.origin) / view.scale, p - ImGui::GetWindowPos());
}

void icon(const toolbar::IconPen& pen) { pen.magnifier(); }

}  // namespace

extern const ToolEntry MAGNIFIER_TOOL{.tool = Tool::Magnifier,
                                      .row = ToolRow::Tools,
                                      .label = &InterfaceTexts::magnifier,
                                      .icon = {.draw = icon},
                                      .click = zoom_in_at};

}  // namespace zorvel::canvas
