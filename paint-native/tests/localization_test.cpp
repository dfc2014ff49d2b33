/*
 * Checks which language code is read from LANG and whether the interface's texts are complete and
 * in the right language. The LangEnv tests set the variable, read it back through os_language_code
 * and, in some cases, pass the code on to Language::from_os_code. The text tests walk every_text
 * by index and rely on an index meaning the same text in each language. ExtraTexts is viewed as an
 * array of string views, so a new text is checked without being named here.
 */
#include "chrome/localization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paint_core/utf8.hpp"

namespace {

using paint_core::Language;
using zorvel::ExtraTexts;
using zorvel::InterfaceTexts;
using zorvel::os_language_code;

// Kept by hand: a language missing from this list is skipped by the text tests without any
// failure.
constexpr Language ALL_LANGUAGES[] = {Language::Korean, Language::English, Language::Japanese,
                                      Language::SimplifiedChinese, Language::TraditionalChinese};

// Sets or unsets LANG for one test and restores it afterwards.
class LangEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv("LANG")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("LANG", saved_->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
  }
  // Leaves LANG changed, so calls in one test simply replace each other's value and TearDown puts
  // the first one back.
  static std::string with(const char* value) {
    setenv("LANG", value, 1);
    return os_language_code();
  }

 private:
  // Empty when LANG was not set at all. That differs from a LANG set to an empty string, which is
  // restored as such.
  std::optional<std::string> saved_;
};

TEST_F(LangEnv, UnsetGivesEnUs) {
  unsetenv("LANG");
  EXPECT_EQ(os_language_code(), "en-US");
  EXPECT_EQ(Language::from_os_code(os_language_code()), Language::English);
}

TEST_F(LangEnv, CutsAtTheFirstDot) {
  EXPECT_EQ(with("ko_KR.UTF-8"), "ko_KR");
  EXPECT_EQ(with("zh_CN.UTF-8"), "zh_CN");
  // Has two dots: a cut at the last one would leave "de_DE.ISO-8859-1@euro".
  EXPECT_EQ(with("de_DE.ISO-8859-1@euro.x"), "de_DE");
  EXPECT_EQ(with("ja_JP"), "ja_JP");
  // Passed on unchanged; turning "C" into English is left to Language::from_os_code.
  EXPECT_EQ(with("C"), "C");
}

TEST_F(LangEnv, EmptyBeforeTheDotGivesEnUs) {
  EXPECT_EQ(with(".UTF-8"), "en-US");
  EXPECT_EQ(with("."), "en-US");
  EXPECT_EQ(with(""), "en-US");
}

TEST_F(LangEnv, InvalidUtf8GivesEnUs) {
  // The bad byte stands before the dot, in the part that is kept, and makes the whole value fall
  // back instead of being dropped alone.
  EXPECT_EQ(with("ko_KR\xff.UTF-8"), "en-US");
  EXPECT_EQ(with("\xc0\xaf"), "en-US");      // overlong
  EXPECT_EQ(with("\xed\xa0\x80"), "en-US");  // surrogate
  // Valid UTF-8 beyond ASCII passes, so the rule is validity and not plain letters.
  EXPECT_EQ(with("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

TEST_F(LangEnv, EndToEnd) {
  struct {
    const char* lang;
    Language expected;
  } cases[] = {
      {"ko_KR.UTF-8", Language::Korean},
      {"ja_JP", Language::Japanese},
      {"zh_CN.UTF-8", Language::SimplifiedChinese},
      {"zh_TW.UTF-8", Language::TraditionalChinese},
      {"zh_HK", Language::TraditionalChinese},
      {"zh-Hant-TW", Language::TraditionalChinese},
      {"en_US.UTF-8", Language::English},
      {"C", Language::English},
      {".ko_KR", Language::English},
  };
  // In ".ko_KR" nothing stands before the dot, so the code is "en-US" and the Korean name after it
  // has no effect.
  for (const auto& c : cases) {
    EXPECT_EQ(Language::from_os_code(with(c.lang)), c.expected) << c.lang;
  }
}

bool any_in(const std::u32string& text, char32_t first, char32_t last) {
  return std::ranges::any_of(text, [=](char32_t c) { return c >= first && c <= last; });
}

// Every text of each language, the interface texts and the extra ones, is written in that
// language's own script: a column put under another language, or a row's texts moved one
// column over, shows here wherever it happens in the table.
TEST(InterfaceTexts, EachLanguageIsWrittenInItsOwnScript) {
  // Forms that only one of the two Chinese scripts writes, among the characters the texts use.
  constexpr std::u32string_view SIMPLIFIED_ONLY = U"\u5F00\u5173\u56FE\u9009\u590D\u8D34\u7F29\u7EBF\u989C\u5E94\u6807";
  // Pairs up by position with the simplified list. Both are samples, so a text that uses none of
  // these characters is not told apart by them.
  constexpr std::u32string_view TRADITIONAL_ONLY =
      U"\u958B\u95DC\u5716\u9078\u8907\u8CBC\u7E2E\u7DDA\u984F\u61C9\u6A19";
  const auto uses_any = [](const std::u32string& text, std::u32string_view of) {
    return std::ranges::any_of(text, [of](char32_t c) { return of.find(c) != std::u32string_view::npos; });
  };
  const auto texts_of = [](Language language) {
    std::vector<std::u32string> decoded;
    for (const std::string_view text : zorvel::every_text(language))
      decoded.push_back(paint_core::utf8::decode_valid(text));
    return decoded;
  };
  const std::vector<std::u32string> english = texts_of(Language::English);
  for (const auto language : ALL_LANGUAGES) {
    const std::vector<std::u32string> texts = texts_of(language);
    // The loop below uses one index for all languages, so a shorter list would be read past its
    // end.
    ASSERT_EQ(texts.size(), english.size());
    std::size_t with_kana = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::u32string& t = texts[i];
      SCOPED_TRACE(::testing::Message() << "language " << int(language.value) << " text " << i);
      const bool hangul = any_in(t, U'\uAC00', U'\uD7A3');
      // Covers Hiragana and Katakana together.
      const bool kana = any_in(t, U'\u3040', U'\u30FF');
      with_kana += kana ? 1 : 0;
      const bool ascii = !any_in(t, U'\u0080', U'\U0010FFFF');
      // The program's name, "About" and "100%" read the same everywhere.
      const bool shared = std::ranges::all_of(ALL_LANGUAGES, [&](Language other) {
        // Holds only if all five languages agree. A text that two of them happen to share still
        // has to pass the script checks.
        return zorvel::every_text(other)[i] == zorvel::every_text(language)[i];
      });
      switch (language.value) {
        case Language::English:
          EXPECT_TRUE(ascii);
          break;
        case Language::Korean:
          // Korean has to show Hangul, while Japanese and Chinese need only something beyond
          // ASCII, because a Japanese label may be written in kanji alone.
          EXPECT_TRUE(hangul || shared);
          break;
        case Language::Japanese:
          EXPECT_TRUE(!ascii || shared);
          EXPECT_FALSE(hangul);
          // The traditional list is not checked for Japanese, which writes some of the same forms,
          // such as U+7DDA.
          EXPECT_FALSE(uses_any(t, SIMPLIFIED_ONLY));
          break;
        case Language::SimplifiedChinese:
          EXPECT_TRUE(!ascii || shared);
          EXPECT_FALSE(hangul || kana);
          EXPECT_FALSE(uses_any(t, TRADITIONAL_ONLY));
          break;
        case Language::TraditionalChinese:
          EXPECT_TRUE(!ascii || shared);
          EXPECT_FALSE(hangul || kana);
          EXPECT_FALSE(uses_any(t, SIMPLIFIED_ONLY));
          break;
      }
    }
    // Japanese sentences are written with kana; most of its texts have some.
    if (language == Language::Japanese) {
      // Catches Chinese texts placed under Japanese, which could pass the checks above one by one.
      // A majority is enough, as kanji-only labels have no kana.
      EXPECT_GT(with_kana, texts.size() / 2);
    }
  }
}

TEST(InterfaceTexts, SharedAndNonEmptyAndTheirLanguageKnown) {
  for (const auto language : ALL_LANGUAGES) {
    const auto t = InterfaceTexts::for_language(language);
    EXPECT_EQ(t.language, language);
    EXPECT_EQ(t.app_name, "Zorvel");
    EXPECT_EQ(t.about, "About");
    EXPECT_EQ(t.zoom_reset, "100%");
    const std::vector<std::string_view> all = zorvel::every_text(language);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_FALSE(all[i].empty()) << "language " << int(language.value) << " text " << i;
    }
    // The extra texts come in the language of the interface texts they go with.
    constexpr std::size_t extra = sizeof(ExtraTexts) / sizeof(std::string_view);
    using Extra = std::array<std::string_view, extra>;
    // Compares the texts by content, field by field. The cast fits only while ExtraTexts consists
    // of string views and nothing else.
    EXPECT_EQ(std::bit_cast<Extra>(ExtraTexts::matching(t)), std::bit_cast<Extra>(ExtraTexts::for_language(language)));
  }
}

// A text left out of one language's list would be empty there, silently.
TEST(ExtraTexts, EveryLanguageHasEveryText) {
  // Grows with the struct, so a field added to ExtraTexts is covered without a change here.
  constexpr std::size_t count = sizeof(ExtraTexts) / sizeof(std::string_view);
  const auto english = std::bit_cast<std::array<std::string_view, count>>(ExtraTexts::for_language(Language::English));
  for (const auto language : ALL_LANGUAGES) {
    const auto fields = std::bit_cast<std::array<std::string_view, count>>(ExtraTexts::for_language(language));
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(fields[i].empty()) << "language " << int(language.value) << " field " << i;
      if (language != Language::English) {
        // There is no exception for shared words here, unlike in the script test: an extra text
        // that reads the same as the English one fails, which catches untranslated copies.
        EXPECT_NE(fields[i], english[i]) << "language " << int(language.value) << " field " << i;
      }
    }
  }
}

}  // namespace
