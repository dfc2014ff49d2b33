#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app/document_events.hpp"
#include "app/file_io.hpp"
#include "app/status.hpp"

namespace zorvel {

using paint_core::ImageDocument;

// ---------------------------------------------------------------------------------------
// Start-up

std::unique_ptr<PaintApp> PaintApp::new_with_initial_path(Shell& shell, Desktop& desktop,
                                                          std::optional<std::filesystem::path> initial_path) {
  const auto language = paint_core::Language::from_os_code(os_language_code());
  auto app = std::make_unique<PaintApp>(shell, desktop, InterfaceTexts::for_language(language));
  app->deferred_open = std::move(initial_path);
  return app;
}

PaintApp::PaintApp(Shell& window, Desktop& desk, InterfaceTexts interface_texts,
                   std::optional<std::filesystem::path> initial_path)
    : TabState{.document = ImageDocument::blank(BLANK_WIDTH, BLANK_HEIGHT, OPAQUE_WHITE.channels())}, shell(window),
      desktop(desk), status(interface_texts.app_name), extra_texts(ExtraTexts::matching(interface_texts)),
      texts(interface_texts), repaint_link_(std::make_shared<RepaintLink>()), updates(worker_repaint()) {
  repaint_link_->connect(window);
  decodes.texts = DecodeTexts::matching(interface_texts);
  tabs.push_back(PaintTab{working_state(), tab_title(1, std::nullopt), 1});
  if (initial_path) file_io::open_image_path(*this, std::move(*initial_path));
}

// Worker threads outlive whatever they were started from: the cut makes their later
// requests nothing.
PaintApp::~PaintApp() { repaint_link_->cut(); }

std::function<void()> PaintApp::worker_repaint() const { return RepaintLink::requester(repaint_link_); }

// ---------------------------------------------------------------------------------------
// Frame driver (the shortcuts and menu commands it runs are in menu_commands.cpp)

void PaintApp::raw_input_hook() {
  std::vector<std::filesystem::path> paths;
  for (auto& dropped : shell.take_dropped_files()) {
    if (dropped) paths.push_back(std::move(*dropped));
  }
  open_first_of(paths);
}

void PaintApp::open_first_of(const std::vector<std::filesystem::path>& paths) {
  // The first file that reads wins; a "cancel" to the unsaved-changes question ends the
  // attempt rather than asking again for the next file.
  if (!paths.empty()) decode_client::open_paths(*this, paths);
}

void PaintApp::update(const FrameKeys& keys, const std::function<void(PaintApp&)>& layout) {
  // The visuals (dark or light) belong to the window's layout. The hand-over listener that
  // feeds the open-document queue is started by the entry point before the window opens.
  // The window appears after the first frame and the second fills it; the file is shown from
  // the third on (its decoding may have started before the window), once it is read: the
  // window answers while a big image decodes, and the decoder asks for a frame when it is done.
  if (deferred_open && frames > 1) {
    file_io::open_image_path(*this, *std::exchange(deferred_open, std::nullopt));
  } else if (deferred_open) {
    shell.request_repaint();
  }
  ++frames;
  decode_client::poll(*this, keys);
  open_first_of(drain_open_document_paths());
  // One whole-image write's worth of tiles, ready before the user asks for it; small images
  // fault their memory in quickly enough and keep nothing in reserve. The pointer reaching
  // a tool or a key comes well before the command, and faulting in a photo's worth of
  // memory takes a few tens of milliseconds.
  if (const auto motion = shell.raw_pointer_motion(); motion && ((*motion)[0] != 0.0f || (*motion)[1] != 0.0f))
    user_has_acted = true;
  if (!keys.pressed.empty()) user_has_acted = true;
  const std::size_t image_bytes = whole_tile_bytes(document);
  if (user_has_acted && image_bytes >= SPARE_TILES_FROM_BYTES)
    spare_tiles.request(std::min(history_budget, image_bytes));

  if (updates.drain([this] { return confirm_quit_for_update(); })) {
    // The installer waits for this process to end. It ends through the window's close, so
    // the run loop returns and the window, the graphics and the hand-over socket go in order.
    close_confirmed = true;
    shell.close_window();
  }
  // Not before the window shows its first frame, nor while a file decodes (the one given at
  // launch): the transfer's process, the network library and the server's name would take the
  // cores they are drawn and decoded on. A decode asks for a frame when it is done.
  if (frames == 1) {
    shell.request_repaint();
  } else if (!decode_client::busy(*this)) {
    updates.maybe_start_auto_check(std::chrono::steady_clock::now());
  }
  shell.request_repaint_after(UPDATE_CHECK_INTERVAL_SECONDS);

  // The menu strip is drawn from system_menus(texts) by the title row every frame; there is
  // nothing to install beyond noting that the first frame has run.
  menu_installed = true;

  for (const NativeMenuCommand command : drain_commands()) handle_native_menu_command(command);

  // File > Quit runs the window's close protocol.
  const bool quit = std::exchange(quit_requested, false);
  if (shell.close_requested() || quit) {
    // Unsaved work in any tab stops the close, not only in the active one.
    if (has_unsaved_changes() && !close_confirmed) {
      close_prompt_pending = true;
      if (!quit) shell.cancel_close();
    } else {
      close_prompt_pending = false;
      if (quit) shell.close_window();
      // Used up: a file handed over as the window closes keeps it open, and the answer
      // covered what was unsaved then, not the edits that come after.
      close_confirmed = false;
    }
  }

  text_field_focused = false;
  if (layout) layout(*this);

  if (close_prompt_pending && std::exchange(close_prompt_after_reason, false)) {
    // This frame shows why the save failed; the question waits for the next.
    shell.request_repaint();
  } else if (close_prompt_pending) {
    run_close_protocol();
  }
  handle_shortcuts(keys);
  if (std::string title = window_title(); title != shown_title) {
    shell.set_title(title);
    shown_title = std::move(title);
  }
}

}  // namespace zorvel
