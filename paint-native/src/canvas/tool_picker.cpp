// The colour picker: a click makes the clicked pixel's colour the one to draw and write with.
// Choosing it again while it is the tool clears the picked colour (PaintApp::activate_tool).

#include "canvas/canvas.hpp"
#include "chrome/toolbar.hpp"

namespace zorvel::canvas {

namespace {

void pick(PaintApp& app, const View& view, const PointerResponse& response) {
  if (const auto p = pixel_under_pointer(view, response)) app.pick_primary_color(p->first, p->second);
}

// A pipette.
void icon(const toolbar::IconPen& pen) {
  const float L = pen.left, T = pen.top, R = pen.right, B = pen.bottom;
  pen.painter.AddCircleFilled(ImVec2(R - 4.2f, T + 4.3f), 4.5f, pen.color);
  pen.main(R - 7.0f, T + 7.2f, L + 4.0f, B - 4.0f);
  pen.fine(L + 3.0f, B - 2.0f, L + 8.0f, B - 7.0f);
}

}  // namespace

extern const ToolEntry PICKER_TOOL{.tool = Tool::ColorPicker,
                                   .row = ToolRow::Tools,
                                   .label = &InterfaceTexts::picker,
                                   .icon = {.draw = icon},
                                   .click = pick};

}  // namespace zorvel::canvas
