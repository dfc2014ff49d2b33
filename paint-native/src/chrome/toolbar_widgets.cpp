// The chrome's widgets (icon buttons, tool buttons, colour swatches), the drawn icons and
// the pen the tools' drawn icons share, and the two themes.

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "canvas/tools.hpp"
#include "chrome/tool_button.hpp"
#include "chrome/toolbar.hpp"
#include "chrome/toolbar_icons.hpp"

namespace zorvel::toolbar {

namespace {

// Packs the colour as it is, without the style's alpha, unlike `faded`.
ImU32 u32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Through the style's alpha, so a disabled scope fades what it paints.
ImU32 faded(Color c) { return ImGui::GetColorU32(vec4(c)); }

// Icons without an SVG give nothing here, and icon_button then has draw_icon draw them with lines
// and circles.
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
    default:
      return std::nullopt;
  }
}

// The dark style's text is the lighter grey.
bool current_theme_is_dark() { return ImGui::GetStyle().Colors[ImGuiCol_Text].x > 0.5f; }

// Refers to the item submitted last, so it has to be called before another one follows. The end of
// the text is passed explicitly, as a string_view need not end in a null character.
void tooltip(std::string_view text) {
  if (text.empty() || !ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// Square, centred, as large as fits.
void draw_artwork(PaintApp& app, SvgIcon icon, ImVec2 min, ImVec2 max, ImU32 color) {
  const float side = std::floor(std::min(max.x - min.x, max.y - min.y));
  // Written as a negation so that a NaN side is turned away as well as zero and negative ones.
  if (!(side > 0.0f)) return;
  // Rasterised at the screen's own resolution to stay sharp: a side of 18 at a device scale of 1.5
  // asks for 27 pixels. The lower bound on the scale keeps a zero or negative one from producing a
  // useless size.
  const auto pixels = static_cast<std::uint32_t>(std::lround(side * std::max(app.shell.device_scale(), 0.25f)));
  // The cache is created by the first icon drawn and then shared by the toolbar and tool buttons
  // through the app.
  if (!app.toolbar_icons) app.toolbar_icons = std::make_shared<SvgIconTextures>();
  Texture* texture = app.toolbar_icons->get(app.shell, icon, pixels);
  if (!texture) return;
  // The square is centred in the box. Between 10 and 38 a side of 18 starts at 15 and ends at 33,
  // with 5 px on either side.
  const ImVec2 at((min.x + max.x - side) / 2.0f, (min.y + max.y - side) / 2.0f);
  ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture->id())), at,
                                       at + ImVec2(side, side), ImVec2(0, 0), ImVec2(1, 1), color);
}

}  // namespace

ThemeColors theme_colors(bool dark) {
  if (dark) {
    // current_theme_is_dark recognises the theme by the red part of this text colour, so it must
    // stay above one half here and at or below it in the light theme. As they stand, 140 / 255 is
    // about 0.55 and 80 / 255 about 0.31.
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

// ImGui's stock style is loaded first because it sets the whole colour table; done later it would
// wipe out the colours set below.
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
  // Transparent, so child windows show the background of the window they are in.
  style.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  style.Colors[ImGuiCol_MenuBarBg] = vec4(colors.chrome);
  style.Colors[ImGuiCol_Border] = vec4(colors.noninteractive_outline);
  style.Colors[ImGuiCol_Separator] = vec4(colors.noninteractive_outline);
  style.Colors[ImGuiCol_ButtonHovered] = vec4(colors.hovered_background);
  style.Colors[ImGuiCol_HeaderHovered] = vec4(colors.hovered_background);
  style.Colors[ImGuiCol_NavHighlight] = vec4(colors.selection_outline);
  style.Colors[ImGuiCol_PopupBg] = vec4(dark ? Color{40, 40, 40, 255} : Color{250, 250, 250, 255});
  // Only the light theme replaces the plain button fill; the dark one keeps the stock style's.
  if (!dark) style.Colors[ImGuiCol_Button] = vec4(Color{230, 232, 236, 255});
}

// The drawing area is the button less 6 px on each side, so a 28 px button leaves 16 px. The
// centre and the extents are computed from the four edges, which therefore have to be declared
// before them in the class.
IconPen::IconPen(ImDrawList& painter, ImVec2 button_min, ImVec2 button_max, ImU32 color)
    : painter(painter), color(color), left(button_min.x + 6.0f), top(button_min.y + 6.0f), right(button_max.x - 6.0f),
      bottom(button_max.y - 6.0f), cx((left + right) / 2.0f), cy((top + bottom) / 2.0f), width(right - left),
      height(bottom - top) {}

void IconPen::main(float x0, float y0, float x1, float y1) const {
  painter.AddLine(ImVec2(x0, y0), ImVec2(x1, y1), color, MAIN_STROKE);
}

void IconPen::fine(float x0, float y0, float x1, float y1) const {
  painter.AddLine(ImVec2(x0, y0), ImVec2(x1, y1), color, FINE_STROKE);
}

void IconPen::box(float x0, float y0, float x1, float y1) const {
  main(x0, y0, x1, y0);
  main(x1, y0, x1, y1);
  main(x1, y1, x0, y1);
  main(x0, y1, x0, y0);
}

void IconPen::magnifier() const {
  const ImVec2 k = lens();
  painter.AddCircle(k, 5.0f, color, 0, MAIN_STROKE);
  // The handle starts 4 px right of and below the lens centre, about 5.7 px away diagonally and so
  // just outside the ring of radius 5.
  main(k.x + 4.0f, k.y + 4.0f, right - 1.0f, bottom - 1.0f);
}

// Draws the icons made of lines and circles. Their offsets are fixed pixel distances, mostly from
// the centre or the inset edges, so those do not grow with the button. An icon that has artwork
// draws nothing here.
void draw_icon(ImDrawList& painter, ToolbarIcon icon, ImVec2 button_min, ImVec2 button_max, ImU32 color, bool dark) {
  const IconPen pen(painter, button_min, button_max, color);
  const float L = pen.left, T = pen.top, R = pen.right, B = pen.bottom, cx = pen.cx, cy = pen.cy;
  const ImVec2 k = pen.lens();
  switch (icon) {
    case ToolbarIcon::Minus:
      pen.main(cx - 5.0f, cy, cx + 5.0f, cy);
      break;
    case ToolbarIcon::Plus:
      pen.main(cx - 5.0f, cy, cx + 5.0f, cy);
      pen.main(cx, cy - 5.0f, cx, cy + 5.0f);
      break;
    case ToolbarIcon::FillShape:
      pen.box(L + 1.0f, T + 1.0f, R - 1.0f, B - 1.0f);
      painter.AddLine(ImVec2(L + 3.0f, B - 4.0f), ImVec2(R - 3.0f, B - 4.0f), color, 3.0f);
      break;
    case ToolbarIcon::ZoomIn:
      pen.magnifier();
      pen.fine(k.x - 3.0f, k.y, k.x + 3.0f, k.y);
      pen.fine(k.x, k.y - 3.0f, k.x, k.y + 3.0f);
      break;
    case ToolbarIcon::ZoomOut:
      pen.magnifier();
      pen.fine(k.x - 3.0f, k.y, k.x + 3.0f, k.y);
      break;
    case ToolbarIcon::ZoomReset:
      pen.magnifier();
      painter.AddCircleFilled(k, 1.8f, color);
      break;
    case ToolbarIcon::Moon: {
      painter.AddCircle(ImVec2(cx, cy), 6.0f, color, 0, MAIN_STROKE);
      // The bite takes the chrome fill that lies under a light (dark theme) or dark icon.
      const bool light_icon = ((color >> IM_COL32_R_SHIFT) & 0xFF) > 128;
      // Painted over the ring, off centre, to leave a crescent. The red part tells the themes
      // apart: dark-theme text has 140 and its selected colour 192, both above 128, while the
      // light theme has 80 and 0.
      painter.AddCircleFilled(ImVec2(cx + 3.0f, cy - 2.0f), 5.5f, u32(light_icon ? CHROME_BG_DARK : CHROME_BG_LIGHT));
      break;
    }
    case ToolbarIcon::Sun:
      painter.AddCircle(ImVec2(cx, cy), 4.0f, color, 0, MAIN_STROKE);
      // The rays start 5.2 px from the centre, leaving a gap around the disc's ring of radius 4,
      // and end at 8 px.
      pen.main(cx, cy - 5.2f, cx, cy - 8.0f);
      pen.main(cx, cy + 5.2f, cx, cy + 8.0f);
      pen.main(cx - 5.2f, cy, cx - 8.0f, cy);
      pen.main(cx + 5.2f, cy, cx + 8.0f, cy);
      break;
    case ToolbarIcon::Close:
      pen.main(L, T, R, B);
      pen.main(R, T, L, B);
      break;
    default:
      break;  // artwork icons are images, not drawings
  }
  (void)dark;
}

namespace {

// An invisible button of exactly `size` under the id, with the chrome's face: the selected
// or hovered fill, then what `paint` draws between the button's corners in the face's colour,
// and the tooltip as hover text.
ButtonResponse face_button(PaintApp& app, int id, const char* label, std::string_view tip, bool selected, ImVec2 size,
                           const std::function<void(ImDrawList&, ImVec2, ImVec2, ImU32)>& paint) {
  // The label is the same for all buttons of a kind, so this number tells them apart. Two buttons
  // with the same number in one window need a further ID from the caller, as the tab strip pushes
  // for its close buttons.
  ImGui::PushID(id);
  const bool clicked = ImGui::InvisibleButton(label, size);
  ImGui::PopID();
  ButtonResponse response{.clicked = clicked, .hovered = ImGui::IsItemHovered()};
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ThemeColors colors = theme_colors(app.dark_mode);
  if (selected) {
    painter.AddRectFilled(min + ImVec2(1, 1), max - ImVec2(1, 1), faded(SELECTED_BUTTON_BG), ICON_BUTTON_ROUNDING);
  } else if (response.hovered && colors.hovered_background.a > 0) {
    painter.AddRectFilled(min + ImVec2(1, 1), max - ImVec2(1, 1), faded(colors.hovered_background),
                          ICON_BUTTON_ROUNDING);
  }
  // Called after the fill so that the icon lies on top of it. `paint` must only draw: if it
  // submitted an ImGui item, the tooltip below would refer to that item instead of the button.
  paint(painter, min, max, faded(selected ? colors.selection_outline : colors.text));
  tooltip(tip);
  return response;
}

}  // namespace

// The enum value serves as the button's ID, so the same icon keeps its ID wherever it stands in
// the row.
ButtonResponse icon_button(PaintApp& app, ToolbarIcon icon, std::string_view tip, bool selected, ImVec2 size) {
  return face_button(app, static_cast<int>(icon), "##icon", tip, selected, size,
                     [&app, icon](ImDrawList& painter, ImVec2 min, ImVec2 max, ImU32 color) {
                       if (const auto svg = artwork(icon)) {
                         // Artwork is inset by 5 px on each side, while IconPen applies its own
                         // inset to the drawn icons.
                         draw_artwork(app, *svg, min + ImVec2(5, 5), max - ImVec2(5, 5), color);
                       } else {
                         draw_icon(painter, icon, min, max, color, app.dark_mode);
                       }
                     });
}

// The index serves as the ID, so it must differ between the tool buttons of one window. Whether
// the button looks selected is read from app.tools on each call, with no state of its own.
void tool_button(PaintApp& app, const canvas::ToolEntry& entry, std::size_t index) {
  const auto paint = [&app, &entry](ImDrawList& painter, ImVec2 min, ImVec2 max, ImU32 color) {
    // Artwork takes precedence over a drawing function. An entry with neither shows an empty face
    // that still has its tooltip and can be clicked.
    if (entry.icon.artwork) {
      draw_artwork(app, *entry.icon.artwork, min + ImVec2(5, 5), max - ImVec2(5, 5), color);
    } else if (entry.icon.draw) {
      entry.icon.draw(IconPen(painter, min, max, color));
    }
  };
  if (face_button(app, static_cast<int>(index), "##tool", app.texts.*entry.label, app.tools.tool == entry.tool,
                  TOOL_BUTTON_SIZE, paint)
          .clicked) {
    app.activate_tool(entry.tool);
  }
}

// The ID is fixed, so a caller showing several swatches in one window has to push a different ID
// around each. Without the app at hand, the theme is read from the current ImGui style.
ButtonResponse color_swatch(Color color, bool selected, std::string_view tip) {
  const bool clicked = ImGui::InvisibleButton("##swatch", SWATCH_SIZE);
  const ButtonResponse response{.clicked = clicked, .hovered = ImGui::IsItemHovered()};
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ThemeColors colors = theme_colors(current_theme_is_dark());
  painter.AddRectFilled(min + ImVec2(2, 2), max - ImVec2(2, 2), faded(color), 2.0f);
  // A stroke outside the edge of the rectangle shrunk by one: half its width further out.
  const float width = selected ? 2.0f : 1.0f;
  // For a selected swatch the width of 2 gives 0 and the outline follows the button's edge.
  // Otherwise the width of 1 gives -0.5, which moves the outline half a pixel inwards.
  const ImVec2 grow(width / 2.0f - 1.0f, width / 2.0f - 1.0f);
  painter.AddRect(min - grow, max + grow, faded(selected ? colors.selection_outline : colors.noninteractive_outline),
                  2.0f, ImDrawFlags_None, width);
  tooltip(tip);
  return response;
}

// Returns true only when the user changed the value in this frame; otherwise `color` is left
// untouched and is not rewritten through the float conversion.
bool color_edit(const char* id, Color& color, ImGuiColorEditFlags flags) {
  float rgba[4] = {color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f};
  if (!ImGui::ColorEdit4(id, rgba,
                         flags | ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel |
                             ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_AlphaBar |
                             ImGuiColorEditFlags_AlphaPreview)) {
    return false;
  }
  const auto channel = [](float v) {
    // Clamped before the conversion, as a value outside 0 to 1 would not fit in a byte. Rounding
    // takes 0.5 to 127.5 and then to 128.
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  };
  color = Color{channel(rgba[0]), channel(rgba[1]), channel(rgba[2]), channel(rgba[3])};
  return true;
}

}  // namespace zorvel::toolbar
