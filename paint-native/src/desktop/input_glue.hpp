#pragma once

// Turns SDL events into Dear ImGui input (the pre-1.87 io fields) and into the record the
// shell hands to the application each frame.
//
// Events are queued and handed out frame by frame. A frame ends early where a single frame
// would lose something: before any key release that follows a press in the same frame (a
// scripted Ctrl+Z would otherwise never be seen held, or seen without its Ctrl), and around
// every button event, so that ImGui sees the press and the release at their own positions
// and the motion between them with the button held.

#include <SDL.h>

#include <array>
#include <bitset>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/input.hpp"

struct ImGuiIO;

namespace zorvel::desktop {

struct FrameInput {
  FrameKeys keys;
  // Relative pointer motion summed over the frame, in the window's own units (SDL's).
  std::optional<std::array<float, 2>> raw_motion;
  // Dropped items in the order given; text drops have no path.
  std::vector<std::optional<std::filesystem::path>> dropped;
  bool close_requested = false;
  // Input arrived (not just a repaint request or a window event that changes nothing the
  // interface knows): popups may need a frame or two more.
  bool activity = false;
};

// The key the shortcut table knows for an SDL key, or none for a modifier key alone.
std::optional<Key> key_from_sdl(const SDL_Keysym& keysym);
Modifiers modifiers_from_sdl(Uint16 mod);

class InputGlue {
 public:
  // repaint_event: the registered SDL user event type that asks for a frame without input.
  explicit InputGlue(Uint32 repaint_event = 0) : repaint_event_(repaint_event) {}

  // Queues an event. Drop events hand over their string, which is freed here.
  void push(SDL_Event event);
  bool has_pending() const { return !pending_.empty(); }
  // Applies the queued events that belong to the next frame to io and returns the rest of
  // what they carried. units_per_point: window units (SDL's event coordinates) per logical
  // point; pointer positions reach io in points.
  FrameInput next_frame(ImGuiIO& io, float units_per_point = 1.0f);
  // Releases every key and button ImGui believes held (after a modal dialog took the input,
  // their release events went elsewhere).
  void release_all(ImGuiIO& io);
  bool any_button_down() const { return buttons_down_.any(); }

 private:
  struct Queued {
    SDL_Event event;
    std::string text;  // the dropped item of a drop event
  };

  // Shown, hidden, uncovered, moved: the window needs drawing, the interface no follow-up.
  static bool leaves_interface_alone(const SDL_Event& event);
  // False when the event belongs to the next frame.
  bool fits_frame(const SDL_Event& event) const;
  void apply(const Queued& queued, ImGuiIO& io, FrameInput& frame);

  Uint32 repaint_event_;
  float units_per_point_ = 1.0f;
  std::deque<Queued> pending_;
  std::bitset<5> buttons_down_;
  // Per frame: which scancodes went down, whether a button event or motion was taken.
  std::bitset<SDL_NUM_SCANCODES> pressed_in_frame_;
  bool button_in_frame_ = false;
  bool motion_in_frame_ = false;
};

}  // namespace zorvel::desktop
