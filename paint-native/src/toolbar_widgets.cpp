// The chrome's widgets (icon buttons, tool buttons, colour swatches), the drawn icons and
// the two themes.

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "toolbar.hpp"
#include "toolbar_icons.hpp"

namespace zorvel::toolbar {

namespace {

// Packs the colour as it is, without the style's alpha, unlike faded below.
ImU32 u32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Through the style's alpha, so a disabled scope fades what it paints.
ImU32 faded(Color c) { return ImGui::GetColorU32(vec4(c)); }

// Icons listed here are drawn from images; nullopt sends icon_button to draw_icon instead. An icon
// added to one side must therefore be handled on that side, since draw_icon draws nothing for a
// case it does not know.
std::optional<SvgIcon> artwork(ToolbarIcon icon) {
  switch (icon) {
    case ToolbarIcon::Open:
      return SvgIcon::Open;
    case ToolbarIcon::Save:
      return SvgIcon::Save;
    case ToolbarIcon::Paste:
      return SvgIcon::Paste;
    case ToolbarIcon::Undo:
      return SvgIcon::Undo;
    case ToolbarIcon::Redo:
      return SvgIcon::Redo;
    case ToolbarIcon::Pencil:
      return SvgIcon::Pencil;
    case ToolbarIcon::Eraser:
      return SvgIcon::Eraser;
    case ToolbarIcon::Fill:
      return SvgIcon::Fill;
    default:
      return std::nullopt;
  }
}

// The shape field is read only when the kind is Shape; the other kinds return before the second
// switch. Ellipse is the final return, so it also serves any shape that the switch does not name.
ToolbarIcon icon_of(Tool tool) {
  switch (tool.kind) {
    case Tool::Kind::Pencil:
      return ToolbarIcon::Pencil;
    case Tool::Kind::Eraser:
      return ToolbarIcon::Eraser;
    case Tool::Kind::Fill:
      return ToolbarIcon::Fill;
    case Tool::Kind::Text:
      return ToolbarIcon::TextTool;
    case Tool::Kind::ColorPicker:
      return ToolbarIcon::Picker;
    case Tool::Kind::Magnifier:
      return ToolbarIcon::Magnifier;
    case Tool::Kind::Select:
      return ToolbarIcon::Select;
    case Tool::Kind::Shape:
      break;
  }
  switch (tool.shape) {
    case ShapeKind::Line:
      return ToolbarIcon::Line;
    case ShapeKind::Arrow:
      return ToolbarIcon::Arrow;
    case ShapeKind::Rectangle:
      return ToolbarIcon::Rectangle;
    case ShapeKind::Ellipse:
      break;
  }
  return ToolbarIcon::Ellipse;
}

// The dark style's text is the lighter grey.
bool current_theme_is_dark() { return ImGui::GetStyle().Colors[ImGuiCol_Text].x > 0.5f; }

// Speaks of the last submitted item, so call it before another widget is added. Drawing into the
// draw list in between is fine, as that submits no item. The end pointer is passed because a
// string_view need not end in a null character.
void tooltip(std::string_view text) {
  if (text.empty() || !ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// Square, centred, as large as fits.
void draw_artwork(PaintApp& app, SvgIcon icon, ImVec2 min, ImVec2 max, ImU32 color) {
  const float side = std::floor(std::min(max.x - min.x, max.y - min.y));
  // Written as a negated comparison so that NaN is turned away along with zero and negative sizes.
  if (!(side > 0.0f)) return;
  // The side is in layout units and the texture in device pixels: 20 at a scale of 1.5 asks for 30
  // pixels. The lower bound of 0.25 keeps a tiny or zero scale from asking for an empty image.
  const auto pixels = static_cast<std::uint32_t>(std::lround(side * std::max(app.shell.device_scale(), 0.25f)));
  // Created on first use and then kept by the app, so later frames go to the same set of textures.
  if (!app.toolbar_icons) app.toolbar_icons = std::make_unique<SvgIconTextures>();
  Texture* texture = app.toolbar_icons->get(app.shell, icon, pixels);
  // Without a texture nothing is painted, but the button around it still takes clicks.
  if (!texture) return;
  // Half of the spare room goes on each side: from 0 to 30 with a side of 20, the image starts at
  // 5.
  const ImVec2 at((min.x + max.x - side) / 2.0f, (min.y + max.y - side) / 2.0f);
  // ImGui multiplies the texture by this colour, which is how one image serves the normal,
  // selected and faded looks.
  ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture->id())), at,
                                       at + ImVec2(side, side), ImVec2(0, 0), ImVec2(1, 1), color);
}

}  // namespace

ThemeColors theme_colors(bool dark) {
  if (dark) {
    return ThemeColors{.text = {140, 140, 140, 255},
                       .strong_text = {255, 255, 255, 255},
                       .selection_outline = {192, 222, 255, 255},
                       .hovered_background = {70, 70, 70, 255},
                       .noninteractive_outline = {60, 60, 60, 255},
                       .hyperlink = {90, 170, 255, 255},
                       .chrome = CHROME_BG_DARK};
  }
  return ThemeColors{.text = {80, 80, 80, 255},
                     .strong_text = {0, 0, 0, 255},
                     .selection_outline = {0, 83, 125, 255},
                     .hovered_background = {220, 220, 220, 255},
                     .noninteractive_outline = {190, 190, 190, 255},
                     .hyperlink = {0, 155, 255, 255},
                     .chrome = CHROME_BG_LIGHT};
}

// The stock style comes first because it sets the whole colour table; the lines after it override
// single entries and would be lost if the order were reversed.
void apply_theme(bool dark) {
  ImGuiStyle& style = ImGui::GetStyle();
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  const ThemeColors colors = theme_colors(dark);
  style.Colors[ImGuiCol_Text] = vec4(colors.text);
  style.Colors[ImGuiCol_WindowBg] = vec4(dark ? Color{27, 27, 27, 255} : Color{248, 248, 248, 255});
  // Fully transparent, so child windows show the background of the window they sit in.
  style.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  style.Colors[ImGuiCol_MenuBarBg] = vec4(colors.chrome);
  style.Colors[ImGuiCol_Border] = vec4(colors.noninteractive_outline);
  style.Colors[ImGuiCol_Separator] = vec4(colors.noninteractive_outline);
  style.Colors[ImGuiCol_ButtonHovered] = vec4(colors.hovered_background);
  style.Colors[ImGuiCol_HeaderHovered] = vec4(colors.hovered_background);
  style.Colors[ImGuiCol_NavHighlight] = vec4(colors.selection_outline);
  style.Colors[ImGuiCol_PopupBg] = vec4(dark ? Color{40, 40, 40, 255} : Color{250, 250, 250, 255});
  // The dark theme keeps the stock button colour.
  if (!dark) style.Colors[ImGuiCol_Button] = vec4(Color{230, 232, 236, 255});
}

// Draws with lines and circles inside a margin of 6 on each side, so a 28 by 28 button leaves a 16
// by 16 area from L, T to R, B. Many offsets below are fixed distances from the centre or the
// edges and do not grow with the button.
void draw_icon(ImDrawList& painter, ToolbarIcon icon, ImVec2 button_min, ImVec2 button_max, ImU32 color, bool dark) {
  const float L = button_min.x + 6.0f, T = button_min.y + 6.0f, R = button_max.x - 6.0f, B = button_max.y - 6.0f;
  const float cx = (L + R) / 2.0f, cy = (T + B) / 2.0f, w = R - L, h = B - T;
  const auto main = [&](float x0, float y0, float x1, float y1) {
    painter.AddLine(ImVec2(x0, y0), ImVec2(x1, y1), color, MAIN_STROKE);
  };
  const auto fine = [&](float x0, float y0, float x1, float y1) {
    painter.AddLine(ImVec2(x0, y0), ImVec2(x1, y1), color, FINE_STROKE);
  };
  const auto box = [&](float x0, float y0, float x1, float y1) {
    main(x0, y0, x1, y0);
    main(x1, y0, x1, y1);
    main(x1, y1, x0, y1);
    main(x0, y1, x0, y0);
  };
  // The lens sits 2 up and left of the centre to leave room for the handle. The handle starts 4
  // right and 4 down of the lens centre, about 5.7 away, just beyond the circle's radius of 5.
  const ImVec2 k(cx - 2.0f, cy - 2.0f);
  const auto magnifier = [&] {
    painter.AddCircle(k, 5.0f, color, 0, MAIN_STROKE);
    main(k.x + 4.0f, k.y + 4.0f, R - 1.0f, B - 1.0f);
  };
  switch (icon) {
    case ToolbarIcon::Minus:
      main(cx - 5.0f, cy, cx + 5.0f, cy);
      break;
    case ToolbarIcon::Plus:
      main(cx - 5.0f, cy, cx + 5.0f, cy);
      main(cx, cy - 5.0f, cx, cy + 5.0f);
      break;
    case ToolbarIcon::FillShape:
      box(L + 1.0f, T + 1.0f, R - 1.0f, B - 1.0f);
      // A single stroke 3 thick stands for the filled part of the shape.
      painter.AddLine(ImVec2(L + 3.0f, B - 4.0f), ImVec2(R - 3.0f, B - 4.0f), color, 3.0f);
      break;
    case ToolbarIcon::Magnifier:
      magnifier();
      break;
    case ToolbarIcon::ZoomIn:
      magnifier();
      fine(k.x - 3.0f, k.y, k.x + 3.0f, k.y);
      fine(k.x, k.y - 3.0f, k.x, k.y + 3.0f);
      break;
    case ToolbarIcon::ZoomOut:
      magnifier();
      fine(k.x - 3.0f, k.y, k.x + 3.0f, k.y);
      break;
    case ToolbarIcon::ZoomReset:
      magnifier();
      painter.AddCircleFilled(k, 1.8f, color);
      break;
    case ToolbarIcon::Moon: {
      painter.AddCircle(ImVec2(cx, cy), 6.0f, color, 0, MAIN_STROKE);
      // The bite takes the chrome fill that lies under a light (dark theme) or dark icon.
      const bool light_icon = ((color >> IM_COL32_R_SHIFT) & 0xFF) > 128;
      // The red channel tells the themes apart: normal icons have 140 in the dark theme and 80 in
      // the light one, selected icons 192 and 0. Changing those theme colours across 128 would
      // flip the bite's colour.
      painter.AddCircleFilled(ImVec2(cx + 3.0f, cy - 2.0f), 5.5f, u32(light_icon ? CHROME_BG_DARK : CHROME_BG_LIGHT));
      break;
    }
    case ToolbarIcon::Sun:
      painter.AddCircle(ImVec2(cx, cy), 4.0f, color, 0, MAIN_STROKE);
      // The rays run from 5.2 to 8 from the centre, which leaves a gap around the disc of radius
      // 4.
      main(cx, cy - 5.2f, cx, cy - 8.0f);
      main(cx, cy + 5.2f, cx, cy + 8.0f);
      main(cx - 5.2f, cy, cx - 8.0f, cy);
      main(cx + 5.2f, cy, cx + 8.0f, cy);
      break;
    case ToolbarIcon::Close:
      main(L, T, R, B);
      main(R, T, L, B);
      break;
    case ToolbarIcon::TextTool: {
      ImFont* font = ImGui::GetFont();
      // The letter is measured first so that it can be centred; FLT_MAX and 0 switch off the width
      // limit and wrapping.
      const ImVec2 size = font->CalcTextSizeA(22.0f, FLT_MAX, 0.0f, "T");
      painter.AddText(font, 22.0f, ImVec2(cx - size.x / 2.0f, cy - size.y / 2.0f), color, "T");
      break;
    }
    case ToolbarIcon::Picker:
      painter.AddCircleFilled(ImVec2(R - 4.2f, T + 4.3f), 4.5f, color);
      main(R - 7.0f, T + 7.2f, L + 4.0f, B - 4.0f);
      fine(L + 3.0f, B - 2.0f, L + 8.0f, B - 7.0f);
      break;
    case ToolbarIcon::Select: {
      const float x0 = L + 1.0f, y0 = T + 1.0f, x1 = R - 1.0f, y1 = B - 1.0f;
      // Dashes of 4 with gaps of 4, the last one cut at the edge: from 0 to 18 they are 0 to 4, 8
      // to 12 and 16 to 18.
      for (float x = x0; x < x1; x += 8.0f) {
        main(x, y0, std::min(x + 4.0f, x1), y0);
        main(x, y1, std::min(x + 4.0f, x1), y1);
      }
      for (float y = y0; y < y1; y += 8.0f) {
        main(x0, y, x0, std::min(y + 4.0f, y1));
        main(x1, y, x1, std::min(y + 4.0f, y1));
      }
      break;
    }
    case ToolbarIcon::Line:
      main(L + 1.0f, B - 1.0f, R - 1.0f, T + 1.0f);
      break;
    case ToolbarIcon::Arrow:
      main(L + 1.0f, cy, R - 1.0f, cy);
      main(R - 1.0f, cy, R - 6.0f, cy + 3.0f);
      main(R - 1.0f, cy, R - 6.0f, cy - 3.0f);
      break;
    case ToolbarIcon::Rectangle:
      box(L + 0.5f, T + 0.5f, R - 0.5f, B - 0.5f);
      break;
    case ToolbarIcon::Ellipse:
      // A circle that fits the smaller side: in a 16 by 16 area the radius is 7.68, just short of
      // the edge.
      painter.AddCircle(ImVec2(cx, cy), 0.48f * std::min(w, h), color, 0, MAIN_STROKE);
      break;
    default:
      break;  // artwork icons are images, not drawings
  }
  (void)dark;
}

// An invisible button takes the clicks and sets the size, and the look is then painted over its
// rectangle. The icon's number is the ImGui id, so two buttons with the same icon in one window
// need an outer PushID to stay apart.
ButtonResponse icon_button(PaintApp& app, ToolbarIcon icon, std::string_view tip, bool selected, ImVec2 size) {
  ImGui::PushID(static_cast<int>(icon));
  const bool clicked = ImGui::InvisibleButton("##icon", size);
  ImGui::PopID();
  ButtonResponse response{.clicked = clicked, .hovered = ImGui::IsItemHovered()};
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ThemeColors colors = theme_colors(app.dark_mode);
  // Selection wins over hovering, so a selected button does not change its background under the
  // mouse.
  if (selected) {
    painter.AddRectFilled(min + ImVec2(1, 1), max - ImVec2(1, 1), faded(SELECTED_BUTTON_BG), ICON_BUTTON_ROUNDING);
  } else if (response.hovered && colors.hovered_background.a > 0) {
    painter.AddRectFilled(min + ImVec2(1, 1), max - ImVec2(1, 1), faded(colors.hovered_background),
                          ICON_BUTTON_ROUNDING);
  }
  const ImU32 color = faded(selected ? colors.selection_outline : colors.text);
  if (const auto svg = artwork(icon)) {
    // Images get a margin of 5 here, while draw_icon takes the full rectangle and applies its own
    // margin of 6.
    draw_artwork(app, *svg, min + ImVec2(5, 5), max - ImVec2(5, 5), color);
  } else {
    draw_icon(painter, icon, min, max, color, app.dark_mode);
  }
  tooltip(tip);
  return response;
}

// The highlight compares the whole tool and not its icon. A click on the tool already in use still
// calls activate_tool.
void tool_button(PaintApp& app, Tool tool, std::string_view tip) {
  if (icon_button(app, icon_of(tool), tip, app.tool == tool, TOOL_BUTTON_SIZE).clicked) app.activate_tool(tool);
}

// The id is the same for each swatch, so a caller showing several must wrap each in its own
// PushID, or ImGui will mix up their clicks.
ButtonResponse color_swatch(Color color, bool selected, std::string_view tip) {
  const bool clicked = ImGui::InvisibleButton("##swatch", SWATCH_SIZE);
  const ButtonResponse response{.clicked = clicked, .hovered = ImGui::IsItemHovered()};
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // No app is passed in, so the theme is read from the style: the text's red is 140 / 255 = 0.55
  // in the dark theme and 80 / 255 = 0.31 in the light one, either side of 0.5.
  const ThemeColors colors = theme_colors(current_theme_is_dark());
  painter.AddRectFilled(min + ImVec2(2, 2), max - ImVec2(2, 2), faded(color), 2.0f);
  // A stroke outside the edge of the rectangle shrunk by one: half its width further out.
  const float width = selected ? 2.0f : 1.0f;
  // A selected swatch gives 2 / 2 - 1 = 0 and keeps the item's rectangle; an unselected one gives
  // 1 / 2 - 1 = -0.5, which moves the outline half a unit inwards.
  const ImVec2 grow(width / 2.0f - 1.0f, width / 2.0f - 1.0f);
  painter.AddRect(min - grow, max + grow, faded(selected ? colors.selection_outline : colors.noninteractive_outline),
                  2.0f, ImDrawFlags_None, width);
  tooltip(tip);
  return response;
}

// Returns true only when the user changed the colour in this frame; otherwise the caller's colour
// is left untouched. The extra flags reduce the editor to its colour button and popup.
bool color_edit(const char* id, Color& color, ImGuiColorEditFlags flags) {
  float rgba[4] = {color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f};
  if (!ImGui::ColorEdit4(id, rgba,
                         flags | ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel |
                             ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_AlphaBar |
                             ImGuiColorEditFlags_AlphaPreview)) {
    return false;
  }
  const auto channel = [](float v) {
    // Clamping keeps the value within a byte, and rounding lets an unedited channel come back
    // unchanged: 0.5 gives 127.5 and so 128, where cutting off would give 127.
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  };
  color = Color{channel(rgba[0]), channel(rgba[1]), channel(rgba[2]), channel(rgba[3])};
  return true;
}

}  // namespace zorvel::toolbar
