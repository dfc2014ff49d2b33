// The text tool: the in-place editor opened on a click and the text stamped into the image.

#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "paint_core/utf8.hpp"

namespace zorvel {

void PaintApp::begin_text_edit(std::int32_t x, std::int32_t y) {
  clear_status_detail();
  edit.text_edit = TextEditState{.text = last_text, .x = x, .y = y, .style = tools.text_style(), .request_focus = true};
  status = texts.text;
}

void PaintApp::apply_text_edit() {
  if (!edit.text_edit) return;
  TextEditState done = std::move(*edit.text_edit);
  edit.text_edit.reset();
  last_text = std::move(done.text);
  paint_core::TextStyle kept = done.style;
  // The editor's size is left out here and passed on separately, so blank text keeps the new
  // colours and bold setting but not the new size.
  kept.size = tools.text_style().size;
  tools.set_text_style(kept);
  stamp_text_sized(done.x, done.y, done.style.size);
}

void PaintApp::stamp_text_sized(std::int32_t x, std::int32_t y, std::uint32_t size) {
  const std::string_view trimmed = paint_core::utf8::trim_white_space(last_text);
  // Blank text ends here, before the size is kept or an edit scope opens.
  if (trimmed.empty()) return;
  paint_core::TextStyle style = tools.text_style();
  style.size = size;
  // Drawing reads the style back from the settings, so a size of 200 is clamped and drawn at 96.
  tools.set_text_style(style);
  const EditScope step = edit_scope();
  document.draw_text_styled(x, y, trimmed, tools.text_style());
}

}  // namespace zorvel
