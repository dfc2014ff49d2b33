#pragma once

// The edit history: every change the user can take back is one step, taken before the
// change. The history operations themselves are PaintApp methods, defined in history.cpp.

#include <cstddef>

#include "paint_core/document.hpp"

namespace zorvel {

// The memory of the whole tiles an image is stored in: the most that one of its snapshots
// can hold, and what one write to the whole image needs.
inline std::size_t whole_tile_bytes(const paint_core::ImageDocument& image) {
  using paint_core::ImageDocument;
  return std::size_t{image.tiles_x()} * image.tiles_y() * ImageDocument::TILE_STRIDE * ImageDocument::TILE_SIZE;
}

class PaintApp;

// One change to the active image made within one call, as one history step: making the scope
// takes the snapshot (PaintApp::begin_edit) and its end reports the change
// (PaintApp::done_with_change), so a command cannot do the one and forget the other. A change
// that spans frames (a stroke, a canvas-resize drag) or adds no step (undo, redo, dropping a
// lifted selection) calls those two itself.
class [[nodiscard]] EditScope {
 public:
  EditScope(const EditScope&) = delete;
  EditScope& operator=(const EditScope&) = delete;
  ~EditScope();

 private:
  friend class PaintApp;
  explicit EditScope(PaintApp& app);

  PaintApp& app_;
};

}  // namespace zorvel
