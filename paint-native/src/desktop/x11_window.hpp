#pragma once

// The few things the window needs from X11 directly. Kept apart so Xlib's macros (None,
// Status, Bool, ...) stay out of every other file.

#include <optional>

struct SDL_Window;

namespace zorvel::desktop {

// The X11 window id, when SDL runs on X11.
std::optional<unsigned long> x11_window_id(SDL_Window* window);

// Asks the window manager to move the window with the pointer (_NET_WM_MOVERESIZE), after
// giving up our pointer grab so it can take it; the left button counts as released from
// then on. False when not on X11 or the window manager does not offer the request.
bool x11_start_move_drag(SDL_Window* window);

}  // namespace zorvel::desktop
