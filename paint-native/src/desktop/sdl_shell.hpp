#pragma once

// The window: SDL2 with an OpenGL 3 context and Dear ImGui on top. `run` opens it, builds
// the application through the creator and drives its frames until the window closes.
//
//   auto result = zorvel::desktop::run(options, [&](Shell& shell, Desktop& desktop) {
//     auto app = std::shared_ptr<PaintApp>(PaintApp::new_with_initial_path(shell, desktop, path));
//     return FrameHooks{.raw_input_hook = [app](Shell&) { app->raw_input_hook(); },
//                       .update = [app](Shell&, const FrameKeys& keys) { app->update(keys, layout); }};
//   });
//   if (!result) { std::cerr << "Error: " << result.error() << '\n'; return 1; }

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/input.hpp"
#include "app/shell.hpp"

namespace zorvel::desktop {

struct WindowOptions {
  std::string title = "Zorvel";
  // Logical points.
  int width = 1100;
  int height = 760;
  int min_width = 760;
  int min_height = 520;
  std::optional<RgbaImage> icon;
};

// What the application does in a frame. Every hook is optional.
struct FrameHooks {
  // Between frames, outside ImGui's frame: the only place to change the font atlas (the
  // shell rebuilds the font texture when the atlas is no longer built).
  std::function<void(Shell&)> before_frame;
  // Inside the frame, before update: dropped files are waiting in take_dropped_files.
  std::function<void(Shell&)> raw_input_hook;
  // The frame itself, with the keys pressed since the last frame.
  std::function<void(Shell&, const FrameKeys&)> update;
};

// Called once the window, the GL context and ImGui's context exist (fonts and image loaders
// can be set up here). Whatever the hooks own is dropped before the GL context goes away.
using AppCreator = std::function<FrameHooks(Shell&, Desktop&)>;

// Runs until the window closes. The error says why the window, the GL context or the
// renderer could not be made; the caller reports it and exits with status 1.
// The program's hand-over listener, if it serves, is stopped before the window goes; a
// hand-over it confirmed while the window was deciding to close gets a frame first, and
// the window stays.
std::expected<void, std::string> run(const WindowOptions& options, const AppCreator& create);

// Asks the window for a frame. From any thread, also before the window exists or after it
// is gone, when it does nothing: the first frame comes anyway.
void request_window_repaint();

}  // namespace zorvel::desktop
