#include "toolbar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "app_fixture.hpp"
#include "imgui_harness.hpp"
#include "native_menu.hpp"

namespace zorvel::testing {
namespace {

// The whole window's layout, fed the frame's keys the way the desktop's input glue does.
struct WindowTest : ::testing::Test, AppHarness {
  ImGuiFrames ui;
  FrameKeys keys;

  void SetUp() override {
    drain_commands();
    frame();
  }
  void TearDown() override { drain_commands(); }

  void frame() {
    ui.frame([this] { toolbar::layout(app, keys); });
    keys = {};
  }
  void press_key(Key key, std::optional<ImGuiKey> imgui_key, Modifiers modifiers = {}) {
    keys.pressed = {KeyPress{key, modifiers}};
    if (imgui_key) ui.pressed_keys = {*imgui_key};
    ui.ctrl = modifiers.ctrl;
    frame();
    ui.ctrl = false;
    frame();
  }
  bool any_popup_open() const {
    return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  }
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
  const ImGuiID file_menu = ImHashStr("File", 0, ImHashStr("##menubar", 0, top->ID));
  const auto file = ui.find_item(top, file_menu, [this] { toolbar::layout(app, keys); });
  ASSERT_TRUE(file);
  click_at(*file);
  ASSERT_TRUE(any_popup_open());
  press_key(Key::Escape, ImGuiKey_Escape);
  EXPECT_FALSE(any_popup_open());

  ImGuiWindow* central = ImGui::FindWindowByName("##central_panel");
  ASSERT_NE(central, nullptr);
  click_at(ImVec2(central->Pos.x + 100.0f, central->Pos.y + 100.0f), 1);
  ASSERT_TRUE(any_popup_open());
  press_key(Key::Escape, ImGuiKey_Escape);
  EXPECT_FALSE(any_popup_open());
}

TEST_F(WindowTest, MenuKeysOtherThanSelectAllActWhileTheTextEditorHasFocus) {
  app.tool = Tool::Text;
  app.begin_text_edit(10, 10);
  for (int i = 0; i < 4; ++i) frame();
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  press_key(Key::A, ImGuiKey_A, Modifiers{.ctrl = true});
  press_key(Key::N, std::nullopt, Modifiers{.ctrl = true});
  const auto commands = drain_commands();
  EXPECT_EQ(commands, (std::vector<NativeMenuCommand>{NativeMenuCommand::NewFile}));
}

}  // namespace
}  // namespace zorvel::testing
