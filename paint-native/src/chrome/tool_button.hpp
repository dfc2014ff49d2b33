#pragma once

// The ribbon's button of one tool. Apart from toolbar.hpp, whose shared look the tools draw
// their icons with: that header knows nothing of the tool table, so the chrome depends on the
// tools and not the other way round.

#include <cstddef>

#include "app/app.hpp"
#include "canvas/tools.hpp"

namespace zorvel::toolbar {

// The index-th button of the tool table: its icon and label, selected while it is the
// current tool; a click activates it.
void tool_button(PaintApp& app, const canvas::ToolEntry& entry, std::size_t index);

}  // namespace zorvel::toolbar
