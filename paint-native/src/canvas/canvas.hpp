#pragma once

// The canvas: the active document on screen and what the pointer does to it. `show` runs
// once per frame inside the workspace's scroll area. The rest of this header is the pieces
// `show` is made of, so the geometry and the document-side effects can be reached directly.
//
// canvas.cpp           view, coordinate mapping, texture, pointer response, the frame order
// canvas_gestures.cpp  a frame's gesture: the canvas handles, then the current tool's entry
// tools.cpp, tool_*.cpp  the tool table and each tool's entry (tools.hpp)
// canvas_handles.cpp   selection and canvas-resize handles, their drags and previews
// canvas_menu.cpp      the context menu and the in-place text editor
// canvas_trace.cpp     the selection-drag trace on standard error

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "canvas/tools.hpp"

namespace zorvel::canvas {

// The image sits this far inside the canvas rectangle on every side; the canvas-resize
// handles and their grab bands live in this margin.
inline constexpr float MARGIN = 14.0f;

inline constexpr ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }
inline constexpr ImU32 BACKING_COLOR = rgb(220, 220, 220);
inline constexpr ImU32 ACCENT_COLOR = rgb(0, 120, 215);
inline constexpr ImU32 HANDLE_FACE_COLOR = rgb(255, 255, 255);
inline constexpr ImU32 GLYPH_COLOR = rgb(55, 65, 76);

// ---------------------------------------------------------------------------------------
// View and coordinate mapping (canvas.cpp)

// Physical pixels per point; 1 unless positive and finite.
float sanitized_device_scale(float device_scale);
// zoom limited to the allowed range; 1 when not finite.
float effective_zoom(float zoom);
// Points per image pixel: at zoom 1 an image pixel covers one physical pixel.
float view_scale(float zoom, float device_scale);

// Rounds halves away from zero into a signed 32-bit value, saturating; NaN gives 0.
std::int32_t round_to_i32(double value);
// Rounds down into a signed 32-bit value, saturating; NaN gives 0.
std::int32_t floor_to_i32(double value);

// What one frame's layout derives from the document, the zoom and the device.
struct View {
  float device_scale = 1.0f;
  float scale = 1.0f;
  ImVec2 canvas_min;
  ImVec2 canvas_size;
  ImVec2 origin;     // top-left corner of the image
  ImVec2 image_max;  // bottom-right corner of the image
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static View at(ImVec2 canvas_min, std::uint32_t width, std::uint32_t height, float zoom, float device_scale);
  // The top-left corner of image pixel (x, y).
  ImVec2 to_screen(double x, double y) const;
  // Edges included.
  bool image_contains(ImVec2 p) const;
  bool empty() const { return width == 0 || height == 0; }
};

// Two mappings from the screen into the image. A tool acts on the pixel whose square holds
// the pointer's hotspot, the one the status bar names; where a drag places a boundary between
// pixels (a selection edge, the canvas's new size) the nearest boundary counts.
//
// The pixel under the pointer: none left of or above the image; nothing is clipped on the
// other side.
std::optional<Point> pixel_point(ImVec2 pos, ImVec2 origin, float scale);
// The pixel boundary nearest the pointer (halves away from zero), as a point: none left of or
// above the image; nothing is clipped on the other side.
std::optional<Point> boundary_point(ImVec2 pos, ImVec2 origin, float scale);
// Selection position: the nearest boundary clamped into 0 ... width and 0 ... height (one
// past the last pixel).
Point selection_point(ImVec2 pos, ImVec2 origin, float scale, std::uint32_t width, std::uint32_t height);
// Canvas-resize position: the nearest boundary, never below 1 in either axis.
Point canvas_resize_point(ImVec2 pos, ImVec2 origin, float scale);

// What the pointer did to the canvas this frame. Drags count for every button; clicks are
// a press and release without a drag.
struct PointerResponse {
  bool hovered = false;
  bool clicked = false;  // primary button
  bool secondary_clicked = false;
  bool drag_started = false;
  bool dragged = false;
  bool drag_stopped = false;
  std::optional<ImVec2> pointer;       // the pointer position of this interaction
  std::optional<ImVec2> press_origin;  // where the current press began
};

// The texture never holds more of the image than the canvas's window can show: the tiles
// under the visible rectangle (screen points), one more on every side, within the image.
// Empty when no pixel of the image is under the rectangle.
TileRange shown_tiles(const View& view, ImVec2 visible_min, ImVec2 visible_max);
// The size of a canvas texture for a visible rectangle this large: on each axis room for
// the shown tiles at any scroll position, so that scrolling never needs a new texture; no
// larger than the image.
std::array<std::uint32_t, 2> texture_size(const View& view, ImVec2 visible_size);
// Makes canvas_texture able to hold the shown tiles. A new texture (the old one freed
// first) when there is none, when it cannot hold them or when it is more than twice the
// size the view needs; none for an empty document or when the graphics card refuses one.
// Nothing is uploaded here: Texture::update_tiles brings the shown tiles up to date.
void prepare_texture(PaintApp& app, const View& view, ImVec2 visible_size, TileRange shown);
// The shown tiles of the texture, placed where the image has them.
void draw_texture(ImDrawList& painter, const Texture& texture, const View& view, TileRange shown);

// The canvas for this frame, at the cursor of the current window.
void show(PaintApp& app);

// ---------------------------------------------------------------------------------------
// The frame's gesture (canvas_gestures.cpp)

// The hover position, when the pointer is over the canvas's window.
struct Hover {
  std::optional<ImVec2> position;
};

// Dashes 6 points long, gaps of 4, clockwise from the top-left, restarting at each corner.
void draw_dashed_rect(ImDrawList& painter, ImVec2 min, ImVec2 max);

// Called by canvas::show after the editor: drag start, clicks, drag, the tool's preview and
// glyph, drag stop.
void handle_gestures(PaintApp& app, const View& view, const PointerResponse& response, const Hover& hover,
                     ImDrawList& painter);
// The system cursor gives way to the tool's glyph over the image.
bool tool_hides_cursor(Tool tool);

// ---------------------------------------------------------------------------------------
// Selection and canvas-resize handles (canvas_handles.cpp)

void paint_selection_outline(ImDrawList& painter, const SelectionRect& selection, float origin_x, float origin_y,
                             float scale);
// The lifted pixels drawn stretched over the live selection, limited to the image.
void paint_selection_image_preview(ImDrawList& painter, Shell& shell, const View& view,
                                   const paint_core::ImageDocument& image, const SelectionRect& rect);
std::optional<SelectionHandle> selection_resize_handle_at_screen_offset(const SelectionRect& selection, float scale,
                                                                        float ox, float oy);
// Whether a press at the screen offset, on none of the handles, moves the selection: inside
// its rectangle, which for this test is never less than 8 points across (grown evenly about
// its middle), so that a selection of a few pixels, or of less than a point zoomed out, can
// still be grabbed. The handles are tested first and win where the two meet.
bool selection_move_at_screen_offset(const SelectionRect& selection, float scale, float ox, float oy);
// The corner-pixel test in image space, 2 pixels around each corner pixel. Presses are not
// tested with it: on a selection of 5 x 5 pixels or less every pixel is within reach of a
// corner, which would leave nothing to move it by.
std::optional<SelectionHandle> selection_resize_handle_hit(const SelectionRect& selection, std::int32_t x,
                                                           std::int32_t y);
std::optional<CanvasHandle> canvas_resize_handle_at_screen_offset(std::uint32_t width, std::uint32_t height,
                                                                  float scale, float ox, float oy);

// Painted by canvas::show over the image, in this order: the lifted pixels, then (after the
// text editor) the canvas handles, then the selection's outline and handles above them, as
// their hit tests come first.
void paint_floating_previews(PaintApp& app, const View& view, ImDrawList& painter);
void paint_canvas_handles(const PaintApp& app, const View& view, ImDrawList& painter);
void paint_current_selection(const PaintApp& app, const View& view, ImDrawList& painter);
// The cursors over the handles, set after the tool's: the selection handles, then the canvas
// handles.
void set_handle_cursor(const PaintApp& app, const View& view, const Hover& hover);

// The selection tool's and the canvas handles' parts of a gesture (the select tool's entry is
// in tool_select.cpp). start_canvas_resize is true when the press claimed a canvas handle.
bool start_canvas_resize(PaintApp& app, const View& view, const PointerResponse& response);
void start_selection_drag(PaintApp& app, const View& view, const PointerResponse& response);
void drag_canvas_resize(PaintApp& app, const View& view, const PointerResponse& response);
void drag_selection(PaintApp& app, const View& view, const PointerResponse& response);
void stop_canvas_resize(PaintApp& app);
void stop_selection_drag(PaintApp& app, const View& view, const PointerResponse& response);
void paint_rubber_band(const PaintApp& app, const View& view, ImDrawList& painter);
// A drag-start trace event: this frame's pointer and press offset, with the given points.
// The trace follows the select tool's drags only; with another tool nothing is written.
void trace_drag_started(std::string_view event, const PaintApp& app, const View& view, const PointerResponse& response,
                        std::optional<Point> point, std::optional<Point> resolved);

// ---------------------------------------------------------------------------------------
// Context menu and text editor (canvas_menu.cpp)

struct ContextMenuEntry {
  std::string_view label;
  std::string_view hint;  // empty: no hint
  NativeMenuCommand command;
};

// Top to bottom; hints in this platform's spelling.
std::array<ContextMenuEntry, 6> context_menu_entries(const InterfaceTexts& texts);
// The menu's content, inside an open popup.
void show_canvas_context_menu(PaintApp& app);
// The editor's single-line field; Enter ends the editing.
void text_editor_input(std::string& value, std::string_view hint);
// Called by canvas::show before the gestures: the floating editor at the clicked pixel, then
// apply or cancel.
void show_text_editor(PaintApp& app, const View& view);

// ---------------------------------------------------------------------------------------
// Selection-drag trace (canvas_trace.cpp)

inline constexpr const char* SELECTION_DRAG_TRACE_VARIABLE = "ZORVEL_DEBUG_SELECTION_DRAG";

struct TraceFrame {
  ImVec2 rect_min;
  ImVec2 rect_max;
  float scale = 1.0f;
};

// The line without its line feed, from the state of app at this moment.
std::string selection_drag_trace_line(std::string_view event, const PaintApp& app, const TraceFrame& frame,
                                      std::optional<ImVec2> pointer, std::optional<ImVec2> press_offset,
                                      std::optional<Point> point, std::optional<Point> resolved);
// Writes the line to standard error when the variable is set (to anything, also empty).
void log_selection_drag_event(std::string_view event, const PaintApp& app, const TraceFrame& frame,
                              std::optional<ImVec2> pointer, std::optional<ImVec2> press_offset,
                              std::optional<Point> point, std::optional<Point> resolved);

}  // namespace zorvel::canvas
