/*
 * Turns the state of a selection drag into one line of name=value text and writes it to standard
 * error while an environment variable is set. The logging function checks that variable first,
 * then has the line builder format the event, the points passed in, the app's selection state and
 * the frame. The small helpers each render one kind of value. Absent values are written as None
 * instead of being left out, so every line has the same fields in the same order.
 */
#include <cstdio>
#include <cstdlib>

#include "canvas/canvas.hpp"

namespace zorvel::canvas {

namespace {

void append_decimal(std::string& out, float value, int places) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", places, static_cast<double>(value));
  // snprintf returns the length the full text needs, which can exceed the buffer, so the count is
  // capped at the 63 characters that can have been stored. A negative result means an error and
  // appends nothing.
  if (n > 0) out.append(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

// Values are appended piece by piece: "(" + std::string temporaries trip a false warning of g++ 12.
std::string position(std::optional<ImVec2> p) {
  if (!p) return "None";
  // A pointer at (12.5, 3) gives "Some([12.5 3.0])".
  std::string out = "Some([";
  append_decimal(out, p->x, 1);
  out += ' ';
  append_decimal(out, p->y, 1);
  out += "])";
  return out;
}

// Pixel coordinates are integers, so (12, 3) gives "Some((12, 3))" without decimals.
std::string image_point(std::optional<Point> p) {
  if (!p) return "None";
  std::string out = "Some((";
  out += std::to_string(p->first);
  out += ", ";
  out += std::to_string(p->second);
  out += "))";
  return out;
}

const char* flag(bool value) { return value ? "true" : "false"; }

const char* handle_name(SelectionHandle handle) {
  switch (handle) {
    case SelectionHandle::TopLeft:
      return "TopLeft";
    case SelectionHandle::TopRight:
      return "TopRight";
    case SelectionHandle::BottomLeft:
      return "BottomLeft";
    case SelectionHandle::BottomRight:
      return "BottomRight";
  }
  // Reached only by a value outside the four handles. With no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "?";
}

std::string corner(ImVec2 p) {
  std::string out = "(";
  append_decimal(out, p.x, 1);
  out += ',';
  append_decimal(out, p.y, 1);
  out += ')';
  return out;
}

}  // namespace

std::string selection_drag_trace_line(std::string_view event, const PaintApp& app, const TraceFrame& frame,
                                      std::optional<ImVec2> pointer, std::optional<ImVec2> press_offset,
                                      std::optional<Point> point, std::optional<Point> resolved) {
  std::string line = "[selection-drag]";
  // Puts the space before each name, so the line has no trailing blank. Values are not quoted and
  // may contain spaces themselves, so splitting a line at spaces does not separate its fields.
  const auto field = [&line](std::string_view name, const std::string& value) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  };
  field("event", std::string(event));
  field("pointer", position(pointer));
  field("press_offset", position(press_offset));
  field("point", image_point(point));
  field("resolved", image_point(resolved));
  if (app.edit.selection.rect) {
    std::string value = "Some(";
    value += app.edit.selection.rect->debug();
    value += ')';
    field("selection", value);
  } else {
    field("selection", "None");
  }
  field("drag_start", image_point(app.edit.drag_start));
  field("last_point", image_point(app.edit.last_point));
  if (app.edit.selection.moving()) {
    const auto& [gx, gy] = app.edit.selection.moving()->grab_offset;
    std::string value = "Some((";
    value += std::to_string(gx);
    value += ", ";
    value += std::to_string(gy);
    value += ", ";
    value += flag(app.edit.selection.moving()->restore_underlay);
    value += "))";
    field("moving", value);
  } else {
    field("moving", "None");
  }
  if (app.edit.selection.resizing()) {
    std::string value = "Some((";
    value += handle_name(app.edit.selection.resizing()->handle);
    value += ", ";
    value += flag(app.edit.selection.resizing()->restore_underlay);
    value += "))";
    field("resizing", value);
  } else {
    field("resizing", "None");
  }
  field("resizing_canvas", flag(app.edit.canvas_resize.has_value()));
  std::string doc = std::to_string(app.document.width());
  doc += 'x';
  doc += std::to_string(app.document.height());
  field("doc", doc);
  field("rect_min", corner(frame.rect_min));
  field("rect_max", corner(frame.rect_max));
  std::string scale;
  // Three places keep small scales distinct: 0.125 would shrink to 0.1 with one.
  append_decimal(scale, frame.scale, 3);
  field("scale", scale);
  return line;
}

void log_selection_drag_event(std::string_view event, const PaintApp& app, const TraceFrame& frame,
                              std::optional<ImVec2> pointer, std::optional<ImVec2> press_offset,
                              std::optional<Point> point, std::optional<Point> resolved) {
  // Looked up at every event, so the trace can be switched without a restart of the drag.
  if (std::getenv(SELECTION_DRAG_TRACE_VARIABLE) == nullptr) return;
  std::string line = selection_drag_trace_line(event, app, frame, pointer, press_offset, point, resolved);
  // The builder returns the line without its end, so the newline is added here and a single write
  // covers both.
  line += '\n';
  // A closed or full standard error loses the line; the drag goes on regardless.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zorvel::canvas
