#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "canvas/canvas.hpp"
#include "chrome/toolbar.hpp"

namespace zorvel::canvas {

namespace {

constexpr float EDITOR_MIN_WIDTH = 300.0f;
constexpr float FIELD_MIN_WIDTH = 292.0f;
constexpr float FIELD_MIN_HEIGHT = 28.0f;

// Interface texts are views; ImGui wants terminated strings.
std::string text(std::string_view view) { return std::string(view); }

bool key_pressed(ImGuiKey key) {
  const int index = ImGui::GetIO().KeyMap[key];
  return index >= 0 && ImGui::IsKeyPressed(index, false);
}

bool enter_pressed() { return key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter); }

// A swatch that opens ImGui's picker for the colour; the hover text names it.
void color_button(const char* id, paint_core::Rgba& channels, std::string_view hover_text) {
  Color color = Color::from(channels);
  toolbar::color_edit(id, color);
  channels = color.channels();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text(hover_text).c_str());
}

}  // namespace

std::array<ContextMenuEntry, 6> context_menu_entries(const InterfaceTexts& texts) {
#ifdef __APPLE__
  constexpr std::string_view undo = "\u2318Z", redo = "\u21e7\u2318Z", copy = "\u2318C", paste = "\u2318V",
                             save = "\u2318S";
#else
  constexpr std::string_view undo = "Ctrl+Z", redo = "Ctrl+Shift+Z", copy = "Ctrl+C", paste = "Ctrl+V", save = "Ctrl+S";
#endif
  return {{
      {texts.undo, undo, NativeMenuCommand::UndoPaintEdit},
      {texts.redo, redo, NativeMenuCommand::RedoPaintEdit},
      {texts.copy_selection, copy, NativeMenuCommand::CopyPaintSelection},
      {texts.paste, paste, NativeMenuCommand::PasteClipboardImage},
      {texts.delete_, {}, NativeMenuCommand::DeletePaintSelection},
      {texts.save, save, NativeMenuCommand::SaveFile},
  }};
}

void show_canvas_context_menu(PaintApp& app) {
  const auto entries = context_menu_entries(app.texts);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ContextMenuEntry& entry = entries[i];
    const std::string label = text(entry.label);
    const std::string hint = text(entry.hint);
    ImGui::PushID(static_cast<int>(i));
    // A menu item closes its popup when clicked and shows the hint at its right end, dimmed.
    if (ImGui::MenuItem(label.c_str(), hint.empty() ? nullptr : hint.c_str())) {
      app.handle_native_menu_command(entry.command);
    }
    ImGui::PopID();
  }
}

void text_editor_input(std::string& value, std::string_view hint) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float padding_y = std::max(style.FramePadding.y, (FIELD_MIN_HEIGHT - ImGui::GetFontSize()) / 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, padding_y));
  ImGui::SetNextItemWidth(std::max(FIELD_MIN_WIDTH, ImGui::GetContentRegionAvail().x));
  // The toolkit's Escape puts back the text the field had when it was focused. Here Escape
  // only takes the focus away; the editor stays open with what was typed.
  if (ImGui::GetActiveID() == ImGui::GetID("##paint-text-field") && key_pressed(ImGuiKey_Escape)) {
    ImGui::ClearActiveID();
  }
  ImGui::InputTextWithHint("##paint-text-field", text(hint).c_str(), &value);
  ImGui::PopStyleVar();
}

void show_text_editor(PaintApp& app, const View& view) {
  TextEditState& edit = *app.edit.text_edit;
  bool apply = false;
  bool cancel = false;

  ImGui::SetNextWindowPos(view.to_screen(edit.x, edit.y), ImGuiCond_Always);
  ImGui::SetNextWindowSizeConstraints(ImVec2(EDITOR_MIN_WIDTH, 0.0f), ImVec2(FLT_MAX, FLT_MAX));
  if (edit.request_focus) ImGui::SetNextWindowFocus();
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar |
                                     ImGuiWindowFlags_NoFocusOnAppearing;
  if (ImGui::Begin("##paint-text-editor", nullptr, flags)) {
    // Above the workspace, even after a click on the canvas focused it; popups (its own
    // colour picker among them) stay above the editor.
    if (!ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
      ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    }
    if (edit.request_focus) {
      edit.request_focus = false;
      // The toolkit keeps a field's undo steps for its next activation, and every editor's
      // field has the same id: undoing steps typed into another text would write past its end.
      const ImGuiID field = ImGui::GetID("##paint-text-field");
      if (ImGui::GetActiveID() == field) ImGui::ClearActiveID();
      if (ImGuiInputTextState* state = ImGui::GetInputTextState(field)) state->ID = 0;
      ImGui::SetKeyboardFocusHere();
    }
    text_editor_input(edit.text, app.texts.text);
    if (ImGui::IsItemDeactivated() && enter_pressed()) apply = true;

    ImGui::SetNextItemWidth(80.0f);
    ImGui::DragScalar("##paint-text-size", ImGuiDataType_U32, &edit.style.size, 1.0f, &MIN_TEXT_SIZE, &MAX_TEXT_SIZE,
                      "%u px", ImGuiSliderFlags_AlwaysClamp);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(app.texts.color_1.data(), app.texts.color_1.data() + app.texts.color_1.size());
    ImGui::SameLine();
    color_button("##paint-text-color", edit.style.color, app.texts.color_1);
    ImGui::SameLine();
    ImGui::Checkbox((text(app.texts.color_2) + "##paint-text-fill").c_str(), &edit.style.fill_background);
    ImGui::SameLine();
    ImGui::BeginDisabled(!edit.style.fill_background);
    color_button("##paint-text-background", edit.style.background, app.texts.color_2);
    ImGui::EndDisabled();
    ImGui::SameLine();
    // Bold shows as a held-down button.
    const bool bold = edit.style.bold;
    if (bold) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    if (ImGui::Button("B##paint-text-bold")) edit.style.bold = !edit.style.bold;
    if (bold) ImGui::PopStyleColor();

    edit.style.size = std::clamp(edit.style.size, MIN_TEXT_SIZE, MAX_TEXT_SIZE);

    if (ImGui::Button((text(app.texts.apply) + "##paint-text-apply").c_str())) apply = true;
    ImGui::SameLine();
    if (ImGui::Button((text(app.texts.cancel) + "##paint-text-cancel").c_str())) cancel = true;
  }
  ImGui::End();

  if (apply) {
    app.apply_text_edit();
  } else if (cancel) {
    app.edit.text_edit.reset();
  }
}

}  // namespace zorvel::canvas
