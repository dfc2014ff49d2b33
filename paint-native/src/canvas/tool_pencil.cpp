// The pencil: a stroke of the primary colour at the stroke size.

#include "canvas/canvas.hpp"

namespace zorvel::canvas {

namespace {

void stroke(PaintApp& app, const View& view, const PointerResponse& response) {
  stroke_to_pointer(app, view, response, app.tools.primary_color.channels(), app.tools.stroke_size());
}

// A pencil whose tip is the hotspot.
void glyph(ImDrawList& painter, ImVec2 hotspot) {
  const GlyphPen pen{painter, hotspot};
  const auto [m, big_m, c] = pen.box(-2.0f, -22.0f);
  const ImVec2 a(m.x + 4.2f, big_m.y - 7.0f), b(big_m.x - 6.0f, m.y + 3.0f), d(big_m.x - 2.2f, m.y + 7.0f),
      e(m.x + 7.5f, big_m.y - 3.5f);
  pen.outline({hotspot, a, b, d, e, hotspot});
  pen.light(a, e);
  pen.light(b, d);
}

}  // namespace

extern const ToolEntry PENCIL_TOOL{.tool = Tool::Pencil,
                                   .row = ToolRow::Tools,
                                   .label = &InterfaceTexts::pencil,
                                   .icon = {.artwork = toolbar::SvgIcon::Pencil},
                                   .glyph = glyph,
                                   .drag = stroke};

}  // namespace zorvel::canvas
