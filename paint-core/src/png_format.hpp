#pragma once

// What PNG's writer and reader share: the signature and the row filters' predictor.

#include <cstdint>

namespace paint_core::codec {

inline constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

enum Filter : std::uint8_t { NONE, SUB, UP, AVERAGE, PAETH };

// Written without branches on 16-bit values so that the encoder's loops vectorise.
inline std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  std::int16_t pa = static_cast<std::int16_t>(b - c), pb = static_cast<std::int16_t>(a - c);
  std::int16_t pc = static_cast<std::int16_t>(pa + pb);
  pa = pa < 0 ? static_cast<std::int16_t>(-pa) : pa;
  pb = pb < 0 ? static_cast<std::int16_t>(-pb) : pb;
  pc = pc < 0 ? static_cast<std::int16_t>(-pc) : pc;
  const std::uint8_t b_or_c = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : b_or_c;
}

}  // namespace paint_core::codec
