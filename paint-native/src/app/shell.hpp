#pragma once

// What the application needs from the window (Shell) and from the desktop (Desktop).
// The desktop layer implements both; tests replace them with scripted doubles. The
// application never talks to SDL, GL or GTK in any other way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "paint_core/document.hpp"

namespace zorvel {

// A block of document tiles: columns tx0 ... tx1 - 1 of rows ty0 ... ty1 - 1.
struct TileRange {
  std::uint32_t tx0 = 0;
  std::uint32_t ty0 = 0;
  std::uint32_t tx1 = 0;
  std::uint32_t ty1 = 0;

  std::uint32_t columns() const { return tx1 > tx0 ? tx1 - tx0 : 0; }
  std::uint32_t rows() const { return ty1 > ty0 ? ty1 - ty0 : 0; }
  bool empty() const { return columns() == 0 || rows() == 0; }
  friend bool operator==(const TileRange&, const TileRange&) = default;
};

// An RGBA texture on the graphics card, nearest filtering. The handle frees the texture
// when it is dropped.
//
// It holds document tiles in slots of TILE_SIZE x TILE_SIZE texels: slot_columns() across,
// slot_rows() down. Tile (tx, ty) lives in slot (tx mod slot_columns, ty mod slot_rows), so a
// texture smaller than the document holds any window of tiles that fits its slots, and a
// window that moves by a tile only costs the tiles it newly covers. A texture the size of
// the document holds every tile where it lies in the image. It remembers which generation
// of which tile each slot holds, so a changed document costs only its changed tiles.
class Texture {
 public:
  Texture(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  virtual ~Texture() = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // What the toolkit draws with (a GL texture name on the desktop).
  virtual std::uint64_t id() const = 0;

  // Replaces the w x h block at (x, y) with straight-alpha RGBA rows stride bytes apart.
  // The block lies inside the texture.
  virtual void upload_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                             const std::uint8_t* rgba, std::size_t stride) = 0;

  std::uint32_t slot_columns() const;
  std::uint32_t slot_rows() const;
  // The texel of the top-left corner of tile (tx, ty).
  std::uint32_t slot_x(std::uint32_t tx) const;
  std::uint32_t slot_y(std::uint32_t ty) const;

  // Whether windows of the document's tiles can be held: on each axis the texture is as
  // large as the document, or a whole number of tiles smaller.
  bool fits(const paint_core::ImageDocument& document) const;

  // Uploads every tile of the range whose slot does not hold it at its current generation;
  // returns the number of tiles uploaded. Tiles of a document of another size than last
  // time are all uploaded anew. None (nothing uploaded) when the texture does not fit the
  // document, or the range is not inside the document or has more tiles than the slots.
  std::optional<std::size_t> update_tiles(const paint_core::ImageDocument& document, TileRange range);
  // The whole document, into a texture of its size; none when the sizes differ.
  std::optional<std::size_t> update_tiles(const paint_core::ImageDocument& document);

 private:
  static constexpr std::uint64_t NOTHING = ~std::uint64_t{0};
  struct Slot {
    std::uint32_t tx = 0;
    std::uint32_t ty = 0;
    std::uint64_t generation = NOTHING;
  };
  // The tile row a row of slots was last checked for, and the columns then found up to date.
  struct SlotRow {
    std::uint32_t ty = 0;
    std::uint32_t tx0 = 0;
    std::uint32_t tx1 = 0;
    std::uint64_t generation = NOTHING;
  };

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t document_width_ = 0;
  std::uint32_t document_height_ = 0;
  std::vector<Slot> slots_;
  std::vector<SlotRow> slot_rows_;
};

// Answers of the unsaved-changes alert, in the order of its buttons.
enum class CloseAnswer { SaveAndClose, DontSave, Cancel };

struct FileFilter {
  std::string_view name;
  std::vector<std::string_view> extensions;  // without the dot, lower case
};

// An image as plain straight-alpha RGBA rows, top row first.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// An image as another program offers it: its MIME type and its encoded bytes.
struct EncodedImage {
  std::string type;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const EncodedImage&, const EncodedImage&) = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // A texture of the given size whose contents are undefined until uploaded; none when
  // the graphics card refuses it.
  virtual std::unique_ptr<Texture> create_texture(std::uint32_t width, std::uint32_t height) = 0;
  // Physical pixels per logical point.
  virtual float device_scale() const = 0;
  // Raw pointer motion summed over this frame, in physical pixels; none without motion.
  virtual std::optional<std::array<float, 2>> raw_pointer_motion() const = 0;
  // Items dropped onto the window since the last call, in the order given; an item without
  // a path (dropped bytes) is none.
  virtual std::vector<std::optional<std::filesystem::path>> take_dropped_files() = 0;

  // The user asked to close the window during this frame.
  virtual bool close_requested() const = 0;
  virtual void cancel_close() = 0;
  virtual void close_window() = 0;
  virtual void start_window_drag() = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual bool is_maximized() const = 0;

  // Both may be called from any thread while the shell exists; a thread that may outlive it
  // asks through a RepaintLink.
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(double seconds) = 0;

  // The window's title, for the task switcher and the window manager.
  virtual void set_title(const std::string& title) { (void)title; }
};

// The one guard against late repaints. A thread that may outlive the window or whatever
// started it (a decode, an update check, the hand-over listener) asks for frames only
// through a link; the link's owner connects it to a shell and cuts it before that shell or
// the owner goes. The cut waits for a request in progress, and every request after it does
// nothing. Holders share the link, so it outlives the last of them.
class RepaintLink {
 public:
  void connect(Shell& shell);
  void cut();
  // The shell's request_repaint, while connected.
  void request();
  // A request function for threads, holding the link.
  static std::function<void()> requester(std::shared_ptr<RepaintLink> link);

 private:
  std::mutex mutex_;
  Shell* shell_ = nullptr;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Modal panels; none when the user cancels. The save panel's default name may be a path,
  // whose folder the panel then opens in.
  virtual std::optional<std::filesystem::path> open_panel(std::span<const FileFilter> filters) = 0;
  virtual std::optional<std::filesystem::path> save_panel(std::span<const FileFilter> filters,
                                                          std::string_view default_name) = 0;
  // The modal warning with three buttons: save and close (the default), don't save, cancel.
  virtual CloseAnswer unsaved_changes_alert(std::string_view message, std::string_view informative,
                                            std::string_view save_and_close, std::string_view dont_save,
                                            std::string_view cancel) = 0;

  // Replaces the clipboard's contents with the image.
  virtual std::expected<void, std::string> clipboard_write_image(const RgbaImage& image) = 0;
  // The bytes of the first image type the clipboard offers that our readers know (image/png
  // first, then image/bmp, image/jpeg, image/tiff), exactly as offered: decoding them is the
  // decoder's work, never the clipboard's. None when it offers none of them; an error when
  // the clipboard cannot be opened.
  virtual std::expected<std::optional<EncodedImage>, std::string> clipboard_image_bytes() = 0;

  virtual bool is_main_thread() const = 0;
  // Why the panels and the alert cannot be shown at all (their toolkit is missing or does
  // not start), for the status line; none when they can, and after an answer by the user.
  virtual std::optional<std::string> panels_unavailable() { return std::nullopt; }
};

}  // namespace zorvel
