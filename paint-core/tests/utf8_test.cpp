// Every reader of text in the program shares these rules; one table holds the cases that
// tell strict UTF-8 from the near misses.

#include "paint_core/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

using namespace paint_core;

TEST(Utf8, DecodingValidityRepairAndTrimAgreeOnEveryInput) {
  struct Case {
    std::string_view bytes;
    std::u32string_view lossy;  // each maximal ill-formed subpart is one U+FFFD
    bool valid;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", U"", true, ""},
      {"A\n\xC3\xA9", U"A\n\u00E9", true, "A\n\xC3\xA9"},
      {"\xED\x95\x9C\xE5\x9B\xBD", U"\uD55C\u56FD", true, "\xED\x95\x9C\xE5\x9B\xBD"},
      {"\xF0\x9F\x98\x80", U"\U0001F600", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", true, "\xF4\x8F\xBF\xBF"},
      {"\xFF", U"\uFFFD", false, "\xFF"},
      {"\x80\x80", U"\uFFFD\uFFFD", false, "\x80\x80"},                              // stray continuation bytes
      {"\xC0\xAF", U"\uFFFD\uFFFD", false, "\xC0\xAF"},                              // overlong lead
      {"\xC0\xA0", U"\uFFFD\uFFFD", false, "\xC0\xA0"},                              // overlong space is no space
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", false, "\xE0\x80\xAF"},                // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false, "\xED\xA0\x80"},                // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false, "\xF4\x90\x80\x80"},  // past U+10FFFF
      {"\xE2\x82", U"\uFFFD", false, "\xE2\x82"},                                    // truncated at the end
      {"\xE2\x82x", U"\uFFFDx", false, "\xE2\x82x"},                                 // truncated before ASCII
      {"\xF0\x9F\x98", U"\uFFFD", false, "\xF0\x9F\x98"},
      {"a\xC3", U"a\uFFFD", false, "a\xC3"},
      // White space at the ends, one and several bytes long, goes; inside it stays.
      {" \t\xE3\x80\x80x y\xC2\xA0\r\n", U" \t\u3000x y\u00A0\r\n", true, "x y"},
      {"\xE2\x80\x83\xE2\x80\xA8", U"\u2003\u2028", true, ""},
      // A truncated sequence before white space keeps its byte and loses the space.
      {"\xE3\x80 ", U"\uFFFD ", false, "\xE3\x80"},
      // Zero width space is not white space.
      {"\xE2\x80\x8B", U"\u200B", true, "\xE2\x80\x8B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::decode_lossy(c.bytes), c.lossy);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    EXPECT_EQ(utf8::trim_white_space(c.bytes), c.trimmed);
    // The repaired text is valid and decodes as the lossy reading does.
    const std::string repaired = utf8::repair(c.bytes);
    EXPECT_TRUE(utf8::is_valid(repaired));
    EXPECT_EQ(utf8::decode_lossy(repaired), c.lossy);
    std::u32string valid_only(c.lossy);
    std::erase(valid_only, U'\uFFFD');
    EXPECT_EQ(utf8::decode_valid(c.bytes), valid_only);
  }
}

// Extensions, language codes and digests compare without case: only A to Z change, and the
// bytes of other characters (their continuation bytes included) pass through untouched.
TEST(Utf8, AsciiLowerChangesOnlyTheLettersAToZ) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"PnG", "png"},
      {"ZH_Hant-TW", "zh_hant-tw"},
      {"@[`{AZaz09", "@[`{azaz09"},
      {"\xC3\x80"
       "B\xC3\xA9",
       "\xC3\x80"
       "b\xC3\xA9"},                                               // \u00C0 and \u00E9 are not ASCII
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},                            // the Kelvin sign stays
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},  // a NUL does not end the text
  };
  for (const auto& [text, lowered] : cases) {
    EXPECT_EQ(utf8::ascii_lower(text), lowered) << testing::PrintToString(text);
  }
}

}  // namespace
