#pragma once

// Scripted stand-ins for the window and the desktop: answers come from queues set up by
// the test, and every call is recorded. An empty answer queue means the user cancels.

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace zorvel::testing {

// Every tile distinct, as after opening a photo. Red and green count across and down, blue
// tells which 256-pixel block of a 4096-pixel square a pixel lies in.
inline paint_core::ImageDocument patterned_document(std::uint32_t width, std::uint32_t height) {
  // value() throws if the document cannot be made, so a bad size ends the test here.
  auto document = paint_core::ImageDocument::with_size(width, height).value();
  std::vector<std::uint8_t> row(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(x);
      row[x * 4 + 1] = static_cast<std::uint8_t>(y);
      // Column block in the low four bits, row block in the high four. Pixel (300, 600) lies in
      // blocks 1 and 2, so blue is 1 | 2 << 4 = 33, with red 44 and green 88. From 4096 pixels on,
      // the pattern repeats.
      row[x * 4 + 2] = static_cast<std::uint8_t>(((x >> 8) & 15) | ((y >> 8) & 15) << 4);
      row[x * 4 + 3] = 255;
    }
    document.write_row(y, 0, width, row.data());
  }
  return document;
}

class FakeTexture : public Texture {
 public:
  struct Upload {
    std::uint32_t x, y, w, h;
  };

  FakeTexture(std::uint32_t width, std::uint32_t height, std::uint64_t id) : Texture(width, height), id_(id) {}
  std::uint64_t id() const override { return id_; }
  void upload_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                     std::size_t stride) override {
    // Checked before anything is recorded, so a refused upload leaves both uploads and texels as
    // they were.
    if (x + w > width() || y + h > height()) throw std::out_of_range("upload outside the texture");
    uploads.push_back({x, y, w, h});
    // The texels are kept, so tests can read what the screen shows; copying every row also
    // makes a bad pointer or stride show up under the address sanitizer.
    if (texels.empty()) texels.assign(std::size_t{width()} * height() * 4, 0);
    for (std::uint32_t row = 0; row < h; ++row) {
      // The source advances by stride bytes a row, the destination by the texture's full width. In
      // a texture 4 wide, a block at (1, 2) starts at byte (2 * 4 + 1) * 4 = 36, and its next row
      // at 52.
      std::memcpy(&texels[(std::size_t{y + row} * width() + x) * 4], rgba + row * stride, std::size_t{w} * 4);
    }
  }
  paint_core::Rgba texel(std::uint32_t x, std::uint32_t y) const {
    // Before the first upload there is nothing to index, so any coordinates give a
    // value-initialised colour.
    if (texels.empty()) return {};
    const std::uint8_t* p = &texels.at((std::size_t{y} * width() + x) * 4);
    return {p[0], p[1], p[2], p[3]};
  }

  std::vector<Upload> uploads;
  std::vector<std::uint8_t> texels;  // RGBA rows; empty until the first upload

 private:
  std::uint64_t id_;
};

class ScriptedShell : public Shell {
 public:
  std::unique_ptr<Texture> create_texture(std::uint32_t width, std::uint32_t height) override {
    // Incremented before use, so ids start at 1 and none is repeated within one shell; the counter
    // is also the last id given out.
    return std::make_unique<FakeTexture>(width, height, ++textures_created);
  }
  float device_scale() const override { return scale; }
  std::optional<std::array<float, 2>> raw_pointer_motion() const override { return motion; }
  // Leaves the list empty, so each drop is delivered once.
  std::vector<std::optional<std::filesystem::path>> take_dropped_files() override { return std::exchange(dropped, {}); }
  bool close_requested() const override { return close_request; }
  // close_request stays as the test set it; a test that plays on after a refused close must clear
  // it itself.
  void cancel_close() override { ++cancel_close_calls; }
  void close_window() override { ++close_window_calls; }
  void start_window_drag() override { ++window_drags; }
  void set_maximized(bool value) override { maximized = value; }
  bool is_maximized() const override { return maximized; }
  void request_repaint() override { ++repaints; }
  void set_title(const std::string& text) override { title = text; }
  void request_repaint_after(double seconds) override {
    // push_back may move the whole vector, so calls from several threads must take turns. A test
    // reading repaint_after while other threads may still call needs this mutex too.
    std::lock_guard lock(mutex);
    repaint_after.push_back(seconds);
  }

  float scale = 1.0f;
  std::optional<std::array<float, 2>> motion;
  std::vector<std::optional<std::filesystem::path>> dropped;
  bool close_request = false;
  std::string title;
  bool maximized = false;
  int cancel_close_calls = 0;
  int close_window_calls = 0;
  int window_drags = 0;
  std::uint64_t textures_created = 0;
  std::atomic<int> repaints{0};
  std::mutex mutex;
  std::vector<double> repaint_after;
};

class ScriptedDesktop : public Desktop {
 public:
  struct SavePanelCall {
    std::vector<std::string> filter_names;
    std::string default_name;
  };
  struct AlertCall {
    std::string message, informative, save_and_close, dont_save, cancel;
  };

  std::optional<std::filesystem::path> open_panel(std::span<const FileFilter> filters) override {
    open_panel_calls.push_back(names(filters));
    return next(open_answers);
  }
  std::optional<std::filesystem::path> save_panel(std::span<const FileFilter> filters,
                                                  std::string_view default_name) override {
    save_panel_calls.push_back({names(filters), std::string(default_name)});
    return next(save_answers);
  }
  CloseAnswer unsaved_changes_alert(std::string_view message, std::string_view informative,
                                    std::string_view save_and_close, std::string_view dont_save,
                                    std::string_view cancel) override {
    alert_calls.push_back({std::string(message), std::string(informative), std::string(save_and_close),
                           std::string(dont_save), std::string(cancel)});
    // The call is already recorded by now, so an alert answered by default still shows up in
    // alert_calls.
    if (alert_answers.empty()) return CloseAnswer::Cancel;
    const CloseAnswer answer = alert_answers.front();
    alert_answers.pop_front();
    return answer;
  }

  std::expected<void, std::string> clipboard_write_image(const RgbaImage& image) override {
    if (write_error) return std::unexpected(*write_error);
    written = image;
    ++writes;
    // What is copied is offered back as PNG, as the desktop's clipboard does.
    if (auto document = paint_core::ImageDocument::from_rgba(image.width, image.height, image.bytes)) {
      offered = EncodedImage{"image/png", document->encode(paint_core::ImageFormat::Png).value()};
    }
    return {};
  }
  std::expected<std::optional<EncodedImage>, std::string> clipboard_image_bytes() override { return offered; }
  bool is_main_thread() const override { return main_thread; }
  std::optional<std::string> panels_unavailable() override { return unavailable; }

  std::deque<std::optional<std::filesystem::path>> open_answers;
  std::deque<std::optional<std::filesystem::path>> save_answers;
  // What panels_unavailable says: the panels and the alert answer as cancelled meanwhile.
  std::optional<std::string> unavailable;
  std::deque<CloseAnswer> alert_answers;
  std::vector<std::vector<std::string>> open_panel_calls;
  std::vector<SavePanelCall> save_panel_calls;
  std::vector<AlertCall> alert_calls;

  std::optional<std::string> write_error;
  std::optional<RgbaImage> written;
  int writes = 0;
  // What the clipboard offers a paste: none (text, or nothing), an image's bytes, or an error.
  std::expected<std::optional<EncodedImage>, std::string> offered{std::nullopt};
  bool main_thread = true;

 private:
  static std::vector<std::string> names(std::span<const FileFilter> filters) {
    std::vector<std::string> out;
    for (const FileFilter& filter : filters) out.emplace_back(filter.name);
    return out;
  }
  // A queued nullopt cancels one panel and is used up, so a test can script a cancel followed by a
  // choice.
  static std::optional<std::filesystem::path> next(std::deque<std::optional<std::filesystem::path>>& answers) {
    if (answers.empty()) return std::nullopt;
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

}  // namespace zorvel::testing
