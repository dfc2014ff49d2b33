// The text tool: a click opens the in-place editor at the clicked pixel (PaintApp's text
// methods are in text_tool.cpp, the editor in canvas_menu.cpp).

#include <cfloat>

#include "canvas/canvas.hpp"
#include "chrome/toolbar.hpp"

namespace zorvel::canvas {

namespace {

void open_editor(PaintApp& app, const View& view, const PointerResponse& response) {
  if (const auto p = pixel_under_pointer(view, response)) app.begin_text_edit(p->first, p->second);
}

// A large "T".
void icon(const toolbar::IconPen& pen) {
  ImFont* font = ImGui::GetFont();
  const ImVec2 size = font->CalcTextSizeA(22.0f, FLT_MAX, 0.0f, "T");
  pen.painter.AddText(font, 22.0f, ImVec2(pen.cx - size.x / 2.0f, pen.cy - size.y / 2.0f), pen.color, "T");
}

}  // namespace

extern const ToolEntry TEXT_TOOL{.tool = Tool::Text,
                                 .row = ToolRow::Tools,
                                 .label = &InterfaceTexts::text,
                                 .icon = {.draw = icon},
                                 .click = open_editor};

}  // namespace zorvel::canvas
