#pragma once

// The tools. A tool is one entry: its label, its icon, its cursor glyph and its part in each
// stage of a pointer gesture on the canvas. Each entry is defined in the tool's own file
// (tool_pencil.cpp, tool_select.cpp, ...) and listed once in the tool table (tools.cpp), in
// the ribbon's order. The ribbon's tool buttons, the cursor over the image and the canvas's
// gestures are all read from the entries; canvas_gestures.cpp runs a frame's gesture through
// them.

#include <imgui.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "app/app.hpp"
#include "chrome/toolbar_icons.hpp"

namespace zorvel::toolbar {
struct IconPen;
}

namespace zorvel::canvas {

struct View;
struct PointerResponse;
struct Hover;

// A tool's part in one stage of a gesture, with this frame's view and pointer.
using ToolGesture = void (*)(PaintApp& app, const View& view, const PointerResponse& response);
// Drawn over the canvas in every frame but the one a drag ends in.
using ToolPreview = void (*)(const PaintApp& app, const View& view, const Hover& hover, ImDrawList& painter);
// Drawn with the pointer's hotspot at `hotspot`.
using ToolGlyph = void (*)(ImDrawList& painter, ImVec2 hotspot);

// The icon on the tool's button: compiled-in artwork, or else a drawing.
struct ToolIcon {
  std::optional<toolbar::SvgIcon> artwork;
  void (*draw)(const toolbar::IconPen& pen) = nullptr;
};

// The ribbon's row of buttons a tool sits in.
enum class ToolRow : std::uint8_t { Tools, Shapes };

// The gesture of most tools: a drag is one history step from the pixel where the button went
// down (begin_at_press) to the release (finish_drag), and draws whatever the tool's drag draws.
void begin_at_press(PaintApp& app, const View& view, const PointerResponse& response);
void finish_drag(PaintApp& app, const View& view, const PointerResponse& response);

struct ToolEntry {
  Tool tool;
  ToolRow row;
  // Its button's hover text.
  std::string_view InterfaceTexts::*label;
  ToolIcon icon;
  // Over the image the system cursor gives way to this drawing; none: the cursor stays.
  ToolGlyph glyph = nullptr;
  // The ribbon's fill-shape toggle applies to it.
  bool fills = false;
  // Its gesture, once the canvas's own handles have not claimed the press; none: nothing.
  ToolGesture press = begin_at_press;  // a drag starts
  ToolGesture click = nullptr;         // a press and release without a drag
  ToolGesture drag = nullptr;          // each frame of a drag
  ToolGesture release = finish_drag;   // the drag ends
  ToolPreview preview = nullptr;
};

// Every tool, in the ribbon's order.
std::span<const ToolEntry* const> tool_table();
const ToolEntry& tool_entry(Tool tool);

// ---------------------------------------------------------------------------------------
// What the tools share (canvas_gestures.cpp)

// The pixel under the pointer, which every tool acts on.
std::optional<Point> pixel_under_pointer(const View& view, const PointerResponse& response);
// A stroke's drag: a line from the last point to the pixel under the pointer. Off the image
// the stroke waits, and the next point on it is joined by a straight line; pressed off the
// image, the stroke begins, with its history step, where it enters.
void stroke_to_pointer(PaintApp& app, const View& view, const PointerResponse& response, paint_core::Rgba color,
                       std::uint32_t size);

// How the cursor glyphs are drawn: in a box of 24 points placed from the hotspot, with heavy
// outlines and light details in GLYPH_COLOR.
struct GlyphPen {
  ImDrawList& painter;
  ImVec2 hotspot;

  struct Box {
    ImVec2 min;
    ImVec2 max;
    ImVec2 centre;
  };
  // The box whose top-left corner lies (dx, dy) from the hotspot.
  Box box(float dx, float dy) const;
  void outline(std::initializer_list<ImVec2> points) const;
  void light(ImVec2 a, ImVec2 b) const;
  void light_circle(ImVec2 centre, float radius) const;
};

// ---------------------------------------------------------------------------------------
// Pieces of single tools (their files)

// The square the eraser stamps at (x, y), clamped into the image (tool_eraser.cpp).
std::optional<SelectionRect> eraser_outline(std::int32_t x, std::int32_t y, std::uint32_t stroke_size,
                                            std::uint32_t width, std::uint32_t height);
// The arrow tool's line with its head at (x1, y1) (tool_shapes.cpp).
void draw_arrow_sized(paint_core::ImageDocument& document, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                      std::int32_t y1, paint_core::Rgba color, std::uint32_t size);
// Shift on a line or an arrow: the end point moves onto the nearer axis through the start.
Point axis_constrained(Point start, Point end);
// Draws the shape of a shape tool; false (and nothing drawn) for every other tool.
bool commit_shape_drag_constrained(paint_core::ImageDocument& document, Tool tool, std::int32_t x0, std::int32_t y0,
                                   std::int32_t x1, std::int32_t y1, paint_core::Rgba color, std::uint32_t size,
                                   bool fill, bool shift);

}  // namespace zorvel::canvas
