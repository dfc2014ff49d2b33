#include "app/status.hpp"

#include <cstdint>
#include <vector>

#include "app/app.hpp"
#include "chrome/localization.hpp"
#include "paint_core/utf8.hpp"

namespace zorvel {

std::string error_status(const ExtraTexts& texts, std::string_view message, const paint_core::PaintError& error) {
  if (const auto size = error.too_large_size()) return image_too_large_status(texts, size->first, size->second);
  return with_error(message, error.display());
}

std::string image_too_large_status(const ExtraTexts& texts, std::uint64_t width, std::uint64_t height) {
  return std::string(texts.image_too_large) + ' ' + std::to_string(width) + " x " + std::to_string(height);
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
  if (!paint_core::utf8::is_valid(name)) return std::nullopt;
  return name;
}

void PaintApp::clear_status_detail() {
  if (status_detail.empty()) return;
  status_detail.clear();
  sync_active_tab();
}

void PaintApp::done_with_change() {
  forget_overwritten_save(working_state());
  sync_active_tab();
  // A texture that fits the document is brought up to date tile by tile by the canvas; only
  // one that cannot hold its tiles has to go.
  if (canvas_texture && !canvas_texture->fits(document)) canvas_texture.reset();
}

}  // namespace zorvel
