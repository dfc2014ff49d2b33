// The fill tool: a click floods the area of the clicked pixel's colour with the primary colour.

#include "canvas/canvas.hpp"

namespace zorvel::canvas {

namespace {

void flood(PaintApp& app, const View& view, const PointerResponse& response) {
  const auto p = pixel_under_pointer(view, response);
  if (!p) return;
  const EditScope step = app.edit_scope();
  app.document.flood_fill(p->first, p->second, app.tools.primary_color.channels());
}

// A tipped paint bucket pouring at the hotspot.
void glyph(ImDrawList& painter, ImVec2 hotspot) {
  const GlyphPen pen{painter, hotspot};
  const auto [m, big_m, c] = pen.box(-22.5f, -21.0f);
  const ImVec2 a(m.x + 5.0f, m.y + 7.5f);
  pen.outline({a, ImVec2(c.x, m.y + 2.0f), ImVec2(big_m.x - 2.5f, c.y + 1.0f), ImVec2(c.x + 2.0f, big_m.y - 1.5f),
               ImVec2(m.x + 4.0f, c.y + 3.5f), a});
  pen.light(ImVec2(m.x + 7.0f, m.y + 7.5f), ImVec2(big_m.x - 4.5f, c.y + 0.5f));
  pen.light_circle(ImVec2(big_m.x - 1.5f, big_m.y - 3.0f), 2.5f);
}

}  // namespace

extern const ToolEntry FILL_TOOL{.tool = Tool::Fill,
                                 .row = ToolRow::Tools,
                                 .label = &InterfaceTexts::fill,
                                 .icon = {.artwork = toolbar::SvgIcon::Fill},
                                 .glyph = glyph,
                                 .click = flood};

}  // namespace zorvel::canvas
