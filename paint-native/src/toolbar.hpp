#pragma once

// The window's chrome around the canvas: the title row (menu strip and tab strip), the status
// bar, and the frame layout that places the three panels.

#include "app.hpp"
#include "input.hpp"

namespace zorvel::toolbar {

// The menu strip (File, Edit, View, About in the interface language) and the tabs.
void show_title_row(PaintApp& app, const FrameKeys& keys);
// The status message, the image size and the detail message.
void show_status_bar(PaintApp& app);
// Visuals, the top panel, the bottom panel and the central panel with the workspace.
void layout(PaintApp& app, const FrameKeys& keys);

}  // namespace zorvel::toolbar
