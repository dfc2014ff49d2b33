// What a paint program on the desktop is expected to have beside the basics: quit without a
// window manager, Save As and zoom keys, fit, arrow-key nudges, and the unsaved marker.

#include <gtest/gtest.h>

#include <string_view>

#include "app_fixture.hpp"
#include "canvas/canvas.hpp"
#include "canvas/workspace.hpp"
#include "imgui_harness.hpp"

namespace zorvel::testing {
namespace {

using Conveniences = AppFixture;

FrameKeys press(Key key, Modifiers modifiers = {}) { return FrameKeys{{KeyPress{key, modifiers}}}; }
constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers CTRL_SHIFT{.ctrl = true, .shift = true};
constexpr Modifiers SHIFT{.shift = true};

TEST_F(Conveniences, QuitRunsTheCloseProtocol) {
  // Clean: the window closes at once.
  app.update(press(Key::Q, CTRL));
  app.update({});
  EXPECT_TRUE(desktop.alert_calls.empty());
  EXPECT_EQ(shell.close_window_calls, 1);

  // Unsaved: the question first; "don't save" closes, "cancel" keeps everything.
  edit_pixel(0, 0, RED);
  desktop.alert_answers = {CloseAnswer::Cancel};
  app.handle_native_menu_command(NativeMenuCommand::QuitApp);
  app.update({});
  EXPECT_EQ(desktop.alert_calls.size(), 1u);
  EXPECT_EQ(shell.close_window_calls, 1);
  EXPECT_TRUE(app.document.dirty());
  desktop.alert_answers = {CloseAnswer::DontSave};
  app.handle_native_menu_command(NativeMenuCommand::QuitApp);
  app.update({});
  EXPECT_EQ(desktop.alert_calls.size(), 2u);
  EXPECT_EQ(shell.close_window_calls, 2);
}

TEST_F(Conveniences, KeysForSaveAsAndZoom) {
  TempDir dir;
  app.path = dir / "a.png";
  desktop.save_answers = {dir / "b.png"};
  app.update(press(Key::S, CTRL_SHIFT));
  ASSERT_EQ(desktop.save_panel_calls.size(), 1u);                                 // always asks, even with a path
  EXPECT_EQ(desktop.save_panel_calls[0].default_name, (dir / "a.png").string());  // starting where it is
  EXPECT_EQ(app.path, dir / "b.png");
  app.update(press(Key::S, CTRL));
  EXPECT_EQ(desktop.save_panel_calls.size(), 1u);

  const std::pair<Key, const char*> zooms[] = {
      {Key::ZoomIn, "Zoom 110%"}, {Key::ZoomIn, "Zoom 120%"}, {Key::ZoomOut, "Zoom 110%"}, {Key::Digit0, "Zoom 100%"}};
  for (const auto& [key, status] : zooms) {
    app.update(press(key, CTRL));
    EXPECT_EQ(app.status, status);
  }
  app.update(press(Key::ZoomIn));  // without Ctrl: nothing
  EXPECT_EQ(app.view.zoom, 1.0f);
}

TEST_F(Conveniences, FitPicksTheLargestZoomThatShowsTheWholeImage) {
  struct Case {
    std::uint32_t width, height;
    std::pair<float, float> room;
    float device;
    float zoom;
  };
  const Case cases[] = {
      {900, 520, {1000.0f, 600.0f}, 1.0f, 1.07f},       // (1000 - 32) / 900 = 1.0755, floored to 1.07
      {6000, 4000, {1100.0f, 540.0f}, 1.0f, MIN_ZOOM},  // smaller than the smallest zoom: the limit
      {100, 50, {1100.0f, 540.0f}, 1.0f, MAX_ZOOM},
      {900, 520, {1000.0f, 600.0f}, 2.0f, 2.15f},  // two physical pixels a point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " device " << c.device);
    use_image(c.width, c.height);
    shell.scale = c.device;
    app.view.workspace_size = c.room;
    app.update(press(Key::Digit9, CTRL));
    EXPECT_NEAR(app.view.zoom, c.zoom, 1e-4f);
  }
}

TEST_F(Conveniences, ArrowKeysNudgeTheSelectionAsOneStepPerRun) {
  use_image(20, 20);
  app.document.clear_region(2, 2, 3, 3, RED);
  app.edit.selection.rect = SelectionRect{2, 2, 3, 3};
  const std::size_t steps = app.undo_stack.size();
  for (int i = 0; i < 3; ++i) app.update(press(Key::Right));
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{5, 2, 3, 3}));
  EXPECT_EQ(app.undo_stack.size(), steps + 1);
  EXPECT_EQ(pixel(5, 2), RED);
  EXPECT_EQ(pixel(2, 2), WHITE);  // the secondary colour filled the hole
  app.update(press(Key::Down, SHIFT));
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{5, 12, 3, 3}));
  app.update(press(Key::Down, SHIFT));  // kept inside the image
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{5, 17, 3, 3}));
  EXPECT_EQ(app.undo_stack.size(), steps + 1);
  app.undo();
  EXPECT_EQ(pixel(2, 2), RED);
  EXPECT_EQ(pixel(5, 17), WHITE);

  // An edit in between starts a new run; with the text editor open arrows are the field's.
  app.edit.selection.rect = SelectionRect{2, 2, 3, 3};
  app.update(press(Key::Left));
  edit_pixel(10, 10, GREEN);
  app.edit.selection.rect = SelectionRect{1, 2, 3, 3};
  app.update(press(Key::Left));
  EXPECT_EQ(app.undo_stack.size(), steps + 3);
  app.edit.text_edit = TextEditState{};
  app.update(press(Key::Left));
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{0, 2, 3, 3}));
}

// Arrow keys pressed within one frame move the selection in the order they were pressed,
// whichever arrows they are: against the image's edge the order decides where it ends.
TEST_F(Conveniences, ArrowKeysInOneFrameMoveInTheOrderPressed) {
  const auto after = [this](std::initializer_list<KeyPress> presses) {
    use_image(10, 10);
    app.edit.selection.rect = SelectionRect{8, 0, 2, 2};
    app.update(FrameKeys{presses});
    return app.edit.selection.rect->left;
  };
  EXPECT_EQ(after({KeyPress{Key::Right, {}}, KeyPress{Key::Left, {}}}), 7u);
  EXPECT_EQ(after({KeyPress{Key::Left, {}}, KeyPress{Key::Right, {}}}), 8u);
  EXPECT_EQ(after({KeyPress{Key::Right, {}}, KeyPress{Key::Left, SHIFT}, KeyPress{Key::Right, {}}}), 1u);
  // Alt or the command key held: no nudge.
  EXPECT_EQ(after({KeyPress{Key::Left, Modifiers{.alt = true}}, KeyPress{Key::Left, CTRL}}), 8u);
}

// Halving the image leaves the selection as it was, reaching outside; an arrow key moves
// what was lifted from inside by one step, and the selection becomes that block.
TEST_F(Conveniences, ArrowKeysMoveASelectionTheImageShrankUnderByOneStep) {
  use_image(40, 40);
  app.document.clear_region(20, 20, 20, 20, RED);  // halved: 10 ... 19 on both axes
  app.edit.selection.rect = SelectionRect{10, 10, 20, 20};
  app.resize_by_percent(50);
  app.update(press(Key::Left));
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{9, 10, 10, 10}));
  EXPECT_EQ(pixel(9, 10), RED);
  EXPECT_EQ(pixel(19, 19), WHITE);  // the hole the block left
  EXPECT_EQ(pixel(0, 0), WHITE);
}

TEST_F(Conveniences, UnsavedImagesAreMarkedInTheTabAndTheWindowTitle) {
  TempDir dir;
  app.update({});
  EXPECT_EQ(shell.title, "Untitled 1 \u2014 Zorvel");
  edit_pixel(0, 0, RED);
  app.open_new_tab();
  app.activate_tab(1);
  app.update({});
  EXPECT_EQ(shell.title, std::string(UNSAVED_MARKER) + "Untitled 1 \u2014 Zorvel");
  const auto items = app.tab_bar_items();
  EXPECT_TRUE(items[0].unsaved);
  EXPECT_FALSE(items[1].unsaved);
  ASSERT_TRUE(file_io::save_to_path(app, dir / "photo.png"));
  app.update({});
  EXPECT_EQ(shell.title, "photo.png \u2014 Zorvel");
  EXPECT_FALSE(app.tab_bar_items()[0].unsaved);
}

}  // namespace
}  // namespace zorvel::testing

namespace zorvel::testing {
namespace {

// Commands that make an image larger keep to the decoders' cap, counted in whole tiles; a
// refused command leaves the image and its history as they were.
TEST_F(Conveniences, CommandsThatGrowTheImageStayWithinTheMemoryCap) {
  using paint_core::ImageDocument;
  app.replace_document(ImageDocument::blank(16384, 8192, WHITE));  // exactly the cap
  app.resize_by_percent(200);
  EXPECT_EQ(app.status, "Image too large: 32768 x 16384");
  EXPECT_EQ(app.document.width(), 16384u);
  EXPECT_TRUE(app.undo_stack.empty());

  app.status.clear();
  app.paste_image_as_selection(ImageDocument::blank(16384, 8192, RED));  // needs 50 px more room
  EXPECT_EQ(app.status, "Image too large: 16434 x 8242");
  EXPECT_EQ(app.document.width(), 16384u);
  EXPECT_EQ(pixel(0, 0), WHITE);
  EXPECT_TRUE(app.undo_stack.empty());

  const std::pair<std::pair<std::uint64_t, std::uint64_t>, bool> sizes[] = {
      {{16384, 8192}, true}, {{134217728, 1}, false}, {{1, 1}, true}, {{8388621, 7}, false}};
  for (const auto& [size, fits] : sizes) EXPECT_EQ(PaintApp::fits_memory_cap(size.first, size.second), fits);
}

}  // namespace
}  // namespace zorvel::testing

namespace zorvel::testing {
namespace {

// The workspace in a window of its own that starts at the display's corner, so a point in
// the workspace is the same point on screen.
struct WheelZoom : AppFixture {
  ImGuiFrames ui{ImVec2(400.0f, 300.0f)};

  void frame() {
    ui.frame([this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::PopStyleVar();
      workspace::show(app);
      ImGui::End();
    });
  }
  ImGuiWindow* scroll_area() {
    for (ImGuiWindow* window : ui.context().Windows) {
      if (std::string_view(window->Name).find("workspace_scroll_area") != std::string_view::npos) return window;
    }
    return nullptr;
  }
  float scale() const { return canvas::view_scale(app.view.zoom, shell.scale); }
  // Where the image point (x, y) is on screen.
  ImVec2 on_screen(ImVec2 image) {
    const ImVec2 scroll = scroll_area()->Scroll;
    return ImVec2(image.x * scale() + canvas::MARGIN - scroll.x, image.y * scale() + canvas::MARGIN - scroll.y);
  }
  ImVec2 under(ImVec2 screen) {
    const ImVec2 scroll = scroll_area()->Scroll;
    return ImVec2((screen.x + scroll.x - canvas::MARGIN) / scale(), (screen.y + scroll.y - canvas::MARGIN) / scale());
  }
  // The view at this zoom and scroll with the pointer resting at pointer.
  void view(float zoom, float device, ImVec2 scroll, ImVec2 pointer) {
    shell.scale = device;
    app.view.zoom = zoom;
    ui.ctrl = false;
    ui.mouse = pointer;
    frame();
    ASSERT_NE(scroll_area(), nullptr);
    ImGui::SetScrollX(scroll_area(), scroll.x);
    ImGui::SetScrollY(scroll_area(), scroll.y);
    frame();
    frame();
    ASSERT_EQ(scroll_area()->Scroll.x, scroll.x) << "the workspace cannot scroll that far";
    ASSERT_EQ(scroll_area()->Scroll.y, scroll.y);
  }
  // A zoom's scroll follows it a frame or two later; the scroll position moves in whole
  // points, to the nearest.
  void expect_still_under(ImVec2 image_point, ImVec2 pointer) {
    for (int i = 0; i < 3; ++i) frame();
    const ImVec2 shown = on_screen(image_point);
    EXPECT_NEAR(shown.x, pointer.x, 0.5f);
    EXPECT_NEAR(shown.y, pointer.y, 0.5f);
  }
};

// The image is larger than the workspace at every zoom, so there is always room to scroll
// the point back under the pointer; steps cut short at a limit, and none at all, keep it too.
TEST_F(WheelZoom, CtrlWheelKeepsTheImagePointUnderThePointer) {
  use_image(2000, 1500);
  struct Case {
    float zoom;
    ImVec2 scroll;  // before the wheel
    ImVec2 pointer;
    float wheel;
    float zoom_after;
    float device = 1.0f;
  };
  const Case cases[] = {
      {1.0f, {300, 200}, {150, 100}, 1.0f, 1.1f},
      {1.0f, {300, 200}, {20, 250}, 3.0f, 1.3f},
      {2.0f, {900, 700}, {300, 40}, -2.0f, 1.8f},
      {1.0f, {300, 200}, {200, 150}, 0.5f, 1.05f},  // a touchpad's half step
      {7.95f, {5000, 4000}, {100, 100}, 1.0f, MAX_ZOOM},
      {MAX_ZOOM, {5000, 4000}, {250, 60}, 2.0f, MAX_ZOOM},
      {0.3f, {100, 100}, {100, 200}, -1.0f, MIN_ZOOM},
      {MIN_ZOOM, {100, 100}, {350, 250}, -3.0f, MIN_ZOOM},
      {2.0f, {400, 300}, {120, 220}, 1.0f, 2.1f, 2.0f},  // two physical pixels a point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "zoom " << c.zoom << ", pointer " << c.pointer.x << "," << c.pointer.y
                                      << ", wheel " << c.wheel << ", device " << c.device);
    ASSERT_NO_FATAL_FAILURE(view(c.zoom, c.device, c.scroll, c.pointer));
    const ImVec2 point = under(c.pointer);

    ui.ctrl = true;
    ui.wheel = c.wheel;
    frame();
    ui.ctrl = false;
    expect_still_under(point, c.pointer);
    EXPECT_NEAR(app.view.zoom, c.zoom_after, 1e-5f);
  }
}

// A magnifier click zooms in one step about the clicked point, as Ctrl+wheel does: click
// after click the point stays under the pointer.
TEST_F(WheelZoom, MagnifierClicksKeepTheClickedPointUnderThePointer) {
  use_image(2000, 1500);
  app.tools.tool = Tool::Magnifier;
  struct Case {
    float zoom;
    ImVec2 scroll;  // before the first click
    ImVec2 pointer;
    float zoom_after;  // three clicks later
    float device = 1.0f;
  };
  const Case cases[] = {
      {1.0f, {742, 1003}, {200, 150}, 1.3f},  // image point (928, 1139)
      {2.0f, {900, 700}, {300, 40}, 2.3f},
      {0.3f, {100, 100}, {100, 200}, 0.6f},
      {7.8f, {5000, 4000}, {250, 60}, MAX_ZOOM},
      {2.0f, {400, 300}, {120, 220}, 2.3f, 2.0f},  // two physical pixels a point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "zoom " << c.zoom << ", pointer " << c.pointer.x << "," << c.pointer.y
                                      << ", device " << c.device);
    ASSERT_NO_FATAL_FAILURE(view(c.zoom, c.device, c.scroll, c.pointer));
    for (int click = 1; click <= 3; ++click) {
      SCOPED_TRACE(click);
      const ImVec2 point = under(c.pointer);
      ui.buttons[0] = true;
      frame();
      ui.buttons[0] = false;
      frame();
      expect_still_under(point, c.pointer);
    }
    EXPECT_NEAR(app.view.zoom, c.zoom_after, 1e-5f);
  }
}

}  // namespace
}  // namespace zorvel::testing
