#pragma once

// The interface font: a system font with Korean, Japanese and Chinese glyphs, registered
// ahead of the toolkit's own font. The atlas holds only the glyphs the interface needs (every
// text of the chosen language, ASCII and the symbols we draw), so start-up stays fast in every
// language; characters that show up later (file names, typed text) are added between frames.
// A character the first font lacks is taken from the next font file that has it, so Greek,
// Cyrillic or Polish file names show their letters, not the replacement glyph.

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "paint_core/locale.hpp"

namespace zorvel {

// The files tried in order: the first that FreeType can open is the interface font, the
// ones after it fill in characters it lacks (read only when such a character is wanted).
std::vector<std::filesystem::path> interface_font_candidates();
// The face of a font collection to use: Noto Sans CJK holds Japanese, Korean, Simplified and
// Traditional Chinese faces in that order; every other file uses its first face.
int interface_font_face(const std::filesystem::path& file, paint_core::Language language);

class InterfaceFont {
 public:
  // Opens the first candidate that can be opened; without one the toolkit's fonts stay.
  InterfaceFont(std::span<const std::filesystem::path> candidates, paint_core::Language language);
  ~InterfaceFont();
  InterfaceFont(const InterfaceFont&) = delete;
  InterfaceFont& operator=(const InterfaceFont&) = delete;
  bool loaded() const;
  // Adds the characters of the text to the wanted set; true when some were new.
  bool want(std::string_view utf8);
  // Re-creates the current ImGui context's font atlas when wanted characters are missing
  // from it or the device scale changed; call outside a frame (the window builds the atlas
  // and its texture again). True when the atlas changed. Characters no font has are left
  // out of it. pixel_size is in points; the glyphs are rasterised at pixel_size x scale
  // device pixels and the font drawn at 1 / scale, so layout stays in points.
  bool install_if_needed(float pixel_size, float scale = 1.0f);
  // The wanted characters the atlas was last built for, found in a font or not.
  const std::set<char32_t>& installed() const { return installed_; }

 private:
  struct Chain;  // the FreeType faces, first the interface font, then its fallbacks
  std::unique_ptr<Chain> chain_;
  std::set<char32_t> wanted_;
  std::set<char32_t> installed_;
  float installed_scale_ = 1.0f;
  ImVector<ImWchar> toolkit_ranges_;
};

}  // namespace zorvel
