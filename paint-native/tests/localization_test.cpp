#include "localization.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using paint_core::Language;
using zorvel::ExtraTexts;
using zorvel::InterfaceTexts;
using zorvel::os_language_code;

static_assert(sizeof(InterfaceTexts) == 78 * sizeof(std::string_view));

constexpr Language ALL_LANGUAGES[] = {Language::Korean, Language::English, Language::Japanese,
                                      Language::SimplifiedChinese, Language::TraditionalChinese};

// Sets or unsets LANG for one test and restores it afterwards.
class LangEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("LANG")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("LANG", saved_->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
  }
  static std::string with(const char* value) {
    setenv("LANG", value, 1);
    return os_language_code();
  }

 private:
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
  EXPECT_EQ(with("de_DE.ISO-8859-1@euro.x"), "de_DE");
  EXPECT_EQ(with("ja_JP"), "ja_JP");
  EXPECT_EQ(with("C"), "C");
}

TEST_F(LangEnv, EmptyBeforeTheDotGivesEnUs) {
  EXPECT_EQ(with(".UTF-8"), "en-US");
  EXPECT_EQ(with("."), "en-US");
  EXPECT_EQ(with(""), "en-US");
}

TEST_F(LangEnv, InvalidUtf8GivesEnUs) {
  EXPECT_EQ(with("ko_KR\xff.UTF-8"), "en-US");
  EXPECT_EQ(with("\xc0\xaf"), "en-US");      // overlong
  EXPECT_EQ(with("\xed\xa0\x80"), "en-US");  // surrogate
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
  for (const auto& c : cases) {
    EXPECT_EQ(Language::from_os_code(with(c.lang)), c.expected) << c.lang;
  }
}

TEST(InterfaceTexts, SpotChecks) {
  const auto ko = InterfaceTexts::for_language(Language::Korean);
  EXPECT_EQ(ko.file, "파일");
  EXPECT_EQ(ko.save_as, "다른 이름 저장");
  EXPECT_EQ(ko.saved_image, "이미지를 저장했습니다");

  const auto en = InterfaceTexts::for_language(Language::English);
  EXPECT_EQ(en.file, "File");
  EXPECT_EQ(en.picker_selected, " selected.");
  EXPECT_EQ(en.save_failed, "Save failed");
  EXPECT_EQ(en.magnifier, "Zoom");

  const auto ja = InterfaceTexts::for_language(Language::Japanese);
  EXPECT_EQ(ja.file, "ファイル");
  EXPECT_EQ(ja.save_before_closing, "変更を保存して終了しますか?");
  EXPECT_EQ(ja.save_failed, "保存に失敗しました");

  const auto sc = InterfaceTexts::for_language(Language::SimplifiedChinese);
  EXPECT_EQ(sc.file, "文件");
  EXPECT_EQ(sc.home, "主页");
  EXPECT_EQ(sc.save_failed, "保存失败");

  const auto tc = InterfaceTexts::for_language(Language::TraditionalChinese);
  EXPECT_EQ(tc.file, "檔案");
  EXPECT_EQ(tc.home, "常用");
  EXPECT_EQ(tc.save_failed, "儲存失敗");
}

TEST(InterfaceTexts, SharedAndNonEmpty) {
  for (const auto language : ALL_LANGUAGES) {
    const auto t = InterfaceTexts::for_language(language);
    EXPECT_EQ(t.app_name, "Zorvel");
    EXPECT_EQ(t.about, "About");
    EXPECT_EQ(t.zoom_reset, "100%");
    const auto fields = std::bit_cast<std::array<std::string_view, 78>>(t);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_FALSE(fields[i].empty()) << "language " << int(language.value) << " field " << i;
    }
  }
}

// A text left out of one language's list would be empty there, silently.
TEST(ExtraTexts, EveryLanguageHasEveryText) {
  constexpr std::size_t count = sizeof(ExtraTexts) / sizeof(std::string_view);
  const auto english = std::bit_cast<std::array<std::string_view, count>>(ExtraTexts::for_language(Language::English));
  for (const auto language : ALL_LANGUAGES) {
    const auto fields = std::bit_cast<std::array<std::string_view, count>>(ExtraTexts::for_language(language));
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_FALSE(fields[i].empty()) << "language " << int(language.value) << " field " << i;
      if (language != Language::English) {
        EXPECT_NE(fields[i], english[i]) << "language " << int(language.value) << " field " << i;
      }
    }
  }
}

}  // namespace
