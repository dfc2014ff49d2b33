// The interface font against the system's font files: characters the first font lacks come
// from the fonts after it, characters no font has stay out of the atlas.

#include "chrome/interface_font.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chrome/localization.hpp"
#include "paint_core/utf8.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace zorvel {
namespace {

namespace fs = std::filesystem;

constexpr float SIZE = 15.0f;

constexpr paint_core::Language LANGUAGES[] = {paint_core::Language::Korean, paint_core::Language::English,
                                              paint_core::Language::Japanese, paint_core::Language::SimplifiedChinese,
                                              paint_core::Language::TraditionalChinese};

// A context of its own per test; the font is installed into it and its atlas built.
class InterfaceFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& file : interface_font_candidates()) {
      if (fs::exists(file)) return;
    }
    GTEST_SKIP() << "no interface font file on this machine";
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  static std::vector<ImWchar> missing_glyphs(std::u16string_view text) {
    std::vector<ImWchar> missing;
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    for (const char16_t c : text) {
      if (c != u' ' && font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) missing.push_back(c);
    }
    return missing;
  }

  ImGuiContext* context_ = ImGui::CreateContext();
};

// Menu titles, items, tooltips and status texts: none of them may show the replacement glyph,
// the texts added beside the 78 of the table included.
TEST_F(InterfaceFontTest, EveryTextOfEveryLanguageHasItsGlyphsInTheAtlas) {
  const auto candidates = interface_font_candidates();
  for (const paint_core::Language language : LANGUAGES) {
    InterfaceFont font(candidates, language);
    ASSERT_TRUE(font.loaded());
    font.install_if_needed(SIZE);
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    const ImFont* built = ImGui::GetIO().Fonts->Fonts[0];
    for (const std::string_view text : every_text(language)) {
      std::string missing;
      for (const char32_t c : paint_core::utf8::decode_valid(text)) {
        // The atlas holds 16-bit characters only.
        if (c > 0xFFFF || built->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
          char code[16];
          std::snprintf(code, sizeof code, "U+%04X ", static_cast<unsigned>(c));
          missing += code;
        }
      }
      EXPECT_EQ(missing, "") << "language " << int(language.value) << ": \"" << text << '"';
    }
  }
}

TEST_F(InterfaceFontTest, EveryLanguageShowsLettersOfOtherScriptsThatSomeFontHas) {
  // Greek with accents, Ukrainian and Polish letters are missing from the CJK font and come
  // from the one after it.
  constexpr std::string_view wanted = "Αλφα Жук 한글 abc Ελληνικά Їжак ґ łódź 日本語 中文";
  constexpr std::u16string_view wanted16 = u"Αλφα Жук 한글 abc Ελληνικά Їжак ґ łódź 日本語 中文";
  const auto candidates = interface_font_candidates();
  for (const paint_core::Language language : LANGUAGES) {
    InterfaceFont font(candidates, language);
    ASSERT_TRUE(font.loaded());
    EXPECT_TRUE(font.want(wanted));
    EXPECT_TRUE(font.install_if_needed(SIZE));
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    EXPECT_EQ(missing_glyphs(wanted16), std::vector<ImWchar>{}) << "language " << int(language.value);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1) << "the fallback fonts are merged into one";
  }
}

TEST_F(InterfaceFontTest, CharactersNoFontHasStayOutAndDoNotBreakTheAtlas) {
  InterfaceFont font(interface_font_candidates(), paint_core::Language::English);
  // Unassigned, private use, a noncharacter, and one letter every chain has.
  font.want("\u0378 \uE000 \uFDD0 \uFFFF Ї");
  ASSERT_TRUE(font.install_if_needed(SIZE));
  ImGuiIO& io = ImGui::GetIO();
  ASSERT_TRUE(io.Fonts->Build());
  const ImFont* built = io.Fonts->Fonts[0];
  EXPECT_EQ(built->FindGlyphNoFallback(0x0378), nullptr);
  EXPECT_EQ(built->FindGlyphNoFallback(0xFDD0), nullptr);
  EXPECT_EQ(missing_glyphs(u"Ї"), std::vector<ImWchar>{});
  EXPECT_EQ(built->FallbackChar, 0xFFFD) << "a character no font has shows the replacement glyph";
  EXPECT_FALSE(font.install_if_needed(SIZE)) << "unknown characters must not rebuild the atlas every frame";
}

// On a screen of two pixels per point the glyphs are made at twice the size, not enlarged,
// while the layout measures in points as at one pixel per point.
TEST_F(InterfaceFontTest, TheAtlasIsMadeAtTheDeviceSizeAndLaidOutInPoints) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  const auto in_a_frame = [&io](const std::function<void()>& look) {
    ASSERT_TRUE(io.Fonts->Build());
    ImGui::NewFrame();
    look();
    ImGui::EndFrame();
  };
  const auto glyph_height = [&io](ImWchar c) {
    const ImFontGlyph* glyph = io.Fonts->Fonts[0]->FindGlyphNoFallback(c);
    return glyph != nullptr ? glyph->Y1 - glyph->Y0 : 0.0f;
  };

  InterfaceFont font(interface_font_candidates(), paint_core::Language::Korean);
  ASSERT_TRUE(font.install_if_needed(SIZE, 1.0f));
  float height_1x = 0.0f;
  ImVec2 text_1x;
  in_a_frame([&] {
    height_1x = glyph_height('H');
    text_1x = ImGui::CalcTextSize("Zorvel 그림판");
    EXPECT_EQ(ImGui::GetFontSize(), SIZE);
  });
  ASSERT_GT(height_1x, 0.0f);

  for (const float scale : {2.0f, 1.5f}) {
    EXPECT_TRUE(font.install_if_needed(SIZE, scale)) << "a new scale makes the atlas again: " << scale;
    EXPECT_FALSE(font.install_if_needed(SIZE, scale)) << "and only once: " << scale;
    in_a_frame([&] {
      EXPECT_EQ(io.Fonts->Fonts[0]->FontSize, SIZE * scale);
      EXPECT_NEAR(glyph_height('H'), height_1x * scale, 1.0f) << "drawn at 1 / scale, so as large in points";
      EXPECT_NEAR(ImGui::GetFontSize(), SIZE, 1e-4f) << scale;
      const ImVec2 text = ImGui::CalcTextSize("Zorvel 그림판");
      EXPECT_NEAR(text.x, text_1x.x, 0.1f * text_1x.x) << scale;
      EXPECT_NEAR(text.y, text_1x.y, 1.0f) << scale;
    });
  }
  EXPECT_TRUE(font.install_if_needed(SIZE, 1.0f));
  in_a_frame([&] { EXPECT_EQ(glyph_height('H'), height_1x) << "back at one pixel per point"; });

  // Without a font file the toolkit's own font follows the scale too.
  InterfaceFont none(std::vector<fs::path>{}, paint_core::Language::English);
  EXPECT_FALSE(none.install_if_needed(SIZE, 1.0f)) << "at one pixel per point the toolkit's font stays as it is";
  EXPECT_TRUE(none.install_if_needed(SIZE, 2.0f));
  in_a_frame([&] { EXPECT_NEAR(ImGui::GetFontSize(), 13.0f, 1e-4f); });
  EXPECT_EQ(io.Fonts->Fonts[0]->FontSize, 26.0f);
}

TEST_F(InterfaceFontTest, FilesThatCannotBeOpenedArePassedOver) {
  const zorvel_test::TempDir dir;
  const fs::path junk = dir / "junk.ttf";
  zorvel_test::write_file(junk, "not a font at all");
  const fs::path absent = dir / "absent.ttf";

  struct Case {
    const char* name;
    std::vector<fs::path> candidates;
    bool loads;
  };
  std::vector<fs::path> junk_first = {junk, absent};
  for (const auto& file : interface_font_candidates()) junk_first.push_back(file);
  std::vector<fs::path> junk_after = interface_font_candidates();
  junk_after.insert(junk_after.begin() + 1, {junk, absent});
  const Case cases[] = {
      {"junk and missing files before the fonts", junk_first, true},
      {"junk and missing files between the fonts", junk_after, true},
      {"nothing usable", {junk, absent}, false},
  };
  for (const Case& c : cases) {
    InterfaceFont font(c.candidates, paint_core::Language::Korean);
    font.want("Їжак 한글");
    EXPECT_EQ(font.loaded(), c.loads) << c.name;
    EXPECT_EQ(font.install_if_needed(SIZE), c.loads) << c.name;
    if (!c.loads) continue;
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build()) << c.name;
    EXPECT_EQ(missing_glyphs(u"Їжак 한글"), std::vector<ImWchar>{}) << c.name;
  }
}

}  // namespace
}  // namespace zorvel
