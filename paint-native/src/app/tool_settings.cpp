/*
 * Setters clamp sizes rather than reject them; use_color changes three colours together, while
 * set_text_style can give text a colour that differs from primary_color.
 */
#include "app/tool_settings.hpp"

#include <algorithm>

namespace zorvel {

void ToolSettings::set_stroke_size(std::uint32_t size) {
  stroke_size_ = std::clamp(size, MIN_STROKE_SIZE, MAX_STROKE_SIZE);
}

void ToolSettings::use_color(Color color) {
  primary_color = color;
  text_style_.color = color.channels();
  picked_color_ = color;
}

void ToolSettings::set_text_style(const paint_core::TextStyle& style) {
  text_style_ = style;
  text_style_.size = std::clamp(style.size, MIN_TEXT_SIZE, MAX_TEXT_SIZE);
}

}  // namespace zorvel
