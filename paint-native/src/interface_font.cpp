/*
 * Supplies the interface's glyphs: it loads one font file into memory, gathers the set of
 * characters the interface has to draw and rebuilds the ImGui font atlas when that set has grown.
 * The constructor picks the file and fills the set with the fixed texts. Later texts add
 * characters through want, which leaves the atlas alone, and the next install_if_needed compares
 * the wanted set with the installed one and rebuilds on a difference. So new characters can be
 * drawn only after that call.
 */
#include "interface_font.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace zorvel {

namespace {

// Symbols the interface draws besides its texts.
constexpr std::string_view INTERFACE_SYMBOLS = "…×✓✕▾▸◂▴●○■□←→↑↓⌘⇧⌫";

// Writes to out only on success, so a failed candidate leaves the caller's bytes as they were. An
// empty file counts as a failure, and the search goes on to the next one.
bool read_whole(const std::filesystem::path& file, std::vector<char>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return false;
  out = std::move(bytes);
  return true;
}

// Code points of valid UTF-8; anything malformed is skipped.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte. For "×" (C3 97), len is 2, C3 & 1F gives
    // 3, and 3 << 6 | 17 gives D7 in hexadecimal.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cont & 0x3F);
    }
    // A broken sequence advances by one byte, not len, so a valid character right after a bad lead
    // byte is still read: C3 41 yields "A".
    i += ok ? len : 1;
    if (ok) out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> interface_font_candidates() {
  return {
      "/System/Library/Fonts/Supplemental/AppleGothic.ttf",
      "/System/Library/Fonts/Supplemental/NotoSansGothic-Regular.ttf",
      "/Library/Fonts/Arial Unicode.ttf",
      "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
      "/System/Library/Fonts/AppleSDGothicNeo.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
}

int interface_font_face(const std::filesystem::path& file, paint_core::Language language) {
  if (file.filename().string().rfind("NotoSansCJK", 0) != 0 || file.extension() != ".ttc") return 0;
  switch (language.value) {
    case paint_core::Language::Japanese: return 0;
    case paint_core::Language::SimplifiedChinese: return 2;
    case paint_core::Language::TraditionalChinese: return 3;
    case paint_core::Language::Korean:
    case paint_core::Language::English: return 1;
  }
  return 1;
}

InterfaceFont::InterfaceFont(std::span<const std::filesystem::path> candidates, paint_core::Language language,
                             const InterfaceTexts& texts) {
  for (const auto& file : candidates) {
    if (read_whole(file, bytes_)) {
      face_ = interface_font_face(file, language);
      break;
    }
  }
  for (char32_t c = 0x20; c < 0x7F; ++c) wanted_.insert(c);
  want(INTERFACE_SYMBOLS);
  // Every field of the record is a text.
  static_assert(sizeof(InterfaceTexts) == 78 * sizeof(std::string_view));
  const auto* text = reinterpret_cast<const std::string_view*>(&texts);
  for (std::size_t i = 0; i < 78; ++i) want(text[i]);
}

bool InterfaceFont::want(std::string_view utf8) {
  bool added = false;
  for (const char32_t c : code_points(utf8)) {
    // The atlas holds 16-bit characters; control characters draw nothing.
    if (c < 0x20 || c > 0xFFFF) continue;
    added |= wanted_.insert(c).second;
  }
  return added;
}

bool InterfaceFont::install_if_needed(float pixel_size) {
  if (!loaded() || installed_ == wanted_) return false;
  ImGuiIO& io = ImGui::GetIO();
  ImFontGlyphRangesBuilder builder;
  for (const char32_t c : wanted_) builder.AddChar(static_cast<ImWchar>(c));
  // BuildRanges appends and ends its list with a zero, so ranges left from the last build would
  // hide the new ones. The atlas keeps a pointer to this list, which is why it is a member.
  ranges_.clear();
  builder.BuildRanges(&ranges_);

  io.Fonts->Clear();
  ImFontConfig system;
  system.FontDataOwnedByAtlas = false;  // the bytes live as long as this object
  system.FontNo = face_;
  std::strncpy(system.Name, "paint-korean-system", sizeof(system.Name) - 1);
  io.Fonts->AddFontFromMemoryTTF(bytes_.data(), static_cast<int>(bytes_.size()), pixel_size, &system, ranges_.Data);
  // The toolkit's own font stays behind it for anything the system font lacks.
  ImFontConfig fallback;
  // Merging adds to the font before it, so this must follow the system font, whose glyphs win.
  fallback.MergeMode = true;
  io.Fonts->AddFontDefault(&fallback);
  installed_ = wanted_;
  return true;
}

}  // namespace zorvel
