#include "desktop/sdl_shell.hpp"

#include <SDL.h>
#include <dlfcn.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/document_events.hpp"
#include "desktop/display_scale.hpp"
#include "desktop/gtk_desktop.hpp"
#include "desktop/handover.hpp"
#include "desktop/input_glue.hpp"
#include "desktop/renderer.hpp"
#include "desktop/repeated_frames.hpp"
#include "desktop/x11_window.hpp"

namespace zorvel::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A bus address that no connection reaches.
constexpr const char* NO_SESSION_BUS = "unix:path=/nonexistent/zorvel-no-session-bus";

// D-Bus keeps the session bus address it read for the life of the process: once SDL is up
// with no connection left open, it is made to forget it, so that a later user (GTK's
// accessibility bridge) looks the bus up again as it would have.
void forget_session_bus_address() {
  using Shutdown = void();
  if (auto* shutdown = reinterpret_cast<Shutdown*>(dlsym(RTLD_DEFAULT, "dbus_shutdown"))) shutdown();
}

// The system's cursor for each of ImGui's.
constexpr std::pair<ImGuiMouseCursor_, SDL_SystemCursor> SYSTEM_CURSORS[] = {
    {ImGuiMouseCursor_Arrow, SDL_SYSTEM_CURSOR_ARROW},
    {ImGuiMouseCursor_TextInput, SDL_SYSTEM_CURSOR_IBEAM},
    {ImGuiMouseCursor_ResizeAll, SDL_SYSTEM_CURSOR_SIZEALL},
    {ImGuiMouseCursor_ResizeNS, SDL_SYSTEM_CURSOR_SIZENS},
    {ImGuiMouseCursor_ResizeEW, SDL_SYSTEM_CURSOR_SIZEWE},
    {ImGuiMouseCursor_ResizeNESW, SDL_SYSTEM_CURSOR_SIZENESW},
    {ImGuiMouseCursor_ResizeNWSE, SDL_SYSTEM_CURSOR_SIZENWSE},
    {ImGuiMouseCursor_Hand, SDL_SYSTEM_CURSOR_HAND},
    {ImGuiMouseCursor_NotAllowed, SDL_SYSTEM_CURSOR_NO},
};

// The window's repaint requests and the time of the next requested frame. Reached only
// through the open window: a thread that may outlive it asks through a RepaintLink
// (app/shell.hpp), which run() cuts before the window goes.
class RepaintPort {
 public:
  void open(Uint32 repaint_event, Uint32 wake_event) {
    std::lock_guard lock(mutex_);
    repaint_event_ = repaint_event;
    wake_event_ = wake_event;
    main_thread_ = std::this_thread::get_id();
    deadline_.reset();
  }
  void request() {
    std::lock_guard lock(mutex_);
    push(repaint_event_);
  }
  void request_after(double seconds) {
    if (!(seconds > 0.0)) {  // also NaN
      request();
      return;
    }
    // Far enough for any wait, small enough for the clock's arithmetic.
    const double capped = std::min(seconds, 1.0e9);
    const auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
    std::lock_guard lock(mutex_);
    if (deadline_ && *deadline_ <= when) return;
    deadline_ = when;
    // The main thread computes its next wait after the frame; another thread must wake it.
    if (std::this_thread::get_id() != main_thread_) push(wake_event_);
  }
  // True once when the requested time has come.
  bool take_due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!deadline_ || *deadline_ > now) return false;
    deadline_.reset();
    return true;
  }
  std::optional<Clock::time_point> deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_;
  }

 private:
  void push(Uint32 type) {
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
  }

  mutable std::mutex mutex_;
  Uint32 repaint_event_ = 0;
  Uint32 wake_event_ = 0;
  std::thread::id main_thread_;
  std::optional<Clock::time_point> deadline_;
};

RepaintPort& repaint_port() {
  static RepaintPort port;
  return port;
}

// What the desktop's own threads (the hand-over listener, the decode of the file given at
// launch) ask for frames through: connected while the window is open. Never destroyed, as
// those threads may still call while the process exits.
RepaintLink& window_link() {
  static auto* const link = new RepaintLink;
  return *link;
}

class SdlShell final : public Shell {
 public:
  SdlShell() = default;
  SdlShell(const SdlShell&) = delete;
  SdlShell& operator=(const SdlShell&) = delete;

  std::expected<void, std::string> open(const WindowOptions& options, const RendererChoice& choice);
  // Releases the window, the renderer and ImGui.
  void close_down();

  // Returns when a frame is due: input, a repaint request, a follow-up frame. Runs pump
  // (GTK's work) after every wake-up and at least every 100 ms while it reports work.
  void wait_for_frame(const std::function<bool()>& pump);
  void begin_frame();
  void end_frame();
  bool should_close() const { return close_requested_ && !close_cancelled_; }
  const FrameKeys& keys() const { return keys_; }
  SDL_Window* window() const { return window_; }
  // Takes the window off the screen; it is destroyed later, in close_down.
  void hide() {
    if (window_ != nullptr) SDL_HideWindow(window_);
  }
  // Something else took the pointer and keyboard: whatever ImGui thinks held was released elsewhere.
  void release_input() { glue_.release_all(ImGui::GetIO()); }
  // A pointer grab of ours would keep every click from a dialog.
  void release_pointer() {
    if (captured_) SDL_CaptureMouse(SDL_FALSE);
    captured_ = false;
  }
  // After a modal dialog: clicks and keys sent to the window while it was up must not act now.
  void after_modal() {
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_KEYDOWN, SDL_MOUSEWHEEL);
    release_input();
  }

  void set_text_clipboard(std::function<bool(const std::string&)> set,
                          std::function<std::optional<std::string>()> get) {
    set_text_ = std::move(set);
    get_text_ = std::move(get);
  }

  std::unique_ptr<Texture> create_texture(std::uint32_t width, std::uint32_t height) override;
  float device_scale() const override { return scale_; }
  std::optional<std::array<float, 2>> raw_pointer_motion() const override { return raw_motion_; }
  std::vector<std::optional<fs::path>> take_dropped_files() override { return std::exchange(dropped_, {}); }
  bool close_requested() const override { return close_requested_; }
  void cancel_close() override { close_cancelled_ = true; }
  void close_window() override {
    // Like a close from the window manager, the request arrives with the next frame.
    close_window_pending_ = true;
    follow_ups_ = std::max(follow_ups_, 1);
  }
  void start_window_drag() override;
  void set_maximized(bool maximized) override {
    if (window_ == nullptr) return;
    if (maximized) {
      SDL_MaximizeWindow(window_);
    } else {
      SDL_RestoreWindow(window_);
    }
  }
  bool is_maximized() const override {
    return window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0;
  }
  void request_repaint() override { repaint_port().request(); }
  void request_repaint_after(double seconds) override { repaint_port().request_after(seconds); }
  void set_title(const std::string& title) override {
    if (window_ == nullptr) return;
    SDL_SetWindowTitle(window_, title.c_str());
    x11_set_title(window_, title);
  }

 private:
  struct PointerFollow {
    int window_x, window_y, pointer_x, pointer_y;
  };

  void take(const SDL_Event& event);
  // The device scale for the window where it is now; true when it changed.
  bool refresh_scale();
  // Gives the hidden window just made its sizes in points times the desktop's scale.
  void size_for_scale(const WindowOptions& options);
  // After a move to another screen or a new desktop scale: the window keeps its size in points.
  void follow_scale();
  // Points in SDL's window coordinates at the current scale.
  int units(int points) const { return static_cast<int>(std::lround(static_cast<float>(points) * units_per_point_)); }
  void update_cursor();
  SDL_Cursor* system_cursor(ImGuiMouseCursor cursor);
  void follow_pointer();
  static void set_clipboard_text(void* user_data, const char* text);
  static const char* get_clipboard_text(void* user_data);

  std::expected<void, std::string> start_renderer(const WindowOptions& options, const RendererChoice& choice);
  SDL_Window* create_window(const WindowOptions& options, RendererKind kind);

  SDL_Window* window_ = nullptr;
  bool imgui_started_ = false;
  std::unique_ptr<Renderer> renderer_;
  Uint32 wake_event_ = 0;
  InputGlue glue_;
  FrameKeys keys_;
  RepeatedFrames repeated_frames_;
  std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors_{};
  ImGuiMouseCursor shown_cursor_ = ImGuiMouseCursor_COUNT;
  bool captured_ = false;
  std::vector<std::optional<fs::path>> dropped_;
  std::optional<std::array<float, 2>> raw_motion_;
  float scale_ = 1.0f;
  // SDL's window coordinates per point: the scale on X11, where SDL counts pixels; 1 where
  // the system scales the window itself and SDL counts points.
  float units_per_point_ = 1.0f;
  int min_width_ = 0;  // points
  int min_height_ = 0;
  bool close_requested_ = false;
  bool close_cancelled_ = false;
  bool close_window_pending_ = false;
  int follow_ups_ = 0;
  bool shown_ = false;
  Uint64 last_counter_ = 0;
  std::optional<PointerFollow> pointer_follow_;
  std::function<bool(const std::string&)> set_text_;
  std::function<std::optional<std::string>()> get_text_;
  std::string clipboard_text_;
};

std::string sdl_error(std::string_view what) { return std::string(what) + ": " + SDL_GetError(); }

void set_window_icon(SDL_Window* window, const RgbaImage& icon) {
  const std::uint64_t needed = std::uint64_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 || icon.bytes.size() < needed) {
    return;
  }
#if SDL_BYTEORDER == SDL_BIG_ENDIAN
  const Uint32 masks[4] = {0xff000000, 0x00ff0000, 0x0000ff00, 0x000000ff};
#else
  const Uint32 masks[4] = {0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000};
#endif
  // SDL only reads the pixels; it copies them into the window property.
  SDL_Surface* surface = SDL_CreateRGBSurfaceFrom(
      const_cast<std::uint8_t*>(icon.bytes.data()), static_cast<int>(icon.width), static_cast<int>(icon.height), 32,
      static_cast<int>(icon.width * 4), masks[0], masks[1], masks[2], masks[3]);
  if (surface == nullptr) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

SDL_Window* SdlShell::create_window(const WindowOptions& options, RendererKind kind) {
  SDL_Window* window = SDL_CreateWindow(
      options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width, options.height,
      prepare_window_flags(kind) | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
  if (window == nullptr) return nullptr;
  SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);
  if (options.icon) set_window_icon(window, *options.icon);
  return window;
}

// GL where it was chosen and can be had; otherwise the CPU renderer, in a window made anew
// without GL when the first one was made for it (still hidden: nobody sees the change).
std::expected<void, std::string> SdlShell::start_renderer(const WindowOptions& options, const RendererChoice& choice) {
  if (choice.kind == RendererKind::Gl && window_ != nullptr) {
    // Chosen for the render node alone: a GL that rasterises on the CPU is not taken.
    auto gl = make_gl_renderer(window_, !choice.forced);
    if (gl) {
      renderer_ = std::move(*gl);
      return {};
    }
    if (choice.forced) std::cerr << "ZORVEL_RENDERER=gl: " << gl.error() << "; drawing on the CPU\n";
  } else if (choice.kind == RendererKind::Gl && choice.forced) {
    std::cerr << "ZORVEL_RENDERER=gl: " << SDL_GetError() << "; drawing on the CPU\n";
  }
  if (window_ == nullptr || choice.kind == RendererKind::Gl) {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    window_ = create_window(options, RendererKind::Cpu);
    if (window_ == nullptr) return std::unexpected(sdl_error("cannot create the window"));
    size_for_scale(options);
  }
  auto cpu = make_cpu_renderer(window_);
  if (!cpu) return std::unexpected(cpu.error());
  renderer_ = std::move(*cpu);
  return {};
}

std::expected<void, std::string> SdlShell::open(const WindowOptions& options, const RendererChoice& choice) {
  // A SIGTERM ends the process as it should, instead of becoming a close the user could refuse.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The window's close already says it all; a second SDL_QUIT would ask twice.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // A paint program is no game: the screen saver and the compositor keep working.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // Only a desktop will do: without one SDL would fall back to an invisible offscreen window
  // and the program would run unseen. SDL_VIDEODRIVER in the environment still wins.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, std::getenv("WAYLAND_DISPLAY") != nullptr ? "x11,wayland" : "x11");
  // Where no session bus is named, SDL's input-method support would have D-Bus start one
  // (a fork and an exec of dbus-launch before the first frame) for a bus that no input method
  // is on. Pointed at none for SDL's start only: a named bus is used as always, and GTK and
  // the processes started later see the environment as it was.
  const bool no_session_bus = !session_bus_named();
  if (no_session_bus) setenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS, 1);
  const int started = SDL_Init(SDL_INIT_VIDEO);
  if (no_session_bus) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    forget_session_bus_address();
  }
  if (started != 0) return std::unexpected(sdl_error("cannot open a window on this display"));

  const Uint32 events = SDL_RegisterEvents(2);
  if (events == static_cast<Uint32>(-1)) return std::unexpected(sdl_error("cannot register events"));
  glue_ = InputGlue(events);
  wake_event_ = events + 1;
  repaint_port().open(events, wake_event_);

  // A window made for GL fails where the display has no GLX; the CPU renderer makes its own.
  window_ = create_window(options, choice.kind);
  if (window_ != nullptr) size_for_scale(options);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  imgui_started_ = true;
  ImGuiIO& io = ImGui::GetIO();
  // Nothing is remembered between runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendPlatformName = "zorvel_sdl2";
  io.BackendPlatformUserData = this;
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  io.ClipboardUserData = this;
  io.SetClipboardTextFn = &SdlShell::set_clipboard_text;
  io.GetClipboardTextFn = &SdlShell::get_clipboard_text;
  io.ImeSetInputScreenPosFn = [](int x, int y) {
    // ImGui gives points; SDL wants its window coordinates.
    const float units = static_cast<SdlShell*>(ImGui::GetIO().BackendPlatformUserData)->units_per_point_;
    SDL_Rect rect{static_cast<int>(std::lround(static_cast<float>(x) * units)),
                  static_cast<int>(std::lround(static_cast<float>(y) * units)), 1, 1};
    SDL_SetTextInputRect(&rect);
  };
  const std::pair<ImGuiKey_, SDL_Scancode> keys[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},
      {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},
      {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},
      {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN},
      {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},
      {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
      {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
      {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
      {ImGuiKey_Space, SDL_SCANCODE_SPACE},
      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
      {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},
      {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},
      {ImGuiKey_X, SDL_SCANCODE_X},
      {ImGuiKey_Y, SDL_SCANCODE_Y},
      {ImGuiKey_Z, SDL_SCANCODE_Z},
  };
  for (const auto& [imgui_key, scancode] : keys) io.KeyMap[imgui_key] = scancode;

  if (auto started = start_renderer(options, choice); !started) return started;

  // The window is shown once its first frame is drawn (end_frame), so it never appears
  // black; that frame runs at once, without waiting for an event.
  follow_ups_ = 1;
  return {};
}

void SdlShell::close_down() {
  set_text_ = {};
  get_text_ = {};
  renderer_.reset();
  if (imgui_started_) ImGui::DestroyContext();
  imgui_started_ = false;
  for (SDL_Cursor*& cursor : cursors_) {
    if (cursor != nullptr) SDL_FreeCursor(cursor);
    cursor = nullptr;
  }
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  window_ = nullptr;
  // SDL stays initialised: the process ends next, and quitting would unload the GL driver,
  // whose leftovers the leak checker then reports as leaks of an unknown module.
}

void SdlShell::take(const SDL_Event& event) {
  // A wake-up only makes the loop look at the repaint deadline again.
  if (event.type == wake_event_) return;
  // Shown, uncovered, resized: what the screen holds may not be the last frame any more.
  if (event.type == SDL_WINDOWEVENT) {
    repeated_frames_.invalidate();
    const Uint8 what = event.window.event;
    if (renderer_ && (what == SDL_WINDOWEVENT_EXPOSED || what == SDL_WINDOWEVENT_SHOWN ||
                      what == SDL_WINDOWEVENT_SIZE_CHANGED || what == SDL_WINDOWEVENT_RESIZED)) {
      renderer_->screen_lost();
    }
    if (what == SDL_WINDOWEVENT_DISPLAY_CHANGED || what == SDL_WINDOWEVENT_MOVED ||
        what == SDL_WINDOWEVENT_SIZE_CHANGED) {
      follow_scale();
    }
  }
  glue_.push(event);
}

void SdlShell::size_for_scale(const WindowOptions& options) {
  min_width_ = options.min_width;
  min_height_ = options.min_height;
  // The sizes are points: on a screen of another scale the hidden window takes its size in
  // pixels before it is first shown.
  refresh_scale();
  if (units_per_point_ == 1.0f) return;
  SDL_SetWindowMinimumSize(window_, units(min_width_), units(min_height_));
  // Larger than the screen it would be cut off; never smaller than the minimum, though.
  int width = units(options.width);
  int height = units(options.height);
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(std::max(SDL_GetWindowDisplayIndex(window_), 0), &usable) == 0 && usable.w > 0 &&
      usable.h > 0) {
    width = std::max(std::min(width, usable.w), units(min_width_));
    height = std::max(std::min(height, usable.h), units(min_height_));
  }
  SDL_SetWindowSize(window_, width, height);
  SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

bool SdlShell::refresh_scale() {
  int width = 0;
  int height = 0;
  int drawable_width = 0;
  int drawable_height = 0;
  SDL_GetWindowSize(window_, &width, &height);
  SDL_GL_GetDrawableSize(window_, &drawable_width, &drawable_height);
  const float before = scale_;
  if (width > 0 && drawable_width > width) {
    scale_ = static_cast<float>(drawable_width) / static_cast<float>(width);
    units_per_point_ = 1.0f;
  } else {
    scale_ = desktop_display_scale(window_);
    units_per_point_ = scale_;
  }
  return scale_ != before;
}

void SdlShell::follow_scale() {
  if (window_ == nullptr) return;
  const float units_before = units_per_point_;
  if (!refresh_scale()) return;
  // The font atlas and the icons follow with the next frame.
  follow_ups_ = std::max(follow_ups_, 1);
  if (units_per_point_ == units_before || is_maximized()) return;
  int width = 0;
  int height = 0;
  SDL_GetWindowSize(window_, &width, &height);
  const float resize = units_per_point_ / units_before;
  SDL_SetWindowMinimumSize(window_, units(min_width_), units(min_height_));
  SDL_SetWindowSize(window_, static_cast<int>(std::lround(static_cast<float>(width) * resize)),
                    static_cast<int>(std::lround(static_cast<float>(height) * resize)));
}

void SdlShell::wait_for_frame(const std::function<bool()>& pump) {
  constexpr int PUMP_INTERVAL_MS = 100;
  for (;;) {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) take(event);
    const bool pumping = pump && pump();
    if (glue_.has_pending()) return;
    if (follow_ups_ > 0) {
      --follow_ups_;
      return;
    }
    const auto now = Clock::now();
    if (repaint_port().take_due(now)) return;
    int timeout = -1;
    if (const auto deadline = repaint_port().deadline()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, INT_MAX));
    }
    // Other programs reading our clipboard are answered from GTK's main context.
    if (pumping) timeout = timeout < 0 ? PUMP_INTERVAL_MS : std::min(timeout, PUMP_INTERVAL_MS);
    if (SDL_WaitEventTimeout(&event, timeout) != 0) take(event);
  }
}

void SdlShell::begin_frame() {
  ImGuiIO& io = ImGui::GetIO();
  FrameInput input = glue_.next_frame(io, units_per_point_);
  keys_ = std::move(input.keys);
  close_requested_ = input.close_requested || std::exchange(close_window_pending_, false);
  close_cancelled_ = false;
  for (auto& item : input.dropped) dropped_.push_back(std::move(item));
  if (input.activity) follow_ups_ = 2;
  // Drags that leave the window keep reporting the pointer. Decided before the frame's work,
  // which may open a dialog that needs the pointer.
  const bool capture = glue_.any_button_down();
  if (capture != captured_) {
    SDL_CaptureMouse(capture ? SDL_TRUE : SDL_FALSE);
    captured_ = capture;
  }

  // The layout is in points; the renderer draws them scale_ times as large.
  int width = 0;
  int height = 0;
  SDL_GetWindowSize(window_, &width, &height);
  io.DisplaySize = ImVec2(static_cast<float>(width) / units_per_point_, static_cast<float>(height) / units_per_point_);
  io.DisplayFramebufferScale = ImVec2(scale_, scale_);
  raw_motion_.reset();
  if (input.raw_motion) {
    const float pixels_per_unit = scale_ / units_per_point_;
    raw_motion_ =
        std::array<float, 2>{(*input.raw_motion)[0] * pixels_per_unit, (*input.raw_motion)[1] * pixels_per_unit};
  }

  const Uint64 counter = SDL_GetPerformanceCounter();
  const double elapsed = last_counter_ == 0 ? 1.0 / 60.0
                                            : static_cast<double>(counter - last_counter_) /
                                                  static_cast<double>(SDL_GetPerformanceFrequency());
  io.DeltaTime = static_cast<float>(std::max(elapsed, 1.0e-4));
  last_counter_ = counter;

  if (pointer_follow_) follow_pointer();

  // The application changed the font atlas between frames (new glyphs): it is uploaded again.
  if (renderer_->new_frame()) repeated_frames_.invalidate();
  ImGui::NewFrame();
}

void SdlShell::end_frame() {
  update_cursor();
  ImGui::Render();
  snap_glyphs_to_pixels(*ImGui::GetDrawData(), scale_);
  if (renderer_->take_contents_changed()) repeated_frames_.invalidate();
  if (!repeated_frames_.must_draw(draw_data_fingerprint(*ImGui::GetDrawData())) && shown_) {
    renderer_->bury();
    return;
  }
  // The style's window background: whatever no panel paints shows it.
  renderer_->draw(*ImGui::GetDrawData(), ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
  if (!shown_) {
    // The first frame paid for the shaders, the font texture and the first upload. The
    // window appears now, before the frame is presented: SDL returns once the server has
    // mapped it, and a frame put on a window not yet mapped would be lost, leaving it black
    // until the next frame.
    shown_ = true;
    SDL_ShowWindow(window_);
    follow_ups_ = std::max(follow_ups_, 1);
  }
  renderer_->present();
  renderer_->bury();
}

// Each is read from the cursor theme's files when first shown: reading all nine took a few
// milliseconds before the first frame, which shows only the arrow.
SDL_Cursor* SdlShell::system_cursor(ImGuiMouseCursor cursor) {
  SDL_Cursor*& made = cursors_[static_cast<std::size_t>(cursor)];
  if (made != nullptr) return made;
  for (const auto& [imgui_cursor, system] : SYSTEM_CURSORS) {
    if (imgui_cursor == cursor) made = SDL_CreateSystemCursor(system);
  }
  return made;
}

void SdlShell::update_cursor() {
  const ImGuiIO& io = ImGui::GetIO();
  const ImGuiMouseCursor cursor = io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor();
  if (cursor == shown_cursor_) return;
  shown_cursor_ = cursor;
  if (cursor < 0 || cursor >= ImGuiMouseCursor_COUNT) {
    SDL_ShowCursor(SDL_DISABLE);
    return;
  }
  SDL_Cursor* chosen = system_cursor(cursor);
  if (chosen == nullptr) chosen = system_cursor(ImGuiMouseCursor_Arrow);
  if (chosen != nullptr) SDL_SetCursor(chosen);
  SDL_ShowCursor(SDL_ENABLE);
}

std::unique_ptr<Texture> SdlShell::create_texture(std::uint32_t width, std::uint32_t height) {
  return renderer_ ? renderer_->create_texture(width, height) : nullptr;
}

void SdlShell::start_window_drag() {
  if (window_ == nullptr) return;
  if (x11_start_move_drag(window_)) {
    // The window manager has the pointer now; the button's release will not reach us.
    captured_ = false;
    release_input();
    return;
  }
  // No move request to make: move the window with the global pointer until the button is up.
  int pointer_x = 0;
  int pointer_y = 0;
  int window_x = 0;
  int window_y = 0;
  SDL_GetGlobalMouseState(&pointer_x, &pointer_y);
  SDL_GetWindowPosition(window_, &window_x, &window_y);
  pointer_follow_ = PointerFollow{window_x, window_y, pointer_x, pointer_y};
}

void SdlShell::follow_pointer() {
  int pointer_x = 0;
  int pointer_y = 0;
  const Uint32 buttons = SDL_GetGlobalMouseState(&pointer_x, &pointer_y);
  if (!glue_.any_button_down() || (buttons & SDL_BUTTON_LMASK) == 0) {
    pointer_follow_.reset();
    return;
  }
  SDL_SetWindowPosition(window_, pointer_follow_->window_x + pointer_x - pointer_follow_->pointer_x,
                        pointer_follow_->window_y + pointer_y - pointer_follow_->pointer_y);
}

void SdlShell::set_clipboard_text(void* user_data, const char* text) {
  auto* shell = static_cast<SdlShell*>(user_data);
  const std::string value = text != nullptr ? text : "";
  if (shell->set_text_ && shell->set_text_(value)) return;
  SDL_SetClipboardText(value.c_str());
}

const char* SdlShell::get_clipboard_text(void* user_data) {
  auto* shell = static_cast<SdlShell*>(user_data);
  std::optional<std::string> text;
  if (shell->get_text_) text = shell->get_text_();
  if (!text) {
    char* sdl_text = SDL_GetClipboardText();
    text = sdl_text != nullptr ? sdl_text : "";
    SDL_free(sdl_text);
  }
  shell->clipboard_text_ = std::move(*text);
  return shell->clipboard_text_.c_str();
}

}  // namespace

void request_window_repaint() { window_link().request(); }

std::expected<void, std::string> run(const WindowOptions& options, const AppCreator& create) {
  // Workers never hold the shell itself: the application's link (PaintApp::worker_repaint)
  // is cut when the application goes, within this function, and the desktop's below before
  // the window closes. The shell can be a local.
  SdlShell shell;
  const RendererChoice choice = choose_renderer(std::getenv("ZORVEL_RENDERER"), has_render_node());
  if (!choice.warning.empty()) std::cerr << choice.warning << '\n';
  {
    // Only GL has a driver to load ahead.
    std::optional<GlDriverWarmUp> warm_up;
    if (choice.kind == RendererKind::Gl) warm_up.emplace();
    if (auto opened = shell.open(options, choice); !opened) {
      shell.close_down();
      return opened;
    }
  }

  window_link().connect(shell);
  GtkDesktop desktop;
  desktop.set_parent_window(x11_window_id(shell.window()));
  desktop.set_modal_hooks([&shell] { shell.release_pointer(); }, [&shell] { shell.after_modal(); });
  shell.set_text_clipboard([&desktop](const std::string& text) { return desktop.set_clipboard_text(text); },
                           [&desktop] { return desktop.clipboard_text(); });

  std::expected<void, std::string> result;
  try {
    FrameHooks hooks = create(shell, desktop);
    const std::function<bool()> pump = [&desktop] { return desktop.pump(); };
    for (;;) {
      shell.wait_for_frame(pump);
      if (hooks.before_frame) hooks.before_frame(shell);
      shell.begin_frame();
      if (hooks.raw_input_hook) hooks.raw_input_hook(shell);
      if (hooks.update) hooks.update(shell, shell.keys());
      shell.end_frame();
      if (!shell.should_close()) continue;
      // No hand-over may be confirmed once the window is gone. One confirmed after this
      // frame took the queue was promised to open: it gets the next frame, and the window
      // stays for it.
      if (!stop_hand_over_service() || !open_document_paths_waiting()) break;
      shell.request_repaint();
    }
    // The window goes as soon as the user is done with it: the application may still wait
    // for a file it was reading at launch (a big 16-bit PNG takes seconds) when it goes.
    shell.hide();
    // The hooks own the application: its textures go while the context is still there.
  } catch (const std::exception& error) {
    result = std::unexpected(std::string(error.what()));
  }
  stop_hand_over_service();
  window_link().cut();
  shell.close_down();
  return result;
}

}  // namespace zorvel::desktop
