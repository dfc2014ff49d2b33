#pragma once

// PaintApp: the whole application state and its operations. It lives on the main thread
// and reaches the window and the desktop only through Shell and Desktop. Its parts keep
// their own rules in their own files: the tool settings (`tools`, tool_settings.hpp), the
// view (`view`, view.hpp) and the selection (`edit.selection`, selection.hpp, with every
// operation on the pixels it holds in selection.cpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/decode_client.hpp"
#include "app/file_io.hpp"
#include "app/history.hpp"
#include "app/input.hpp"
#include "app/selection.hpp"
#include "app/shell.hpp"
#include "app/spare_tiles.hpp"
#include "app/tabs.hpp"
#include "app/tool_settings.hpp"
#include "app/view.hpp"
#include "chrome/localization.hpp"
#include "chrome/native_menu.hpp"
#include "paint_core/document.hpp"
#include "update/update_controller.hpp"

namespace zorvel {

namespace toolbar {
class SvgIconTextures;
}

inline constexpr std::uint32_t BLANK_WIDTH = 900;
inline constexpr std::uint32_t BLANK_HEIGHT = 520;
inline constexpr std::size_t HISTORY_LIMIT = 50;
// What one image may hold, counted in the whole tiles it is stored in: the decoders' limit,
// also for the commands that make an image larger.
inline constexpr std::uint64_t IMAGE_MEMORY_CAP = paint_core::ImageDocument::MEMORY_CAP;
// Images from this much tile memory up keep one whole-image write's worth of tiles ready.
inline constexpr std::size_t SPARE_TILES_FROM_BYTES = std::size_t{16} << 20;
// Before the title of an image with unsaved changes, in the tab strip and the window title.
inline constexpr std::string_view UNSAVED_MARKER = "\u2022 ";
// The interval of the automatic update check; an idle window still wakes up this often.
inline constexpr double UPDATE_CHECK_INTERVAL_SECONDS =
    std::chrono::duration<double>(AUTO_UPDATE_CHECK_INTERVAL).count();

// What is about to happen to unsaved work when the program asks about it.
enum class Departure : std::uint8_t { CloseWindow, CloseTab, OpenImage, NewImage, Update };

// The canvas's own resize handles.
enum class CanvasHandle : std::uint8_t { Right, Bottom, Corner };

struct CanvasResizeDrag {
  std::pair<std::uint32_t, std::uint32_t> start_size;
  std::pair<std::uint32_t, std::uint32_t> target_size;
  CanvasHandle handle = CanvasHandle::Corner;
};

// The in-place text editor.
struct TextEditState {
  std::string text;
  std::int32_t x = 0;
  std::int32_t y = 0;
  paint_core::TextStyle style = DEFAULT_TEXT_STYLE;
  bool request_focus = false;
};

// Everything that belongs to the image being edited right now and to nothing else: the
// selection with what it holds, a canvas-resize drag, the text editor and the points of the
// gesture in progress. A tab switch, a new or closed tab and a replaced image reset all of it
// at once, so nothing can cross over to another image.
struct ImageEditState {
  Selection selection;
  std::optional<CanvasResizeDrag> canvas_resize;
  std::optional<TextEditState> text_edit;
  std::optional<Point> drag_start;
  std::optional<Point> last_point;

  void reset() { *this = ImageEditState{}; }
  // The same image with other pixels or another size (undo, redo, resize): the rectangle
  // and the text editor stay, but pixels held for it no longer match the image.
  void drop_held_pixels() {
    selection.drop_held_pixels();
    canvas_resize.reset();
    drag_start.reset();
    last_point.reset();
  }
  // The selection goes with everything held for it; the text editor stays.
  void drop_selection() {
    drop_held_pixels();
    selection.rect.reset();
  }
};

// The active tab's working state (document, path, status_detail, undo_stack, redo_stack) is
// the TabState this class is made of; every other field is shared by all tabs.
class PaintApp : public TabState {
 public:
  // The constructor of a real run: interface texts for the operating system's language. The
  // initial file opens on the third frame, so the window shows at once even for a file
  // that takes a while to decode.
  static std::unique_ptr<PaintApp> new_with_initial_path(Shell& shell, Desktop& desktop,
                                                         std::optional<std::filesystem::path> initial_path);
  PaintApp(Shell& window, Desktop& desk, InterfaceTexts interface_texts,
           std::optional<std::filesystem::path> initial_path = std::nullopt);
  PaintApp(const PaintApp&) = delete;
  PaintApp& operator=(const PaintApp&) = delete;
  ~PaintApp();

  Shell& shell;
  Desktop& desktop;

  TabState& working_state() { return *this; }
  const TabState& working_state() const { return *this; }

  // What owns memory besides the working state.
  std::unique_ptr<Texture> canvas_texture;
  // The ribbon's artwork icons, rasterised once per size. The chrome makes them; held here only
  // so that they go with the application, before the window's graphics. A shared pointer
  // destroys them without this folder knowing their type.
  std::shared_ptr<toolbar::SvgIconTextures> toolbar_icons;
  std::string status;
  std::optional<paint_core::ImageDocument> selection_clipboard;
  ImageEditState edit;
  std::string last_text;
  std::vector<PaintTab> tabs;  // strip order; never empty

  // What the edit histories of all tabs may hold together beyond the images themselves: a
  // quarter of the machine's memory. Past it the oldest steps go, so whole-image commands on a
  // big image can never take the machine's memory (and every tab's work with it).
  std::size_t history_budget = default_history_budget();
  bool history_trim_reported = false;
  ExtraTexts extra_texts;

  std::uint64_t active_tab_id = 1;
  std::uint64_t next_tab_id = 2;
  InterfaceTexts texts;

  ToolSettings tools;
  ViewState view;

  bool dark_mode = false;
  bool show_about = false;
  bool close_prompt_pending = false;
  // A save for the question failed: the status line says why for one frame before it comes back.
  bool close_prompt_after_reason = false;
  bool close_confirmed = false;
  bool menu_installed = false;

  // Set by File > Quit: the next frame runs the window's close protocol.
  bool quit_requested = false;
  // Set by the layout: a text field had the keyboard when the frame's layout was done, so the
  // frame's text-editing keys were the field's and are no shortcuts.
  bool text_field_focused = false;
  std::string shown_title;
  // Edits begun so far; a run of arrow-key nudges is one history step.
  std::uint64_t edit_count = 0;
  std::optional<std::uint64_t> nudge_edit_count;
  // A file to open once the first frame has been shown.
  std::optional<std::filesystem::path> deferred_open;
  // The decoder of files and clipboard images, and the opens and pastes waiting for it.
  DecodeWork decodes;
  std::uint64_t frames = 0;
  // Tile memory for the next whole-image write of the active image, faulted in while idle,
  // from the first key press or pointer movement on: an image that is only looked at keeps
  // no second image's worth of memory.
  SpareTileMemory spare_tiles;
  bool user_has_acted = false;

 private:
  // Declared ahead of the update controller, which hands it to its workers. Cut when the
  // application goes.
  std::shared_ptr<RepaintLink> repaint_link_;

 public:
  // Self-update: the badge's state, the checks and the download.
  UpdateController updates;

  // --- frame driver (app.cpp) ---
  // Files dropped onto the window: the first that opens wins.
  void raw_input_hook();
  // One frame: queues, close request, then layout (the window's panels), then the
  // unsaved-changes question and the shortcuts.
  void update(const FrameKeys& keys, const std::function<void(PaintApp&)>& layout = {});
  // Opens the paths in order until one opens; the rest are dropped.
  void open_first_of(const std::vector<std::filesystem::path>& paths);
  // --- close protocol (close_protocol.cpp) ---
  // Any tab, the active one included, holds unsaved changes.
  bool has_unsaved_changes() const;
  // Before the program ends for an update: true when nothing unsaved would be lost.
  bool confirm_quit_for_update();
  // --- shortcuts and menu commands (menu_commands.cpp) ---
  // The key bindings (key_bindings.hpp) that act once the window is laid out.
  void handle_shortcuts(const FrameKeys& keys);
  void handle_native_menu_command(NativeMenuCommand command);

  // --- the memory cap (image_commands.cpp) ---
  // Whether an image of that size stays within IMAGE_MEMORY_CAP; when it does not, the status
  // line says "Image too large: W x H".
  static bool fits_memory_cap(std::uint64_t width, std::uint64_t height);
  bool check_memory_cap(std::uint64_t width, std::uint64_t height);
  // The status line says "Image too large: W x H", in the interface language.
  void report_image_too_large(std::uint64_t width, std::uint64_t height);

  // --- history (history.cpp) ---
  static std::size_t default_history_budget();
  // Tile memory the histories hold that the tabs' current images do not.
  std::size_t history_bytes() const;
  // A change made within one call: the snapshot now, the change reported when the scope ends.
  EditScope edit_scope();
  // The snapshot alone, for a change that later frames make (a stroke, a canvas-resize drag):
  // the gesture reports it with done_with_change as it goes and when it ends.
  void begin_edit();
  // The step just begun changed nothing after all: its snapshot goes again.
  void take_back_step();
  // The step just begun continues the one before it (a run of nudges): the snapshot taken
  // between the two goes.
  void join_previous_step();
  void undo();
  void redo();

  // --- tabs (tabs.cpp) ---
  void sync_active_tab();
  void activate_tab(std::uint64_t id);
  void open_new_tab();
  void close_tab(std::uint64_t id);
  void replace_document(paint_core::ImageDocument replacement);
  // Before a tab's unsaved changes would be lost (closing it, replacing its image): asks
  // whether to save them, in words for what is about to happen. True when they may go:
  // clean, saved, or the user said not to save.
  bool confirm_discard(std::uint64_t id, Departure departure);
  std::vector<PaintTabBarItem> tab_bar_items() const;
  // "• photo.png — Zorvel": the active image, marked while unsaved, then the program.
  std::string window_title() const;

  // --- status (status.cpp) ---
  // The preamble of most commands: an old detail message goes away.
  void clear_status_detail();
  // After a change to the pixels: the tab keeps them, and a texture of another size is dropped
  // (the canvas brings a texture of the right size up to date tile by tile).
  void done_with_change();

  // --- image and view commands (image_commands.cpp) ---
  void rotate_right();
  void rotate_left();
  void rotate_180();
  void flip_horizontal();
  void flip_vertical();
  void crop_center();
  void resize_by_percent(std::uint32_t percent);
  void zoom_in();
  void zoom_out();
  void reset_zoom();
  // The largest zoom that shows the whole image in the workspace.
  void fit_zoom();
  // Ctrl+wheel: zoom by steps of 10 % (negative steps zoom out).
  void zoom_by_steps(float steps);
  void increase_stroke_size();
  void decrease_stroke_size();
  void activate_tool(Tool requested);
  void pick_primary_color(std::int32_t x, std::int32_t y);
  // tools.use_color, and the status line names the colour: "Color 100, 50, 25 selected.", the
  // channels premultiplied by alpha.
  void select_color(Color color);

  // --- text tool (text_tool.cpp) ---
  void begin_text_edit(std::int32_t x, std::int32_t y);
  // The editor's Apply: it closes, its style is kept for the next text (its size once a text
  // is stamped in it) and its text is stamped.
  void apply_text_edit();
  void stamp_text_sized(std::int32_t x, std::int32_t y, std::uint32_t size);

  // --- selection and clipboard (selection.cpp): every change to the pixels the selection holds ---
  void select_all();
  void copy_selection();
  void cut_selection();
  void paste_selection();
  bool delete_selection();
  void paste_clipboard_image();
  void paste_image_as_selection(const paint_core::ImageDocument& image);
  std::optional<LiftedSelection> begin_selection_transform(SelectionRect rect);
  // Lifts the selection's pixels to move them, grabbed at (x, y), a pixel inside it.
  bool begin_selection_move(std::int32_t x, std::int32_t y);
  // Lifts the selection's pixels to move them, grabbed at a pixel that may lie beside it (a
  // selection too small to aim at): they keep their distance from it.
  bool grab_selection_at(Point grab);
  // Lifts the selection's pixels to resize them from the handle's corner.
  bool begin_selection_resize(SelectionHandle handle);
  // During a drag of lifted pixels: the rectangle follows the pointer's pixel, resized with
  // its aspect kept while keep_aspect. Nothing is lifted: nothing happens.
  void drag_lifted_selection(Point p, bool keep_aspect);
  // The drag ends at `end`: the lifted pixels go down where the drag puts them. False when
  // nothing was lifted.
  bool drop_lifted_selection(Point end, bool keep_aspect);
  bool commit_selection_move(SelectionRect target);
  bool commit_selection_resize(SelectionRect target);
  bool finish_selection_if_point_outside(std::int32_t x, std::int32_t y);
  // Arrow keys: moves the selection (lifting it) by dx, dy pixels, kept inside the image.
  bool nudge_selection(std::int32_t dx, std::int32_t dy);
  // Pixels lifted for a move or a resize go down where the selection shows them, as letting
  // go of the button would, in the lift's history step; the rest of that drag moves nothing.
  // For the commands that would otherwise lose them while the button is still held. False
  // when nothing was lifted.
  bool put_down_lifted_selection();

  // --- workers (app.cpp) ---
  // A repaint request that worker threads may call at any time, also after this state
  // and the window are gone: it goes through the application's RepaintLink (shell.hpp).
  std::function<void()> worker_repaint() const;

 private:
  void run_close_protocol();
  // The unsaved-changes question, worded for what is about to happen.
  CloseAnswer ask_about_unsaved_changes(Departure departure);
  // Saves every tab with unsaved changes where it is; stops at the first that is not saved.
  file_io::SaveOutcome save_dirty_tabs();
  void load_tab(const PaintTab& tab);
  void drop_idle_selection();
  void whole_image_command(void (paint_core::ImageDocument::*operation)());
  void trim_history_to_budget();
};

}  // namespace zorvel
