/*
 * Runs the toolbar's whole layout in ImGui frames without a real window and checks what clicks and
 * keys do to the app. The tests find an item by rebuilding its ImGui id from the scopes it is
 * drawn in, and find its place by moving the pointer over a grid and noting which id is hovered.
 * WindowTest runs the layout alone, so menu commands stay in the queue to be inspected, while
 * ProgramFrames runs the app's full update, which also carries them out. That queue is shared
 * between tests, so they drain it before and after use.
 */
#include "chrome/toolbar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "canvas/tools.hpp"
#include "chrome/key_bindings.hpp"
#include "chrome/native_menu.hpp"
#include "desktop/input_glue.hpp"
#include "imgui_harness.hpp"

namespace zorvel::testing {
namespace {

// The whole window's layout, fed the frame's keys the way the desktop's input glue does.
struct WindowTest : ::testing::Test, AppHarness {
  ImGuiFrames ui;
  // The key presses for the next frame only; frame() empties them afterwards.
  FrameKeys keys;

  void SetUp() override {
    // The queue does not belong to one app, so commands left by an earlier test would show up in
    // this one.
    drain_commands();
    // ImGui knows a window by name only after it has been drawn once, and the tests look the
    // panels up at their start.
    frame();
  }
  void TearDown() override { drain_commands(); }

  void frame() {
    ui.frame([this] { toolbar::layout(app, keys); });
    keys = {};
  }
  // Sends one key press along two ways: keys for the app's shortcuts and pressed_keys for ImGui's
  // own widgets. Without an ImGui key, the widgets see only Ctrl. The second frame has the keys up
  // again, so the next press counts as a new one.
  void press_key(Key key, std::optional<ImGuiKey> imgui_key, Modifiers modifiers = {}) {
    keys.pressed = {KeyPress{key, modifiers}};
    if (imgui_key) ui.pressed_keys = {*imgui_key};
    ui.ctrl = modifiers.ctrl;
    frame();
    ui.ctrl = false;
    frame();
  }
  // Where each item of the window is: the pointer visits a grid over it and notes what it hovers.
  std::map<ImGuiID, ImVec2> map_items(ImGuiWindow* window) {
    std::map<ImGuiID, ImVec2> found;
    // A window that has just appeared measures its contents in its first frames.
    frame();
    frame();
    const ImVec2 min = window->Pos;
    const ImVec2 max(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y);
    // The grid starts 3 points inside the window and steps by 6, so an item at least 6 points wide
    // and high is met at least once. Smaller ones can be missed.
    for (float y = min.y + 3.0f; y < max.y; y += 6.0f) {
      for (float x = min.x + 3.0f; x < max.x; x += 6.0f) {
        ui.mouse = ImVec2(x, y);
        frame();
        // try_emplace keeps the first point that hovers an id, which is near the item's top edge
        // and not its middle. Where nothing is hovered the id is 0, and that is stored as well.
        found.try_emplace(ui.context().HoveredId, ImVec2(x, y));
      }
    }
    // Moves the pointer off the window so that no item stays hovered after the search.
    ui.mouse = ImVec2(-1.0f, -1.0f);
    frame();
    return found;
  }
  // The id of an icon button (or another item) under the given scopes of the window.
  static ImGuiID id_of(ImGuiWindow* window, std::initializer_list<const char*> scopes, const char* label,
                       std::optional<int> index = std::nullopt) {
    // ImGui makes an id by hashing a label with the id of the enclosing scope as the seed. The
    // chain here is window, scopes, index, label, and it must follow the order in which the layout
    // pushes them, or the id matches nothing.
    ImGuiID hash = window->ID;
    for (const char* scope : scopes) hash = ImHashStr(scope, 0, hash);
    // Hashes the bytes of the int itself, as ImGui does for a pushed integer id.
    if (index) hash = ImHashData(&*index, sizeof(int), hash);
    return ImHashStr(label, 0, hash);
  }
  static ImGuiID icon_id(ImGuiWindow* window, std::initializer_list<const char*> scopes, toolbar::ToolbarIcon icon) {
    return id_of(window, scopes, "##icon", static_cast<int>(icon));
  }
  // The button of a tool, in the scope of its row of the ribbon.
  static ImGuiID tool_id(ImGuiWindow* window, const char* row, Tool tool) {
    const auto table = canvas::tool_table();
    const auto entry = std::ranges::find_if(table, [tool](const canvas::ToolEntry* e) { return e->tool == tool; });
    // The index is the tool's place in the whole table, not in its row, so the shapes do not start
    // again at 0.
    return id_of(window, {row}, "##tool", static_cast<int>(entry - table.begin()));
  }
  // A failed ASSERT leaves only this helper. The test goes on, and its next check then fails as
  // well.
  void click_id(const std::map<ImGuiID, ImVec2>& items, ImGuiID id) {
    const auto it = items.find(id);
    ASSERT_NE(it, items.end());
    click_at(it->second);
  }
  ImGuiWindow* top() { return ImGui::FindWindowByName("##top_panel"); }
  ImGuiWindow* bottom() { return ImGui::FindWindowByName("##bottom_panel"); }

  bool any_popup_open() const {
    // With these flags the name does not matter: an open popup with any id at any level counts.
    return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  }
  // The pointer rests on the item for one frame before the button goes down, since ImGui needs to
  // see it hovered. Press and release take a frame each, and the last frame lets the layout show
  // the result.
  void click_at(ImVec2 position, int button = 0) {
    ui.mouse = position;
    frame();
    ui.buttons[button] = true;
    frame();
    ui.buttons[button] = false;
    frame();
    frame();
  }
};

TEST_F(WindowTest, EscapeClosesTheMenuStripsMenusAndTheContextMenu) {
  ImGuiWindow* top = ImGui::FindWindowByName("##top_panel");
  ASSERT_NE(top, nullptr);
  // ImGui puts the items of a menu bar in a scope of its own named "##menubar", so the id of
  // "File" is built from that and not from the window directly.
  const ImGuiID file_menu = ImHashStr("File", 0, ImHashStr("##menubar", 0, top->ID));
  const auto file = ui.find_item(top, file_menu, [this] { toolbar::layout(app, keys); });
  ASSERT_TRUE(file);
  click_at(*file);
  ASSERT_TRUE(any_popup_open());
  press_key(Key::Escape, ImGuiKey_Escape);
  EXPECT_FALSE(any_popup_open());

  ImGuiWindow* central = ImGui::FindWindowByName("##central_panel");
  ASSERT_NE(central, nullptr);
  // Button 1 is the right one, which opens the context menu.
  click_at(ImVec2(central->Pos.x + 100.0f, central->Pos.y + 100.0f), 1);
  ASSERT_TRUE(any_popup_open());
  press_key(Key::Escape, ImGuiKey_Escape);
  EXPECT_FALSE(any_popup_open());
}

TEST_F(WindowTest, MenuKeysOtherThanSelectAllActWhileTheTextEditorHasFocus) {
  app.tools.tool = Tool::Text;
  app.begin_text_edit(10, 10);
  // The editor's window has to appear and its field to take the keyboard, which needs more than
  // one frame.
  for (int i = 0; i < 4; ++i) frame();
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  // The focused field takes Ctrl+A for its own text, so no SelectAllPaint reaches the queue.
  // Ctrl+N after it must still arrive.
  press_key(Key::A, ImGuiKey_A, Modifiers{.ctrl = true});
  press_key(Key::N, std::nullopt, Modifiers{.ctrl = true});
  const auto commands = drain_commands();
  EXPECT_EQ(commands, (std::vector<NativeMenuCommand>{NativeMenuCommand::NewFile}));
}

// The program's frame: the queues, the whole window's layout, then the shortcuts. The image
// has a step to undo and one to redo and a selection; the clipboard holds an image.
struct ProgramFrames : AppHarness {
  ImGuiFrames ui;

  ProgramFrames() {
    use_image_with_history(40, 30);
    // A real encoded PNG, so that pasting has an image to decode and changes the state.
    desktop.offered = EncodedImage{
        "image/png", paint_core::ImageDocument::blank(2, 2, WHITE).encode(paint_core::ImageFormat::Png).value()};
  }
  void frame(const FrameKeys& keys) {
    // The layout runs as a callback inside update, so one call covers a whole frame of the
    // program.
    ui.frame([&] { app.update(keys, [&keys](PaintApp& state) { toolbar::layout(state, keys); }); });
  }
};

// Every key the menu strip shows beside an item does, pressed, what choosing the item does;
// the menu strip's own keys go through the command queue, the others act at once.
TEST(MenuStripKeys, EachKeyShownDoesWhatItsItemDoes) {
  // Runs one action on a new app with the same frames before and after it, and returns the
  // resulting state as text. Two runs are equal exactly when these texts are.
  const auto after = [](const std::function<void(ProgramFrames&)>& give) {
    drain_commands();
    ProgramFrames f;
    f.frame({});
    give(f);
    // A queued command is carried out in a later update, while a key may act at once. The extra
    // frames let both reach their final state before they are compared.
    for (int i = 0; i < 3; ++i) f.frame({});
    return observable_state(f);
  };
  // The state when nothing is done. Without this comparison, a key and a menu item that both did
  // nothing would count as equal and pass.
  const std::string nothing = after([](ProgramFrames&) {});
  int keys_shown = 0;
  for (const NativeMenu& menu : system_menus(english())) {
    for (const NativeMenuItem& item : menu.items) {
      if (item.separator || item.key_equivalent == 0) continue;
      const std::string label = shortcut_label(item.key_equivalent);
      SCOPED_TRACE(std::string(item.title) + " " + label);
      // Turns the label back into a key press, so the test presses what the user reads beside the
      // item.
      const std::optional<KeyPress> press = press_named(label);
      ASSERT_TRUE(press);
      ++keys_shown;
      const std::string by_key = after([&](ProgramFrames& f) { f.frame(FrameKeys{{*press}}); });
      const std::string by_menu = after([&](ProgramFrames&) { push_command(*item.command); });
      EXPECT_EQ(by_key, by_menu);
      EXPECT_NE(by_key, nothing);
    }
  }
  // A fixed count, so that the loop cannot pass by skipping items whose key has gone missing.
  EXPECT_EQ(keys_shown, 16);
  drain_commands();
}

TEST_F(WindowTest, TheMenuStripsOwnKeysQueueTheirCommandsInTheMenusOrder) {
  // Ctrl+A comes before Ctrl+N here, but NewFile is expected first, since the queue follows the
  // menu's order and not that of the presses. Ctrl+Shift+A adds no second SelectAllPaint.
  keys.pressed = {KeyPress{Key::A, Modifiers{.ctrl = true}}, KeyPress{Key::N, Modifiers{.ctrl = true}},
                  KeyPress{Key::A, Modifiers{.ctrl = true, .shift = true}}};
  frame();
  EXPECT_EQ(drain_commands(),
            (std::vector<NativeMenuCommand>{NativeMenuCommand::NewFile, NativeMenuCommand::SelectAllPaint}));
  // With Shift they are no menu keys.
  keys.pressed = {KeyPress{Key::N, Modifiers{.ctrl = true, .shift = true}}};
  frame();
  EXPECT_TRUE(drain_commands().empty());
}

// The same frames with the text editor open at (5, 5), its field holding "ab" and the
// keyboard, and a text on the clipboard.
struct FocusedTextField : ProgramFrames {
  FocusedTextField() {
    app.tools.tool = Tool::Text;
    // A new text edit starts with the last text, which is how "ab" gets into the field.
    app.last_text = "ab";
    app.begin_text_edit(5, 5);
    for (int i = 0; i < 4; ++i) frame({});
    ImGui::SetClipboardText("pasted");
  }
  bool field_focused() {
    ImGuiWindow* editor = ImGui::FindWindowByName("##paint-text-editor");
    // ImGui's active id is the item that holds the keyboard. Before the editor has been drawn
    // there is no such window, and the answer is false.
    return editor != nullptr && ui.context().ActiveId == ImGuiFrames::item_id(editor, "##paint-text-field");
  }
  // Down for a frame with the window's keys, then up.
  void press(Key key, std::optional<ImGuiKey> imgui_key, Modifiers modifiers) {
    if (imgui_key) ui.pressed_keys = {*imgui_key};
    ui.ctrl = modifiers.ctrl;
    ui.shift = modifiers.shift;
    frame(FrameKeys{{KeyPress{key, modifiers}}});
    ui.ctrl = ui.shift = false;
    frame({});
    frame({});
  }
};

TEST(TextFieldKeys, TheFieldsEditingKeysDoNothingElseAndTheOtherShortcutsStillAct) {
  constexpr Modifiers CTRL{.ctrl = true};
  constexpr Modifiers CTRL_SHIFT{.ctrl = true, .shift = true};
  // The expected numbers describe the start state: a 40 by 30 image with one red pixel, one step
  // each to undo and redo, and a 2 by 2 selection. A key that leaked past the field to the app
  // would change at least one of the checked values.
  const auto image_untouched = [](const FocusedTextField& f) {
    EXPECT_EQ(f.app.tools.tool, Tool::Text);
    EXPECT_EQ(f.app.document.width(), 40u);
    EXPECT_EQ(f.pixel(0, 0), RED);
    EXPECT_EQ(f.pixel(1, 0), WHITE);
    EXPECT_EQ(f.app.undo_stack.size(), 1u);
    EXPECT_EQ(f.app.redo_stack.size(), 1u);
    EXPECT_EQ(f.app.edit.selection.rect, (SelectionRect{0, 0, 2, 2}));
    EXPECT_EQ(f.desktop.writes, 0);
    EXPECT_TRUE(f.app.edit.text_edit);
  };
  struct Case {
    const char* name;
    Key key;
    std::optional<ImGuiKey> imgui_key;
    Modifiers modifiers;
    std::function<void(const FocusedTextField&)> check;
  };
  // Rows with an ImGui key also reach the text field as a key press. Those with nullopt go to the
  // app's shortcuts only, and their checks expect an effect there.
  const Case cases[] = {
      {"Ctrl+V pastes the text into the field, and no image", Key::V, ImGuiKey_V, CTRL,
       [&](const FocusedTextField& f) {
         image_untouched(f);
         // The field selects its text when it takes the keyboard.
         EXPECT_EQ(f.app.edit.text_edit->text, "pasted");
       }},
      {"Ctrl+C", Key::C, ImGuiKey_C, CTRL, image_untouched},
      {"Ctrl+X", Key::X, ImGuiKey_X, CTRL, image_untouched},
      {"Ctrl+A", Key::A, ImGuiKey_A, CTRL, image_untouched},
      {"Ctrl+Z", Key::Z, ImGuiKey_Z, CTRL, image_untouched},
      {"Ctrl+Y", Key::Y, ImGuiKey_Y, CTRL, image_untouched},
      {"Ctrl+Shift+Z", Key::Z, ImGuiKey_Z, CTRL_SHIFT, image_untouched},
      {"Delete", Key::Delete, ImGuiKey_Delete, {}, image_untouched},
      {"Left", Key::Left, ImGuiKey_LeftArrow, {}, image_untouched},
      {"Shift+Down", Key::Down, ImGuiKey_DownArrow, Modifiers{.shift = true}, image_untouched},
      {"Ctrl+S still saves", Key::S, std::nullopt, CTRL,
       [](const FocusedTextField& f) { EXPECT_EQ(f.desktop.save_panel_calls.size(), 1u); }},
      {"Ctrl+O still opens", Key::O, std::nullopt, CTRL,
       [](const FocusedTextField& f) { EXPECT_EQ(f.desktop.open_panel_calls.size(), 1u); }},
      {"Ctrl+T still opens a tab", Key::T, std::nullopt, CTRL,
       [](const FocusedTextField& f) { EXPECT_EQ(f.app.tabs.size(), 2u); }},
      {"Ctrl+= still zooms", Key::ZoomIn, std::nullopt, CTRL,
       [](const FocusedTextField& f) { EXPECT_GT(f.app.view.zoom, 1.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drain_commands();
    FocusedTextField f;
    // Without the keyboard in the field, the shortcuts would act on the image and the checks below
    // would test something else.
    ASSERT_TRUE(f.field_focused());
    f.press(c.key, c.imgui_key, c.modifiers);
    c.check(f);
  }
  drain_commands();
}

TEST_F(WindowTest, RibbonButtonsChooseToolsSizesAndColours) {
  using toolbar::ToolbarIcon;
  // The positions are read once and used for every click below, so the ribbon must not move when
  // the tool changes.
  const auto items = map_items(top());
  // No tool follows itself in this list, so from the second click on, a click that did nothing is
  // noticed.
  const Tool tools[] = {Tool::Select, Tool::Eraser, Tool::Fill, Tool::Text, Tool::Magnifier, Tool::Pencil};
  const ShapeKind shapes[] = {ShapeKind::Line, ShapeKind::Arrow, ShapeKind::Rectangle, ShapeKind::Ellipse};
  for (const Tool tool : tools) {
    click_id(items, tool_id(top(), "tools", tool));
    EXPECT_EQ(app.tools.tool, tool) << static_cast<int>(tool.kind);
  }
  for (const ShapeKind kind : shapes) {
    click_id(items, tool_id(top(), "shapes", Tool::Shape(kind)));
    EXPECT_EQ(app.tools.tool, Tool::Shape(kind)) << static_cast<int>(kind);
  }
  // The picker twice in a row goes back to the pencil.
  click_id(items, tool_id(top(), "tools", Tool::ColorPicker));
  EXPECT_EQ(app.tools.tool, Tool::ColorPicker);
  click_id(items, tool_id(top(), "tools", Tool::ColorPicker));
  EXPECT_EQ(app.tools.tool, Tool::Pencil);
  EXPECT_EQ(app.status, "Color picker cleared.");

  // Fill shape: ignored while disabled, on with the rectangle, off after leaving it.
  const ImGuiID fill = icon_id(top(), {"size"}, ToolbarIcon::FillShape);
  // The map holds disabled buttons too, because ImGui still notes them as hovered. The click
  // therefore lands on the button and is ignored there.
  click_id(items, fill);
  EXPECT_FALSE(app.tools.fill_shapes);
  app.tools.tool = Tool::Shape(ShapeKind::Rectangle);
  click_id(items, fill);
  EXPECT_TRUE(app.tools.fill_shapes);
  click_id(items, tool_id(top(), "tools", Tool::Pencil));
  // Leaving the rectangle cleared the setting, and coming back must not bring it back.
  click_id(items, tool_id(top(), "shapes", Tool::Shape(ShapeKind::Rectangle)));
  EXPECT_FALSE(app.tools.fill_shapes);

  click_id(items, icon_id(top(), {"size"}, ToolbarIcon::Plus));
  // One step up gives 5, and the two steps down after it give 3, which the status repeats.
  EXPECT_EQ(app.tools.stroke_size(), 5u);
  click_id(items, icon_id(top(), {"size"}, ToolbarIcon::Minus));
  click_id(items, icon_id(top(), {"size"}, ToolbarIcon::Minus));
  EXPECT_EQ(app.tools.stroke_size(), 3u);
  EXPECT_EQ(app.status, "Size 3 px");

  // The red swatch (the sixth) makes red the drawing and text colour; the status stays.
  app.status = "before";
  // Swatches are numbered from 0, so 5 is the sixth.
  click_id(items, id_of(top(), {"colors"}, "##swatch", 5));
  EXPECT_EQ(app.tools.primary_color, toolbar::PALETTE[5]);
  EXPECT_EQ(app.tools.text_style().color, app.tools.primary_color.channels());
  EXPECT_EQ(app.tools.picked_color(), app.tools.primary_color);
  EXPECT_EQ(app.status, "before");
}

// Two pixels per point: the window's input glue turns SDL's pixel positions into the points
// the layout is made of, so a click in the middle of a button on screen lands on that button.
struct ScaledWindowTest : WindowTest {
  static constexpr float SCALE = 2.0f;
  desktop::InputGlue glue;

  void SetUp() override {
    // The scale must be in place before the base SetUp, which already draws the first frame.
    shell.scale = SCALE;
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(SCALE, SCALE);
    WindowTest::SetUp();
  }
  // The events, in the window's pixels, through the glue, a frame at a time until none wait.
  void device_frames(std::initializer_list<SDL_Event> events) {
    // All events are queued first and the glue hands them out over as many frames as it needs, so
    // a press and its release need not fall into one frame. The loop body runs at least once, even
    // without events.
    for (const SDL_Event& event : events) glue.push(event);
    do {
      glue.next_frame(ImGui::GetIO(), SCALE);
      // The frame is driven here and not through ui.frame, so that the pointer and the buttons
      // come from the glue.
      ImGui::NewFrame();
      toolbar::layout(app, keys);
      ImGui::Render();
    } while (glue.has_pending());
  }
  void click_pixel(int x, int y) {
    SDL_Event move{};
    move.type = SDL_MOUSEMOTION;
    move.motion.x = x;
    move.motion.y = y;
    SDL_Event down{};
    down.type = SDL_MOUSEBUTTONDOWN;
    down.button.button = SDL_BUTTON_LEFT;
    down.button.x = x;
    down.button.y = y;
    // The release copies the press, so both are at the same pixel and count as a click on one
    // item.
    SDL_Event up = down;
    up.type = SDL_MOUSEBUTTONUP;
    device_frames({move, down, up});
  }
  // The rectangle in points the item covers, found by walking from a point on it to its edges.
  ImRect extent(ImGuiID id, ImVec2 on) {
    // Each probe costs a whole frame, because ImGui works out the hovered item while drawing.
    const auto hovers = [&](ImVec2 p) {
      ui.mouse = p;
      frame();
      return ui.context().HoveredId == id;
    };
    ImRect rect(on, on);
    while (hovers(ImVec2(rect.Min.x - 1.0f, on.y))) rect.Min.x -= 1.0f;
    while (hovers(ImVec2(rect.Max.x + 1.0f, on.y))) rect.Max.x += 1.0f;
    while (hovers(ImVec2(on.x, rect.Min.y - 1.0f))) rect.Min.y -= 1.0f;
    while (hovers(ImVec2(on.x, rect.Max.y + 1.0f))) rect.Max.y += 1.0f;
    // Gives up the harness's own pointer position, so that later frames can take it from the glue.
    ui.mouse.reset();
    frame();
    return rect;
  }
};

TEST_F(ScaledWindowTest, AClickInTheMiddleOfEachRibbonButtonSelectsIt) {
  const auto items = map_items(top());
  const auto table = canvas::tool_table();
  for (std::size_t n = 0; n < table.size(); ++n) {
    const canvas::ToolEntry* entry = table[n];
    const char* row = entry->row == canvas::ToolRow::Tools ? "tools" : "shapes";
    const ImGuiID id = tool_id(top(), row, entry->tool);
    const auto found = items.find(id);
    ASSERT_NE(found, items.end()) << n;
    const ImRect rect = extent(id, found->second);
    // The walk measures from the first hovered point to the last. A button 32 points wide is
    // hovered at 32 whole steps, and these lie 31 apart.
    EXPECT_NEAR(rect.GetWidth(), 31.0f, 1.0f) << "32 x 30 points";
    // The first click makes a picker that was chosen already give way to the pencil.
    if (app.tools.tool == entry->tool) app.tools.tool = Tool::Select;
    // The line before moves away from the tool under test by choosing Select. For Select itself
    // that would be no change, so it starts from the pencil instead.
    if (entry->tool == Tool::Select) app.tools.tool = Tool::Pencil;
    // The layout's points become window pixels: a centre at 50.5 points is pixel 101 at scale 2.
    click_pixel(static_cast<int>(rect.GetCenter().x * SCALE), static_cast<int>(rect.GetCenter().y * SCALE));
    EXPECT_EQ(app.tools.tool, entry->tool) << n;
  }
}

// A translucent or transparent picked colour shows on the custom colour button over a
// checkerboard, its two squares each seen through the colour.
TEST_F(WindowTest, TheCustomColourButtonShowsTransparencyOverACheckerboard) {
  // ImGui stores a colour with every vertex it draws, so the set of vertex colours shows which
  // fills were drawn, though not where.
  const auto drawn_colours = [this] {
    std::set<ImU32> colours;
    for (const ImDrawVert& v : top()->DrawList->VtxBuffer) colours.insert(v.col);
    return colours;
  };
  for (const paint_core::Rgba picked :
       {paint_core::Rgba{200, 100, 50, 128}, paint_core::Rgba{200, 100, 50, 0}, paint_core::Rgba{90, 200, 10, 255}}) {
    SCOPED_TRACE(::testing::Message() << "alpha " << int{picked.a});
    use_image(4, 4);
    // Writes the colour into the image and picks it from there, so its alpha comes along the same
    // way as with the picker tool.
    app.document.clear_region(0, 0, 1, 1, picked);
    app.pick_primary_color(0, 0);
    frame();
    const ImU32 colour = IM_COL32(picked.r, picked.g, picked.b, picked.a);
    const std::set<ImU32> drawn = drawn_colours();
    // An opaque colour hides the squares: both blends are the colour itself.
    EXPECT_TRUE(drawn.contains(ImAlphaBlendColors(IM_COL32(204, 204, 204, 255), colour)));
    // With alpha 0 both blends are the plain grey squares, and with alpha 255 both are the picked
    // colour.
    EXPECT_TRUE(drawn.contains(ImAlphaBlendColors(IM_COL32(128, 128, 128, 255), colour)));
    // The colour at full opacity may appear only if it was picked that way; otherwise the
    // transparency would be hidden.
    EXPECT_EQ(drawn.contains(IM_COL32(picked.r, picked.g, picked.b, 255)), picked.a == 255);
  }
}

// Continues an id through nested integer scopes, outermost first, as ImGui does when ints are
// pushed one after another.
ImGuiID under_ints(ImGuiID hash, std::initializer_list<int> ints) {
  for (const int i : ints) hash = ImHashData(&i, sizeof(int), hash);
  return hash;
}

ImGuiWindow* tab_strip() {
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    // ImGui builds a child window's name from its parent's name and its own, so the strip is found
    // by a part of the name. The result is null until the strip has been drawn.
    if (std::string_view(window->Name).find("##tab-strip") != std::string_view::npos) return window;
  }
  return nullptr;
}

TEST_F(WindowTest, TabButtonsSwitchCloseAndAdd) {
  using toolbar::ToolbarIcon;
  const auto tab = [](int id) { return ImHashStr("##tab", 0, under_ints(tab_strip()->ID, {id})); };
  // The close button lies in its tab's scope, so the tab id is hashed before the icon. Without it,
  // all close buttons would share one id.
  const auto close = [](int id) {
    return ImHashStr("##icon", 0, under_ints(tab_strip()->ID, {id, static_cast<int>(ToolbarIcon::Close)}));
  };
  ASSERT_NE(tab_strip(), nullptr);
  // One tab: no close button. "+" adds a second, and both get one.
  EXPECT_FALSE(map_items(tab_strip()).contains(close(1)));
  click_id(map_items(top()), icon_id(top(), {"title-row"}, ToolbarIcon::Plus));
  ASSERT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.active_tab_id, 2u);
  // Searched again because the new tab and the close buttons changed the strip.
  const auto items = map_items(tab_strip());
  EXPECT_TRUE(items.contains(close(2)));
  click_id(items, tab(1));
  EXPECT_EQ(app.active_tab_id, 1u);
  // Tab 2 is inactive by now, so closing it must leave tab 1 active.
  click_id(items, close(2));
  EXPECT_EQ(app.tabs.size(), 1u);
  EXPECT_EQ(app.active_tab_id, 1u);
}

// The extent of what hovers the item, in whole points: from a point inside it, each edge is
// searched for along its axis.
struct ItemBox {
  float x, y, width, height;
};

TEST_F(WindowTest, EveryTabIsAWholeButtonOnTheSameRow) {
  app.open_new_tab();
  app.open_new_tab();
  ASSERT_NE(tab_strip(), nullptr);
  const auto items = map_items(tab_strip());
  const auto hovers = [this](ImGuiID id, ImVec2 at) {
    ui.mouse = at;
    frame();
    return ui.context().HoveredId == id;
  };
  // How many whole steps from inside the item still hover it.
  const auto reach = [&](ImGuiID id, ImVec2 inside, ImVec2 step) {
    // A binary search in which "in" always hovers the item and "out" is taken not to. It begins
    // with a probe at 128 and halves the gap each time, so eight frames find the edge. The item
    // must end less than 256 points away and be hovered without gaps up to there.
    int in = 0;
    int out = 256;
    while (out - in > 1) {
      const int mid = (in + out) / 2;
      (hovers(id, ImVec2(inside.x + step.x * mid, inside.y + step.y * mid)) ? in : out) = mid;
    }
    return static_cast<float>(in);
  };
  std::vector<ItemBox> boxes;
  for (const PaintTab& tab : app.tabs) {
    const ImGuiID id = ImHashStr("##tab", 0, under_ints(tab_strip()->ID, {static_cast<int>(tab.id)}));
    const auto found = items.find(id);
    ASSERT_NE(found, items.end()) << "tab " << tab.id;
    // Rounded down so that every step falls on a whole point and the measured edges are whole
    // numbers.
    const ImVec2 inside(std::floor(found->second.x), std::floor(found->second.y));
    const float left = inside.x - reach(id, inside, ImVec2(-1, 0));
    const float top = inside.y - reach(id, inside, ImVec2(0, -1));
    // The last hovered point is itself part of the item, hence the 1: from left 10 to a last point
    // at 41, the width is 32.
    boxes.push_back({left, top, inside.x + reach(id, inside, ImVec2(1, 0)) + 1.0f - left,
                     inside.y + reach(id, inside, ImVec2(0, 1)) + 1.0f - top});
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE("tab " + std::to_string(i + 1));
    EXPECT_EQ(boxes[i].width, toolbar::TAB_BUTTON_SIZE.x);
    EXPECT_EQ(boxes[i].height, toolbar::TAB_BUTTON_SIZE.y);
    EXPECT_EQ(boxes[i].y, boxes[0].y);
    if (i > 0) {
      // Strictly greater, so neighbouring tabs have a gap between them and do not just touch.
      EXPECT_GT(boxes[i].x, boxes[i - 1].x + boxes[i - 1].width);
    }
  }
}

TEST_F(WindowTest, ThemeToggleAndZoomReset) {
  using toolbar::ToolbarIcon;
  const auto items = map_items(top());
  // The light theme shows only the moon and the dark one only the sun. The icon is part of the
  // button's id, so the map is made again after the switch.
  EXPECT_FALSE(items.contains(icon_id(top(), {"title-row"}, ToolbarIcon::Sun)));
  click_id(items, icon_id(top(), {"title-row"}, ToolbarIcon::Moon));
  EXPECT_TRUE(app.dark_mode);
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_Text].x, 140.0f / 255.0f);
  click_id(map_items(top()), icon_id(top(), {"title-row"}, ToolbarIcon::Sun));
  EXPECT_FALSE(app.dark_mode);

  app.view.zoom = 3.0f;
  app.status_detail = "Saved image a.png";
  // The scope list is empty because this button is drawn directly in the bottom panel.
  click_id(map_items(bottom()), icon_id(bottom(), {}, ToolbarIcon::ZoomReset));
  EXPECT_EQ(app.view.zoom, 1.0f);
  EXPECT_EQ(app.status, "Zoom 100%");
  EXPECT_EQ(app.status_detail, "");
}

TEST_F(WindowTest, TheBadgeShowsAnOfferAndOnlyAnOfferOrAFailureIsClickable) {
  const UpdateManifest manifest{.download_url = "http://127.0.0.1:1/z.zip", .sha256 = "ab", .version = {9, 0, 0}};
  using S = UpdateCheckState;
  struct Case {
    UpdateCheckState state;
    bool shown;
    bool starts_download;
  };
  const Case cases[] = {
      {{S::Idle{}}, false, false},
      {{S::Checking{}}, false, false},
      {{S::UpToDate{}}, false, false},
      {{S::CheckFailed{}}, false, false},
      {{S::Downloading{manifest, 60}}, true, false},
      {{S::Installing{}}, true, false},
      {{S::Available{manifest}}, true, true},
      {{S::DownloadFailed{manifest}}, true, true},
  };
  const ImGuiID badge = id_of(top(), {"title-row"}, "##update-badge");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.label(app.texts));
    app.updates.set_state_for_test(c.state);
    const auto items = map_items(top());
    EXPECT_EQ(items.contains(badge), c.shown);
    // A hidden badge has no position, so there is nothing to click in this case.
    if (!items.contains(badge)) continue;
    click_at(items.at(badge));
    // A case that begins in Downloading is still in that state after the click, so it must not
    // count as a started download.
    EXPECT_EQ(app.updates.state().is<S::Downloading>() && !(c.state.is<S::Downloading>()), c.starts_download);
    // Let a started download fail against the closed port before the next case.
    for (int i = 0; i < 500 && app.updates.worker_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(app.updates.drain([] { return false; }));
    }
  }
}

TEST_F(WindowTest, AboutShowsTheVersionAndItsButtonFollowsTheState) {
  app.show_about = true;
  // The window measures its contents in its first frame, so its size can be relied on only after
  // another one.
  frame();
  frame();
  ImGuiWindow* about = ImGui::FindWindowByName("###about");
  ASSERT_NE(about, nullptr);
  const ImGuiID button = ImHashStr("###about-update", 0, about->ID);
  app.updates.set_state_for_test({UpdateCheckState::Checking{}});
  const auto items = map_items(about);
  // The disabled button is still hovered and so has a position, which makes the click below a real
  // attempt.
  ASSERT_TRUE(items.contains(button));
  click_at(items.at(button));  // disabled while checking
  EXPECT_TRUE(app.updates.state().is<UpdateCheckState::Checking>());
  EXPECT_FALSE(app.updates.worker_running());
  EXPECT_TRUE(app.show_about);
}

// Zoom outside the range shows the nearest limit: 0.1 gives 25% and 12 gives 800%. Values that are
// not finite give 100%, and NaN needs its own check because it fails every comparison with a
// limit.
TEST(ToolbarLabels, ZoomPercentAndVersion) {
  const std::pair<float, const char*> cases[] = {{0.1f, "25%"},
                                                 {0.5f, "50%"},
                                                 {1.0f, "100%"},
                                                 {12.0f, "800%"},
                                                 {std::numeric_limits<float>::quiet_NaN(), "100%"},
                                                 {std::numeric_limits<float>::infinity(), "100%"}};
  for (const auto& [zoom, label] : cases) EXPECT_EQ(toolbar::zoom_label(zoom), label) << zoom;
  EXPECT_EQ(toolbar::about_version_text(), "v0.1.1");
}

}  // namespace
}  // namespace zorvel::testing
