#pragma once

// The desktop on Linux: GTK 3 file choosers, the unsaved-changes alert and the clipboard.
// GTK starts on first need; when it cannot (no display), panels answer "cancelled" and the
// clipboard reports an error. GTK runs on the main thread only.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/shell.hpp"

namespace zorvel::desktop {

// True when the environment names a D-Bus session bus (DBUS_SESSION_BUS_ADDRESS, or
// $XDG_RUNTIME_DIR/bus exists); without one, D-Bus would try to start a bus of its own.
bool session_bus_named();

// GTK's file filter globs are case-sensitive: "png" becomes "*.[pP][nN][gG]".
std::string case_insensitive_glob(std::string_view extension);

// GTK's save panel returns a typed name as it is; "picture" with the PNG filter selected
// becomes "picture.png". A name that already ends in an extension of any of the filters (in
// any letter case) is kept; any other gets the first extension of the selected filter (the
// first filter when the index is out of range). A leading dot is part of the name.
std::filesystem::path path_with_filter_extension(const std::filesystem::path& path, std::span<const FileFilter> filters,
                                                 std::size_t selected);

// A button label or message GTK itself ships ("_Cancel", "_Open", "_Save", "_Replace"), in
// the desktop's language from GTK's own translations; the text as given when there is none.
// Labels GTK does not ship stay in English.
std::string gtk_text(const char* text);

// The image types a paste takes, in the order it prefers them.
inline constexpr std::string_view CLIPBOARD_IMAGE_TYPES[] = {"image/png", "image/bmp", "image/jpeg", "image/tiff"};
// The first of them among the types the clipboard offers.
std::optional<std::string_view> first_known_image_type(std::span<const std::string> offered);

class GtkDesktop final : public Desktop {
 public:
  // The constructing thread is the main thread.
  GtkDesktop();

  std::optional<std::filesystem::path> open_panel(std::span<const FileFilter> filters) override;
  std::optional<std::filesystem::path> save_panel(std::span<const FileFilter> filters,
                                                  std::string_view default_name) override;
  CloseAnswer unsaved_changes_alert(std::string_view message, std::string_view informative,
                                    std::string_view save_and_close, std::string_view dont_save,
                                    std::string_view cancel) override;
  std::expected<void, std::string> clipboard_write_image(const RgbaImage& image) override;
  std::expected<std::optional<EncodedImage>, std::string> clipboard_image_bytes() override;
  bool is_main_thread() const override;
  std::optional<std::string> panels_unavailable() override;

  // Text for the toolkit's text fields goes through the same clipboard as the images, so
  // that one owner in this process answers for both. None / false: GTK is not available.
  std::optional<std::string> clipboard_text();
  bool set_clipboard_text(const std::string& text);

  // Runs GTK's pending work (answering other programs that read our clipboard). False
  // when GTK was never started, so the caller need not wake up for it.
  bool pump();

  // Dialogs stay above this X11 window.
  void set_parent_window(std::optional<unsigned long> x11_window) { parent_window_ = x11_window; }
  // Called around every modal dialog: before, so the window gives up a pointer grab the
  // dialog needs; after, because input sent to the window meanwhile is stale.
  void set_modal_hooks(std::function<void()> before_modal, std::function<void()> after_modal) {
    before_modal_ = std::move(before_modal);
    after_modal_ = std::move(after_modal);
  }

 private:
  // Starts GTK if needed; false when it cannot run here or now.
  bool ready();
  std::optional<std::filesystem::path> run_file_chooser(bool save, std::span<const FileFilter> filters,
                                                        std::string_view default_name);
  // Asked when the save panel's name was completed with an extension and that file exists.
  bool confirm_replace(const std::filesystem::path& path);
  void start_modal();
  void finish_modal();

  std::thread::id main_thread_;
  std::optional<unsigned long> parent_window_;
  std::function<void()> before_modal_;
  std::function<void()> after_modal_;
};

}  // namespace zorvel::desktop
