/*
 * Feeds scripted SDL events to an InputGlue and checks, frame by frame, the two places where they
 * come out: the FrameInput that next_frame returns and the ImGuiIO fields it writes. The small
 * builder functions fill in just the fields a test needs, and the fixture's push queues the events
 * in order. A burst pushed at once may be spread over several frames, so the number and order of
 * next_frame calls is part of what the tests check. The key table at the end calls key_from_sdl
 * directly, with no queue and no ImGui context.
 */
#include "desktop/input_glue.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cstring>

namespace zorvel::desktop {
namespace {

// The fixture hands this type to InputGlue, which must tell it from real input. SDL_USEREVENT
// starts the range SDL leaves to applications, so it clashes with none of the SDL types scripted
// here.
constexpr Uint32 REPAINT = SDL_USEREVENT;

SDL_Event of_type(Uint32 type) {
  SDL_Event event{};
  event.type = type;
  return event;
}

// mod is the modifier state SDL reports with the key, and the builder does not work it out from
// earlier events. The scripts pass the state after the change: Ctrl going down carries KMOD_LCTRL,
// Ctrl going up KMOD_NONE.
SDL_Event key(Uint32 type, SDL_Keycode sym, SDL_Scancode scancode, Uint16 mod, bool repeat = false) {
  SDL_Event event = of_type(type);
  event.key.keysym.sym = sym;
  event.key.keysym.scancode = scancode;
  event.key.keysym.mod = mod;
  event.key.repeat = repeat ? 1 : 0;
  return event;
}

// Position and relative motion are independent arguments, so a script has to keep them consistent
// itself. They are checked in different places: x and y through io.MousePos, xrel and yrel through
// raw_motion.
SDL_Event motion(int x, int y, int xrel, int yrel) {
  SDL_Event event = of_type(SDL_MOUSEMOTION);
  event.motion.x = x;
  event.motion.y = y;
  event.motion.xrel = xrel;
  event.motion.yrel = yrel;
  return event;
}

SDL_Event button(Uint32 type, Uint8 which, int x, int y) {
  SDL_Event event = of_type(type);
  event.button.button = which;
  event.button.x = x;
  event.button.y = y;
  return event;
}

SDL_Event window_event(SDL_WindowEventID id) {
  SDL_Event event = of_type(SDL_WINDOWEVENT);
  event.window.event = static_cast<Uint8>(id);
  return event;
}

// SDL 2 makes the receiver of a drop event release its text with SDL_free, so the text must come
// from SDL's allocator and not be a literal. Begin and complete events carry no text and get null.
SDL_Event drop(Uint32 type, const char* text) {
  SDL_Event event = of_type(type);
  event.drop.file = text != nullptr ? SDL_strdup(text) : nullptr;
  return event;
}

// Sets the precise fields alone and leaves the whole-step x and y out, so a fractional result such
// as 1.5 can only have come from the precise ones.
SDL_Event wheel(float x, float y, Uint32 direction) {
  SDL_Event event = of_type(SDL_MOUSEWHEEL);
  event.wheel.preciseX = x;
  event.wheel.preciseY = y;
  event.wheel.direction = direction;
  return event;
}

// The event holds a fixed array, so longer text is cut at a byte, which may fall inside a UTF-8
// character. Keep scripted texts short.
SDL_Event text_input(const char* utf8) {
  SDL_Event event = of_type(SDL_TEXTINPUT);
  std::strncpy(event.text.text, utf8, sizeof(event.text.text) - 1);
  return event;
}

// Every test gets a fresh context and a fresh InputGlue, so keys and buttons left held by one test
// cannot reach the next.
class InputGlueTest : public ::testing::Test {
 protected:
  InputGlueTest() : context_(ImGui::CreateContext()), io_(ImGui::GetIO()) {}
  ~InputGlueTest() override { ImGui::DestroyContext(context_); }

  void push(std::initializer_list<SDL_Event> events) {
    for (const SDL_Event& event : events) glue_.push(event);
  }

  // Must stay declared before io_: members are initialised in declaration order, and ImGui::GetIO
  // needs the context to exist.
  ImGuiContext* context_;
  ImGuiIO& io_;
  InputGlue glue_{REPAINT};
};

// Applied in a single frame, the press and its release would cancel out and ImGui would never see
// the key held. The press therefore gets the first frame and the releases wait for the second.
TEST_F(InputGlueTest, AScriptedShortcutIsHeldForOneFrameWithItsModifiers) {
  // xdotool key ctrl+z: all four events arrive before one frame runs.
  push({key(SDL_KEYDOWN, SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL),
        key(SDL_KEYDOWN, SDLK_z, SDL_SCANCODE_Z, KMOD_LCTRL), key(SDL_KEYUP, SDLK_z, SDL_SCANCODE_Z, KMOD_LCTRL),
        key(SDL_KEYUP, SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_NONE)});

  const FrameInput first = glue_.next_frame(io_);
  ASSERT_EQ(first.keys.pressed.size(), 1u) << "the modifier alone is no key press";
  EXPECT_EQ(first.keys.pressed[0].key, Key::Z);
  EXPECT_TRUE(first.keys.pressed[0].modifiers.ctrl);
  EXPECT_FALSE(first.keys.pressed[0].modifiers.shift);
  EXPECT_TRUE(io_.KeysDown[SDL_SCANCODE_Z]) << "ImGui must see the key held in the frame it was pressed";
  EXPECT_TRUE(io_.KeyCtrl);
  EXPECT_TRUE(first.activity);

  // The held-back releases count as pending, which tells the caller to run another frame although
  // no new event arrives.
  ASSERT_TRUE(glue_.has_pending());
  const FrameInput second = glue_.next_frame(io_);
  EXPECT_TRUE(second.keys.pressed.empty());
  EXPECT_FALSE(io_.KeysDown[SDL_SCANCODE_Z]);
  EXPECT_FALSE(io_.KeyCtrl);
  EXPECT_FALSE(glue_.has_pending());
}

TEST_F(InputGlueTest, AModifierLetGoBeforeItsKeyStillHoldsForThatFrame) {
  // xdotool's order for ctrl+c, with Ctrl pressed a frame earlier.
  push({key(SDL_KEYDOWN, SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL)});
  // Takes up the Ctrl press by itself, so that Ctrl is already held when C goes down.
  glue_.next_frame(io_);
  push({key(SDL_KEYDOWN, SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL), key(SDL_KEYUP, SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_NONE),
        key(SDL_KEYUP, SDLK_c, SDL_SCANCODE_C, KMOD_NONE)});

  // The Ctrl release stands before the C release in the queue and has to wait as well. Applied
  // now, it would leave ImGui with a plain C.
  const FrameInput press = glue_.next_frame(io_);
  ASSERT_EQ(press.keys.pressed.size(), 1u);
  EXPECT_TRUE(press.keys.pressed[0].modifiers.ctrl);
  EXPECT_TRUE(io_.KeysDown[SDL_SCANCODE_C]);
  EXPECT_TRUE(io_.KeyCtrl) << "ImGui's copy shortcut needs Ctrl in the frame C went down";

  glue_.next_frame(io_);
  EXPECT_FALSE(io_.KeyCtrl);
  EXPECT_FALSE(io_.KeysDown[SDL_SCANCODE_C]);
}

TEST_F(InputGlueTest, KeyRepeatsAndSeveralKeysCountAsPressesInOrder) {
  push({key(SDL_KEYDOWN, SDLK_DELETE, SDL_SCANCODE_DELETE, KMOD_NONE),
        key(SDL_KEYDOWN, SDLK_DELETE, SDL_SCANCODE_DELETE, KMOD_NONE, true),
        key(SDL_KEYDOWN, SDLK_y, SDL_SCANCODE_Y, KMOD_RCTRL | KMOD_LSHIFT)});
  // Neither the repeat nor the second key is put off to a later frame: three key-down events give
  // three presses at once.
  const FrameInput frame = glue_.next_frame(io_);
  ASSERT_EQ(frame.keys.pressed.size(), 3u);
  EXPECT_EQ(frame.keys.pressed[0].key, Key::Delete);
  EXPECT_EQ(frame.keys.pressed[1].key, Key::Delete);
  EXPECT_EQ(frame.keys.pressed[2].key, Key::Y);
  // No Ctrl or Shift key event was pushed, so both flags come from the mod field of the Y press.
  // The right Ctrl and the left Shift count like their twins.
  EXPECT_TRUE(frame.keys.pressed[2].modifiers.ctrl);
  EXPECT_TRUE(frame.keys.pressed[2].modifiers.shift);
}

// Four events need four frames here: hover, press, release, and the motion that follows.
TEST_F(InputGlueTest, AFastClickIsSeenDownThenUpAtItsOwnPosition) {
  push({motion(10, 12, 10, 12), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 10, 12),
        button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 10, 12), motion(50, 60, 40, 48)});

  glue_.next_frame(io_);
  EXPECT_FALSE(io_.MouseDown[0]) << "hovering first, then the press";
  EXPECT_EQ(io_.MousePos.x, 10.0f);

  glue_.next_frame(io_);
  EXPECT_TRUE(io_.MouseDown[0]);
  EXPECT_EQ(io_.MousePos.x, 10.0f);
  EXPECT_EQ(io_.MousePos.y, 12.0f);
  // The release is already queued at this point. The answer follows what the frames have applied
  // so far, not what is still waiting.
  EXPECT_TRUE(glue_.any_button_down());

  glue_.next_frame(io_);
  EXPECT_FALSE(io_.MouseDown[0]);
  EXPECT_EQ(io_.MousePos.x, 10.0f) << "the release happens where the button went up";

  glue_.next_frame(io_);
  EXPECT_EQ(io_.MousePos.x, 50.0f);
  EXPECT_FALSE(glue_.has_pending());
}

TEST_F(InputGlueTest, ADragStartsWhereThePressWasAndSumsItsMotion) {
  push({button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 5, 5), motion(6, 5, 1, 0), motion(9, 7, 3, 2),
        button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 9, 7)});

  const FrameInput press = glue_.next_frame(io_);
  EXPECT_TRUE(io_.MouseDown[0]);
  EXPECT_EQ(io_.MousePos.x, 5.0f) << "motion after the press belongs to the next frame";
  // A button event has a position but no relative motion, so raw_motion is empty rather than zero.
  EXPECT_FALSE(press.raw_motion);

  const FrameInput drag = glue_.next_frame(io_);
  EXPECT_TRUE(io_.MouseDown[0]) << "the release comes a frame after the motion it ends";
  EXPECT_EQ(io_.MousePos.x, 9.0f);
  EXPECT_EQ(io_.MousePos.y, 7.0f);
  // Both motions fall into this frame. The position is the last one, 9 and 7, while the raw motion
  // is the sum: 1 + 3 = 4 across and 0 + 2 = 2 down.
  ASSERT_TRUE(drag.raw_motion);
  EXPECT_EQ((*drag.raw_motion)[0], 4.0f);
  EXPECT_EQ((*drag.raw_motion)[1], 2.0f);

  glue_.next_frame(io_);
  EXPECT_FALSE(io_.MouseDown[0]);
  EXPECT_FALSE(glue_.any_button_down());
}

// SDL counts pixels on X11; the layout is in points.
TEST_F(InputGlueTest, PointerPositionsReachTheLayoutInPointsAndRawMotionStaysInPixels) {
  // The pointer at 300 becomes 150 points at a scale of 2 and 200 points at 1.5, while the raw
  // motion of 30 stays 30 at both.
  for (const float units_per_point : {2.0f, 1.5f}) {
    push({motion(300, 150, 30, -12), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 303, 156)});
    const FrameInput hover = glue_.next_frame(io_, units_per_point);
    EXPECT_EQ(io_.MousePos.x, 300.0f / units_per_point) << units_per_point;
    EXPECT_EQ(io_.MousePos.y, 150.0f / units_per_point) << units_per_point;
    ASSERT_TRUE(hover.raw_motion);
    EXPECT_EQ((*hover.raw_motion)[0], 30.0f) << "the shell turns window units into pixels";
    EXPECT_EQ((*hover.raw_motion)[1], -12.0f);
    glue_.next_frame(io_, units_per_point);
    EXPECT_EQ(io_.MousePos.x, 303.0f / units_per_point) << "the press too";
    EXPECT_EQ(io_.MousePos.y, 156.0f / units_per_point);
    // Both passes share one glue, so the button is let go before the next scale starts.
    push({button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 303, 156)});
    glue_.next_frame(io_, units_per_point);
  }
}

TEST_F(InputGlueTest, LeavingTheWindowHidesThePointerOnlyWithoutAButtonHeld) {
  push({motion(20, 20, 0, 0), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 20, 20)});
  // Two frames, since the motion and the press after it do not share one.
  glue_.next_frame(io_);
  glue_.next_frame(io_);
  push({window_event(SDL_WINDOWEVENT_LEAVE)});
  glue_.next_frame(io_);
  EXPECT_EQ(io_.MousePos.x, 20.0f) << "a drag that leaves the window keeps its pointer";

  push({button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 20, 20), window_event(SDL_WINDOWEVENT_LEAVE)});
  glue_.next_frame(io_);
  glue_.next_frame(io_);
  // ImGui takes -FLT_MAX as no mouse position, so nothing stays hovered where the pointer was last
  // seen.
  EXPECT_EQ(io_.MousePos.x, -FLT_MAX);
}

TEST_F(InputGlueTest, OneCloseFromTheWindowManagerIsOneRequest) {
  // SDL follows the close of the last window with SDL_QUIT. Split over two frames, the pair would
  // ask the user twice.
  push({window_event(SDL_WINDOWEVENT_CLOSE), of_type(SDL_QUIT)});
  EXPECT_TRUE(glue_.next_frame(io_).close_requested);
  EXPECT_FALSE(glue_.has_pending()) << "both halves of the close belong to the same frame";
  EXPECT_FALSE(glue_.next_frame(io_).close_requested);
}

TEST_F(InputGlueTest, DroppedItemsKeepTheirOrderAndTextHasNoPath) {
  push({drop(SDL_DROPBEGIN, nullptr), drop(SDL_DROPFILE, "/tmp/a b.png"), drop(SDL_DROPTEXT, "just text"),
        drop(SDL_DROPFILE, "/tmp/c.jpg"), drop(SDL_DROPCOMPLETE, nullptr)});
  const FrameInput frame = glue_.next_frame(io_);
  // Five events give three entries: begin and complete add none, and the dropped text keeps its
  // place as an empty one.
  const std::vector<std::optional<std::filesystem::path>> expected = {
      std::filesystem::path("/tmp/a b.png"), std::nullopt, std::filesystem::path("/tmp/c.jpg")};
  EXPECT_EQ(frame.dropped, expected);
}

TEST_F(InputGlueTest, WheelTextAndRepaints) {
  push({wheel(2.0f, 1.5f, SDL_MOUSEWHEEL_FLIPPED), text_input("\xea\xb0\x80")});  // 가
  const FrameInput input = glue_.next_frame(io_);
  // The flipped direction turns the vertical 1.5 into -1.5, while the horizontal 2.0 comes out
  // with the sign it was pushed with.
  EXPECT_EQ(io_.MouseWheel, -1.5f);
  EXPECT_EQ(io_.MouseWheelH, 2.0f);
  // Guards the index below; the three UTF-8 bytes must arrive as one character.
  ASSERT_GE(io_.InputQueueCharacters.Size, 1);
  EXPECT_EQ(io_.InputQueueCharacters[0], 0xAC00);
  EXPECT_TRUE(input.activity);

  push({of_type(REPAINT)});
  const FrameInput repaint = glue_.next_frame(io_);
  EXPECT_FALSE(repaint.activity) << "a repaint alone needs no follow-up frames";
}

TEST_F(InputGlueTest, WindowEventsAskForFollowUpFramesOnlyWhenTheInterfaceSeesThem) {
  // Each frame with a software renderer costs the cores a launch-time decode needs: being
  // shown or uncovered is drawn once; focus, size and the pointer leaving change what the
  // interface shows next and get their follow-ups.
  const std::pair<SDL_WindowEventID, bool> cases[] = {
      {SDL_WINDOWEVENT_SHOWN, false},     {SDL_WINDOWEVENT_EXPOSED, false},     {SDL_WINDOWEVENT_MOVED, false},
      {SDL_WINDOWEVENT_HIDDEN, false},    {SDL_WINDOWEVENT_TAKE_FOCUS, false},  {SDL_WINDOWEVENT_FOCUS_GAINED, true},
      {SDL_WINDOWEVENT_FOCUS_LOST, true}, {SDL_WINDOWEVENT_SIZE_CHANGED, true}, {SDL_WINDOWEVENT_RESIZED, true},
      {SDL_WINDOWEVENT_LEAVE, true},      {SDL_WINDOWEVENT_ENTER, true},        {SDL_WINDOWEVENT_CLOSE, true},
  };
  // Each case is drained by its own frame before the next is pushed, so one event's activity
  // cannot be taken for another's.
  for (const auto& [id, follow_ups] : cases) {
    push({window_event(id)});
    EXPECT_TRUE(glue_.has_pending()) << "window event " << id << " still gets its frame";
    EXPECT_EQ(glue_.next_frame(io_).activity, follow_ups) << "window event " << id;
  }
}

TEST_F(InputGlueTest, ReleaseAllForgetsWhatAModalDialogSwallowed) {
  // A key press and a button press can share a frame, so one next_frame puts both down.
  push({key(SDL_KEYDOWN, SDLK_o, SDL_SCANCODE_O, KMOD_LCTRL), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 1, 1)});
  glue_.next_frame(io_);
  ASSERT_TRUE(io_.KeysDown[SDL_SCANCODE_O]);
  ASSERT_TRUE(io_.MouseDown[0]);
  // While a modal dialog takes the events, the matching releases never arrive, and O and the left
  // button would stay held. The checks below run without another frame, so release_all has to
  // write to io itself.
  glue_.release_all(io_);
  EXPECT_FALSE(io_.KeysDown[SDL_SCANCODE_O]);
  EXPECT_FALSE(io_.KeyCtrl);
  EXPECT_FALSE(io_.MouseDown[0]);
  EXPECT_FALSE(glue_.any_button_down());
}

TEST(KeyFromSdl, MapsByLayoutThenByPosition) {
  struct Case {
    SDL_Keycode sym;
    SDL_Scancode scancode;
    // None marks a modifier, which is no press by itself. Key::Other is a press, but of a key
    // without a name of its own.
    std::optional<Key> expected;
  };
  const Case cases[] = {
      {SDLK_z, SDL_SCANCODE_Z, Key::Z},
      {SDLK_z, SDL_SCANCODE_Y, Key::Z},  // German layout: the letter printed on the key wins
      {0x44F, SDL_SCANCODE_Z, Key::Z},   // Cyrillic layout: the key's position decides
      {SDLK_q, SDL_SCANCODE_Q, Key::Q},
      {SDLK_w, SDL_SCANCODE_W, Key::Other},
      {SDLK_EQUALS, SDL_SCANCODE_EQUALS, Key::ZoomIn},
      {SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, Key::ZoomIn},
      {SDLK_MINUS, SDL_SCANCODE_MINUS, Key::ZoomOut},
      {SDLK_0, SDL_SCANCODE_0, Key::Digit0},
      {SDLK_9, SDL_SCANCODE_9, Key::Digit9},
      {SDLK_LEFT, SDL_SCANCODE_LEFT, Key::Left},
      {SDLK_DOWN, SDL_SCANCODE_DOWN, Key::Down},
      {SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, Key::Enter},
      {SDLK_RETURN, SDL_SCANCODE_RETURN, Key::Enter},
      {SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, Key::Backspace},
      {SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, Key::Escape},
      {SDLK_F1, SDL_SCANCODE_F1, Key::Other},
      {SDLK_LCTRL, SDL_SCANCODE_LCTRL, std::nullopt},
      {SDLK_RGUI, SDL_SCANCODE_RGUI, std::nullopt},
  };
  for (const Case& c : cases) {
    SDL_Keysym keysym{};
    keysym.sym = c.sym;
    keysym.scancode = c.scancode;
    EXPECT_EQ(key_from_sdl(keysym), c.expected) << "sym " << c.sym;
  }
}

}  // namespace
}  // namespace zorvel::desktop
