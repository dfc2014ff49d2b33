#pragma once

// The window's chrome around the canvas: the menu strip, the title row (quick-access
// buttons, tab strip, update badge, theme toggle, window-drag area), the ribbon (tools,
// shapes, stroke size, colours), the status bar, the About window, the two themes and the
// small widgets all of them are made of. Nothing here keeps state between frames beyond
// what PaintApp holds.

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/input.hpp"

namespace zorvel::toolbar {

inline constexpr Color CHROME_BG_DARK{34, 36, 38, 255};
inline constexpr Color CHROME_BG_LIGHT{246, 248, 251, 255};
inline constexpr Color SELECTED_BUTTON_BG{148, 217, 253, 255};

// Labels in the small text style (12 px beside the 15 px interface font).
inline constexpr float SMALL_TEXT_SCALE = 12.0f / 15.0f;

inline ImVec4 vec4(Color c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

inline constexpr float MAIN_STROKE = 2.2f;
inline constexpr float FINE_STROKE = 1.45f;
inline constexpr float ICON_BUTTON_ROUNDING = 4.0f;
inline const ImVec2 SWATCH_SIZE{18.0f, 18.0f};
inline const ImVec2 TOOL_BUTTON_SIZE{32.0f, 30.0f};
inline const ImVec2 ICON_BUTTON_SIZE{32.0f, 28.0f};
inline const ImVec2 CUSTOM_COLOR_SIZE{38.0f, 38.0f};
inline const ImVec2 TAB_BUTTON_SIZE{154.0f, 28.0f};
inline const ImVec2 CLOSE_TAB_SIZE{22.0f, 22.0f};
inline const ImVec2 NEW_TAB_SIZE{26.0f, 24.0f};
inline const ImVec2 THEME_TOGGLE_SIZE{30.0f, 26.0f};
inline constexpr float TITLE_ROW_LEAD = 78.0f;
inline constexpr float CHROME_ROW_HEIGHT = 28.0f;

// The ribbon's sixteen colours, first row then second.
inline constexpr std::array<Color, 16> PALETTE{{
    {0, 0, 0, 255},
    {255, 255, 255, 255},
    {127, 127, 127, 255},
    {195, 195, 195, 255},
    {136, 0, 21, 255},
    {237, 28, 36, 255},
    {255, 127, 39, 255},
    {255, 242, 0, 255},
    {34, 177, 76, 255},
    {181, 230, 29, 255},
    {0, 162, 232, 255},
    {153, 217, 234, 255},
    {63, 72, 204, 255},
    {112, 146, 190, 255},
    {163, 73, 164, 255},
    {255, 174, 201, 255},
}};

// The colours the widgets take from the current theme.
struct ThemeColors {
  Color text;
  Color strong_text;
  Color selection_outline;
  Color hovered_background;
  Color noninteractive_outline;
  Color hyperlink;
  Color chrome;
};
ThemeColors theme_colors(bool dark);
// Gives the toolkit the dark or the light style with the colours above.
void apply_theme(bool dark);

// The chrome's icons beside the tools' own (their entries in canvas/tools.hpp).
enum class ToolbarIcon : std::uint8_t {
  Open,
  Save,
  Paste,
  Undo,
  Redo,  // artwork, compiled in
  Minus,
  Plus,
  FillShape,
  ZoomOut,
  ZoomReset,
  ZoomIn,
  Moon,
  Sun,
  Close,
};

struct ButtonResponse {
  bool clicked = false;
  bool hovered = false;
};

// How a drawn icon is drawn: in the glyph box 6 points inside its button, in the button's
// colour, with the two stroke weights.
struct IconPen {
  IconPen(ImDrawList& painter, ImVec2 button_min, ImVec2 button_max, ImU32 color);

  ImDrawList& painter;
  ImU32 color;
  float left, top, right, bottom;  // the glyph box
  float cx, cy;                    // its centre
  float width, height;

  void main(float x0, float y0, float x1, float y1) const;  // a MAIN_STROKE line
  void fine(float x0, float y0, float x1, float y1) const;  // a FINE_STROKE line
  void box(float x0, float y0, float x1, float y1) const;   // four main strokes
  // The centre of the magnifier's lens.
  ImVec2 lens() const { return ImVec2(cx - 2.0f, cy - 2.0f); }
  // The lens and handle of the magnifier tool and the zoom buttons.
  void magnifier() const;
};

// An icon on a button of exactly `size`, with the tooltip as hover text.
ButtonResponse icon_button(PaintApp& app, ToolbarIcon icon, std::string_view tooltip, bool selected, ImVec2 size);
// Its identity is the caller's: push an id per swatch.
ButtonResponse color_swatch(Color color, bool selected, std::string_view tooltip);
// ImGui's colour-edit button with its picker in a popup, for a straight RGBA colour: the
// button shows a translucent colour over a checkerboard, and the picker edits alpha too, so a
// colour picked from an image keeps its transparency. True when the picker changed it.
bool color_edit(const char* id, Color& color, ImGuiColorEditFlags flags = ImGuiColorEditFlags_None);
// Paints a drawn (not artwork) icon into the glyph box of a button rectangle.
void draw_icon(ImDrawList& painter, ToolbarIcon icon, ImVec2 min, ImVec2 max, ImU32 color, bool dark);

// The top panel's content below the menu strip: the title row, a separator and the ribbon;
// then the About window while it is shown.
void show(PaintApp& app);
// The menu strip (File, Edit, View, About in the interface language), each item with the key
// the key bindings give its command; the keys act once the whole window is laid out.
void show_menu_strip(PaintApp& app);
void show_title_row(PaintApp& app);
// The badge beside the theme toggle while an update is on offer or under way; none otherwise.
std::optional<ButtonResponse> titlebar_update_badge(const UpdateCheckState& state, const InterfaceTexts& texts,
                                                    bool dark);
// The rest of the title row: a double-click maximises or restores, a drag moves the window.
void reserve_draggable_chrome(PaintApp& app);
void show_status_bar(PaintApp& app);
void show_about_window(PaintApp& app);
// "v" and the build's version.
std::string about_version_text();
// The zoom as the status bar shows it: "25%" to "800%", "100%" for a zoom that is not a number.
std::string zoom_label(float zoom);

// Visuals, the top panel, the bottom panel and the central panel with the workspace.
void layout(PaintApp& app, const FrameKeys& keys);

}  // namespace zorvel::toolbar
