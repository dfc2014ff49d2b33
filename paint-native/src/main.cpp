// The program's entry point: the initial path, the hand-over to a running instance, the
// window options and the frame loop.

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/decode_client.hpp"
#include "app/file_io.hpp"
#include "app_icon.hpp"
#include "chrome/interface_font.hpp"
#include "chrome/localization.hpp"
#include "chrome/toolbar.hpp"
#include "desktop/decode_process.hpp"
#include "desktop/handover.hpp"
#include "desktop/sdl_shell.hpp"
#include "update/update.hpp"

namespace {

constexpr float INTERFACE_FONT_SIZE = 15.0f;
// Each failed round means another instance started or stopped serving meanwhile.
constexpr int HAND_OVER_ROUNDS = 3;
// The frame by which start-up's temporaries are gone: the window has shown its first frames
// and the decode helper for later files has been started.
constexpr std::uint64_t STARTED_FRAMES = 3;

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

zorvel::desktop::WindowOptions native_window_options() {
  zorvel::desktop::WindowOptions options;
  const auto icon = paint_core::ImageDocument::decode(zorvel::app_icon_png());
  if (!icon || icon->width() != 256 || icon->height() != 256) {
    std::fputs("embedded app icon png should decode\n", stderr);
    std::abort();
  }
  options.icon = zorvel::RgbaImage{icon->width(), icon->height(), icon->to_rgba()};
  return options;
}

// Characters that can appear on screen besides the interface texts; true when some are new.
bool want_visible_text(zorvel::InterfaceFont& font, const zorvel::PaintApp& app) {
  bool added = font.want(app.status);
  added |= font.want(app.status_detail);
  for (const auto& tab : app.tabs) added |= font.want(tab.title);
  if (app.edit.text_edit) added |= font.want(app.edit.text_edit->text);
  added |= font.want(app.last_text);
  return added;
}

}  // namespace

int main(int argc, char** argv) {
  // A decode helper is this program too, but it never gets near a window.
  if (argc > 1 && argv[1] == zorvel::desktop::DECODE_HELPER_FLAG) return zorvel::desktop::run_decode_helper(argc, argv);
  // So is the process of an update check or download.
  if (argc > 1 && argv[1] == zorvel::UPDATE_TRANSFER_FLAG) zorvel::run_update_transfer(argc, argv);
  // The network library and its TLS stack (some 8 MiB once loaded) stay out of the window's
  // process: each transfer runs in a process of its own.
  zorvel::set_update_transfer_program("/proc/self/exe");

  // Each thread that allocates (the GL driver's warm-up, the update and hand-over workers)
  // would get a malloc arena of its own, whose freed pages stay with the process.
  mallopt(M_ARENA_MAX, 2);

  std::vector<std::filesystem::path> arguments;
  bool hand_over_requested = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i == 1 && argument == "--hand-over") {
      hand_over_requested = true;
      continue;
    }
    arguments.emplace_back(argument);
  }

  std::optional<std::filesystem::path> initial_path;
  for (const auto& argument : arguments) {
    if (is_existing_file(argument)) {
      initial_path = argument;
      break;
    }
  }

  // The open-document handler comes first, before the window, GL and GTK, which take a
  // while: a hand-over arriving meanwhile is queued for the first frame instead of finding
  // nobody and starting a second instance. With --hand-over a running instance takes the
  // files; without one this process opens them itself and serves the next hand-over.
  const auto socket = zorvel::desktop::hand_over_socket_path();
  const bool handing_over = socket && hand_over_requested && !arguments.empty();
  if (handing_over && zorvel::desktop::hand_over(arguments, *socket)) return 0;

  // Every file and clipboard image is decoded by a helper process. Decoding a big photo
  // takes about as long as the window's start-up: both at once. The helper for a file given
  // here is a copy of this process, made while it is still one thread that holds nothing:
  // it starts decoding at once instead of after a program start of its own.
  const auto decoder = std::make_shared<zorvel::desktop::HelperDecodeService>(
      "/proc/self/exe", zorvel::desktop::DecodeLimits{},
      initial_path ? zorvel::desktop::HelperDecodeService::First::Copied
                   : zorvel::desktop::HelperDecodeService::First::Later);
  auto initial_read = initial_path ? decoder->start(zorvel::DecodeInput::from_file(*initial_path),
                                                    zorvel::desktop::request_window_repaint)
                                   : nullptr;

  if (socket) {
    for (int round = 0; round < HAND_OVER_ROUNDS; ++round) {
      // Another instance already serving is no reason not to run.
      if (zorvel::desktop::start_hand_over_service(*socket) || !handing_over) break;
      if (zorvel::desktop::hand_over(arguments, *socket)) return 0;
    }
  }

  auto options = native_window_options();
  const auto result = zorvel::desktop::run(options, [&](zorvel::Shell& shell, zorvel::Desktop& desktop) {
    // The window has its icon by now.
    options.icon.reset();
    const auto language = paint_core::Language::from_os_code(zorvel::os_language_code());
    const auto candidates = zorvel::interface_font_candidates();
    auto font = std::make_shared<zorvel::InterfaceFont>(candidates, language);
    font->install_if_needed(INTERFACE_FONT_SIZE, shell.device_scale());
    std::shared_ptr<zorvel::PaintApp> app = zorvel::PaintApp::new_with_initial_path(shell, desktop, std::nullopt);
    app->decodes.service = decoder;
    // Shown once the window has been shown, like any file given at launch.
    if (initial_read) zorvel::decode_client::adopt_open(*app, *initial_path, std::move(initial_read), 2);

    // What the first frame shows; each frame's update collects what the next one will show.
    want_visible_text(*font, *app);

    zorvel::desktop::FrameHooks hooks;
    // Also when the window moved to a screen of another scale: glyphs are made at its size.
    hooks.before_frame = [font](zorvel::Shell& shell) {
      font->install_if_needed(INTERFACE_FONT_SIZE, shell.device_scale());
    };
    hooks.raw_input_hook = [app](zorvel::Shell&) { app->raw_input_hook(); };
    hooks.update = [app, font](zorvel::Shell& shell, const zorvel::FrameKeys& keys) {
      app->update(keys, [&keys](zorvel::PaintApp& state) { zorvel::toolbar::layout(state, keys); });
      // A frame that showed characters the atlas lacks (a file name handed over to an idle
      // window, a status from a worker) drew replacement glyphs: the next frame, after the
      // atlas has grown, draws them again whether or not anything else happens.
      if (want_visible_text(*font, *app)) shell.request_repaint();
      // What start-up freed goes back to the system instead of waiting in the heap.
      if (app->frames == STARTED_FRAMES) malloc_trim(0);
    };
    return hooks;
  });
  if (!result) {
    std::cerr << "Error: " << result.error() << '\n';
    return 1;
  }
  return 0;
}
