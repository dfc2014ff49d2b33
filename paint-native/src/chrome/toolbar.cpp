// The frame's panels, the menu strip and the ribbon: tools, shapes, stroke size with the
// fill-shape toggle, and colours.

#define IMGUI_DEFINE_MATH_OPERATORS
#include "chrome/toolbar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string>

#include "canvas/tools.hpp"
#include "canvas/workspace.hpp"
#include "chrome/key_bindings.hpp"
#include "chrome/native_menu.hpp"
#include "chrome/tool_button.hpp"

namespace zorvel::toolbar {

namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;
constexpr float GROUP_HEIGHT = 42.0f;
constexpr float RIBBON_ITEM_SPACING = 4.0f;

// A text field (the text editor's, or a number field being typed into) has the keyboard.
bool text_field_has_focus() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
}

// The menu strip's own key equivalents, queued as choosing their items would queue them; keys
// are those a text field with the keyboard left over.
void queue_menu_keys(const FrameKeys& keys) {
  for (const KeyBinding& binding : key_bindings()) {
    const auto* run = std::get_if<RunCommand>(&binding.action);
    if (binding.pass != KeyPass::Layout || run == nullptr) continue;
    if (keys.find(binding.key, [&binding](const Modifiers& m) { return holds(binding.held, m); })) {
      push_command(run->command);
    }
  }
}

void vertical_separator() {
  ImGui::SameLine(0.0f, 3.0f);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0.0f, 3.0f);
}

// A fixed-size box whose content, one row of the given size, sits centred in it; the ribbon
// starts a new line when the box would not fit.
void group_box(const char* id, float width, ImVec2 content, const std::function<void()>& body) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetCursorScreenPos().x + width > right && ImGui::GetCursorPosX() > ImGui::GetStyle().WindowPadding.x + 1) {
    ImGui::NewLine();
  }
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // A scope per group: the size group's "+" and the title row's new-tab "+" are one icon.
  ImGui::PushID(id);
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(
      start + ImVec2(std::floor((width - content.x) / 2.0f), std::floor((GROUP_HEIGHT - content.y) / 2.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(RIBBON_ITEM_SPACING, RIBBON_ITEM_SPACING));
  body();
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, GROUP_HEIGHT));
  ImGui::EndGroup();
  ImGui::PopID();
  vertical_separator();
}

float row_width(int buttons, float button_width) {
  return static_cast<float>(buttons) * button_width + static_cast<float>(buttons - 1) * RIBBON_ITEM_SPACING;
}

std::string size_label(std::uint32_t size) { return std::to_string(size) + " px"; }

// The ribbon's rows of tool buttons, each in a box this much wider than its buttons on
// either side.
struct ToolRowBox {
  canvas::ToolRow row;
  const char* id;
  float margin;
};
constexpr ToolRowBox TOOL_ROWS[] = {{canvas::ToolRow::Tools, "tools", 22.0f},
                                    {canvas::ToolRow::Shapes, "shapes", 7.0f}};

void show_tool_row(PaintApp& app, const ToolRowBox& box) {
  const std::span<const canvas::ToolEntry* const> table = canvas::tool_table();
  const auto buttons = static_cast<int>(
      std::ranges::count_if(table, [&box](const canvas::ToolEntry* entry) { return entry->row == box.row; }));
  const float width = row_width(buttons, TOOL_BUTTON_SIZE.x);
  group_box(box.id, width + 2.0f * box.margin, ImVec2(width, TOOL_BUTTON_SIZE.y), [&] {
    bool first = true;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i]->row != box.row) continue;
      if (!first) ImGui::SameLine();
      first = false;
      tool_button(app, *table[i], i);
    }
  });
}

void show_size(PaintApp& app) {
  const std::string label = size_label(app.tools.stroke_size());
  const float label_width = ImGui::CalcTextSize(label.c_str()).x * SMALL_TEXT_SCALE;
  const float width = 3.0f * ICON_BUTTON_SIZE.x + label_width + 3.0f * RIBBON_ITEM_SPACING;
  group_box("size", 168.0f, ImVec2(width, ICON_BUTTON_SIZE.y), [&] {
    if (icon_button(app, ToolbarIcon::Minus, app.texts.size_decrease, false, ICON_BUTTON_SIZE).clicked) {
      app.decrease_stroke_size();
    }
    ImGui::SameLine();
    // The label follows a change made by the button just before it in the same frame.
    const std::string now = size_label(app.tools.stroke_size());
    ImGui::SetWindowFontScale(SMALL_TEXT_SCALE);
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + (ICON_BUTTON_SIZE.y - ImGui::GetFontSize()) / 2.0f);
    ImGui::TextUnformatted(now.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    if (icon_button(app, ToolbarIcon::Plus, app.texts.size_increase, false, ICON_BUTTON_SIZE).clicked) {
      app.increase_stroke_size();
    }
    ImGui::SameLine();
    const bool fillable = canvas::tool_entry(app.tools.tool).fills;
    if (!fillable) app.tools.fill_shapes = false;
    ImGui::BeginDisabled(!fillable);
    if (icon_button(app, ToolbarIcon::FillShape, app.texts.fill_shape, app.tools.fill_shapes, ICON_BUTTON_SIZE)
            .clicked) {
      app.tools.fill_shapes = !app.tools.fill_shapes;
    }
    ImGui::EndDisabled();
  });
}

void show_custom_color(PaintApp& app) {
  Color color = app.tools.picked_color().value_or(OPAQUE_WHITE);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, (CUSTOM_COLOR_SIZE.y - ImGui::GetFontSize()) / 2.0f));
  const bool changed = color_edit("##custom-color", color, ImGuiColorEditFlags_NoBorder);
  ImGui::PopStyleVar();
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", std::string(app.texts.custom_color).c_str());
  }
  if (changed) app.select_color(color);
  const ImVec2 min = ImGui::GetItemRectMin() + ImVec2(1, 1);
  const ImVec2 max = ImGui::GetItemRectMax() - ImVec2(1, 1);
  const ThemeColors colors = theme_colors(app.dark_mode);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const bool matches = app.tools.picked_color() && *app.tools.picked_color() == app.tools.primary_color;
  const float width = matches ? 2.0f : 1.0f;
  const ImVec2 grow(width / 2.0f, width / 2.0f);
  const Color outline = matches ? colors.selection_outline : colors.noninteractive_outline;
  painter.AddRect(min - grow, max + grow, ImGui::GetColorU32(vec4(outline)), 2.0f, ImDrawFlags_None, width);
  if (!app.tools.picked_color()) {
    painter.AddLine(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetColorU32(vec4(outline)), 1.0f);
  }
}

void show_colors(PaintApp& app) {
  const float palette_width = 8.0f * SWATCH_SIZE.x + 7.0f * 2.0f;
  group_box("colors", 208.0f, ImVec2(CUSTOM_COLOR_SIZE.x + RIBBON_ITEM_SPACING + palette_width, CUSTOM_COLOR_SIZE.y),
            [&] {
              show_custom_color(app);
              ImGui::SameLine();
              ImGui::BeginGroup();
              ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2.0f, 2.0f));
              for (std::size_t i = 0; i < PALETTE.size(); ++i) {
                if (i % 8 != 0) ImGui::SameLine();
                ImGui::PushID(static_cast<int>(i));
                if (color_swatch(PALETTE[i], PALETTE[i] == app.tools.primary_color, app.texts.colors).clicked)
                  app.tools.use_color(PALETTE[i]);
                ImGui::PopID();
              }
              ImGui::PopStyleVar();
              ImGui::EndGroup();
            });
}

}  // namespace

void show_menu_strip(PaintApp& app) {
  const std::vector<NativeMenu> menus = system_menus(app.texts);
  if (!ImGui::BeginMenuBar()) return;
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

void show(PaintApp& app) {
  ImGui::PushID("title-row");
  show_title_row(app);
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0.0f, 3.0f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 3.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 4.0f));
  for (const ToolRowBox& box : TOOL_ROWS) show_tool_row(app, box);
  show_size(app);
  show_colors(app);
  ImGui::PopStyleVar();
  ImGui::NewLine();
}

void layout(PaintApp& app, const FrameKeys& keys) {
  // The toolkit leaves menus and context menus open on Escape; every desktop program closes them.
  if (keys.was_pressed(Key::Escape) &&
      ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
    ImGui::ClosePopupToLevel(0, true);
  }
  apply_theme(app.dark_mode);
  const ThemeColors colors = theme_colors(app.dark_mode);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->WorkPos;
  const ImVec2 size = viewport->WorkSize;

  // Top panel: the menu strip, then the title row and the ribbon, sized to their content.
  float top_height = 20.0f;
  ImGui::SetNextWindowPos(origin);
  ImGui::SetNextWindowSize(ImVec2(size.x, 0.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 20.0f), ImVec2(size.x, size.y));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(colors.chrome));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 4.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  if (ImGui::Begin("##top_panel", nullptr,
                   PANEL_FLAGS | ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_AlwaysAutoResize)) {
    show_menu_strip(app);
    show(app);
    top_height = ImGui::GetWindowHeight();
  }
  ImGui::End();

  const float bottom_height = CHROME_ROW_HEIGHT + 2.0f * 3.0f;
  ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + size.y - bottom_height));
  ImGui::SetNextWindowSize(ImVec2(size.x, bottom_height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 3.0f));
  if (ImGui::Begin("##bottom_panel", nullptr, PANEL_FLAGS)) show_status_bar(app);
  ImGui::End();
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor();

  ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + top_height));
  ImGui::SetNextWindowSize(ImVec2(size.x, std::max(1.0f, size.y - top_height - bottom_height)));
  // The shell clears the window to the style's background, which is this panel's: painting it
  // again would cost a third of every frame's pixels with a software renderer.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
  const bool central_open = ImGui::Begin("##central_panel", nullptr, PANEL_FLAGS);
  ImGui::PopStyleColor();
  if (central_open) workspace::show(app);
  ImGui::End();

  if (app.show_about) show_about_window(app);

  // Whatever has the keyboard now has had this frame's keys: a text field took its editing
  // keys, and neither the shortcuts nor the menus' key equivalents may act on them again.
  app.text_field_focused = text_field_has_focus();
  queue_menu_keys(app.text_field_focused ? keys.without_text_editing() : keys);
}

}  // namespace zorvel::toolbar
