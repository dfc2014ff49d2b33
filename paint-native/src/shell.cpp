/*
 * Brings a texture up to date with an image document by uploading just the tiles whose generation
 * differs from the one recorded at their last upload. Row generations let an unchanged row be
 * skipped at once, and tile generations narrow the work inside a changed one.
 */
#include "shell.hpp"

#include <algorithm>

namespace zorvel {

using paint_core::ImageDocument;

namespace {
constexpr std::uint64_t NOT_UPLOADED = ~std::uint64_t{0};
}

// Gives nullopt when the image size differs from the texture's, since its tiles cannot fit;
// otherwise the number of tiles uploaded, 0 when nothing changed.
std::optional<std::size_t> Texture::update_tiles(const ImageDocument& document) {
  if (document.width() != width_ || document.height() != height_) return std::nullopt;
  const std::size_t count = std::size_t{document.tiles_x()} * document.tiles_y();
  if (tile_generations_.size() != count) {
    tile_generations_.assign(count, NOT_UPLOADED);
    row_generations_.assign(document.tiles_y(), NOT_UPLOADED);
  }
  std::size_t uploaded = 0;
  for (std::uint32_t ty = 0; ty < document.tiles_y(); ++ty) {
    // A row whose generation is unchanged holds the very tiles uploaded last time.
    const std::uint64_t row_generation = document.row_generation(ty);
    if (row_generations_[ty] == row_generation) continue;
    for (std::uint32_t tx = 0; tx < document.tiles_x(); ++tx) {
      std::uint64_t& held = tile_generations_[std::size_t{ty} * document.tiles_x() + tx];
      const std::uint64_t generation = document.tile_generation(tx, ty);
      if (held == generation) continue;
      const std::uint32_t x = tx * ImageDocument::TILE_SIZE;
      const std::uint32_t y = ty * ImageDocument::TILE_SIZE;
      // Edge tiles are full size in memory; only their part inside the image is uploaded.
      const std::uint32_t w = std::min(ImageDocument::TILE_SIZE, width_ - x);
      const std::uint32_t h = std::min(ImageDocument::TILE_SIZE, height_ - y);
      upload_region(x, y, w, h, document.tile_data(tx, ty), ImageDocument::TILE_STRIDE);
      held = generation;
      ++uploaded;
    }
    // Recorded after the inner loop, when each tile of the row already matches the document.
    row_generations_[ty] = row_generation;
  }
  return uploaded;
}

}  // namespace zorvel
