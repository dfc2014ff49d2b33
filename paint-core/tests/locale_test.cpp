/*
 * Runs a table of locale codes through Language::from_os_code and compares each result with the
 * expected language. The rows pin the order of the rules as well as their results: a "ko" or "ja"
 * prefix wins over a region, while "tw" or "hk" elsewhere wins over plain Chinese and English.
 * Codes that match nothing, the empty one included, give English.
 */
#include "paint_core/locale.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using paint_core::Language;

struct Case {
  std::string_view code;
  Language expected;
};

// Edge cases of the mapping, plus the boundaries of each step.
constexpr Case CASES[] = {
    {"ko_KR", Language::Korean},
    {"ko", Language::Korean},
    {"KO_kr", Language::Korean},
    {"ko-TW", Language::Korean},  // prefix tests come before "tw"
    {"ja_JP", Language::Japanese},
    {"ja", Language::Japanese},
    {"ja_HK", Language::Japanese},
    {"zh_CN", Language::SimplifiedChinese},
    {"zh", Language::SimplifiedChinese},
    {"ZH_cn", Language::SimplifiedChinese},
    {"zh_TW", Language::TraditionalChinese},
    {"zh_HK", Language::TraditionalChinese},
    {"zh-Hant-TW", Language::TraditionalChinese},
    {"ZH-HANT", Language::TraditionalChinese},
    {"zh_Hant", Language::TraditionalChinese},
    {"zh-hans", Language::SimplifiedChinese},
    {"en-TW", Language::TraditionalChinese},
    {"en_HK", Language::TraditionalChinese},
    {"tw", Language::TraditionalChinese},
    {"xhkx", Language::TraditionalChinese},
    {"en-US", Language::English},
    {"en_US", Language::English},
    {"C", Language::English},
    {"POSIX", Language::English},
    {"k", Language::English},
    {"z", Language::English},
    {"", Language::English},
    {"fr_FR", Language::English},
    {"t_w", Language::English},  // "_" becomes "-", so no "tw"
};

TEST(LanguageFromOsCode, FollowsThePartsRules) {
  for (const auto& c : CASES) {
    // The code is printed because the rows share one assertion, and EXPECT lets later rows run
    // after a mismatch.
    EXPECT_EQ(Language::from_os_code(c.code).value, c.expected.value) << "code: \"" << c.code << "\"";
  }
}

}  // namespace
