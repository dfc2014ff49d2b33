// Opening a file by its name: the first byte picks the extension, the rest is the file, so
// any content is tried under every name (a PNG named .jpg, text named .svg ...).

#include <array>

#include "image_checks.hpp"

namespace {

constexpr std::array<const char*, 5> EXTENSIONS = {"png", "jpg", "bmp", "tif", "svg"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ReleaseMemoryAfterInput release;
  static fuzz::Folder folder;
  if (size == 0) return 0;
  const std::filesystem::path file = folder.path() / (std::string("input.") + EXTENSIONS[data[0] % EXTENSIONS.size()]);
  fuzz::write_file(file, {data + 1, size - 1});
  fuzz::check_read(paint_core::ImageDocument::open(file));
  return 0;
}
