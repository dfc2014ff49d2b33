#pragma once

// The central panel's workspace: a secondary click anywhere in it opens the canvas context
// menu, and a scroll area that always fills the panel holds the canvas.

#include "app.hpp"

namespace zorvel::workspace {

// Inside the central panel's window, at its cursor; takes the rest of the panel.
void show(PaintApp& app);

}  // namespace zorvel::workspace
