// The select tool: a drag draws a rubber band, or moves or resizes the selection from inside
// it or from its handles (canvas_handles.cpp); a click outside it puts it down.

#include <algorithm>

#include "canvas/canvas.hpp"
#include "chrome/toolbar.hpp"

namespace zorvel::canvas {

namespace {

void put_down_if_outside(PaintApp& app, const View& view, const PointerResponse& response) {
  if (const auto p = pixel_under_pointer(view, response)) app.finish_selection_if_point_outside(p->first, p->second);
}

void rubber_band(const PaintApp& app, const View& view, const Hover& /*hover*/, ImDrawList& painter) {
  paint_rubber_band(app, view, painter);
}

// A dashed square.
void icon(const toolbar::IconPen& pen) {
  const float x0 = pen.left + 1.0f, y0 = pen.top + 1.0f, x1 = pen.right - 1.0f, y1 = pen.bottom - 1.0f;
  for (float x = x0; x < x1; x += 8.0f) {
    pen.main(x, y0, std::min(x + 4.0f, x1), y0);
    pen.main(x, y1, std::min(x + 4.0f, x1), y1);
  }
  for (float y = y0; y < y1; y += 8.0f) {
    pen.main(x0, y, x0, std::min(y + 4.0f, y1));
    pen.main(x1, y, x1, std::min(y + 4.0f, y1));
  }
}

}  // namespace

extern const ToolEntry SELECT_TOOL{.tool = Tool::Select,
                                   .row = ToolRow::Tools,
                                   .label = &InterfaceTexts::select,
                                   .icon = {.draw = icon},
                                   .press = start_selection_drag,
                                   .click = put_down_if_outside,
                                   .drag = drag_selection,
                                   .release = stop_selection_drag,
                                   .preview = rubber_band};

}  // namespace zorvel::canvas
