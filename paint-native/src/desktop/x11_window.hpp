#pragma once

// The few things the window needs from X11 directly. Kept apart so Xlib's macros (None,
// Status, Bool, ...) stay out of every other file.

#include <optional>
#include <string>
#include <thread>

struct SDL_Window;

namespace zorvel::desktop {

// The X11 window id, when SDL runs on X11.
std::optional<unsigned long> x11_window_id(SDL_Window* window);

// Asks the window manager to move the window with the pointer (_NET_WM_MOVERESIZE), after
// giving up our pointer grab so it can take it; the left button counts as released from
// then on. False when not on X11 or the window manager does not offer the request.
bool x11_start_move_drag(SDL_Window* window);

// Sets the window's title as UTF-8 in both the EWMH name and the ICCCM name, which
// SDL leaves partly to the process locale (a "C" locale garbles anything beyond ASCII).
void x11_set_title(SDL_Window* window, const std::string& title);

// The X resource database as the server holds it now (xrdb may have changed it since we
// connected); none when not on X11 or when no database is set.
std::optional<std::string> x11_resources(SDL_Window* window);

// Loading the GL driver is the longest step before the first frame (with a software
// renderer it brings the LLVM JIT: about 50 ms here) and needs nothing of the window's.
// This loads it for the default screen on a helper thread, over a connection of its own,
// while SDL starts; the window's context then finds it loaded. Keep the object until that
// context exists: the helper's connection holds the driver until then. Does nothing when
// there is no X display.
class GlDriverWarmUp {
 public:
  GlDriverWarmUp();
  ~GlDriverWarmUp();
  GlDriverWarmUp(const GlDriverWarmUp&) = delete;
  GlDriverWarmUp& operator=(const GlDriverWarmUp&) = delete;

 private:
  void* display_ = nullptr;  // Display*, kept out of this header
  std::thread thread_;
};

}  // namespace zorvel::desktop
