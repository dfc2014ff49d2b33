#pragma once

// The central panel's workspace: a secondary click anywhere in it opens the canvas context
// menu, and a scroll area that always fills the panel holds the canvas.

#include <imgui.h>

#include "app/app.hpp"

namespace zorvel::workspace {

// Inside the central panel's window, at its cursor; takes the rest of the panel.
void show(PaintApp& app);
// Zooms by steps of 10 % (negative steps zoom out) and scrolls, from the next frame on, so
// that image_point (in image pixels, fractions included) lies at pointer (relative to the
// workspace's top-left corner) as far as the scroll range allows.
void zoom_keeping(PaintApp& app, float steps, ImVec2 image_point, ImVec2 pointer);
// Ctrl+wheel: zooms by the wheel's steps and scrolls so that the image point under the
// pointer (relative to the workspace's top-left corner) stays where it is.
void zoom_about_pointer(PaintApp& app, float wheel, ImVec2 pointer);

}  // namespace zorvel::workspace
