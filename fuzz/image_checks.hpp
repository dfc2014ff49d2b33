#pragma once

#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <fstream>

#include "codecs.hpp"
#include "fuzz_support.hpp"
#include "paint_core/document.hpp"

namespace fuzz {

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Declared first in a target: once the input's images are gone, their tile memory goes back to
// the system, and so does what the sanitizer's allocator keeps of a big input's buffers (its
// quarantine and free lists) when much is resident. libFuzzer's memory limit is on the
// process's peak, so without this it would measure the largest earlier input plus this one
// rather than each input on its own.
struct ReleaseMemoryAfterInput {
  ReleaseMemoryAfterInput() = default;
  ReleaseMemoryAfterInput(const ReleaseMemoryAfterInput&) = delete;
  ReleaseMemoryAfterInput& operator=(const ReleaseMemoryAfterInput&) = delete;
  ~ReleaseMemoryAfterInput() {
    paint_core::release_tile_memory();
    if (resident_bytes() > (std::size_t{256} << 20)) __sanitizer_purge_allocator();
  }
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
