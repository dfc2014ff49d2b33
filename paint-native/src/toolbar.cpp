/*
 * Draws the panels around the canvas and turns clicks and key presses there into commands or tab
 * changes. The layout measures the top panel while drawing it, then fits the central panel between
 * it and the bottom one. Menu picks and their key equivalents go through push_command, while the
 * tab buttons call the app directly.
 */
#include "toolbar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "native_menu.hpp"
#include "workspace.hpp"

namespace zorvel::toolbar {

namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

// A nullopt here keeps a shortcut from acting twice, once from the menus and once from the
// shortcut table.
std::optional<Key> key_of(char equivalent) {
  switch (equivalent) {
    case 'a': return Key::A;
    case 'n': return Key::N;
    default: return std::nullopt;  // the other equivalents belong to the shortcut table
  }
}

// Key equivalents that the shortcut table does not already handle.
void handle_key_equivalents(const std::vector<NativeMenu>& menus, const FrameKeys& keys) {
  // Ctrl+A in a text field selects its text; every other equivalent still acts.
  const bool typing = ImGui::GetIO().WantTextInput;
  for (const NativeMenu& menu : menus) {
    for (const NativeMenuItem& item : menu.items) {
      if (!item.command || item.key_equivalent == 0) continue;
      if (typing && item.key_equivalent == 'a') continue;
      const auto key = key_of(item.key_equivalent);
      // Shift is ruled out, so Ctrl+Shift+N does not count as Ctrl+N.
      if (key && keys.find(*key, [](const Modifiers& m) { return m.command() && !m.shift; })) {
        push_command(*item.command);
      }
    }
  }
}

// Expects a lower-case letter: 'n' - 'a' + 'A' is 110 - 97 + 65 = 78, which gives "Ctrl+N". Zero
// means no shortcut and gives an empty label.
std::string shortcut_label(char equivalent) {
  if (equivalent == 0) return {};
  return std::string("Ctrl+") + static_cast<char>(equivalent - 'a' + 'A');
}

}  // namespace

void show_title_row(PaintApp& app, const FrameKeys& keys) {
  const std::vector<NativeMenu> menus = system_menus(app.texts);
  // Runs outside the menu bar block, so the keys work while every menu is closed.
  handle_key_equivalents(menus, keys);
  if (ImGui::BeginMenuBar()) {
    for (const NativeMenu& menu : menus) {
      if (!ImGui::BeginMenu(std::string(menu.title).c_str())) continue;
      for (const NativeMenuItem& item : menu.items) {
        if (item.separator) {
          ImGui::Separator();
        } else if (ImGui::MenuItem(std::string(item.title).c_str(), shortcut_label(item.key_equivalent).c_str()) &&
                   item.command) {
          push_command(*item.command);
        }
      }
      ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
  }

  // The items are a copy, so activating or closing a tab inside the loop does not disturb the
  // iteration.
  for (const PaintTabBarItem& tab : app.tab_bar_items()) {
    // The tab id keeps buttons apart when titles are equal, and likewise the close buttons, which
    // all carry the same label.
    ImGui::PushID(static_cast<int>(tab.id));
    if (tab.active) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    if (ImGui::Button(tab.title.c_str())) app.activate_tab(tab.id);
    // Tests the copied flag, which a click does not change, so each push has its pop.
    if (tab.active) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tab.title.c_str());
    if (tab.closable) {
      ImGui::SameLine(0.0f, 2.0f);
      if (ImGui::SmallButton("×")) app.close_tab(tab.id);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(app.texts.close_tab).c_str());
    }
    ImGui::PopID();
    ImGui::SameLine();
  }
  if (ImGui::Button("+")) app.open_new_tab();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(app.texts.new_tab).c_str());
}

void show_status_bar(PaintApp& app) {
  ImGui::TextUnformatted(app.status.c_str());
  ImGui::SameLine(0.0f, 24.0f);
  ImGui::Text("%u x %u", app.document.width(), app.document.height());
  if (!app.status_detail.empty()) {
    ImGui::SameLine(0.0f, 24.0f);
    ImGui::TextUnformatted(app.status_detail.c_str());
  }
}

void layout(PaintApp& app, const FrameKeys& keys) {
  // The toolkit leaves menus and context menus open on Escape; every desktop program closes them.
  if (keys.was_pressed(Key::Escape) && ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
    ImGui::ClosePopupToLevel(0, true);
  }
  if (app.dark_mode) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->WorkPos;
  const ImVec2 size = viewport->WorkSize;

  // Top panel: sized to its content, at least 20 points high.
  float top_height = 20.0f;
  ImGui::SetNextWindowPos(origin);
  ImGui::SetNextWindowSize(ImVec2(size.x, 0.0f));
  // Equal minimum and maximum widths pin the panel to the window's width and leave only its height
  // to the content.
  ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 20.0f), ImVec2(size.x, size.y));
  if (ImGui::Begin("##top_panel", nullptr, PANEL_FLAGS | ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_AlwaysAutoResize)) {
    show_title_row(app, keys);
    // Read after the title row is submitted; the central panel starts at this height.
    top_height = ImGui::GetWindowHeight();
  }
  // ImGui wants End after every Begin, even one that returned false.
  ImGui::End();

  const float bottom_height = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().WindowPadding.y * 2.0f;
  ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + size.y - bottom_height));
  ImGui::SetNextWindowSize(ImVec2(size.x, bottom_height));
  if (ImGui::Begin("##bottom_panel", nullptr, PANEL_FLAGS)) show_status_bar(app);
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + top_height));
  // At least 1, because ImGui takes a size of 0 as a request to auto-fit. A window 60 high with
  // panels of 40 and 35 would otherwise give -15.
  ImGui::SetNextWindowSize(ImVec2(size.x, std::max(1.0f, size.y - top_height - bottom_height)));
  if (ImGui::Begin("##central_panel", nullptr, PANEL_FLAGS)) workspace::show(app);
  ImGui::End();
}

}  // namespace zorvel::toolbar
