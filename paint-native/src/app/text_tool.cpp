// The text tool: the in-place editor opened on a click and the text stamped into the image.

#include <algorithm>
#include <string_view>

#include "app/app.hpp"
#include "paint_core/utf8.hpp"

namespace zorvel {

void PaintApp::begin_text_edit(std::int32_t x, std::int32_t y) {
  clear_status_detail();
  edit.text_edit = TextEditState{
      .text = last_text,
      .x = x,
      .y = y,
      .size = std::clamp(text_size, MIN_TEXT_SIZE, MAX_TEXT_SIZE),
      .color = text_color,
      .background = text_background,
      .fill_background = text_fill_background,
      .bold = text_bold,
      .request_focus = true,
  };
  status = texts.text;
}

void PaintApp::stamp_text_sized(std::int32_t x, std::int32_t y, std::uint32_t size) {
  const std::string_view trimmed = paint_core::utf8::trim_white_space(last_text);
  if (trimmed.empty()) return;
  text_size = std::clamp(size, MIN_TEXT_SIZE, MAX_TEXT_SIZE);
  const EditScope step = edit_scope();
  document.draw_text_styled(x, y, trimmed,
                            paint_core::TextStyle{.color = text_color.channels(),
                                                  .size = text_size,
                                                  .fill_background = text_fill_background,
                                                  .background = text_background.channels(),
                                                  .bold = text_bold});
}

}  // namespace zorvel
