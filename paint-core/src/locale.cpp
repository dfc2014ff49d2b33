/*
 * Maps a locale code to a display language, with English for whatever matches no test, an empty
 * code included.
 */
#include "paint_core/locale.hpp"

#include <algorithm>
#include <string>

#include "paint_core/utf8.hpp"

namespace paint_core {

// The tests are made in order; the first that matches decides.
Language Language::from_os_code(std::string_view code) {
  std::string normalized = utf8::ascii_lower(code);
  std::ranges::replace(normalized, '_', '-');
  const std::string_view s = normalized;

  if (s.size() >= 2) {
    if (s.starts_with("ko")) return Korean;
    if (s.starts_with("ja")) return Japanese;
    if (s.size() >= 7 && s.starts_with("zh-hant")) return TraditionalChinese;
  }
  // Matches anywhere in the code, so "en-hk" gives Traditional Chinese too; it must precede the
  // bare "zh" test, which would take "zh-tw" as Simplified.
  if (s.find("tw") != std::string_view::npos || s.find("hk") != std::string_view::npos) {
    return TraditionalChinese;
  }
  if (s.size() >= 2 && s.starts_with("zh")) return SimplifiedChinese;
  return English;
}

}  // namespace paint_core
