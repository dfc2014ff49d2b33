// The clipboard's way in: any bytes, the format recognised from the leading bytes.

#include "image_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ReleaseMemoryAfterInput release;
  fuzz::check_read(paint_core::ImageDocument::decode({data, size}));
  return 0;
}
