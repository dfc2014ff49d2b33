// The title row (quick-access buttons, tab strip, update badge, theme toggle, window-drag
// area), the status bar and the About window.

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "app/file_io.hpp"
#include "chrome/toolbar.hpp"

namespace zorvel::toolbar {

namespace {

// These scales are fractions of a 15-unit font size and are multiplied by the current one. At a
// font size of 15 a tab title is drawn at 12.5, the badge at 12 and the heading at 20, and other
// sizes follow in proportion.
constexpr float TAB_TITLE_SCALE = 12.5f / 15.0f;
constexpr float BADGE_TEXT_SCALE = 12.0f / 15.0f;
constexpr float HEADING_SCALE = 20.0f / 15.0f;
// Room kept for the window-drag area when the tabs are many.
constexpr float MIN_DRAG_WIDTH = 48.0f;
constexpr float ABOUT_WIDTH = 260.0f;

// std::string has no operator+ for a string_view, so texts that get a suffix or an ID appended are
// copied into a string first.
std::string owned(std::string_view text) { return std::string(text); }

// The closing SameLine leaves the cursor on the same row, so whatever is submitted next follows
// the line after 6 px instead of starting a new row.
void vertical_separator() {
  ImGui::SameLine(0.0f, 6.0f);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0.0f, 6.0f);
}

// Both badge_width and titlebar_update_badge ask this, so the room reserved in the title row and
// the badge actually drawn agree on which states have one.
bool shows_badge(const UpdateCheckState& state) {
  return state.is<UpdateCheckState::Available>() || state.is<UpdateCheckState::Downloading>() ||
         state.is<UpdateCheckState::Installing>() || state.is<UpdateCheckState::DownloadFailed>();
}

// A subset of the states with a badge: a failed download can be started again, while a running
// download or installation offers nothing to click. The About window's button uses the same test
// to choose between downloading and checking.
bool offers_download(const UpdateCheckState& state) {
  return state.is<UpdateCheckState::Available>() || state.is<UpdateCheckState::DownloadFailed>();
}

// Must give the same width as the size computed in titlebar_update_badge, or the badge would miss
// the right edge. A label measuring 100 px at the current font gives 100 * 0.8 + 16 = 96. Zero
// means there is no badge, and show_title_row relies on that.
float badge_width(const UpdateCheckState& state, const InterfaceTexts& texts) {
  if (!shows_badge(state)) return 0.0f;
  return ImGui::CalcTextSize(state.label(texts).c_str()).x * BADGE_TEXT_SCALE + 2.0f * 8.0f;
}

// One tab's button: its title, strong while active, on the selected fill.
bool tab_button(const PaintTabBarItem& tab, const ThemeColors& colors) {
  // Each tab uses this same label, so the caller has to push an ID of its own for the tab first.
  const bool clicked = ImGui::InvisibleButton("##tab", TAB_BUTTON_SIZE);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (tab.active) {
    painter.AddRectFilled(min, max, ImGui::GetColorU32(vec4(SELECTED_BUTTON_BG)), ICON_BUTTON_ROUNDING);
  } else {
    painter.AddRectFilled(min, max,
                          ImGui::GetColorU32(ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered : ImGuiCol_Button),
                          ICON_BUTTON_ROUNDING);
  }
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize() * TAB_TITLE_SCALE;
  const float pad = 8.0f;
  // The marker goes into the drawn title only; the tooltip below shows the plain title.
  const std::string title = tab.unsaved ? std::string(UNSAVED_MARKER) + tab.title : tab.title;
  const ImVec2 text_size = font->CalcTextSizeA(size, FLT_MAX, 0.0f, title.c_str());
  // The offset is floored so that centring does not add half a pixel to the text's height in the
  // row.
  const ImVec2 at(min.x + pad, min.y + std::floor((TAB_BUTTON_SIZE.y - text_size.y) / 2.0f));
  // On the light-blue fill the title is dark in either theme.
  const Color ink = tab.active ? Color{0, 0, 0, 255} : colors.text;
  // A title longer than the button is cut at the padding on both sides instead of running over the
  // close button or the next tab. The tooltip still gives it in full.
  const ImVec4 clip(min.x + pad, min.y, max.x - pad, max.y);
  painter.AddText(font, size, at, ImGui::GetColorU32(vec4(ink)), title.c_str(), nullptr, 0.0f, &clip);
  if (tab.active) {
    // Drawing the title again 0.6 px to the right thickens the strokes, which makes it look bold
    // without a second font.
    painter.AddText(font, size, at + ImVec2(0.6f, 0.0f), ImGui::GetColorU32(vec4(ink)), title.c_str(), nullptr, 0.0f,
                    &clip);
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tab.title.c_str());
  return clicked;
}

// The tabs in a strip that scrolls sideways when they do not fit, so "+" and the controls
// at the right always stay in the window; the active tab is scrolled into view whenever it
// changes or a tab comes or goes, and the wheel scrolls the strip.
void show_tab_strip(PaintApp& app, float width) {
  // The loop walks this local list, so activate_tab and close_tab may change the app's tabs in the
  // middle of it. A tab closed during the loop is still in the list for the rest of this frame.
  const std::vector<PaintTabBarItem> items = app.tab_bar_items();
  const ThemeColors colors = theme_colors(app.dark_mode);
  // ImGui's own wheel scrolling is off because the wheel is handled by hand at the end of this
  // function, where the vertical wheel also moves the strip sideways.
  ImGui::BeginChild("##tab-strip", ImVec2(width, CHROME_ROW_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground);
  // Fetched after BeginChild, so this is the strip's own storage, which ImGui keeps from one frame
  // to the next.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID seen_key = ImGui::GetID("seen");
  // Folds the active tab and the tab count into one number to compare with the last frame's. Tab 3
  // among 5 gives 3 * 1009 + 5 = 3032, and closing another tab gives 3031. Scrolling only on a
  // change leaves the user free to wheel away from the active tab afterwards.
  const int seen = static_cast<int>(app.active_tab_id * 1009 + items.size());
  const bool changed = storage->GetInt(seen_key, -1) != seen;
  storage->SetInt(seen_key, seen);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PaintTabBarItem& tab = items[i];
    // The ID follows the tab and not its position, so a button keeps its identity when a tab
    // before it is closed.
    ImGui::PushID(static_cast<int>(tab.id));
    // SameLine puts the next tab at the close button's height, 3 px down: every tab starts
    // at the top of the strip.
    if (i > 0) ImGui::SameLine();
    ImGui::SetCursorPosY(0.0f);
    const float start = ImGui::GetCursorPosX();
    if (tab_button(tab, colors)) app.activate_tab(tab.id);
    if (tab.closable) {
      ImGui::SameLine();
      ImGui::SetCursorPosY((CHROME_ROW_HEIGHT - CLOSE_TAB_SIZE.y) / 2.0f);
      if (icon_button(app, ToolbarIcon::Close, app.texts.close_tab, false, CLOSE_TAB_SIZE).clicked) {
        app.close_tab(tab.id);
      }
    }
    if (tab.active && changed) {
      // Converts the screen position of the last item, the close button if there is one, into the
      // strip's content coordinates, the same ones `start` is in. A right edge at 500 in a strip
      // at x 100 scrolled by 60 gives 460.
      const float end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetScrollX();
      const float scroll = ImGui::GetScrollX();
      if (start < scroll) ImGui::SetScrollX(start);
      // Scrolls just far enough to show the right edge: with an end of 460 and a strip 300 wide,
      // the scroll becomes 160.
      if (end > scroll + width) ImGui::SetScrollX(end - width);
    }
    ImGui::PopID();
  }
  if (ImGui::IsWindowHovered()) {
    const ImGuiIO& io = ImGui::GetIO();
    const float wheel = io.MouseWheelH != 0.0f ? io.MouseWheelH : io.MouseWheel;
    // A sideways wheel takes precedence over the vertical one. One notch moves 60 px, and a
    // positive value scrolls back towards the first tab.
    if (wheel != 0.0f) ImGui::SetScrollX(ImGui::GetScrollX() - wheel * 60.0f);
  }
  // ImGui needs EndChild after every BeginChild, whatever that returned.
  ImGui::EndChild();
}

}  // namespace

std::optional<ButtonResponse> titlebar_update_badge(const UpdateCheckState& state, const InterfaceTexts& texts,
                                                    bool dark) {
  if (!shows_badge(state)) return std::nullopt;
  const std::string label = state.label(texts);
  const Color link = theme_colors(dark).hyperlink;
  const ImVec2 text = ImGui::CalcTextSize(label.c_str()) * BADGE_TEXT_SCALE;
  // The height is capped at 4 px less than the row, which matches the 2 px offset from the top
  // that show_title_row places the badge at.
  const ImVec2 size(text.x + 16.0f, std::min(CHROME_ROW_HEIGHT - 4.0f, text.y + 8.0f));
  // Hover only while a download or the installation runs: nothing to click then.
  ImGui::BeginDisabled(!offers_download(state));
  const bool clicked = ImGui::InvisibleButton("##update-badge", size);
  ImGui::EndDisabled();
  // ImGui reports a disabled item as not hovered by default; the flag keeps the tooltip working
  // while a download or installation runs.
  const ButtonResponse response{.clicked = clicked && offers_download(state),
                                .hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)};
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImU32 color = IM_COL32(link.r, link.g, link.b, link.a);
  painter.AddRect(min, max, color, 8.0f, ImDrawFlags_None, 1.0f);
  painter.AddText(ImGui::GetFont(), ImGui::GetFontSize() * BADGE_TEXT_SCALE,
                  ImVec2(min.x + 8.0f, min.y + (size.y - text.y) / 2.0f), color, label.c_str());
  if (response.hovered) ImGui::SetTooltip("%s", label.c_str());
  return response;
}

// Fills what is left of the current window's width, so the caller limits the area by wrapping it
// in a child. A double click toggles the maximised state, and a drag is handed over to the shell.
void reserve_draggable_chrome(PaintApp& app) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  // ImGui asserts that an invisible button has a size other than zero, so a full row gets no drag
  // area.
  if (width <= 0.0f) return;
  ImGui::InvisibleButton("##window-drag", ImVec2(width, CHROME_ROW_HEIGHT));
  // Tested before the drag, so the second press of a double click toggles the window in that frame
  // instead of starting a move.
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    app.shell.set_maximized(!app.shell.is_maximized());
  } else if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
             !ImGui::GetStateStorage()->GetBool(ImGui::GetID("dragging"))) {
    // Remembers that the move has been started, so the shell is asked once for each press and not
    // again on every frame the mouse stays down.
    ImGui::GetStateStorage()->SetBool(ImGui::GetID("dragging"), true);
    app.shell.start_window_drag();
  }
  // Releasing the button ends the item's active state and clears the flag, which lets the next
  // press start a drag again.
  if (!ImGui::IsItemActive()) ImGui::GetStateStorage()->SetBool(ImGui::GetID("dragging"), false);
}

void show_title_row(PaintApp& app) {
  // The 4 px gap has to equal `spacing` below, since the widths worked out there assume it between
  // items. The matching pop is at the end of the function.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, 0.0f));
  // SameLine adds the 4 px taken off here, so the first button starts TITLE_ROW_LEAD after the
  // row's beginning.
  ImGui::Dummy(ImVec2(TITLE_ROW_LEAD - 4.0f, CHROME_ROW_HEIGHT));
  ImGui::SameLine();
  const InterfaceTexts& t = app.texts;
  if (icon_button(app, ToolbarIcon::Open, t.open, false, ICON_BUTTON_SIZE).clicked) file_io::open_dialog(app);
  ImGui::SameLine();
  if (icon_button(app, ToolbarIcon::Save, t.save, false, ICON_BUTTON_SIZE).clicked) file_io::save_dialog(app);
  ImGui::SameLine();
  if (icon_button(app, ToolbarIcon::Paste, t.paste, false, ICON_BUTTON_SIZE).clicked) app.paste_clipboard_image();
  ImGui::SameLine();
  if (icon_button(app, ToolbarIcon::Undo, t.undo, false, ICON_BUTTON_SIZE).clicked) app.undo();
  ImGui::SameLine();
  if (icon_button(app, ToolbarIcon::Redo, t.redo, false, ICON_BUTTON_SIZE).clicked) app.redo();
  vertical_separator();

  // What the right-hand side needs decides how wide the tab strip may be.
  const float spacing = 4.0f;
  // The badge's gap is counted even when there is no badge, which leaves 4 px to spare in that
  // case.
  const float right = badge_width(app.updates.state(), t) + spacing + THEME_TOGGLE_SIZE.x + spacing + MIN_DRAG_WIDTH;
  const std::size_t count = app.tabs.size();
  // Close buttons are counted only with two or more tabs. Three tabs need three times a tab, a gap
  // and a close button, plus two gaps of 4 px between them.
  const float one_tab = TAB_BUTTON_SIZE.x + (count > 1 ? spacing + CLOSE_TAB_SIZE.x : 0.0f);
  const float needed = static_cast<float>(count) * one_tab + static_cast<float>(count - 1) * spacing;
  const float room = ImGui::GetContentRegionAvail().x - NEW_TAB_SIZE.x - spacing - right;
  // The strip takes what its tabs need, or the room there is if that is less, and then scrolls. It
  // never gets narrower than one tab button, even if the room is smaller or negative.
  show_tab_strip(app, std::max(std::min(needed, room), TAB_BUTTON_SIZE.x));
  ImGui::SameLine();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (CHROME_ROW_HEIGHT - NEW_TAB_SIZE.y) / 2.0f);
  if (icon_button(app, ToolbarIcon::Plus, t.new_tab, false, NEW_TAB_SIZE).clicked) app.open_new_tab();
  ImGui::SameLine();

  // Right to left: the badge at the edge, the theme toggle before it, the drag area taking
  // what is left between.
  const float row_y = ImGui::GetCursorPosY() - (CHROME_ROW_HEIGHT - NEW_TAB_SIZE.y) / 2.0f;
  const float drag_start = ImGui::GetCursorPosX();
  const float end = ImGui::GetWindowContentRegionMax().x;
  const float badge = badge_width(app.updates.state(), t);
  // The toggle is placed from the right edge. With the edge at 1000 and a badge of 96 the toggle
  // ends at 900, and without a badge at 1000.
  const float toggle_x = end - badge - (badge > 0.0f ? spacing : 0.0f) - THEME_TOGGLE_SIZE.x;
  ImGui::SetCursorPosY(row_y);
  // A child as wide as the gap, so the drag area ends where the toggle begins.
  if (const float width = toggle_x - spacing - drag_start; width > 0.0f) {
    ImGui::BeginChild("##drag-area", ImVec2(width, CHROME_ROW_HEIGHT), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    reserve_draggable_chrome(app);
    ImGui::EndChild();
    ImGui::SameLine();
  }
  // An absolute position, so the toggle lands in the same place whether or not there was room for
  // the drag area.
  ImGui::SetCursorPosX(toggle_x);
  ImGui::SetCursorPosY(row_y + (CHROME_ROW_HEIGHT - THEME_TOGGLE_SIZE.y) / 2.0f);
  // Kept from before the click, so the badge drawn after the toggle has the same theme as the rest
  // of this frame.
  const bool dark = app.dark_mode;
  if (icon_button(app, dark ? ToolbarIcon::Sun : ToolbarIcon::Moon, dark ? t.light_mode : t.dark_mode, false,
                  THEME_TOGGLE_SIZE)
          .clicked) {
    app.dark_mode = !app.dark_mode;
  }
  if (badge > 0.0f) {
    ImGui::SameLine();
    ImGui::SetCursorPosX(end - badge);
    ImGui::SetCursorPosY(row_y + 2.0f);
    if (const auto response = titlebar_update_badge(app.updates.state(), t, dark); response && response->clicked) {
      app.updates.start_download();
    }
  }
  ImGui::PopStyleVar();
}

// NaN and infinity are caught first, because rounding them to an integer has no defined result.
// Within the zoom limits 1.5 reads "150%", and a value outside them shows the nearest limit.
std::string zoom_label(float zoom) {
  if (!std::isfinite(zoom)) return "100%";
  const float clamped = std::clamp(zoom, MIN_ZOOM, MAX_ZOOM);
  return std::to_string(std::lround(clamped * 100.0f)) + "%";
}

void show_status_bar(PaintApp& app) {
  const auto label = [](const std::string& text) {
    // Set anew for each item, since texts and buttons differ in height and each is centred in the
    // bar by itself.
    ImGui::SetCursorPosY((ImGui::GetWindowHeight() - ImGui::GetFontSize()) / 2.0f);
    ImGui::TextUnformatted(text.c_str());
  };
  const auto separator = [] {
    ImGui::SameLine(0.0f, 6.0f);
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine(0.0f, 6.0f);
  };
  label(app.status);
  // A file or a paste being decoded can be stopped here as well as with Escape.
  if (decode_client::busy(app)) {
    ImGui::SameLine(0.0f, 6.0f);
    ImGui::SetCursorPosY((ImGui::GetWindowHeight() - ImGui::GetFontSize()) / 2.0f);
    // The part after ## is not displayed; it only sets this button's ID apart from another button
    // with the same text.
    if (ImGui::SmallButton((owned(app.texts.cancel) + "##decode-cancel").c_str())) decode_client::cancel(app);
  }
  separator();
  // While the canvas is being resized this shows the size it would get, otherwise the document's
  // present size.
  const auto [width, height] = app.edit.canvas_resize ? app.edit.canvas_resize->target_size
                                                      : std::pair{app.document.width(), app.document.height()};
  label(std::to_string(width) + " x " + std::to_string(height) + " px");
  if (!app.status_detail.empty()) {
    separator();
    label(app.status_detail);
  }
  // Where the pointer is, and the size of a selection while it is dragged or resized.
  if (app.view.pointer_pixel) {
    separator();
    label(std::to_string(app.view.pointer_pixel->first) + ", " + std::to_string(app.view.pointer_pixel->second));
  }
  const bool selecting = app.tools.tool == Tool::Select && app.edit.drag_start && app.edit.last_point;
  // Moving or resizing an existing selection takes precedence over the rubber band, so only one
  // size is shown.
  if (app.edit.selection.rect && (app.edit.selection.moving() || app.edit.selection.resizing())) {
    separator();
    label(std::to_string(app.edit.selection.rect->width) + " \u00d7 " +
          std::to_string(app.edit.selection.rect->height));
  } else if (selecting) {
    // The band is worked out afresh from the two drag points each frame; when they yield no
    // rectangle, no size is shown.
    const auto band =
        SelectionRect::from_points(app.edit.drag_start->first, app.edit.drag_start->second, app.edit.last_point->first,
                                   app.edit.last_point->second, app.document.width(), app.document.height());
    if (band) {
      separator();
      label(std::to_string(band->width) + " \u00d7 " + std::to_string(band->height));
    }
  }

  // From the right edge leftwards: Zoom +, the percentage, 100%, Zoom -.
  const std::string percent = zoom_label(app.view.zoom);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Four items with three gaps between them. A percentage 35 px wide with 8 px spacing adds 59 to
  // the width of the three buttons.
  const float group = 3.0f * ICON_BUTTON_SIZE.x + ImGui::CalcTextSize(percent.c_str()).x + 3.0f * spacing;
  ImGui::SameLine();
  // In a narrow window the group follows the status texts instead of being laid over them.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - group));
  const float button_y = (ImGui::GetWindowHeight() - ICON_BUTTON_SIZE.y) / 2.0f;
  ImGui::SetCursorPosY(button_y);
  if (icon_button(app, ToolbarIcon::ZoomOut, app.texts.zoom_out, false, ICON_BUTTON_SIZE).clicked) app.zoom_out();
  ImGui::SameLine();
  ImGui::SetCursorPosY(button_y);
  if (icon_button(app, ToolbarIcon::ZoomReset, app.texts.zoom_reset, false, ICON_BUTTON_SIZE).clicked) {
    app.clear_status_detail();
    app.view.zoom = 1.0f;
    app.status = owned(app.texts.zoom_status) + " 100%";
  }
  ImGui::SameLine();
  // Read again rather than reusing `percent`, because Zoom - or the reset may have changed the
  // zoom a moment ago in this frame.
  label(zoom_label(app.view.zoom));
  ImGui::SameLine();
  ImGui::SetCursorPosY(button_y);
  if (icon_button(app, ToolbarIcon::ZoomIn, app.texts.zoom_in, false, ICON_BUTTON_SIZE).clicked) app.zoom_in();
}

std::string about_version_text() { return "v" + current_version().to_string(); }

// Draws the window whether or not app.show_about is set, so the caller decides when to call it.
void show_about_window(PaintApp& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Applied on every frame with a pivot of one half, so the window stays centred as its own height
  // or the main window changes.
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // A fixed width to centre the content in; the height follows it.
  ImGui::SetNextWindowSizeConstraints(ImVec2(ABOUT_WIDTH, 0.0f), ImVec2(ABOUT_WIDTH, FLT_MAX));
  bool open = app.show_about;
  // ImGui takes the ID from ### onwards only, so the window remains the same one when the title
  // changes with the language.
  const std::string title = owned(app.texts.about) + "###about";
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    const auto centred = [](const std::string& text, float scale) {
      // The scale has to be set before measuring, so that the width is that of the text as drawn.
      // It returns to 1 afterwards for the items that follow.
      ImGui::SetWindowFontScale(scale);
      const float width = ImGui::CalcTextSize(text.c_str()).x;
      const float avail = ImGui::GetContentRegionAvail().x;
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2.0f));
      ImGui::TextUnformatted(text.c_str());
      ImGui::SetWindowFontScale(1.0f);
    };
    centred(owned(app.texts.app_name), HEADING_SCALE);
    centred(about_version_text(), SMALL_TEXT_SCALE);
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    // The text changes with the update's state while the ID after ### stays fixed, so the button
    // keeps its identity through those changes.
    const std::string label = app.updates.state().label(app.texts) + "###about-update";
    const bool busy = app.updates.busy();
    // The `true` leaves the hidden ### part out of the measurement; counting it would push the
    // button to the left.
    const float width = ImGui::CalcTextSize(label.c_str(), nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2.0f));
    ImGui::BeginDisabled(busy);
    if (ImGui::Button(label.c_str())) {
      if (offers_download(app.updates.state())) {
        app.updates.start_download();
      } else {
        app.updates.start_check();
      }
    }
    ImGui::EndDisabled();
  }
  // ImGui requires End even when Begin returned false for a collapsed or clipped window.
  ImGui::End();
  // ImGui clears `open` when the close button is clicked. The copy back comes last, so it
  // overrides a change made to show_about while the window was being drawn.
  app.show_about = open;
}

}  // namespace zorvel::toolbar
