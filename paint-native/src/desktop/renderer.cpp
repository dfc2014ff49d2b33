/*
 * Picks GL or CPU drawing and readies SDL for a window of that kind. choose_renderer weighs the
 * setting against what has_render_node found, and the chosen kind goes to prepare_window_flags.
 * That call changes SDL's global hints or GL attributes, so it must come before SDL_CreateWindow.
 */
#include "desktop/renderer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

namespace zorvel::desktop {

// Case is ignored: "GL" is forced, while "opengl" gives the automatic kind and a warning. Unset or
// empty is automatic without one.
RendererChoice choose_renderer(const char* setting, bool render_node) {
  const RendererKind automatic = render_node ? RendererKind::Gl : RendererKind::Cpu;
  if (setting == nullptr || *setting == '\0') return {automatic, false, {}};
  std::string value = setting;
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value == "cpu") return {RendererKind::Cpu, true, {}};
  if (value == "gl") return {RendererKind::Gl, true, {}};
  return {automatic, false, "ZORVEL_RENDERER is \"" + std::string(setting) + "\", not cpu or gl: chosen automatically"};
}

bool has_render_node() {
  std::error_code error;
  // The error_code overloads make a missing or unreadable directory end the loop, giving false
  // instead of an exception.
  for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool is_software_gl(std::string_view renderer_name) {
  std::string name(renderer_name);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Matches anywhere in the name, as drivers add details around these words, which must be lower
  // case here.
  return std::ranges::any_of(std::array{"llvmpipe", "softpipe", "swrast", "software rasterizer"},
                             [&](const char* word) { return name.find(word) != std::string::npos; });
}

Uint32 prepare_window_flags(RendererKind kind) {
  if (kind == RendererKind::Cpu) {
    // The window framebuffer as the system's own image (shared memory on X11), not as a
    // texture of an accelerated renderer, which would load the GL driver after all.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    return 0;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // SDL asks for a 16-bit depth buffer unless told otherwise.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
  return SDL_WINDOW_OPENGL;
}

}  // namespace zorvel::desktop
