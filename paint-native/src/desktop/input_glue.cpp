/*
 * Replays queued SDL events into ImGui's io, one frame's worth at a time. push appends to
 * pending_; next_frame clears the per-frame flags, then takes events from the front while
 * fits_frame allows and hands each to apply. apply sets the flags that fits_frame checks for the
 * event after it, so the two must stay in step. The first event that does not fit stays at the
 * front, which keeps the order across frames. buttons_down_ outlives the frame and follows the
 * held buttons until their release or release_all.
 */
#include "desktop/input_glue.hpp"

#include <imgui.h>

#include <cfloat>
#include <cmath>

namespace zorvel::desktop {

namespace {

// The result indexes io.MouseDown and the five bits of buttons_down_, so it must stay within 0 to
// 4. SDL counts middle before right and ImGui right before middle, so subtracting one would swap
// them.
std::optional<int> imgui_button(Uint8 sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    case SDL_BUTTON_X1:
      return 3;
    case SDL_BUTTON_X2:
      return 4;
    default:
      return std::nullopt;
  }
}

std::optional<Key> letter_key(char letter) {
  switch (letter) {
    case 'a':
      return Key::A;
    case 'c':
      return Key::C;
    case 'n':
      return Key::N;
    case 'o':
      return Key::O;
    case 'q':
      return Key::Q;
    case 's':
      return Key::S;
    case 't':
      return Key::T;
    case 'v':
      return Key::V;
    case 'x':
      return Key::X;
    case 'y':
      return Key::Y;
    case 'z':
      return Key::Z;
    default:
      return std::nullopt;
  }
}

// Lock keys count as modifiers here, so pressing one adds no KeyPress.
bool is_modifier_key(SDL_Keycode sym) {
  switch (sym) {
    case SDLK_LCTRL:
    case SDLK_RCTRL:
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
    case SDLK_LALT:
    case SDLK_RALT:
    case SDLK_LGUI:
    case SDLK_RGUI:
    case SDLK_MODE:
    case SDLK_CAPSLOCK:
    case SDLK_NUMLOCKCLEAR:
      return true;
    default:
      return false;
  }
}

// Each KMOD mask covers the left and the right key, so either one sets the flag. A mod of 0 clears
// all four, which release_all relies on.
void apply_modifiers(ImGuiIO& io, Uint16 mod) {
  io.KeyCtrl = (mod & KMOD_CTRL) != 0;
  io.KeyShift = (mod & KMOD_SHIFT) != 0;
  io.KeyAlt = (mod & KMOD_ALT) != 0;
  io.KeySuper = (mod & KMOD_GUI) != 0;
}

}  // namespace

std::optional<Key> key_from_sdl(const SDL_Keysym& keysym) {
  const SDL_Keycode sym = keysym.sym;
  if (is_modifier_key(sym)) return std::nullopt;
  switch (sym) {
    case SDLK_DELETE:
      return Key::Delete;
    case SDLK_BACKSPACE:
      return Key::Backspace;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return Key::Enter;
    case SDLK_ESCAPE:
      return Key::Escape;
    // The symbol does not reflect Shift, so the = key zooms in with or without it.
    case SDLK_EQUALS:
    case SDLK_PLUS:
    case SDLK_KP_PLUS:
      return Key::ZoomIn;
    case SDLK_MINUS:
    case SDLK_KP_MINUS:
      return Key::ZoomOut;
    case SDLK_0:
    case SDLK_KP_0:
      return Key::Digit0;
    case SDLK_9:
    case SDLK_KP_9:
      return Key::Digit9;
    case SDLK_LEFT:
      return Key::Left;
    case SDLK_RIGHT:
      return Key::Right;
    case SDLK_UP:
      return Key::Up;
    case SDLK_DOWN:
      return Key::Down;
    default:
      break;
  }
  // The symbol goes before the position: on a French layout the key labelled A sits at the US Q
  // and still gives Key::A. A Latin letter that letter_key does not know, such as b, ends here as
  // Key::Other.
  if (sym >= 'a' && sym <= 'z') return letter_key(static_cast<char>(sym)).value_or(Key::Other);
  // A layout without Latin letters: the key's position decides, as on a US keyboard.
  if (keysym.scancode >= SDL_SCANCODE_A && keysym.scancode <= SDL_SCANCODE_Z) {
    // On a Cyrillic layout the key at the US Z has a symbol above 'z' but scancode 29; 29 - 4 = 25
    // and 'a' + 25 is 'z', so Ctrl+Z still works.
    return letter_key(static_cast<char>('a' + (keysym.scancode - SDL_SCANCODE_A))).value_or(Key::Other);
  }
  // Other, not none: the press is still reported to the application.
  return Key::Other;
}

Modifiers modifiers_from_sdl(Uint16 mod) {
  return Modifiers{.ctrl = (mod & KMOD_CTRL) != 0,
                   .shift = (mod & KMOD_SHIFT) != 0,
                   .alt = (mod & KMOD_ALT) != 0,
                   .super = (mod & KMOD_GUI) != 0};
}

void InputGlue::push(SDL_Event event) {
  Queued queued{event, {}};
  if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT || event.type == SDL_DROPBEGIN ||
      event.type == SDL_DROPCOMPLETE) {
    if (event.drop.file != nullptr) {
      queued.text = event.drop.file;
      SDL_free(event.drop.file);
    }
    // The queued copy was made before the string was freed, so its pointer would dangle; text
    // holds the item from here on.
    queued.event.drop.file = nullptr;
    // These two carry no item to queue, but return only after a string they may bring is freed.
    if (event.type == SDL_DROPBEGIN || event.type == SDL_DROPCOMPLETE) return;
  }
  pending_.push_back(std::move(queued));
}

bool InputGlue::leaves_interface_alone(const SDL_Event& event) {
  if (event.type != SDL_WINDOWEVENT) return false;
  switch (event.window.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_TAKE_FOCUS:
      return true;
    default:
      return false;
  }
}

// With all flags clear every event fits, so next_frame takes at least one from a queue that is not
// empty and cannot stall.
bool InputGlue::fits_frame(const SDL_Event& event) const {
  switch (event.type) {
    // Any press blocks, not just one of the same key: Ctrl down, Z down, Ctrl up, Z up makes two
    // frames, both presses and then both releases.
    case SDL_KEYUP:
      // Not even a modifier may go up after a press in the same frame: ImGui reads the
      // modifiers once per frame, and xdotool lets go of Ctrl before the key it chorded.
      return pressed_in_frame_.none();
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      // Motion before a press or a release is a frame of its own: a drag's last stretch
      // must be seen with the button still held.
      return !button_in_frame_ && !motion_in_frame_;
    // Motions in a row share a frame. Motion, press, motion, release makes four frames.
    case SDL_MOUSEMOTION:
      return !button_in_frame_;
    default:
      return true;
  }
}

FrameInput InputGlue::next_frame(ImGuiIO& io, float units_per_point) {
  FrameInput frame;
  // apply divides by this, so zero, negative, infinite and NaN values fall back to 1.
  units_per_point_ = std::isfinite(units_per_point) && units_per_point > 0.0f ? units_per_point : 1.0f;
  pressed_in_frame_.reset();
  button_in_frame_ = false;
  motion_in_frame_ = false;
  // An event that does not fit ends the frame even if later ones would fit; passing over it would
  // change the order.
  while (!pending_.empty() && fits_frame(pending_.front().event)) {
    apply(pending_.front(), io, frame);
    pending_.pop_front();
  }
  return frame;
}

void InputGlue::apply(const Queued& queued, ImGuiIO& io, FrameInput& frame) {
  const SDL_Event& event = queued.event;
  // A repaint request is not input: it needs its frame, but no follow-up frames. Neither do
  // the window being shown, uncovered or moved, which change nothing the interface knows;
  // with a software renderer each extra frame costs the cores an image being decoded needs.
  if (event.type != repaint_event_ && !leaves_interface_alone(event)) frame.activity = true;
  switch (event.type) {
    case SDL_QUIT:
      frame.close_requested = true;
      break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          frame.close_requested = true;
          break;
        case SDL_WINDOWEVENT_LEAVE:
          // While a button is held the pointer still belongs to us (drags leave the window).
          if (buttons_down_.none()) io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          io.AddFocusEvent(true);
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          io.AddFocusEvent(false);
          break;
        default:
          break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const bool down = event.type == SDL_KEYDOWN;
      const auto scancode = static_cast<std::size_t>(event.key.keysym.scancode);
      // KeysDown is indexed by SDL scancode, the numbering the shell puts into io.KeyMap.
      if (scancode < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[scancode] = down;
      // Taken from the event's own state rather than counted from presses, so a modifier release
      // that never arrived is corrected by the next key event.
      apply_modifiers(io, event.key.keysym.mod);
      if (down) {
        // The modulo keeps set from throwing on a scancode out of range. Which bit is set does not
        // matter, as fits_frame only asks whether there is one.
        pressed_in_frame_.set(scancode % SDL_NUM_SCANCODES);
        if (const auto key = key_from_sdl(event.key.keysym)) {
          frame.keys.pressed.push_back(KeyPress{*key, modifiers_from_sdl(event.key.keysym.mod)});
        }
      }
      break;
    }
    case SDL_TEXTINPUT:
      io.AddInputCharactersUTF8(event.text.text);
      break;
    case SDL_MOUSEMOTION: {
      motion_in_frame_ = true;
      // Window units to points: x = 300 at 2 units per point becomes 150.
      io.MousePos = ImVec2(static_cast<float>(event.motion.x) / units_per_point_,
                           static_cast<float>(event.motion.y) / units_per_point_);
      // Starts from the sum so far, or from zero at the frame's first motion: xrel 3 and then 4
      // gives 7. Without motion the field stays empty.
      auto& motion = frame.raw_motion.emplace(frame.raw_motion.value_or(std::array<float, 2>{0.0f, 0.0f}));
      motion[0] += static_cast<float>(event.motion.xrel);
      motion[1] += static_cast<float>(event.motion.yrel);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      // Set for buttons imgui_button does not know as well, so those also end the frame's motion.
      button_in_frame_ = true;
      io.MousePos = ImVec2(static_cast<float>(event.button.x) / units_per_point_,
                           static_cast<float>(event.button.y) / units_per_point_);
      if (const auto button = imgui_button(event.button.button)) {
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        io.MouseDown[*button] = down;
        buttons_down_.set(static_cast<std::size_t>(*button), down);
      }
      break;
    }
    case SDL_MOUSEWHEEL: {
      // A flipped wheel reports reversed values; the factor -1 turns them back.
      const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      // Added up, as several wheel events may share a frame; ImGui zeroes the wheel when the frame
      // ends.
      io.MouseWheel += flip * event.wheel.preciseY;
      // ImGui scrolls left for a positive horizontal wheel; SDL reports scrolling right as positive.
      io.MouseWheelH -= flip * event.wheel.preciseX;
      break;
    }
    case SDL_DROPFILE:
      frame.dropped.emplace_back(std::filesystem::path(queued.text));
      break;
    case SDL_DROPTEXT:
      // The entry only records that something without a path was dropped; the text is not passed
      // on.
      frame.dropped.emplace_back(std::nullopt);
      break;
    default:
      break;
  }
}

// pending_ is left alone, so events still queued apply later on top of the cleared state.
void InputGlue::release_all(ImGuiIO& io) {
  for (bool& key : io.KeysDown) key = false;
  for (bool& button : io.MouseDown) button = false;
  apply_modifiers(io, 0);
  buttons_down_.reset();
}

}  // namespace zorvel::desktop
