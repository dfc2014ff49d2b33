#pragma once

// A real Dear ImGui context without a renderer: the font atlas is built, the display has a
// size, and each frame is fed scripted pointer, modifier and key input the way the desktop's
// input glue feeds it (the pre-1.87 io fields).

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvel::testing {

class ImGuiFrames {
 public:
  explicit ImGuiFrames(ImVec2 display = ImVec2(1100.0f, 760.0f)) : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // Each named key is its own index in KeysDown.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  }
  ~ImGuiFrames() { ImGui::DestroyContext(context_); }
  ImGuiFrames(const ImGuiFrames&) = delete;
  ImGuiFrames& operator=(const ImGuiFrames&) = delete;

  // Input held for the following frames.
  std::optional<ImVec2> mouse;  // none: the pointer is outside the window
  bool buttons[3] = {false, false, false};
  bool shift = false;
  bool ctrl = false;
  // Input for the next frame only.
  std::string typed;
  std::vector<ImGuiKey> pressed_keys;
  float wheel = 0.0f;  // vertical wheel steps, positive away from the user

  void frame(const std::function<void()>& layout) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
    for (int b = 0; b < 3; ++b) io.MouseDown[b] = buttons[b];
    io.KeyShift = shift;
    io.KeyCtrl = ctrl;
    for (bool& down : io.KeysDown) down = false;
    for (const ImGuiKey key : pressed_keys) io.KeysDown[key] = true;
    if (!typed.empty()) io.AddInputCharactersUTF8(typed.c_str());
    io.MouseWheel = wheel;
    ImGui::NewFrame();
    layout();
    ImGui::Render();
    typed.clear();
    pressed_keys.clear();
    wheel = 0.0f;
  }

  ImGuiContext& context() { return *context_; }

  // The id of the item with this label inside window, as ImGui derives it; index is the
  // PushID(int) around it, if any.
  static ImGuiID item_id(ImGuiWindow* window, const char* label, std::optional<int> index = std::nullopt) {
    ImGuiID hash = window->ID;
    if (index) hash = ImHashData(&*index, sizeof(int), hash);
    return ImHashStr(label, 0, hash);
  }

  // Hovers window from its bottom row upwards until the item is hovered; its position, or none.
  std::optional<ImVec2> find_item(ImGuiWindow* window, ImGuiID id, const std::function<void()>& layout) {
    // A window that has just appeared measures its contents in its first frames.
    frame(layout);
    frame(layout);
    const ImVec2 min = window->Pos;
    const ImVec2 max(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y);
    for (float y = max.y - 2.0f; y > min.y; y -= 4.0f) {
      for (float x = min.x + 2.0f; x < max.x; x += 6.0f) {
        mouse = ImVec2(x, y);
        frame(layout);
        if (context_->HoveredId == id) return mouse;
      }
    }
    return std::nullopt;
  }

 private:
  ImGuiContext* context_;
};

}  // namespace zorvel::testing
