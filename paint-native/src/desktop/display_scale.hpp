#pragma once

// How many physical pixels the desktop wants for one logical point. The interface is laid
// out in points; the window and its drawing are points x this scale.
//
// In order: GDK_SCALE (a whole number, as GTK reads it, so it also serves to try a scale),
// then Xft.dpi from the X resource database (what desktops set for a fractional scale:
// 144 is 1.5, 96 is 1), then the DPI SDL measures for the window's display. The result is
// kept between 1 and 4.

#include <optional>
#include <string_view>

struct SDL_Window;
struct ImDrawData;

namespace zorvel::desktop {

inline constexpr float MIN_DISPLAY_SCALE = 1.0f;
inline constexpr float MAX_DISPLAY_SCALE = 4.0f;
// The DPI of one point on a desktop without scaling.
inline constexpr float POINT_DPI = 96.0f;

struct ScaleSources {
  std::optional<std::string_view> gdk_scale;  // the GDK_SCALE variable, when set
  std::optional<std::string_view> resources;  // the X resource database's text
  std::optional<float> display_dpi;           // SDL's horizontal DPI of the window's display
};

// The Xft.dpi entry of a resource database ("Xft.dpi:\t144"); none when absent or not a
// positive number.
std::optional<float> xft_dpi(std::string_view resources);

float choose_display_scale(const ScaleSources& sources);

// The scale for the window now, from its environment, its X server and its display.
float desktop_display_scale(SDL_Window* window);

// At a fractional scale a text that starts on a whole point starts between two pixel rows
// every other time, and its glyphs, sampled there, smear each stroke across two rows. This
// moves every glyph of the frame (the current context's font texture, not its white pixel
// or its baked lines) to the nearest row. A glyph's top and bottom share that fraction, so
// each keeps its height. Across, glyphs are made at three positions a pixel and placed
// where they fall, as at one pixel per point. Whole scales need nothing and are left alone.
void snap_glyphs_to_pixels(ImDrawData& data, float scale);

}  // namespace zorvel::desktop
