#pragma once

// The selection: its rectangle, the pixels pasted content covered and the pixels lifted for
// a move or a resize, with the geometry of those drags. What lifts, drags and drops pixels
// are PaintApp operations, all defined in selection.cpp: they need the image and its
// history. Nothing else writes the lifted pixels.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "paint_core/document.hpp"

namespace zorvel {

struct SelectionRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // The rectangle spanned by two corner pixels, both included, clamped into the image;
  // none for an empty image. Always at least 1 x 1.
  static std::optional<SelectionRect> from_points(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                                                  std::uint32_t image_width, std::uint32_t image_height);

  // (x, y) lies inside; negative points never do.
  bool contains(std::int64_t x, std::int64_t y) const;

  // "SelectionRect { left: 1, top: 2, width: 3, height: 4 }", as the drag trace prints it.
  std::string debug() const;

  friend bool operator==(const SelectionRect&, const SelectionRect&) = default;
};

std::ostream& operator<<(std::ostream& out, const SelectionRect& rect);

// The corner being dragged in a resize; the order breaks ties in hit tests.
enum class SelectionHandle : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };

// Pixels that pasted or dropped content covered, and where they lie.
struct SelectionUnderlay {
  paint_core::ImageDocument image;
  SelectionRect rect;
};

struct MovingSelection {
  paint_core::ImageDocument image;
  std::pair<std::int32_t, std::int32_t> grab_offset;  // press point minus the selection's corner
  bool restore_underlay = false;                      // the lift restored an underlay
};

struct ResizingSelection {
  paint_core::ImageDocument image;
  SelectionRect start_rect;
  bool restore_underlay = false;
  SelectionHandle handle = SelectionHandle::BottomRight;
};

// Pixels lifted out of the document by begin_selection_transform.
struct LiftedSelection {
  paint_core::ImageDocument image;
  bool restored_underlay = false;
};

// The corner opposite the handle stays; the dragged corner may not cross it.
SelectionRect selection_resize_target_anchored(const SelectionRect& start_rect, SelectionHandle handle, std::int32_t x,
                                               std::int32_t y, std::uint32_t width, std::uint32_t height);
SelectionRect selection_resize_target_preserving_aspect(const SelectionRect& start_rect, SelectionHandle handle,
                                                        std::int32_t x, std::int32_t y, std::uint32_t width,
                                                        std::uint32_t height);
// Where a moved block would drop with the pointer at (x, y): always inside the document.
SelectionRect selection_target(std::uint32_t width, std::uint32_t height, const MovingSelection& moving, std::int32_t x,
                               std::int32_t y);

// The selection of the image being edited. The rectangle is anybody's to set (a rubber band,
// select all, a paste); while pixels are lifted it is where they show. The pixels held for
// it change only through PaintApp's selection operations.
class Selection {
 public:
  std::optional<SelectionRect> rect;

  const std::optional<SelectionUnderlay>& underlay() const { return underlay_; }
  const std::optional<MovingSelection>& moving() const { return moving_; }
  const std::optional<ResizingSelection>& resizing() const { return resizing_; }
  // Pixels are out of the image for a move or a resize.
  bool lifted() const { return moving_ || resizing_; }

  // The same image with other pixels or another size: the rectangle stays, but pixels held
  // for it no longer match the image.
  void drop_held_pixels() {
    underlay_.reset();
    moving_.reset();
    resizing_.reset();
  }
  void drop() {
    drop_held_pixels();
    rect.reset();
  }

 private:
  friend class PaintApp;
  // The tests' set-ups of held pixels (tests/app_fixture.hpp).
  friend struct SelectionTestAccess;

  std::optional<SelectionUnderlay> underlay_;
  std::optional<MovingSelection> moving_;
  std::optional<ResizingSelection> resizing_;
};

}  // namespace zorvel
