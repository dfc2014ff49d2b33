// Image and view commands: turns, flips, crop and resize of the active image, zoom, the
// stroke size, the tool in use and the colour picked from the image.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "app/app.hpp"
#include "app/status.hpp"

namespace zorvel {

using paint_core::ImageDocument;

namespace {

// Edits the active image as a whole and adjusts the zoom, the stroke size, the tool and the
// drawing colour, in most cases leaving a line in status that tells the result. An image command
// first puts down a block still being dragged, then opens an EditScope so that the snapshot
// precedes the change, and last drops what the selection held. The block goes down before the
// scope opens because its drop reports a change of its own, which completes the step its lift
// began. View and tool commands open no scope, so they add no history step here.
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += ' ';
  out += b;
  return out;
}

}  // namespace

// The operation arrives as a pointer to an ImageDocument member, so the turns and flips share one
// order of steps. The scope lives to the closing brace, so the change is reported only after the
// selection has been dropped.
void PaintApp::whole_image_command(void (ImageDocument::*operation)()) {
  // A block in the middle of a drag goes down first and turns with the image.
  put_down_lifted_selection();
  const EditScope step = edit_scope();
  (document.*operation)();
  edit.drop_selection();
}

void PaintApp::rotate_right() { whole_image_command(&ImageDocument::rotate_right); }
void PaintApp::rotate_left() { whole_image_command(&ImageDocument::rotate_left); }
void PaintApp::rotate_180() { whole_image_command(&ImageDocument::rotate_180); }
void PaintApp::flip_horizontal() { whole_image_command(&ImageDocument::flip_horizontal); }
void PaintApp::flip_vertical() { whole_image_command(&ImageDocument::flip_vertical); }

void PaintApp::crop_center() {
  // A block in the middle of a drag goes down first: the crop keeps it.
  put_down_lifted_selection();
  // Without a selection the crop keeps the middle half of each side: 101 x 60 gives 50 x 30 at
  // left 25, top 15. A side of 1 pixel stays 1.
  SelectionRect rect;
  if (edit.selection.rect) {
    rect = *edit.selection.rect;
  } else {
    const std::uint32_t w = document.width();
    const std::uint32_t h = document.height();
    rect.width = std::max(w / 2, 1u);
    rect.height = std::max(h / 2, 1u);
    rect.left = w > rect.width ? (w - rect.width) / 2 : 0;
    rect.top = h > rect.height ? (h - rect.height) / 2 : 0;
  }
  const EditScope step = edit_scope();
  document.crop(rect.left, rect.top, rect.width, rect.height);
  // What lay under the selection was addressed in the old coordinates.
  edit.drop_selection();
}

bool PaintApp::fits_memory_cap(std::uint64_t width, std::uint64_t height) {
  return ImageDocument::fits_memory_cap(width, height);
}

// On refusal the reason is already in status, so the caller only has to return.
bool PaintApp::check_memory_cap(std::uint64_t width, std::uint64_t height) {
  if (fits_memory_cap(width, height)) return true;
  report_image_too_large(width, height);
  return false;
}

void PaintApp::report_image_too_large(std::uint64_t width, std::uint64_t height) {
  status = image_too_large_status(extra_texts, width, height);
}

void PaintApp::resize_by_percent(std::uint32_t percent) {
  if (percent == 0) return;
  // Multiplies in 64 bits, rounds down and keeps at least one pixel: at 50 percent, 75 becomes 37
  // and 1 stays 1.
  const auto scaled = [percent](std::uint32_t size) {
    const std::uint64_t value = std::uint64_t{size} * percent / 100;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 1, std::numeric_limits<std::uint32_t>::max()));
  };
  const std::uint32_t width = scaled(document.width());
  const std::uint32_t height = scaled(document.height());
  // Tested before the drop and the snapshot, so a refused resize leaves the document, a dragged
  // block and the history as they were.
  if (!check_memory_cap(width, height)) return;
  put_down_lifted_selection();
  const EditScope step = edit_scope();
  document.resize(width, height);
  edit.drop_held_pixels();
}

void PaintApp::zoom_in() {
  clear_status_detail();
  view.step_zoom(0.1f);
  // Read back from the view after the step, so the message gives the zoom that resulted; 1.0 reads
  // as 100%.
  status = join(texts.zoom_status, std::to_string(std::lround(view.zoom * 100.0f)) + "%");
}

void PaintApp::zoom_out() {
  clear_status_detail();
  view.step_zoom(-0.1f);
  status = join(texts.zoom_status, std::to_string(std::lround(view.zoom * 100.0f)) + "%");
}

void PaintApp::fit_zoom() {
  clear_status_detail();
  view.fit(document.width(), document.height(), shell.device_scale());
  status = join(texts.zoom_status, std::to_string(std::lround(view.zoom * 100.0f)) + "%");
}

// The count may be fractional or negative: 2.5 asks for a step of 0.25, and a negative count zooms
// out.
void PaintApp::zoom_by_steps(float steps) {
  clear_status_detail();
  view.step_zoom(0.1f * steps);
  status = join(texts.zoom_status, std::to_string(std::lround(view.zoom * 100.0f)) + "%");
}

void PaintApp::reset_zoom() {
  clear_status_detail();
  view.zoom = 1.0f;
  status = join(texts.zoom_status, texts.zoom_reset);
}

void PaintApp::increase_stroke_size() {
  clear_status_detail();
  tools.set_stroke_size(tools.stroke_size() + 1);
  status = join(texts.size_status, std::to_string(tools.stroke_size()) + " px");
}

void PaintApp::decrease_stroke_size() {
  clear_status_detail();
  tools.set_stroke_size(tools.stroke_size() - 1);
  status = join(texts.size_status, std::to_string(tools.stroke_size()) + " px");
}

void PaintApp::activate_tool(Tool requested) {
  clear_status_detail();
  // Asking for the picker while it is in use switches it off and goes back to the pencil.
  if (requested == Tool::ColorPicker && tools.tool == Tool::ColorPicker) {
    tools.clear_picked_color();
    tools.tool = Tool::Pencil;
    drop_idle_selection();
    status = texts.picker_cleared;
    return;
  }
  tools.tool = requested;
  if (tools.tool == Tool::Select) return;
  drop_idle_selection();
  if (tools.tool == Tool::ColorPicker) status = texts.picker_hint;
}

void PaintApp::pick_primary_color(std::int32_t x, std::int32_t y) {
  clear_status_detail();
  // Must come before the casts, which would turn -1 into a huge unsigned coordinate.
  if (x < 0 || y < 0) return;
  const auto pixel = document.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  if (!pixel) return;
  select_color(Color::from(*pixel));
}

void PaintApp::select_color(Color color) {
  tools.use_color(color);
  // The message names the premultiplied channels, while the tools receive the colour as it was
  // passed.
  const Color named = color.premultiplied();
  status = join(texts.color, std::to_string(named.r) + ", " + std::to_string(named.g) + ", " + std::to_string(named.b));
  status += texts.picker_selected;
}

}  // namespace zorvel
