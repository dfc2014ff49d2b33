/*
 * Works out the display scale and aligns text to pixel rows when that scale is fractional.
 * desktop_display_scale gathers the raw inputs and choose_display_scale takes the first usable
 * one, so a malformed value falls through to the next source. snap_glyphs_to_pixels stands apart
 * from this: it edits the vertices of a finished frame in place, using the current ImGui context's
 * font atlas.
 */
#include "desktop/display_scale.hpp"

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/x11_window.hpp"

namespace zorvel::desktop {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The whole text as a number, or none.
template <typename Number>
std::optional<Number> number(std::string_view text) {
  text = trimmed(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: read as an int, "1.5" stops at the point and gives
  // none.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A scale measured or derived from a DPI, rounded to the nearest step: 97 dpi is no reason
// to draw every line across two pixels.
float stepped(float scale, float step) { return std::round(scale / step) * step; }

float clamped(float scale) { return std::clamp(scale, MIN_DISPLAY_SCALE, MAX_DISPLAY_SCALE); }

}  // namespace

std::optional<float> xft_dpi(std::string_view resources) {
  std::optional<float> found;
  while (!resources.empty()) {
    // A last line without a newline ends at the end of the text.
    const std::size_t end = std::min(resources.find('\n'), resources.size());
    const std::string_view line = resources.substr(0, end);
    resources.remove_prefix(std::min(end + 1, resources.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "Xft.dpi") continue;
    // The last entry wins, as in the database itself.
    found = number<float>(line.substr(colon + 1));
  }
  // An unreadable last entry has already replaced an earlier good one with none. from_chars also
  // accepts "inf" and "nan", which are refused here along with zero and negatives.
  if (found && !(std::isfinite(*found) && *found > 0.0f)) return std::nullopt;
  return found;
}

float choose_display_scale(const ScaleSources& sources) {
  if (sources.gdk_scale) {
    // A value of 1 also settles the matter, even if Xft.dpi asks for more; 0 or "1.5" falls
    // through.
    if (const auto whole = number<int>(*sources.gdk_scale); whole && *whole >= 1) {
      return clamped(static_cast<float>(*whole));
    }
  }
  if (sources.resources) {
    // 110 dpi is 1.146, which rounds to 1.25; 97 dpi rounds to 1.
    if (const auto dpi = xft_dpi(*sources.resources)) return clamped(stepped(*dpi / POINT_DPI, 0.25f));
  }
  // A screen's measured size is often wrong (a projector, a television, a monitor that
  // reports none): only a plausible DPI counts, and in coarser steps.
  if (const auto dpi = sources.display_dpi; dpi && std::isfinite(*dpi) && *dpi >= 48.0f && *dpi <= 600.0f) {
    // 163 dpi is 1.70, which rounds to 1.5 in these half steps.
    return clamped(stepped(*dpi / POINT_DPI, 0.5f));
  }
  return MIN_DISPLAY_SCALE;
}

float desktop_display_scale(SDL_Window* window) {
  ScaleSources sources;
  if (const char* gdk_scale = std::getenv("GDK_SCALE")) sources.gdk_scale = gdk_scale;
  // sources holds only a view of this text, so the string must live until the choice is made.
  const std::optional<std::string> resources = x11_resources(window);
  if (resources) sources.resources = *resources;
  float dpi = 0.0f;
  // Without a window the display stays -1 and no DPI is measured.
  const int display = window != nullptr ? SDL_GetWindowDisplayIndex(window) : -1;
  if (display >= 0 && SDL_GetDisplayDPI(display, nullptr, &dpi, nullptr) == 0) sources.display_dpi = dpi;
  return choose_display_scale(sources);
}

void snap_glyphs_to_pixels(ImDrawData& data, float scale) {
  if (!(std::isfinite(scale) && scale > 0.0f) || scale == std::round(scale)) return;
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ImVec2 lines_min(0.0f, 0.0f);
  ImVec2 lines_max(0.0f, 0.0f);
  // Without baked lines the rectangle stays a single point at the texture's origin.
  if (atlas.PackIdLines >= 0) {
    atlas.CalcCustomRectUV(&atlas.CustomRects[atlas.PackIdLines], &lines_min, &lines_max);
  }
  const auto is_glyph = [&](ImVec2 uv) {
    if (uv.x == atlas.TexUvWhitePixel.x && uv.y == atlas.TexUvWhitePixel.y) return false;
    return !(uv.x >= lines_min.x && uv.x <= lines_max.x && uv.y >= lines_min.y && uv.y <= lines_max.y);
  };
  // At scale 1.5 with origin 0, a top at 11 falls on pixel 16.5 and moves to 17, or 11.33 points;
  // a bottom at 21 goes from 31.5 to 32, so the height stays 15 pixels.
  const auto snapped = [scale](float at, float origin) { return origin + std::round((at - origin) * scale) / scale; };
  std::vector<bool> moved;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    ImDrawList& list = *data.CmdLists[n];
    moved.assign(static_cast<std::size_t>(list.VtxBuffer.Size), false);
    for (const ImDrawCmd& command : list.CmdBuffer) {
      // Texture coordinates identify glyphs only within the font atlas, so commands with another
      // texture are passed over.
      if (command.UserCallback != nullptr || command.TextureId != atlas.TexID) continue;
      for (unsigned int i = command.IdxOffset; i < command.IdxOffset + command.ElemCount; ++i) {
        // Indices count from the command's own VtxOffset, not from the start of the vertex buffer.
        const unsigned int index = command.VtxOffset + list.IdxBuffer[static_cast<int>(i)];
        if (index >= moved.size() || moved[index]) continue;
        // The triangles of a quad share vertices, so each vertex is marked at its first visit and
        // handled once.
        moved[index] = true;
        ImDrawVert& vertex = list.VtxBuffer[static_cast<int>(index)];
        if (!is_glyph(vertex.uv)) continue;
        // Rows are counted from the top of the display area, which need not be at 0.
        vertex.pos.y = snapped(vertex.pos.y, data.DisplayPos.y);
      }
    }
  }
}

}  // namespace zorvel::desktop
