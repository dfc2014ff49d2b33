#include "app/selection.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "app/app.hpp"
#include "app/clipboard.hpp"
#include "app/status.hpp"

namespace zorvel {

using paint_core::ImageDocument;

namespace {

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

// What the selection shows: the lifted block while one is dragged (the document under it
// is not the selection's content then), else the document's pixels.
std::optional<ImageDocument> selected_pixels(const ImageDocument& document, const ImageEditState& edit) {
  if (!edit.selection) return std::nullopt;
  if (edit.moving_selection) return edit.moving_selection->image;
  if (edit.resizing_selection) return scaled_to(edit.resizing_selection->image, *edit.selection);
  return document.copy_region(edit.selection->left, edit.selection->top, edit.selection->width, edit.selection->height);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SelectionRect

std::optional<SelectionRect> SelectionRect::from_points(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                        std::int32_t y1, std::uint32_t image_width,
                                                        std::uint32_t image_height) {
  if (image_width == 0 || image_height == 0) return std::nullopt;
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
// Selection commands

void PaintApp::select_all() {
  clear_status_detail();
  put_down_lifted_selection();
  edit.drop_selection();
  edit.selection = SelectionRect{0, 0, document.width(), document.height()};
  tools.tool = Tool::Select;
  status = texts.select;
}

void PaintApp::copy_selection() {
  clear_status_detail();
  // A block being dragged stays in the air: copying changes nothing in the document.
  auto image = selected_pixels(document, edit);
  if (!image) {
    status = texts.no_selection;
    return;
  }
  if (auto copied = copy_image(desktop, *image); !copied) {
    status = with_error(texts.clipboard_error, copied.error());
    return;
  }
  status = size_message(texts.copied, image->width(), image->height());
  selection_clipboard = std::move(*image);
  status_detail = texts.copied_to_clipboard;
  sync_active_tab();
}

void PaintApp::cut_selection() {
  put_down_lifted_selection();
  if (edit.selection) {
    if (auto image = document.copy_region(edit.selection->left, edit.selection->top, edit.selection->width,
                                          edit.selection->height)) {
      if (auto copied = copy_image(desktop, *image); !copied) {
        status = with_error(texts.clipboard_error, copied.error());
        return;
      }
      const EditScope step = edit_scope();
      selection_clipboard = std::move(*image);
      document.clear_region(edit.selection->left, edit.selection->top, edit.selection->width, edit.selection->height,
                            tools.secondary_color.channels());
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
  const std::uint32_t x = edit.selection ? edit.selection->left : 0;
  const std::uint32_t y = edit.selection ? edit.selection->top : 0;
  if (x >= document.width() || y >= document.height()) {
    status = texts.paste_outside_image;
    return;
  }
  const SelectionRect target{x, y, std::min(document.width() - x, selection_clipboard->width()),
                             std::min(document.height() - y, selection_clipboard->height())};
  const EditScope step = edit_scope();
  edit.selection_underlay = underlay_at(document, target);
  document.paste_at(x, y, *selection_clipboard);
  edit.selection = target;
  status = size_message(texts.pasted, target.width, target.height);
}

bool PaintApp::delete_selection() {
  if (!edit.selection || edit.moving_selection || edit.resizing_selection || edit.text_edit) return false;
  const EditScope step = edit_scope();
  document.clear_region(edit.selection->left, edit.selection->top, edit.selection->width, edit.selection->height,
                        tools.secondary_color.channels());
  edit.drop_selection();
  return true;
}

void PaintApp::paste_clipboard_image() {
  clear_status_detail();
  auto offered = desktop.clipboard_image_bytes();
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
  if (!check_memory_cap(std::max(document.width(), need_w), std::max(document.height(), need_h))) return;
  put_down_lifted_selection();
  const EditScope step = edit_scope();
  if (document.width() < need_w || document.height() < need_h) {
    document.resize_canvas(std::max(document.width(), need_w), std::max(document.height(), need_h),
                           tools.secondary_color.channels());
  }
  const SelectionRect target{0, 0, std::min(document.width(), iw), std::min(document.height(), ih)};
  edit.drop_held_pixels();
  edit.selection_underlay = underlay_at(document, target);
  document.paste_at(0, 0, image);
  edit.selection = target;
  tools.tool = Tool::Select;
  status = size_message(texts.pasted, iw, ih);
}

std::optional<LiftedSelection> PaintApp::begin_selection_transform(SelectionRect rect) {
  auto image = document.copy_region(rect.left, rect.top, rect.width, rect.height);
  if (!image) return std::nullopt;
  std::optional<SelectionUnderlay> underlay;
  if (edit.selection_underlay && edit.selection_underlay->rect == rect)
    underlay = std::exchange(edit.selection_underlay, std::nullopt);
  const EditScope step = edit_scope();
  if (underlay) {
    document.paste_at(rect.left, rect.top, underlay->image);
  } else {
    document.clear_region(rect.left, rect.top, rect.width, rect.height, tools.secondary_color.channels());
  }
  return LiftedSelection{std::move(*image), underlay.has_value()};
}

bool PaintApp::begin_selection_move(std::int32_t x, std::int32_t y) {
  if (!edit.selection || x < 0 || y < 0 || !edit.selection->contains(x, y)) return false;
  const SelectionRect rect = *edit.selection;
  auto lifted = begin_selection_transform(rect);
  if (!lifted) return false;
  edit.moving_selection = MovingSelection{
      .image = std::move(lifted->image),
      .grab_offset = {static_cast<std::int32_t>(std::int64_t{x} - rect.left),
                      static_cast<std::int32_t>(std::int64_t{y} - rect.top)},
      .restore_underlay = lifted->restored_underlay,
  };
  edit.drag_start = Point{x, y};
  edit.last_point = Point{x, y};
  return true;
}

// A drop completes the step its lift began: it reports the change without a snapshot of its own.
bool PaintApp::commit_selection_move(SelectionRect target) {
  if (!edit.moving_selection) return false;
  MovingSelection moving = std::move(*edit.moving_selection);
  edit.moving_selection.reset();
  edit.selection_underlay = moving.restore_underlay ? underlay_at(document, target) : std::nullopt;
  document.paste_at(target.left, target.top, moving.image);
  edit.selection = target;
  done_with_change();
  return true;
}

bool PaintApp::commit_selection_resize(SelectionRect target) {
  if (!edit.resizing_selection) return false;
  ResizingSelection resizing = std::move(*edit.resizing_selection);
  edit.resizing_selection.reset();
  const ImageDocument scaled = scaled_to(std::move(resizing.image), target);
  edit.selection_underlay = resizing.restore_underlay ? underlay_at(document, target) : std::nullopt;
  document.paste_at(target.left, target.top, scaled);
  edit.selection = target;
  done_with_change();
  return true;
}

bool PaintApp::put_down_lifted_selection() {
  if (!edit.moving_selection && !edit.resizing_selection) return false;
  if (edit.selection) {
    // The selection is where the drag last showed the block.
    if (edit.moving_selection) {
      commit_selection_move(*edit.selection);
    } else {
      commit_selection_resize(*edit.selection);
    }
  }
  edit.moving_selection.reset();
  edit.resizing_selection.reset();
  edit.drag_start.reset();
  edit.last_point.reset();
  return true;
}

bool PaintApp::finish_selection_if_point_outside(std::int32_t x, std::int32_t y) {
  if (!edit.selection) return false;
  if (x >= 0 && y >= 0 && edit.selection->contains(x, y)) return false;
  clear_status_detail();
  if (!edit.selection) return false;
  if (edit.moving_selection || edit.resizing_selection || edit.canvas_resize) return false;
  edit.drop_selection();
  return true;
}

}  // namespace zorvel
