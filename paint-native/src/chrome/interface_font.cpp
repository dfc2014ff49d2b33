#include "chrome/interface_font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "chrome/localization.hpp"
#include "paint_core/utf8.hpp"

namespace zorvel {

namespace {

// Symbols the interface draws besides its texts. The replacement character is what the
// toolkit draws for a character no font has, when a font has it.
constexpr std::string_view INTERFACE_SYMBOLS = "…•—×✓✕▾▸◂▴●○■□←→↑↓⌘⇧⌫\uFFFD";
// The size the toolkit gives its own font.
constexpr float TOOLKIT_FONT_SIZE = 13.0f;

// A font file mapped read-only: the atlas builder reads only the tables and glyphs it
// needs, so a 20 MB collection costs neither a read of all of it at start-up nor heap.
// Mappings are made once per file and kept for the process: the toolkit's atlas holds on
// to the bytes until its context goes, which may be after any InterfaceFont.
struct MappedFile {
  char* data = nullptr;
  std::size_t size = 0;
};

std::mutex& mapping_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::filesystem::path, MappedFile>& mappings() {
  static auto* files = new std::map<std::filesystem::path, MappedFile>;
  return *files;
}

MappedFile map_file(const std::filesystem::path& file) {
  std::lock_guard lock(mapping_mutex());
  if (const auto found = mappings().find(file); found != mappings().end()) return found->second;
  MappedFile mapped;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mapped;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) mapped = MappedFile{static_cast<char*>(data), static_cast<std::size_t>(info.st_size)};
  }
  ::close(fd);
  if (mapped.data != nullptr) mappings().emplace(file, mapped);
  return mapped;
}

bool is_mapped(const void* pointer) {
  std::lock_guard lock(mapping_mutex());
  for (const auto& [file, mapped] : mappings()) {
    if (pointer >= mapped.data && pointer < mapped.data + mapped.size) return true;
  }
  return false;
}

// The toolkit copies font bytes it does not own into its heap (20 MB for a collection);
// handed over as its own, they stay mapped, and its free leaves mappings alone.
void* toolkit_alloc(std::size_t size, void*) { return std::malloc(size); }
void toolkit_free(void* pointer, void*) {
  if (pointer != nullptr && is_mapped(pointer)) return;
  std::free(pointer);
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
    case paint_core::Language::Japanese:
      return 0;
    case paint_core::Language::SimplifiedChinese:
      return 2;
    case paint_core::Language::TraditionalChinese:
      return 3;
    case paint_core::Language::Korean:
    case paint_core::Language::English:
      return 1;
  }
  return 1;
}

struct InterfaceFont::Chain {
  // One font file of the chain, read and opened on first need.
  struct Face {
    std::filesystem::path file;
    int index = 0;
    bool tried = false;
    MappedFile bytes;
    FT_Face face = nullptr;
    ImVector<ImWchar> ranges;  // what the atlas takes from this face; read when it is built

    Face(std::filesystem::path path, int face_index) : file(std::move(path)), index(face_index) {}
    ~Face() {
      if (face != nullptr) FT_Done_Face(face);
    }
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
  };

  FT_Library library = nullptr;
  std::vector<std::unique_ptr<Face>> faces;

  ~Chain() {
    faces.clear();  // every face before the library that made it
    if (library != nullptr) FT_Done_FreeType(library);
  }

  bool open(Face& font) {
    if (!font.tried) {
      font.tried = true;
      font.bytes = map_file(font.file);
      if (font.bytes.data == nullptr ||
          FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(font.bytes.data),
                             static_cast<FT_Long>(font.bytes.size), font.index, &font.face) != 0) {
        font.face = nullptr;
      }
    }
    return font.face != nullptr;
  }

  // The place in the chain of the first face that has the character; none when no face has it.
  std::optional<std::size_t> face_for(char32_t c) {
    for (std::size_t n = 0; n < faces.size(); ++n) {
      if (open(*faces[n]) && FT_Get_Char_Index(faces[n]->face, c) != 0) return n;
    }
    return std::nullopt;
  }
};

InterfaceFont::InterfaceFont(std::span<const std::filesystem::path> candidates, paint_core::Language language)
    : chain_(std::make_unique<Chain>()) {
  if (FT_Init_FreeType(&chain_->library) != 0) chain_->library = nullptr;
  for (const auto& file : candidates) {
    if (chain_->library == nullptr) break;
    auto font = std::make_unique<Chain::Face>(file, interface_font_face(file, language));
    // Files before the first that opens are of no use; the ones after it wait until needed.
    if (!chain_->faces.empty() || chain_->open(*font)) chain_->faces.push_back(std::move(font));
  }
  for (char32_t c = 0x20; c < 0x7F; ++c) wanted_.insert(c);
  want(INTERFACE_SYMBOLS);
  for (const std::string_view text : every_text(language)) want(text);
}

InterfaceFont::~InterfaceFont() = default;

bool InterfaceFont::loaded() const { return !chain_->faces.empty(); }

bool InterfaceFont::want(std::string_view utf8) {
  bool added = false;
  for (const char32_t c : paint_core::utf8::decode_valid(utf8)) {
    // The atlas holds 16-bit characters; control characters draw nothing.
    if (c < 0x20 || c > 0xFFFF) continue;
    added |= wanted_.insert(c).second;
  }
  return added;
}

bool InterfaceFont::install_if_needed(float pixel_size, float scale) {
  if (!(std::isfinite(scale) && scale > 0.0f)) scale = 1.0f;
  const bool rescaled = scale != installed_scale_;
  if (!loaded()) {
    // The toolkit's own font, at the new size.
    if (!rescaled) return false;
    installed_scale_ = scale;
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig toolkit;
    toolkit.SizePixels = TOOLKIT_FONT_SIZE * scale;
    io.Fonts->AddFontDefault(&toolkit)->Scale = 1.0f / scale;
    return true;
  }
  if (installed_ == wanted_ && !rescaled) return false;
  auto& faces = chain_->faces;
  // Each character from the first face that has it, so the atlas holds nothing twice and
  // nothing that no face can draw.
  std::vector<ImFontGlyphRangesBuilder> builders(faces.size());
  std::vector<bool> used(faces.size(), false);
  ImFontGlyphRangesBuilder toolkit_builder;
  for (const char32_t c : wanted_) {
    if (const auto n = chain_->face_for(c)) {
      builders[*n].AddChar(static_cast<ImWchar>(c));
      used[*n] = true;
    } else if (c <= 0xFF) {
      toolkit_builder.AddChar(static_cast<ImWchar>(c));
    }
  }

  ImGui::SetAllocatorFunctions(toolkit_alloc, toolkit_free);
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  ImFont* font_made = nullptr;
  for (std::size_t n = 0; n < faces.size(); ++n) {
    auto& font = *faces[n];
    font.ranges.clear();
    // The first face is the font itself, the others are merged into it.
    if (n > 0 && !used[n]) continue;
    builders[n].BuildRanges(&font.ranges);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;  // not copied; toolkit_free leaves the mapping alone
    config.FontNo = font.index;
    config.MergeMode = n > 0;
    std::strncpy(config.Name, font.file.filename().string().c_str(), sizeof(config.Name) - 1);
    ImFont* made = io.Fonts->AddFontFromMemoryTTF(font.bytes.data, static_cast<int>(font.bytes.size),
                                                  pixel_size * scale, &config, font.ranges.Data);
    if (n == 0) font_made = made;
  }
  // The toolkit's own font is the last resort for Latin-1 that no file has.
  toolkit_ranges_.clear();
  toolkit_builder.BuildRanges(&toolkit_ranges_);
  if (toolkit_ranges_.Size > 1) {
    ImFontConfig toolkit;
    toolkit.MergeMode = true;
    toolkit.GlyphRanges = toolkit_ranges_.Data;
    toolkit.SizePixels = TOOLKIT_FONT_SIZE * scale;
    io.Fonts->AddFontDefault(&toolkit);
  }
  if (font_made != nullptr) font_made->Scale = 1.0f / scale;
  installed_ = wanted_;
  installed_scale_ = scale;
  return true;
}

}  // namespace zorvel
