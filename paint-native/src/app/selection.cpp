/*
 * Selects, copies, pastes, moves and resizes rectangular parts of the image. A drag starts with a
 * lift: begin_selection_transform copies the pixels out under one snapshot and refills their
 * place, drag_lifted_selection then changes only the rectangle, and a commit pastes the block and
 * reports the change. In between, the block lives in moving_ or resizing_ and is absent from the
 * document, so commands that edit the document put it down first or refuse to act. underlay_ keeps
 * the pixels a pasted block covered, with their rectangle, so that lifting the block again can
 * uncover them.
 */
#include "app/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "app/app.hpp"
#include "app/clipboard.hpp"
#include "app/status.hpp"

namespace zorvel {

using paint_core::ImageDocument;

namespace {

// Pins a value to the 32-bit range where a plain cast would wrap: 3000000000 becomes 2147483647.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Compares against the maximum less b, because a + b could already have wrapped: 4294967290 plus
// 50 gives 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::string size_message(std::string_view text, std::uint32_t width, std::uint32_t height) {
  std::string out(text);
  out += ' ';
  out += std::to_string(width);
  out += " x ";
  out += std::to_string(height);
  return out;
}

// Has to run before the paste that covers rect, or it would save the pasted block itself. The
// rectangle is stored with the pixels because they fit no other place.
std::optional<SelectionUnderlay> underlay_at(const ImageDocument& document, SelectionRect rect) {
  auto covered = document.copy_region(rect.left, rect.top, rect.width, rect.height);
  if (!covered) return std::nullopt;
  return SelectionUnderlay{std::move(*covered), rect};
}

// A resized block as it drops into target.
ImageDocument scaled_to(ImageDocument image, SelectionRect target) {
  image.resize(target.width, target.height);
  return image;
}

struct Corner {
  std::int64_t x;
  std::int64_t y;
};

// Both corners are pixels inside the rectangle, not edges beyond it; fixed stays put while dragged
// follows the pointer.
struct ResizeCorners {
  Corner fixed;
  Corner dragged;
};

bool is_left(SelectionHandle handle) {
  return handle == SelectionHandle::TopLeft || handle == SelectionHandle::BottomLeft;
}
bool is_top(SelectionHandle handle) {
  return handle == SelectionHandle::TopLeft || handle == SelectionHandle::TopRight;
}

// The corner opposite the handle, and the dragged corner kept from crossing it.
ResizeCorners resize_corners(const SelectionRect& start, SelectionHandle handle, std::int32_t x, std::int32_t y) {
  const std::int64_t l = start.left;
  const std::int64_t t = start.top;
  // The last column inside the rectangle: left 10 and width 5 give 14. The 64-bit sum cannot wrap.
  const std::int64_t r = l + start.width - 1;
  const std::int64_t b = t + start.height - 1;
  const Corner fixed{is_left(handle) ? r : l, is_top(handle) ? b : t};
  // The pointer may reach the fixed corner but not pass it. With l 10, r 14 and a left handle, a
  // pointer at x 20 is held at 14, so the width shrinks to 1 instead of the rectangle turning
  // over.
  const Corner dragged{is_left(handle) ? std::min<std::int64_t>(r, x) : std::max<std::int64_t>(l, x),
                       is_top(handle) ? std::min<std::int64_t>(b, y) : std::max<std::int64_t>(t, y)};
  return {fixed, dragged};
}

SelectionRect rect_between(Corner a, Corner b, const SelectionRect& start, std::uint32_t width, std::uint32_t height) {
  // from_points clips both corners to the image and fails only when the image has no width or
  // height; a single pixel at the start position is the fallback.
  const auto rect = SelectionRect::from_points(saturate_i32(a.x), saturate_i32(a.y), saturate_i32(b.x),
                                               saturate_i32(b.y), width, height);
  return rect.value_or(SelectionRect{start.left, start.top, 1, 1});
}

// What the selection shows: the lifted block while one is dragged (the document under it
// is not the selection's content then), else the document's pixels.
std::optional<ImageDocument> selected_pixels(const ImageDocument& document, const Selection& selection) {
  if (!selection.rect) return std::nullopt;
  const SelectionRect& rect = *selection.rect;
  if (selection.moving()) return selection.moving()->image;
  // Scales a copy of the lifted pixels to the rectangle now shown, so copying in the middle of a
  // resize gives the size on screen and leaves the lifted block at its original size.
  if (selection.resizing()) return scaled_to(selection.resizing()->image, rect);
  return document.copy_region(rect.left, rect.top, rect.width, rect.height);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SelectionRect

std::optional<SelectionRect> SelectionRect::from_points(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                        std::int32_t y1, std::uint32_t image_width,
                                                        std::uint32_t image_height) {
  // With a size of 0 the upper bound below would be -1, under the lower bound of 0, which
  // std::clamp does not allow.
  if (image_width == 0 || image_height == 0) return std::nullopt;
  // Takes two inclusive points in either order, inside the image or not. For a size of 100, points
  // 120 and 40 become 40 to 99, an extent of 60; two points beyond the same edge still give an
  // extent of 1.
  const auto axis = [](std::int32_t p0, std::int32_t p1, std::uint32_t size) {
    const std::int64_t max = std::int64_t{size} - 1;
    const std::int64_t start = std::clamp<std::int64_t>(std::min(p0, p1), 0, max);
    const std::int64_t end = std::clamp<std::int64_t>(std::max(p0, p1), 0, max);
    return std::pair{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start + 1)};
  };
  const auto [left, width] = axis(x0, x1, image_width);
  const auto [top, height] = axis(y0, y1, image_height);
  return SelectionRect{left, top, width, height};
}

// The right and bottom edges are exclusive: left 10 and width 5 hold x from 10 to 14. Widening to
// 64 bits keeps the sums from wrapping.
bool SelectionRect::contains(std::int64_t x, std::int64_t y) const {
  return x >= left && y >= top && x < std::int64_t{left} + width && y < std::int64_t{top} + height;
}

std::string SelectionRect::debug() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const SelectionRect& rect) {
  return out << "SelectionRect { left: " << rect.left << ", top: " << rect.top << ", width: " << rect.width
             << ", height: " << rect.height << " }";
}

// ---------------------------------------------------------------------------------------
// The geometry of moves and resizes

SelectionRect selection_resize_target_anchored(const SelectionRect& start_rect, SelectionHandle handle, std::int32_t x,
                                               std::int32_t y, std::uint32_t width, std::uint32_t height) {
  const ResizeCorners corners = resize_corners(start_rect, handle, x, y);
  return rect_between(corners.fixed, corners.dragged, start_rect, width, height);
}

// Finds one scale factor for both sides, led by whichever side was dragged further in proportion,
// limits it to the room in the image, and rebuilds the dragged corner from the fixed one.
SelectionRect selection_resize_target_preserving_aspect(const SelectionRect& start_rect, SelectionHandle handle,
                                                        std::int32_t x, std::int32_t y, std::uint32_t width,
                                                        std::uint32_t height) {
  const std::uint32_t w = start_rect.width;
  const std::uint32_t h = start_rect.height;
  // The start sides are divisors below, so empty sizes take the free resize instead.
  if (width == 0 || height == 0 || w == 0 || h == 0) {
    return selection_resize_target_anchored(start_rect, handle, x, y, width, height);
  }
  const ResizeCorners corners = resize_corners(start_rect, handle, x, y);
  const double dx = static_cast<double>(std::abs(corners.fixed.x - corners.dragged.x));
  const double dy = static_cast<double>(std::abs(corners.fixed.y - corners.dragged.y));
  const auto floor_sub = [](std::int64_t a, std::int64_t b) { return std::max<std::int64_t>(a - b, 0); };
  // The room runs from the fixed edge to the image border on the handle's side: with left 10 and
  // width 20 in an image 100 wide, a left handle can reach a width of 30 and a right handle 90.
  const std::int64_t max_w = is_left(handle) ? std::min<std::int64_t>(width, std::int64_t{start_rect.left} + w)
                                             : floor_sub(width, start_rect.left);
  const std::int64_t max_h = is_top(handle) ? std::min<std::int64_t>(height, std::int64_t{start_rect.top} + h)
                                            : floor_sub(height, start_rect.top);
  if (max_w == 0 || max_h == 0) return selection_resize_target_anchored(start_rect, handle, x, y, width, height);

  // At lower the shorter side is one pixel; at upper the first side to run out of room fills it.
  const double lower = std::max(1.0 / w, 1.0 / h);
  const double upper = std::min(static_cast<double>(max_w) / w, static_cast<double>(max_h) / h);
  // When the bounds cross (the start rectangle reaches outside the document) the room in
  // the document wins.
  const double k = std::min(std::max(std::max((dx + 1.0) / w, (dy + 1.0) / h), lower), upper);
  // Rounding could pass the room or reach zero, so both ends are limited again. Starting from 40 x
  // 20 with dx 59 and dy 9, k is max(60/40, 10/20) = 1.5, which gives 60 x 30 where there is room.
  const auto new_extent = [k](std::uint32_t extent, std::int64_t room) {
    const std::int64_t rounded = std::min<std::int64_t>(std::llround(k * extent), room);
    return std::max<std::int64_t>(rounded, 1);
  };
  const std::int64_t nw = new_extent(w, max_w);
  const std::int64_t nh = new_extent(h, max_h);
  // An extent counts both end pixels, hence the minus one: fixed x 10 and nw 60 with a right
  // handle put the dragged corner at 69.
  const Corner dragged{corners.fixed.x + (is_left(handle) ? -(nw - 1) : nw - 1),
                       corners.fixed.y + (is_top(handle) ? -(nh - 1) : nh - 1)};
  return rect_between(corners.fixed, dragged, start_rect, width, height);
}

SelectionRect selection_target(std::uint32_t width, std::uint32_t height, const MovingSelection& moving, std::int32_t x,
                               std::int32_t y) {
  const std::uint32_t iw = moving.image.width();
  const std::uint32_t ih = moving.image.height();
  if (width == 0 || height == 0) return SelectionRect{0, 0, iw, ih};
  // Keeps the grabbed pixel under the pointer until the block meets the image border. In a width
  // of 100, a block 30 wide grabbed at 5 goes to 45 for a pointer at 50, but stops at 70 for one
  // at 90. A block wider than the image stays at 0.
  const auto place = [](std::int32_t p, std::int32_t grab, std::uint32_t size, std::uint32_t extent) {
    const std::int64_t room = std::max<std::int64_t>(std::int64_t{size} - extent, 0);
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{p} - grab, 0, room));
  };
  return SelectionRect{place(x, moving.grab_offset.first, width, iw), place(y, moving.grab_offset.second, height, ih),
                       std::min(iw, width), std::min(ih, height)};
}

// ---------------------------------------------------------------------------------------
// Selection commands

void PaintApp::select_all() {
  clear_status_detail();
  put_down_lifted_selection();
  // Must follow the drop above, which sets the rectangle and the underlay anew.
  edit.drop_selection();
  edit.selection.rect = SelectionRect{0, 0, document.width(), document.height()};
  tools.tool = Tool::Select;
  status = texts.select;
}

void PaintApp::copy_selection() {
  clear_status_detail();
  // A block being dragged stays in the air: copying changes nothing in the document.
  auto image = selected_pixels(document, edit.selection);
  if (!image) {
    status = texts.no_selection;
    return;
  }
  // The desktop clipboard goes first: if it fails, selection_clipboard keeps its earlier image.
  if (auto copied = copy_image(desktop, *image); !copied) {
    status = with_error(texts.clipboard_error, copied.error());
    return;
  }
  // The size is read before the next line moves the image away.
  status = size_message(texts.copied, image->width(), image->height());
  selection_clipboard = std::move(*image);
  status_detail = texts.copied_to_clipboard;
  sync_active_tab();
}

void PaintApp::cut_selection() {
  put_down_lifted_selection();
  if (edit.selection.rect) {
    if (auto image = document.copy_region(edit.selection.rect->left, edit.selection.rect->top,
                                          edit.selection.rect->width, edit.selection.rect->height)) {
      // A failed copy ends the cut before the snapshot and the clearing, so the pixels stay in the
      // image.
      if (auto copied = copy_image(desktop, *image); !copied) {
        status = with_error(texts.clipboard_error, copied.error());
        return;
      }
      const EditScope step = edit_scope();
      selection_clipboard = std::move(*image);
      // The rectangle is kept after the clearing, so a paste that follows lands in the same place.
      document.clear_region(edit.selection.rect->left, edit.selection.rect->top, edit.selection.rect->width,
                            edit.selection.rect->height, tools.secondary_color.channels());
      status = texts.selection_cut;
      return;
    }
  }
  status = texts.no_selection;
}

void PaintApp::paste_selection() {
  if (!selection_clipboard) {
    status = texts.selection_clipboard_empty;
    return;
  }
  put_down_lifted_selection();
  const std::uint32_t x = edit.selection.rect ? edit.selection.rect->left : 0;
  const std::uint32_t y = edit.selection.rect ? edit.selection.rect->top : 0;
  // Guards the unsigned subtractions below, which would wrap if the corner lay beyond the image.
  if (x >= document.width() || y >= document.height()) {
    status = texts.paste_outside_image;
    return;
  }
  // Only the part that fits becomes the selection: an image 30 wide pasted at x 90 of 100 selects
  // 10 columns.
  const SelectionRect target{x, y, std::min(document.width() - x, selection_clipboard->width()),
                             std::min(document.height() - y, selection_clipboard->height())};
  const EditScope step = edit_scope();
  edit.selection.underlay_ = underlay_at(document, target);
  document.paste_at(x, y, *selection_clipboard);
  edit.selection.rect = target;
  status = size_message(texts.pasted, target.width, target.height);
}

bool PaintApp::delete_selection() {
  // A lifted block or an open text edit makes this refuse; false means the document was not
  // touched.
  if (!edit.selection.rect || edit.selection.moving_ || edit.selection.resizing_ || edit.text_edit) return false;
  const EditScope step = edit_scope();
  document.clear_region(edit.selection.rect->left, edit.selection.rect->top, edit.selection.rect->width,
                        edit.selection.rect->height, tools.secondary_color.channels());
  edit.drop_selection();
  return true;
}

void PaintApp::paste_clipboard_image() {
  clear_status_detail();
  auto offered = desktop.clipboard_image_bytes();
  // There are two levels to test: the outer one fails on a clipboard error, while an empty inner
  // value means the clipboard was read but offered no image.
  if (!offered) {
    status = with_error(texts.clipboard_error, offered.error());
  } else if (!*offered) {
    status = texts.clipboard_no_image;
  } else {
    // Decoded like a file; the result is pasted as a selection once it is in.
    decode_client::paste_bytes(*this, std::move((*offered)->bytes));
  }
}

void PaintApp::paste_image_as_selection(const ImageDocument& image) {
  const std::uint32_t iw = image.width();
  const std::uint32_t ih = image.height();
  // Room of at least 50 pixels right of and below the pasted image; the canvas never shrinks.
  const std::uint32_t need_w = saturating_add(iw, 50);
  const std::uint32_t need_h = saturating_add(ih, 50);
  // Tested on the final canvas size before anything else changes, so a refused paste affects only
  // the status.
  if (!check_memory_cap(std::max(document.width(), need_w), std::max(document.height(), need_h))) return;
  put_down_lifted_selection();
  const EditScope step = edit_scope();
  // Each side grows only if it falls short: an 800 x 600 canvas and a 780 x 100 image give 830 x
  // 600.
  if (document.width() < need_w || document.height() < need_h) {
    document.resize_canvas(std::max(document.width(), need_w), std::max(document.height(), need_h),
                           tools.secondary_color.channels());
  }
  const SelectionRect target{0, 0, std::min(document.width(), iw), std::min(document.height(), ih)};
  edit.drop_held_pixels();
  // Read after the canvas has grown, so the underlay includes the new area the image will cover,
  // and before the paste hides it.
  edit.selection.underlay_ = underlay_at(document, target);
  document.paste_at(0, 0, image);
  edit.selection.rect = target;
  tools.tool = Tool::Select;
  status = size_message(texts.pasted, iw, ih);
}

// Begins a move or a resize. The only snapshot of the whole drag is taken here, after the copy has
// succeeded, so a failed lift leaves no step; the commit later reports the change without another
// one.
std::optional<LiftedSelection> PaintApp::begin_selection_transform(SelectionRect rect) {
  auto image = document.copy_region(rect.left, rect.top, rect.width, rect.height);
  if (!image) return std::nullopt;
  std::optional<SelectionUnderlay> underlay;
  // The saved pixels fit only the exact rectangle they came from. Taking them out of the selection
  // means they are put back once; the commit saves a fresh underlay at the new place.
  if (edit.selection.underlay_ && edit.selection.underlay_->rect == rect)
    underlay = std::exchange(edit.selection.underlay_, std::nullopt);
  const EditScope step = edit_scope();
  if (underlay) {
    document.paste_at(rect.left, rect.top, underlay->image);
  } else {
    document.clear_region(rect.left, rect.top, rect.width, rect.height, tools.secondary_color.channels());
  }
  // The flag travels with the block to its commit. A block that uncovered saved pixels saves those
  // at its landing place in turn, so it can be moved again and again without leaving a hole; other
  // blocks leave the secondary colour behind.
  return LiftedSelection{std::move(*image), underlay.has_value()};
}

bool PaintApp::begin_selection_move(std::int32_t x, std::int32_t y) {
  if (!edit.selection.rect || x < 0 || y < 0 || !edit.selection.rect->contains(x, y)) return false;
  const SelectionRect rect = *edit.selection.rect;
  auto lifted = begin_selection_transform(rect);
  if (!lifted) return false;
  edit.selection.moving_ = MovingSelection{
      .image = std::move(lifted->image),
      .grab_offset = {static_cast<std::int32_t>(std::int64_t{x} - rect.left),
                      static_cast<std::int32_t>(std::int64_t{y} - rect.top)},
      .restore_underlay = lifted->restored_underlay,
  };
  edit.drag_start = Point{x, y};
  edit.last_point = Point{x, y};
  return true;
}

bool PaintApp::begin_selection_resize(SelectionHandle handle) {
  if (!edit.selection.rect) return false;
  const SelectionRect rect = *edit.selection.rect;
  auto lifted = begin_selection_transform(rect);
  if (!lifted) return false;
  // start_rect stays unchanged during the drag and each pointer position is measured against it,
  // so rounding does not build up from frame to frame.
  edit.selection.resizing_ = ResizingSelection{.image = std::move(lifted->image),
                                               .start_rect = rect,
                                               .restore_underlay = lifted->restored_underlay,
                                               .handle = handle};
  return true;
}

bool PaintApp::grab_selection_at(Point grab) {
  if (!edit.selection.rect) return false;
  const SelectionRect rect = *edit.selection.rect;
  // A press beside a selection too small to aim at, or in the right half of its last
  // pixel, grabs it by the nearest pixel inside and keeps its distance from the pointer.
  const auto inside = [](std::int32_t p, std::uint32_t start, std::uint32_t extent) {
    const std::int64_t last = std::int64_t{start} + extent - 1;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, start, last));
  };
  if (!begin_selection_move(inside(grab.first, rect.left, rect.width), inside(grab.second, rect.top, rect.height))) {
    return false;
  }
  // Replaces the offset of the clamped point with the pointer's real one, which may be negative.
  // With left 40 and a press at x 38, the lift uses 40 and the offset becomes -2, so the block
  // does not jump when the drag begins.
  edit.selection.moving_->grab_offset = {static_cast<std::int32_t>(std::int64_t{grab.first} - rect.left),
                                         static_cast<std::int32_t>(std::int64_t{grab.second} - rect.top)};
  return true;
}

namespace {

SelectionRect resize_target(const ResizingSelection& resizing, Point p, std::uint32_t width, std::uint32_t height,
                            bool shift) {
  return shift
             ? selection_resize_target_preserving_aspect(resizing.start_rect, resizing.handle, p.first, p.second, width,
                                                         height)
             : selection_resize_target_anchored(resizing.start_rect, resizing.handle, p.first, p.second, width, height);
}

}  // namespace

// Moves only the rectangle; the document and the lifted pixels stay as they are until the drop.
// Without a lifted block this does nothing.
void PaintApp::drag_lifted_selection(Point p, bool keep_aspect) {
  const std::uint32_t width = document.width();
  const std::uint32_t height = document.height();
  if (edit.selection.resizing_) {
    edit.selection.rect = resize_target(*edit.selection.resizing_, p, width, height, keep_aspect);
  } else if (edit.selection.moving_) {
    edit.selection.rect = selection_target(width, height, *edit.selection.moving_, p.first, p.second);
  }
}

bool PaintApp::drop_lifted_selection(Point end, bool keep_aspect) {
  const std::uint32_t width = document.width();
  const std::uint32_t height = document.height();
  if (edit.selection.resizing_) {
    // A resize lands on the rectangle last shown and uses end only when there is none, whereas a
    // move works out its place from end.
    const SelectionRect target = edit.selection.rect
                                     ? *edit.selection.rect
                                     : resize_target(*edit.selection.resizing_, end, width, height, keep_aspect);
    commit_selection_resize(target);
    return true;
  }
  if (edit.selection.moving_) {
    commit_selection_move(selection_target(width, height, *edit.selection.moving_, end.first, end.second));
    return true;
  }
  return false;
}

// A drop completes the step its lift began: it reports the change without a snapshot of its own.
bool PaintApp::commit_selection_move(SelectionRect target) {
  if (!edit.selection.moving_) return false;
  // Takes the block out of the selection first, so it no longer counts as lifted when
  // done_with_change runs.
  MovingSelection moving = std::move(*edit.selection.moving_);
  edit.selection.moving_.reset();
  // Saves the landing place before the paste covers it. A block lifted without an underlay sets
  // none, which also discards any older one.
  edit.selection.underlay_ = moving.restore_underlay ? underlay_at(document, target) : std::nullopt;
  document.paste_at(target.left, target.top, moving.image);
  edit.selection.rect = target;
  done_with_change();
  return true;
}

bool PaintApp::commit_selection_resize(SelectionRect target) {
  if (!edit.selection.resizing_) return false;
  ResizingSelection resizing = std::move(*edit.selection.resizing_);
  edit.selection.resizing_.reset();
  // Scales once, straight from the pixels lifted at the start, so the sizes passed through during
  // the drag cost no quality.
  const ImageDocument scaled = scaled_to(std::move(resizing.image), target);
  edit.selection.underlay_ = resizing.restore_underlay ? underlay_at(document, target) : std::nullopt;
  document.paste_at(target.left, target.top, scaled);
  edit.selection.rect = target;
  done_with_change();
  return true;
}

// Ends a drag where it stands. With nothing lifted it changes nothing and returns false, so a
// command can call it without checking first.
bool PaintApp::put_down_lifted_selection() {
  if (!edit.selection.moving_ && !edit.selection.resizing_) return false;
  if (edit.selection.rect) {
    // The selection is where the drag last showed the block.
    if (edit.selection.moving_) {
      commit_selection_move(*edit.selection.rect);
    } else {
      commit_selection_resize(*edit.selection.rect);
    }
  }
  edit.selection.moving_.reset();
  edit.selection.resizing_.reset();
  // The commits leave the drag points in place, so they are cleared here along with the rest of
  // the drag.
  edit.drag_start.reset();
  edit.last_point.reset();
  return true;
}

bool PaintApp::finish_selection_if_point_outside(std::int32_t x, std::int32_t y) {
  if (!edit.selection.rect) return false;
  // Negative coordinates count as outside; a press inside leaves both the selection and the status
  // detail alone.
  if (x >= 0 && y >= 0 && edit.selection.rect->contains(x, y)) return false;
  clear_status_detail();
  if (!edit.selection.rect) return false;
  if (edit.selection.moving_ || edit.selection.resizing_ || edit.canvas_resize) return false;
  edit.drop_selection();
  return true;
}

// One nudge is a complete lift and drop within a single call, so no block is left in the air
// afterwards. Any drag, canvas resize or text edit in progress makes it refuse.
bool PaintApp::nudge_selection(std::int32_t dx, std::int32_t dy) {
  if (!edit.selection.rect || edit.selection.moving_ || edit.selection.resizing_ || edit.canvas_resize ||
      edit.text_edit) {
    return false;
  }
  const SelectionRect rect = *edit.selection.rect;
  // Equal counts mean that no other edit came after the last nudge. Compared before the lift,
  // which is an edit itself.
  const bool continuing = nudge_edit_count == edit_count;
  if (!begin_selection_move(static_cast<std::int32_t>(rect.left), static_cast<std::int32_t>(rect.top))) return false;
  // A run of nudges is one step: the lift just recorded the previous nudge's result.
  if (continuing) join_previous_step();
  // Stops the block at the border: 30 wide at 65 in an image 100 wide, moved by 10, ends at 70
  // rather than 75.
  const auto axis = [](std::uint32_t start, std::int32_t delta, std::uint32_t size, std::uint32_t image) {
    const std::int64_t room = std::int64_t{image} - size;
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::int64_t{start} + delta, 0, std::max<std::int64_t>(room, 0)));
  };
  // What was lifted, not the rectangle: a selection left reaching outside an image that
  // shrank under it lifts only the part inside.
  const std::uint32_t width = edit.selection.moving_->image.width();
  const std::uint32_t height = edit.selection.moving_->image.height();
  const SelectionRect target{axis(rect.left, dx, width, document.width()),
                             axis(rect.top, dy, height, document.height()), width, height};
  commit_selection_move(target);
  // begin_selection_move set these points as for a pointer drag, but no pointer is dragging here.
  edit.drag_start.reset();
  edit.last_point.reset();
  // Recorded after the commit, so that the next nudge can tell it follows directly on this one.
  nudge_edit_count = edit_count;
  shell.request_repaint();
  return true;
}

// Forgets the rectangle and the underlay without touching the document, which already holds the
// pixels. During a drag or a canvas resize the selection is kept.
void PaintApp::drop_idle_selection() {
  if (edit.selection.rect && !edit.selection.moving_ && !edit.selection.resizing_ && !edit.canvas_resize) {
    edit.selection.rect.reset();
    edit.selection.underlay_.reset();
  }
}

}  // namespace zorvel
