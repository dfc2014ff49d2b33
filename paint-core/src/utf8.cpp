/*
 * Steps through UTF-8 text: decode_next yields a code point, or none for malformed bytes, plus the
 * number of bytes to advance. That length is at least 1, so the loops built on it reach the end on
 * malformed input too. Validation, decoding, repair and trimming differ in what they do with an
 * empty code: stop, substitute, drop or keep.
 */
#include "paint_core/utf8.hpp"

namespace paint_core::utf8 {

// Needs at < text.size(), since the lead byte is read unchecked. A malformed sequence consumes its
// lead and the continuation bytes accepted so far: E2 82 41 gives no code and length 2, and 41 is
// decoded next.
Decoded decode_next(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  // The second byte's range also rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t n = 1;
  for (; n < length && at + n < text.size(); ++n) {
    const auto next = static_cast<unsigned char>(text[at + n]);
    if (next < low || next > high) break;
    code = (code << 6) | (next & 0x3Fu);
    // Only the second byte can have a narrowed range, so the full one is restored for the third
    // and fourth.
    low = 0x80;
    high = 0xBF;
  }
  if (n != length) return {std::nullopt, n};
  return {code, length};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    if (!d.code) return false;
    i += d.length;
  }
  return true;
}

std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    out.push_back(d.code.value_or(U'\uFFFD'));
    i += d.length;
  }
  return out;
}

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    out.append(d.code ? text.substr(i, d.length) : std::string_view("\xEF\xBF\xBD"));
    i += d.length;
  }
  return out;
}

std::u32string decode_valid(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    if (d.code) out.push_back(*d.code);
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Forwards only: stepping back from the end cannot tell where a malformed run starts.
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    const bool space = d.code && is_white_space(*d.code);
    if (!space) {
      if (end == 0) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  // A kept step ends at 1 or later, so end == 0 means that nothing but white space was found; the
  // result is then an empty view at the end of text.
  return end == 0 ? text.substr(text.size()) : text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace paint_core::utf8
