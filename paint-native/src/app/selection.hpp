#pragma once

// The rectangular selection and the records of lifted pixels. The selection commands
// themselves are PaintApp operations, defined in selection.cpp.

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

}  // namespace zorvel
