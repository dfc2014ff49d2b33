#pragma once

// The few things the window needs from X11 directly. Kept apart so Xlib's macros (None,
// Status, Bool, ...) stay out of every other file.

#include <optional>
#include <string>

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

}  // namespace zorvel::desktop
