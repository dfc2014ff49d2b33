// The clipboard's way in: any bytes, the format recognised from the leading bytes.

#include "image_checks.hpp"
#include "png_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ReleaseMemoryAfterInput release;
  fuzz::check_read(paint_core::ImageDocument::decode({data, size}));
  // The fast PNG reader may refuse any file, but what it reads the general decoder must read
  // to the same pixels.
  const auto source = paint_core::codec::Source::from_memory({data, size});
  if (auto fast = paint_core::codec::read_png_fast(source, paint_core::codec::PngThreads::Two)) {
    const auto general = paint_core::codec::decode_png_general(source);
    fuzz::require(general.has_value(), "the fast PNG reader read a file the general decoder refuses");
    fuzz::require(general->width() == fast->width() && general->height() == fast->height() &&
                      general->to_rgba() == fast->to_rgba(),
                  "the fast PNG reader and the general decoder read different pixels");
  }
  return 0;
}
