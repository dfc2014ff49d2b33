#pragma once

#include <cstdint>
#include <string_view>

namespace paint_core {

// The interface languages; the order is also the column order of the text table.
struct Language {
  enum Value : std::uint8_t { Korean, English, Japanese, SimplifiedChinese, TraditionalChinese };
  constexpr Language(Value v) : value(v) {}
  static Language from_os_code(std::string_view code);
  Value value;
  friend bool operator==(Language, Language) = default;
};

}  // namespace paint_core
