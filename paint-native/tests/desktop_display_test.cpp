// The desktop layer against a real X server: a private Xvfb started for this test binary,
// xclip as the other program on the clipboard, xdotool as the user's hand.

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <glib.h>

#include "app/document_events.hpp"
#include "desktop/gtk_desktop.hpp"
#include "desktop/handover.hpp"
#include "desktop/sdl_shell.hpp"
#include "paint_core/document.hpp"
#include "x_session.hpp"
#include "zorvel_test/temp_dir.hpp"

// After everything else: GL's header only for reading a texture back.
#include <GL/gl.h>

namespace zorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::XvfbEnvironment;
using zorvel_test::read_file;
using zorvel_test::read_text;
using zorvel_test::TempDir;
using zorvel_test::write_file;

const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Sets the X resource database on the root window of the window's server, or removes it
// (none); with no window, of the last server used.
bool set_root_resources(SDL_Window* window, std::optional<std::string> text);

// 3 x 2 with the alpha values that go wrong first: none, half, full.
RgbaImage sample_image() {
  return RgbaImage{3, 2, {255, 0,  0,  128, 0,  255, 0,  255, 0,   0,   255, 0,  //
                          10,  20, 30, 255, 40, 50,  60, 1,   250, 240, 230, 128}};
}

// First: once SDL has a display it keeps it for the life of the process.

// The program's one window, whichever renderer draws it (the CPU renderer makes no GL
// context); a window made for GL and given up is gone, so the first one alive is it.
SDL_Window* program_window() {
  for (Uint32 id = 1; id < 64; ++id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
  }
  return nullptr;
}

TEST(DesktopWindow, NoDisplayIsAnErrorNotACrash) {
  const char* saved = std::getenv("DISPLAY");
  const std::string display = saved != nullptr ? saved : "";
  setenv("DISPLAY", ":65000", 1);
  WindowOptions options;
  bool created = false;
  const auto result = run(options, [&](Shell&, Desktop&) {
    created = true;
    return FrameHooks{};
  });
  if (saved != nullptr) setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(created);
}

TEST(DesktopClipboard, OurImageIsReadableByOtherProgramsAndByUs) {
  REQUIRE_DISPLAY();
  GtkDesktop desktop;
  const RgbaImage image = sample_image();
  ASSERT_TRUE(desktop.clipboard_write_image(image));

  // Nobody but GTK's main context answers xclip: this is what the frame loop's pumping is for.
  TempDir dir;
  Child xclip({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, std::nullopt, dir / "out.png");
  ASSERT_TRUE(xclip.started());
  ASSERT_EQ(xclip.wait([&] { desktop.pump(); }), 0);
  const auto outside = paint_core::ImageDocument::decode(read_file(dir / "out.png"));
  ASSERT_TRUE(outside) << outside.error().display();
  EXPECT_EQ(outside->to_rgba(), image.bytes) << "straight alpha, transparent colours kept";

  // Our own image comes back as PNG, the first type a paste asks for.
  const auto offered = desktop.clipboard_image_bytes();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->type, "image/png");
  const auto ours = paint_core::ImageDocument::decode((*offered)->bytes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->width(), 3u);
  EXPECT_EQ(ours->height(), 2u);
  EXPECT_EQ(ours->to_rgba(), image.bytes);
}

TEST(DesktopClipboard, ImagesAndTextFromOtherPrograms) {
  REQUIRE_DISPLAY();
  GtkDesktop desktop;
  TempDir dir;
  const RgbaImage image = sample_image();
  const auto encoded = paint_core::ImageDocument::from_rgba(image.width, image.height, image.bytes)
                           ->encode(paint_core::ImageFormat::Png);
  ASSERT_TRUE(encoded);
  write_file(dir / "in.png", *encoded);
  write_file(dir / "in.txt", "just text");

  // xclip -i stays behind as the clipboard's owner once its first process returns.
  Child png_owner({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", (dir / "in.png").string()});
  ASSERT_EQ(png_owner.wait([] {}), 0);
  // Its background half takes the clipboard a moment after the first one returns.
  const auto offered_when = [&](const EncodedImage& wanted) {
    std::expected<std::optional<EncodedImage>, std::string> offered = std::nullopt;
    for (int i = 0; i < 500 && !(offered && *offered == wanted); ++i, std::this_thread::sleep_for(10ms)) {
      offered = desktop.clipboard_image_bytes();
    }
    return offered;
  };
  const auto png = offered_when({"image/png", *encoded});
  ASSERT_TRUE(png && *png) << "the PNG bytes exactly as offered";
  EXPECT_EQ(paint_core::ImageDocument::decode((*png)->bytes)->to_rgba(), image.bytes);

  // Another type our readers know comes as it is too, and an image in a type they do not know
  // (the one GTK would hand to gdk-pixbuf) is none of ours.
  const auto bmp = paint_core::ImageDocument::from_rgba(image.width, image.height, image.bytes)
                       ->encode(paint_core::ImageFormat::Bmp);
  write_file(dir / "in.bmp", *bmp);
  Child bmp_owner({"xclip", "-selection", "clipboard", "-t", "image/bmp", "-i", (dir / "in.bmp").string()});
  ASSERT_EQ(bmp_owner.wait([] {}), 0);
  EXPECT_TRUE(offered_when({"image/bmp", *bmp}).value_or(std::nullopt));
  write_file(dir / "in.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>)");
  Child svg_owner({"xclip", "-selection", "clipboard", "-t", "image/svg+xml", "-i", (dir / "in.svg").string()});
  ASSERT_EQ(svg_owner.wait([] {}), 0);
  for (int i = 0; i < 500 && desktop.clipboard_image_bytes().value_or(std::nullopt); ++i)
    std::this_thread::sleep_for(10ms);
  const auto svg = desktop.clipboard_image_bytes();
  ASSERT_TRUE(svg) << "an image of another type is no error";
  EXPECT_FALSE(*svg);

  Child text_owner({"xclip", "-selection", "clipboard", "-i", (dir / "in.txt").string()});
  ASSERT_EQ(text_owner.wait([] {}), 0);
  for (int i = 0; i < 500 && desktop.clipboard_text() != "just text"; ++i) std::this_thread::sleep_for(10ms);
  const auto none = desktop.clipboard_image_bytes();
  ASSERT_TRUE(none) << "text on the clipboard is no error";
  EXPECT_FALSE(*none) << "text is not offered as an image, whatever its owner would send";

  ASSERT_TRUE(desktop.set_clipboard_text("h\xc3\xa9llo"));
  Child reader({"xclip", "-selection", "clipboard", "-o"}, std::nullopt, dir / "out.txt");
  ASSERT_EQ(reader.wait([&] { desktop.pump(); }), 0);
  EXPECT_EQ(read_text(dir / "out.txt"), "h\xc3\xa9llo");
}

TEST(DesktopClipboard, ImagesThatCannotBeOfferedAreRefused) {
  REQUIRE_DISPLAY();
  GtkDesktop desktop;
  const RgbaImage cases[] = {
      {0, 0, {}},
      {2, 2, std::vector<std::uint8_t>(15)},  // fewer bytes than the size needs
      {0x40000000, 1, {}},                    // rows wider than GdkPixbuf can hold
  };
  for (const RgbaImage& image : cases) {
    const auto written = desktop.clipboard_write_image(image);
    ASSERT_FALSE(written) << image.width << " x " << image.height;
    EXPECT_FALSE(written.error().empty());
  }
}

// The hand on the save panel: type a file name into it and press Enter; when the name is
// completed to that of an existing file, answer the question that follows with a key, and
// press a last key on the panel once the question has gone. The panel may take a while to
// go after Enter (it looks the name up first), so Escape on the way out comes only for a
// panel still shown after that: a panel that took no keys cannot hang the test.
const std::string SAVE_PANEL_HAND = std::string(testing::DIALOG_HAND) + R"sh(
  shown() { xdotool search --onlyvisible --maxdepth 1 --name '' | grep -qx "$1"; }
  gone() {
    for i in $(seq 200); do shown "$1" || return 0; sleep 0.05; done
    return 1
  }
  trap 'sleep 0.5; xdotool key Escape' EXIT
  panel=$(wait_for_dialog none) || exit 3
  trap 'gone "$panel" || xdotool key Escape' EXIT
  xdotool key ctrl+a
  xdotool type --delay 30 "$1"
  xdotool key Return
  if [ -n "$2" ]; then
    question=$(wait_for_dialog "$panel") || exit 4
    xdotool key "$2"
  fi
  if [ -n "$3" ]; then
    gone "$question" || exit 5
    xdotool key "$3"
  fi
)sh";

TEST(DesktopSavePanel, ATypedNameGetsTheFiltersExtensionAndAnExistingFileIsAskedAbout) {
  REQUIRE_DISPLAY();
  struct Case {
    const char* name;
    bool exists;
    const char* answer;  // the key for the replace question
    const char* then;    // the key for the panel after the question
    bool saved;
  };
  const Case cases[] = {
      {"new file", false, "", "", true},
      {"existing file, replaced", true, "Return", "", true},
      {"existing file, kept", true, "Escape", "Escape", false},
  };
  const FileFilter filters[] = {{"PNG", {"png"}}, {"JPEG", {"jpg", "jpeg"}}, {"BMP", {"bmp"}}};
  for (const Case& c : cases) {
    TempDir dir;
    if (c.exists) write_file(dir / "picture.png", "old");
    GtkDesktop desktop;
    Child hand({"sh", "-c", SAVE_PANEL_HAND, "hand", (dir / "picture").string(), c.answer, c.then});
    ASSERT_TRUE(hand.started());
    const auto chosen = desktop.save_panel(filters, "untitled.png");
    ASSERT_EQ(hand.wait([&] { desktop.pump(); }, 20s), 0)
        << c.name << ": the hand did not find the panel or the question after it";
    if (c.saved) {
      EXPECT_EQ(chosen, dir / "picture.png") << c.name;
    } else {
      EXPECT_FALSE(chosen) << c.name;
    }
  }
}

// What one run of the window saw.
struct RunLog {
  std::atomic<int> frames = 0;
  float width = 0, height = 0, scale = 0;
  std::vector<std::uint8_t> texture_pixels;
  int close_requests = 0;
  std::vector<ImVec2> held_positions;  // pointer positions while the left button was down
  std::array<float, 2> held_motion{0, 0};
  int frames_while_idle = -1;
};

// With either renderer.
TEST(DesktopWindow, FramesTexturesRepaintsAndClosing) {
  REQUIRE_DISPLAY();
  for (const std::string renderer : {"gl", "cpu"}) {
    SCOPED_TRACE(renderer);
    setenv("ZORVEL_RENDERER", renderer.c_str(), 1);
    RunLog log;
    std::atomic<bool> idle_measured = false;
    std::thread watcher;
    WindowOptions options;

    const auto result = run(options, [&](Shell&, Desktop&) {
      return FrameHooks{.update = [&](Shell& shell, const FrameKeys&) {
        ++log.frames;
        if (shell.close_requested()) {
          // The first close is refused, as the unsaved-changes question does.
          if (++log.close_requests == 1) shell.cancel_close();
          if (log.close_requests == 1) shell.close_window();
          return;
        }
        if (log.frames == 1) {
          log.width = ImGui::GetIO().DisplaySize.x;
          log.height = ImGui::GetIO().DisplaySize.y;
          log.scale = shell.device_scale();
          // A block out of a larger buffer: rows 5 pixels apart, 2 x 2 pixels taken at (1, 1).
          auto texture = shell.create_texture(3, 3);
          ASSERT_TRUE(texture);
          std::vector<std::uint8_t> source(5 * 4 * 3);
          for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i);
          std::vector<std::uint8_t> zero(3 * 3 * 4, 0);
          texture->upload_region(0, 0, 3, 3, zero.data(), 12);
          texture->upload_region(1, 1, 2, 2, source.data() + 4, 20);
          texture->upload_region(2, 2, 2, 2, source.data(), 20);  // reaches outside: ignored
          log.texture_pixels.resize(3 * 3 * 4);
          if (renderer == "gl") {
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture->id()));
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, log.texture_pixels.data());
          }
          EXPECT_FALSE(shell.create_texture(1u << 30, 1)) << "larger than any card allows";
          // Once the follow-up frames are done the loop must sleep until asked.
          watcher = std::thread([&log, &idle_measured, &shell] {
            std::this_thread::sleep_for(300ms);
            const int before = log.frames;
            std::this_thread::sleep_for(400ms);
            log.frames_while_idle = log.frames - before;
            idle_measured = true;
            shell.request_repaint();
          });
        }
        if (idle_measured.exchange(false)) shell.close_window();
      }};
    });
    if (watcher.joinable()) watcher.join();
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(log.width, 1100.0f);
    EXPECT_EQ(log.height, 760.0f);
    EXPECT_EQ(log.scale, 1.0f);
    const std::vector<std::uint8_t> expected = {
        0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,   //
        0, 0, 0, 0, 4,  5,  6,  7,  8,  9,  10, 11,  //
        0, 0, 0, 0, 24, 25, 26, 27, 28, 29, 30, 31,
    };
    // Both renderers take the same blocks (upload_fits); cpu_renderer_test reads CPU textures.
    if (renderer == "gl") {
      EXPECT_EQ(log.texture_pixels, expected);
    }
    EXPECT_EQ(log.frames_while_idle, 0) << "an idle window runs no frames";
    EXPECT_EQ(log.close_requests, 2) << "a refused close keeps the window; the next one ends the loop";
  }
  unsetenv("ZORVEL_RENDERER");
}

// At two pixels per point (GDK_SCALE=2) the window is twice as large in pixels, the layout
// sees the same points and pointer positions in points, and the raw motion stays in pixels.
TEST(DesktopWindow, ADragThroughTheRealWindowIsSeenWithItsMotion) {
  REQUIRE_DISPLAY();
  for (const int scale : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "GDK_SCALE=" << scale);
    ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
    RunLog log;
    std::optional<Child> hand;
    std::thread waiter;
    std::atomic<bool> hand_done = false;
    std::array<int, 4> window_pixels{};  // size, then minimum size
    // Small enough to fit the screen at either scale.
    const WindowOptions options{.width = 500, .height = 360, .min_width = 400, .min_height = 300};

    const auto result = run(options, [&](Shell&, Desktop&) {
      return FrameHooks{.update = [&](Shell& shell, const FrameKeys&) {
        ++log.frames;
        const ImGuiIO& io = ImGui::GetIO();
        if (io.MouseDown[0]) {
          log.held_positions.push_back(io.MousePos);
          if (const auto motion = shell.raw_pointer_motion(); motion && !io.MouseClicked[0]) {
            log.held_motion[0] += (*motion)[0];
            log.held_motion[1] += (*motion)[1];
          }
        }
        if (log.frames == 1) {
          log.width = io.DisplaySize.x;
          log.height = io.DisplaySize.y;
          log.scale = shell.device_scale();
          SDL_Window* window = program_window();
          SDL_GetWindowSize(window, &window_pixels[0], &window_pixels[1]);
          SDL_GetWindowMinimumSize(window, &window_pixels[2], &window_pixels[3]);
          // A window just mapped may not take pointer input yet, hence the pause.
          // clang-format off
          hand.emplace(std::vector<std::string>{"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvel$",
                                                "sleep", "0.3",
                                                "mousemove", "--sync", "--window", "%1", "200", "200",
                                                "mousedown", "1",
                                                "mousemove", "--sync", "--window", "%1", "260", "230",
                                                "mousemove", "--sync", "--window", "%1", "300", "250",
                                                "mouseup", "1"});
          // clang-format on
          waiter = std::thread([&] {
            hand->wait([] {}, 20s);
            std::this_thread::sleep_for(300ms);
            hand_done = true;
            shell.request_repaint();
          });
        }
        if (hand_done) shell.close_window();
      }};
    });
    if (waiter.joinable()) waiter.join();
    ::unsetenv("GDK_SCALE");
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(hand && hand->poll() == 0) << "xdotool failed";

    const auto s = static_cast<float>(scale);
    EXPECT_EQ(log.scale, s);
    EXPECT_EQ(log.width, 500.0f) << "the layout is in points";
    EXPECT_EQ(log.height, 360.0f);
    EXPECT_EQ(window_pixels, (std::array<int, 4>{500 * scale, 360 * scale, 400 * scale, 300 * scale}));
    ASSERT_GE(log.held_positions.size(), 2u);
    EXPECT_EQ(log.held_positions.front().x, 200.0f / s);
    EXPECT_EQ(log.held_positions.front().y, 200.0f / s);
    EXPECT_EQ(log.held_positions.back().x, 300.0f / s) << "the pointer must follow the drag, not freeze at the press";
    EXPECT_EQ(log.held_positions.back().y, 250.0f / s);
    EXPECT_EQ(log.held_motion[0], 100.0f) << "raw motion in physical pixels";
    EXPECT_EQ(log.held_motion[1], 50.0f);
  }
}

// The desktop's scale changes while the window is up (xrdb sets another Xft.dpi, or the
// window goes to a screen of another DPI): with its next move the window follows, as large in
// points as before and twice as large in pixels.
TEST(DesktopWindow, AWindowThatMovesAfterTheScaleChangedFollowsIt) {
  REQUIRE_DISPLAY();
  const WindowOptions options{.width = 400, .height = 300, .min_width = 300, .min_height = 200};
  struct Seen {
    float scale;
    std::array<float, 4> points;  // the display's size, then its framebuffer scale
    std::array<int, 4> pixels;    // the window's size, then its minimum size
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  int frames = 0;
  std::optional<Child> hand;
  const auto result = run(options, [&](Shell&, Desktop&) {
    return FrameHooks{.update = [&](Shell& shell, const FrameKeys&) {
      SDL_Window* window = program_window();
      const ImGuiIO& io = ImGui::GetIO();
      Seen now{shell.device_scale(),
               {io.DisplaySize.x, io.DisplaySize.y, io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y},
               {}};
      SDL_GetWindowSize(window, &now.pixels[0], &now.pixels[1]);
      SDL_GetWindowMinimumSize(window, &now.pixels[2], &now.pixels[3]);
      if (seen.empty() || !(seen.back() == now)) seen.push_back(now);
      // Once it is on the screen (after its first frame).
      if (++frames == 2) {
        ASSERT_TRUE(set_root_resources(window, "Xft.dpi:\t192\n"));
        // Moved from outside, as the user or the window manager moves it.
        hand.emplace(std::vector<std::string>{"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvel$",
                                              "windowmove", "%1", "20", "20"});
      }
      // Until the window has followed, or long enough to know it will not.
      if (now.scale == 2.0f || frames > 200) {
        shell.close_window();
      } else {
        shell.request_repaint_after(0.02);
      }
    }};
  });
  ASSERT_TRUE(set_root_resources(nullptr, std::nullopt));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(hand && hand->wait([] {}, 20s) == 0) << "xdotool failed";
  ASSERT_GE(seen.size(), 2u);
  const auto expect = [](const Seen& got, const Seen& wanted) {
    EXPECT_EQ(got.scale, wanted.scale);
    EXPECT_EQ(got.points, wanted.points);
    EXPECT_EQ(got.pixels, wanted.pixels);
  };
  expect(seen.front(), Seen{1.0f, {400, 300, 1, 1}, {400, 300, 300, 200}});
  expect(seen.back(), Seen{2.0f, {400, 300, 2, 2}, {800, 600, 600, 400}});
}

TEST(DesktopWindow, ADialogOpenedByAClickTakesClicksAndLaterClicksOnTheWindowDoNotAct) {
  REQUIRE_DISPLAY();
  // The hand: click the window, click it again while the alert is up, then press the
  // alert's middle button. Escape afterwards so a dialog that took no click cannot hang us.
  const std::string script = R"sh(
    z=$(xdotool search --sync --onlyvisible --name '^Zorvel$' | head -1)
    sleep 0.3  # a window just mapped may not take pointer input yet
    xdotool mousemove --sync --window "$z" 100 100 click 1
    # The dialog: a new visible top-level window smaller than the screen.
    found=
    for i in $(seq 100); do
      for d in $(xdotool search --onlyvisible --maxdepth 1 --name ''); do
        [ "$d" = "$z" ] && continue
        eval "$(xdotool getwindowgeometry --shell "$d")"
        [ "$WIDTH" -lt 1000 ] && found=$d && break 2
      done
      sleep 0.05
    done
    [ -n "$found" ] || exit 3
    sleep 0.3
    xdotool mousemove --sync --window "$z" 500 500 click 1
    eval "$(xdotool getwindowgeometry --shell "$found")"
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT - 12)) click 1
    sleep 1
    xdotool key Escape
  )sh";
  std::optional<Child> hand;
  std::thread waiter;
  std::atomic<bool> hand_done = false;
  std::vector<CloseAnswer> answers;
  int clicks = 0;
  WindowOptions options;

  const auto result = run(options, [&](Shell&, Desktop& desktop) {
    return FrameHooks{.update = [&](Shell& shell, const FrameKeys&) {
      if (!hand) {
        hand.emplace(std::vector<std::string>{"sh", "-c", script});
        waiter = std::thread([&] {
          hand->wait([] {}, 20s);
          hand_done = true;
          shell.request_repaint();
        });
      }
      // Dialogs open on the release of a click, like a button's.
      if (ImGui::GetIO().MouseReleased[0]) {
        ++clicks;
        answers.push_back(
            desktop.unsaved_changes_alert("Unsaved changes", "?", "Save and close", "Don't save", "Cancel"));
      }
      if (hand_done) shell.close_window();
    }};
  });
  if (waiter.joinable()) waiter.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(hand && hand->poll() == 0) << "the script could not find the dialog";
  EXPECT_EQ(answers, std::vector<CloseAnswer>{CloseAnswer::DontSave}) << "the middle button, clicked";
  EXPECT_EQ(clicks, 1) << "the click on the window while the dialog was up is dropped";
}

TEST(DesktopWindow, HandOversBeforeTheWindowAndWhileItClosesEachGetAFrame) {
  REQUIRE_DISPLAY();
  TempDir dir;
  const fs::path socket = dir / "zorvel.sock";
  drain_open_document_paths();
  const auto serving = start_hand_over_service(socket);
  ASSERT_TRUE(serving) << serving.error();
  // A file opened while the program is still starting: no window yet.
  ASSERT_TRUE(hand_over(std::vector<fs::path>{"/pictures/early.png"}, socket));

  int frames = 0;
  std::vector<std::pair<int, std::vector<fs::path>>> opened;  // frame, files it took
  std::optional<bool> late_confirmed;
  const auto result = run(WindowOptions{}, [&](Shell&, Desktop&) {
    return FrameHooks{.update = [&](Shell& shell, const FrameKeys&) {
      ++frames;
      if (auto files = drain_open_document_paths(); !files.empty()) opened.emplace_back(frames, std::move(files));
      if (!shell.close_requested()) {
        shell.close_window();
      } else if (!late_confirmed) {
        // This frame has taken the queue and lets the window close: a client served now
        // is still told yes, so its file must get a frame of its own.
        late_confirmed = hand_over(std::vector<fs::path>{"/pictures/late.png"}, socket);
      }
    }};
  });
  ASSERT_TRUE(result) << result.error();

  ASSERT_EQ(late_confirmed, true);
  const std::vector<std::pair<int, std::vector<fs::path>>> expected = {{1, {"/pictures/early.png"}},
                                                                       {3, {"/pictures/late.png"}}};
  EXPECT_EQ(opened, expected);
  EXPECT_EQ(frames, 4) << "the second close, with nothing left waiting, ends the loop";
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(hand_over(std::vector<fs::path>{"/pictures/after.png"}, socket));
  EXPECT_FALSE(open_document_paths_waiting());
}

// The panels' own labels follow the user's language. The Korean locale is compiled into a
// folder of the test's own when the machine has not generated it.
TEST(DesktopPanels, GtkLabelsFollowTheLanguage) {
  REQUIRE_DISPLAY();
  const TempDir locales;
  const fs::path& folder = locales.path();
  const std::string build = "localedef -i ko_KR -f UTF-8 '" + (folder / "ko_KR.UTF-8").string() + "' 2>/dev/null";
  if (std::system(build.c_str()) != 0 && !std::filesystem::exists(folder / "ko_KR.UTF-8")) {
    GTEST_SKIP() << "the ko_KR locale cannot be built here (localedef and the locales package are needed)";
  }
  // GTK starts once per process: the check runs in a child of its own.
  const pid_t child = fork();
  if (child == 0) {
    setenv("LOCPATH", folder.c_str(), 1);
    setenv("LANG", "ko_KR.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    zorvel::desktop::GtkDesktop desktop;
    (void)desktop.clipboard_text();  // starts GTK
    // The labels our panels and the replace question put on their buttons.
    bool translated = true;
    for (const char* label : {"_Cancel", "_Open", "_Save", "_Replace"}) {
      translated = translated && zorvel::desktop::gtk_text(label) != label;
    }
    const char* question = "A file named \u201c%s\u201d already exists.  Do you want to replace it?";
    translated = translated && zorvel::desktop::gtk_text(question) != question;
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 12.0);
    _exit(translated && std::string(number) == "12.0" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "GTK's labels stayed in English";
}

}  // namespace
}  // namespace zorvel::desktop

// Xlib last, like GL: its macros stay out of everything above.
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zorvel::desktop {
namespace {

bool set_root_resources(SDL_Window* window, std::optional<std::string> text) {
  static Display* display = nullptr;
  if (window != nullptr) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
    display = info.info.x11.display;
  }
  if (display == nullptr) return false;
  if (text) {
    XChangeProperty(display, RootWindow(display, 0), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
  } else {
    XDeleteProperty(display, RootWindow(display, 0), XA_RESOURCE_MANAGER);
  }
  XSync(display, False);
  return true;
}

}  // namespace
}  // namespace zorvel::desktop
