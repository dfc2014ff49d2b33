#include "app/shell.hpp"

#include <algorithm>
#include <utility>

namespace zorvel {

using paint_core::ImageDocument;

namespace {

constexpr std::uint32_t T = ImageDocument::TILE_SIZE;

std::uint32_t tiles_for(std::uint32_t pixels) { return pixels / T + (pixels % T != 0 ? 1 : 0); }

// A texture axis as long as the document's holds every tile in place; a shorter one must
// be whole tiles long, or a wrapped tile would not fit its slot.
bool axis_fits(std::uint32_t texture, std::uint32_t document) {
  return texture == document || (texture % T == 0 && texture < document);
}

}  // namespace

std::uint32_t Texture::slot_columns() const { return tiles_for(width_); }
std::uint32_t Texture::slot_rows() const { return tiles_for(height_); }
std::uint32_t Texture::slot_x(std::uint32_t tx) const { return tx % slot_columns() * T; }
std::uint32_t Texture::slot_y(std::uint32_t ty) const { return ty % slot_rows() * T; }

bool Texture::fits(const ImageDocument& document) const {
  return axis_fits(width_, document.width()) && axis_fits(height_, document.height());
}

std::optional<std::size_t> Texture::update_tiles(const ImageDocument& document, TileRange range) {
  if (!fits(document) || range.tx1 > document.tiles_x() || range.ty1 > document.tiles_y() ||
      range.columns() > slot_columns() || range.rows() > slot_rows()) {
    return std::nullopt;
  }
  const std::uint32_t columns = slot_columns();
  if (document.width() != document_width_ || document.height() != document_height_ || slots_.empty()) {
    // Edge tiles were uploaded clipped to the old size: nothing held can be trusted.
    document_width_ = document.width();
    document_height_ = document.height();
    slots_.assign(std::size_t{columns} * slot_rows(), Slot{});
    slot_rows_.assign(slot_rows(), SlotRow{});
  }
  std::size_t uploaded = 0;
  for (std::uint32_t ty = range.ty0; ty < range.ty1; ++ty) {
    SlotRow& row = slot_rows_[ty % slot_rows_.size()];
    // A row whose generation is unchanged holds the very tiles uploaded last time.
    const std::uint64_t row_generation = document.row_generation(ty);
    if (row.ty == ty && row.generation == row_generation && row.tx0 <= range.tx0 && range.tx1 <= row.tx1) continue;
    for (std::uint32_t tx = range.tx0; tx < range.tx1; ++tx) {
      Slot& slot = slots_[std::size_t{ty % slot_rows_.size()} * columns + tx % columns];
      const std::uint64_t generation = document.tile_generation(tx, ty);
      if (slot.tx == tx && slot.ty == ty && slot.generation == generation) continue;
      const std::uint32_t x = tx * T;
      const std::uint32_t y = ty * T;
      // Edge tiles are full size in memory; only their part inside the image is uploaded.
      const std::uint32_t w = std::min(T, document.width() - x);
      const std::uint32_t h = std::min(T, document.height() - y);
      upload_region(slot_x(tx), slot_y(ty), w, h, document.tile_data(tx, ty), ImageDocument::TILE_STRIDE);
      slot = Slot{tx, ty, generation};
      ++uploaded;
    }
    row = SlotRow{ty, range.tx0, range.tx1, row_generation};
  }
  return uploaded;
}

std::optional<std::size_t> Texture::update_tiles(const ImageDocument& document) {
  if (document.width() != width_ || document.height() != height_) return std::nullopt;
  return update_tiles(document, TileRange{0, 0, document.tiles_x(), document.tiles_y()});
}

void RepaintLink::connect(Shell& shell) {
  const std::lock_guard lock(mutex_);
  shell_ = &shell;
}

void RepaintLink::cut() {
  const std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

void RepaintLink::request() {
  const std::lock_guard lock(mutex_);
  if (shell_ != nullptr) shell_->request_repaint();
}

std::function<void()> RepaintLink::requester(std::shared_ptr<RepaintLink> link) {
  return [link = std::move(link)] { link->request(); };
}

}  // namespace zorvel
