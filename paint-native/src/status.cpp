#include "status.hpp"

#include <cstdint>
#include <vector>

#include "app.hpp"

namespace zorvel {

std::string with_error(std::string_view message, const paint_core::PaintError& error) {
  return with_error(message, error.display());
}

std::string with_error(std::string_view message, std::string_view error) {
  std::string out(message);
  out += ": ";
  out += error;
  return out;
}

std::string with_file_name(std::string_view message, const std::filesystem::path& path) {
  std::string out(message);
  if (const auto name = final_component(path)) {
    out += ' ';
    out += *name;
  }
  return out;
}

std::optional<std::string> final_component(const std::filesystem::path& path) {
  // "a/b/" and "a/b/." name b; a "." elsewhere than at the start is no step of its own.
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  const std::filesystem::path& last = parts.back();
  if (last == "." || last == ".." || last == path.root_directory() || last == path.root_name()) return std::nullopt;
  std::string name = last.native();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

void PaintApp::clear_status_detail() {
  if (status_detail.empty()) return;
  status_detail.clear();
  sync_active_tab();
}

void PaintApp::done_with_change() {
  sync_active_tab();
  // A texture that fits the document is brought up to date tile by tile by the canvas; only
  // one that cannot hold its tiles has to go.
  if (canvas_texture && !canvas_texture->fits(document)) canvas_texture.reset();
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < MINIMUM[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace zorvel
