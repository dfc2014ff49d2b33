#pragma once

// UTF-8 as every part of the program reads it: strict (no overlong forms, no surrogates,
// nothing past U+10FFFF), and a malformed sequence is skipped by its longest valid-looking
// prefix, so one bad byte never swallows the character after it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace paint_core::utf8 {

struct Decoded {
  std::optional<char32_t> code;  // none when the bytes at the position are malformed
  std::size_t length;            // bytes to step over; at least 1
};

// The code point starting at text[at] (at < text.size()).
Decoded decode_next(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);
// Every code point, a malformed sequence read as U+FFFD.
std::u32string decode_lossy(std::string_view text);
// The same text with each malformed sequence replaced by U+FFFD.
std::string repair(std::string_view text);
// Code points of the well-formed parts; malformed sequences are dropped.
std::u32string decode_valid(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// Without white space at either end; malformed bytes are never white space.
std::string_view trim_white_space(std::string_view text);

// A to Z lower-cased; every other byte, those of longer characters included, stays as it is.
// For names and codes that are compared without regard to case: file extensions, language
// codes, hexadecimal digests.
std::string ascii_lower(std::string_view text);

}  // namespace paint_core::utf8
