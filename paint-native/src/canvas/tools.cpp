// The tool table: every tool once, in the ribbon's order. A tool's entry is defined in its
// own file.

#include <array>

#include "canvas/tools.hpp"

namespace zorvel::canvas {

extern const ToolEntry SELECT_TOOL;
extern const ToolEntry PENCIL_TOOL;
extern const ToolEntry ERASER_TOOL;
extern const ToolEntry FILL_TOOL;
extern const ToolEntry TEXT_TOOL;
extern const ToolEntry PICKER_TOOL;
extern const ToolEntry MAGNIFIER_TOOL;
extern const ToolEntry LINE_TOOL;
extern const ToolEntry ARROW_TOOL;
extern const ToolEntry RECTANGLE_TOOL;
extern const ToolEntry ELLIPSE_TOOL;

namespace {

constexpr std::array TOOLS{
    &SELECT_TOOL,    &PENCIL_TOOL, &ERASER_TOOL, &FILL_TOOL,      &TEXT_TOOL,    &PICKER_TOOL,
    &MAGNIFIER_TOOL, &LINE_TOOL,   &ARROW_TOOL,  &RECTANGLE_TOOL, &ELLIPSE_TOOL,
};

// A tool value no entry has: nothing happens with it.
constexpr ToolEntry NO_TOOL{.tool = Tool::Pencil,
                            .row = ToolRow::Tools,
                            .label = &InterfaceTexts::tools,
                            .icon = {},
                            .press = nullptr,
                            .release = nullptr};

}  // namespace

std::span<const ToolEntry* const> tool_table() { return TOOLS; }

const ToolEntry& tool_entry(Tool tool) {
  for (const ToolEntry* entry : TOOLS) {
    if (entry->tool == tool) return *entry;
  }
  return NO_TOOL;
}

}  // namespace zorvel::canvas
