#pragma once

#include <expected>

#include "codecs.hpp"
#include "fuzz_support.hpp"
#include "paint_core/document.hpp"

namespace fuzz {

// Declared first in a target: once the input's images are gone their tile memory goes back to
// the system, so the fuzzer's resident-memory limit measures each input on its own rather
// than the largest image any earlier input left in the tile pool.
struct ReleaseTileMemoryAfterInput {
  ReleaseTileMemoryAfterInput() = default;
  ReleaseTileMemoryAfterInput(const ReleaseTileMemoryAfterInput&) = delete;
  ReleaseTileMemoryAfterInput& operator=(const ReleaseTileMemoryAfterInput&) = delete;
  ~ReleaseTileMemoryAfterInput() { paint_core::release_tile_memory(); }
};

// What every read must give: a document within the memory cap, or a clear error of a kind
// that bad content may cause.
inline void check_read(const std::expected<paint_core::ImageDocument, paint_core::PaintError>& result) {
  using Kind = paint_core::PaintError::Kind;
  if (!result) {
    const auto& error = result.error();
    require(error.kind() != Kind::Io, "bad content reported as an input/output error: " + error.debug());
    require(error.kind() == Kind::UnsupportedFormat || !error.message().empty(), "an error without a message");
    return;
  }
  const paint_core::ImageDocument& document = *result;
  require(!document.empty(), "an empty image read as a success");
  require(paint_core::codec::check_decode_size(document.width(), document.height()).has_value(),
          "an image over the memory cap was read");
  require(!document.dirty(), "a freshly read image is marked as changed");
  require(document.pixel(document.width() - 1, document.height() - 1).has_value(), "the last pixel is missing");
}

}  // namespace fuzz
