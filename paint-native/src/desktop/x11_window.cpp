#include "desktop/x11_window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <GL/glx.h>

#include <cstdlib>
#include <system_error>

namespace zorvel::desktop {

namespace {

struct X11Handles {
  Display* display;
  Window window;
};

std::optional<X11Handles> x11_handles(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return std::nullopt;
  if (info.subsystem != SDL_SYSWM_X11 || info.info.x11.display == nullptr) return std::nullopt;
  return X11Handles{info.info.x11.display, info.info.x11.window};
}

// Whether the running window manager lists the atom in _NET_SUPPORTED.
bool window_manager_supports(Display* display, Atom wanted) {
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM, &type,
                                        &format, &count, &remaining, &data);
  bool found = false;
  if (status == Success && data != nullptr && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

std::optional<unsigned long> x11_window_id(SDL_Window* window) {
  const auto handles = x11_handles(window);
  if (!handles) return std::nullopt;
  return static_cast<unsigned long>(handles->window);
}

bool x11_start_move_drag(SDL_Window* window) {
  const auto handles = x11_handles(window);
  if (!handles) return false;
  Display* display = handles->display;
  const Atom move_resize = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
  if (!window_manager_supports(display, move_resize)) return false;

  Window root = DefaultRootWindow(display);
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, handles->window, &root, &child, &root_x, &root_y, &window_x, &window_y, &mask);

  // The window manager cannot grab the pointer while we (or the implicit button grab) hold it.
  SDL_CaptureMouse(SDL_FALSE);
  XUngrabPointer(display, CurrentTime);

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = handles->window;
  event.xclient.message_type = move_resize;
  event.xclient.format = 32;
  event.xclient.data.l[0] = root_x;
  event.xclient.data.l[1] = root_y;
  event.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
  event.xclient.data.l[3] = Button1;
  event.xclient.data.l[4] = 1;  // source: a normal application
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);

  // The window manager takes the release of the button too. SDL would then still think it
  // held, and swallow the next press as a repeat of a state it already has.
  XEvent release{};
  release.xbutton.type = ButtonRelease;
  release.xbutton.window = handles->window;
  release.xbutton.root = root;
  release.xbutton.time = CurrentTime;
  release.xbutton.x = window_x;
  release.xbutton.y = window_y;
  release.xbutton.x_root = root_x;
  release.xbutton.y_root = root_y;
  release.xbutton.state = Button1Mask;
  release.xbutton.button = Button1;
  release.xbutton.same_screen = True;
  XSendEvent(display, handles->window, False, ButtonReleaseMask, &release);
  XFlush(display);
  return true;
}

void x11_set_title(SDL_Window* window, const std::string& title) {
  const auto handles = x11_handles(window);
  if (!handles) return;
  Display* display = handles->display;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(title.size());
  for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME", "WM_NAME", "WM_ICON_NAME"}) {
    XChangeProperty(display, handles->window, XInternAtom(display, name, False), utf8, 8, PropModeReplace, bytes,
                    length);
  }
  XFlush(display);
}

std::optional<std::string> x11_resources(SDL_Window* window) {
  const auto handles = x11_handles(window);
  if (!handles) return std::nullopt;
  Display* display = handles->display;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The database lives on the first screen's root window; 1 MiB of it is more than any holds.
  const int status = XGetWindowProperty(display, RootWindow(display, 0), XA_RESOURCE_MANAGER, 0, 1L << 18, False,
                                        XA_STRING, &type, &format, &count, &remaining, &data);
  std::optional<std::string> text;
  if (status == Success && data != nullptr && type == XA_STRING && format == 8) {
    text.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

GlDriverWarmUp::GlDriverWarmUp() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return;
  // Two threads use Xlib from here on: this must come before any other Xlib call.
  if (XInitThreads() == 0) return;
  try {
    thread_ = std::thread([this] {
      Display* display = XOpenDisplay(nullptr);
      if (display == nullptr) return;
      display_ = display;
      // Asking the screen's GLX extensions makes the vendor library set up the screen, which
      // loads and starts its driver.
      glXQueryExtensionsString(display, DefaultScreen(display));
    });
  } catch (const std::system_error&) {
    // No thread to be had: the window loads the driver itself, as it always could.
    return;
  }
}

GlDriverWarmUp::~GlDriverWarmUp() {
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace zorvel::desktop
