#pragma once

// What draws the window's frames: OpenGL 3 where a hardware driver is there, our CPU
// renderer (cpu_raster) otherwise. The shell owns one and knows nothing of either; the
// application sees only Shell and Texture.

#include <SDL.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.hpp"

namespace zorvel::desktop {

enum class RendererKind { Gl, Cpu };

// ZORVEL_RENDERER=cpu|gl decides; without it (or with anything else), GL only where the
// machine has a render node (/dev/dri/renderD*): without one GL is Mesa's software
// rasteriser, which pays for its driver at start and rasterises the whole window each frame.
struct RendererChoice {
  RendererKind kind;
  bool forced;
  // Why an unusable setting was not followed; empty when it was.
  std::string warning;
};
RendererChoice choose_renderer(const char* setting, bool has_render_node);
bool has_render_node();

// Names of GL renderers that rasterise on the CPU (llvmpipe, softpipe, swrast).
bool is_software_gl(std::string_view renderer_name);

class Renderer {
 public:
  virtual ~Renderer() = default;

  virtual RendererKind kind() const = 0;
  virtual std::unique_ptr<Texture> create_texture(std::uint32_t width, std::uint32_t height) = 0;
  // Device pixels of the window's drawing area.
  virtual std::array<int, 2> drawable_size() const = 0;
  // Before ImGui's frame. True when the font atlas was rebuilt (and uploaded again).
  virtual bool new_frame() = 0;
  // A texture was made or its contents replaced since the last call.
  virtual bool take_contents_changed() = 0;
  // Draws the frame, background first.
  virtual void draw(const ImDrawData& data, const ImVec4& background) = 0;
  // Puts what draw drew on the screen.
  virtual void present() = 0;
  // The window's contents are gone (shown, uncovered, resized): the next frame is drawn whole.
  virtual void screen_lost() {}
  // Frees the textures dropped since the last call: once no draw list names them.
  virtual void bury() = 0;
};

// Whether an upload_region call names a block inside the texture with rows that hold it;
// every renderer ignores the others.
inline bool upload_fits(const Texture& texture, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                        const std::uint8_t* rgba, std::size_t stride) {
  return rgba != nullptr && w != 0 && h != 0 && x <= texture.width() && w <= texture.width() - x &&
         y <= texture.height() && h <= texture.height() - y && stride >= std::size_t{w} * 4;
}

// The window flags each renderer needs; for GL also its context attributes, which must be
// set before the window is made.
Uint32 prepare_window_flags(RendererKind kind);

// Made once ImGui's context exists. GL fails with a reason when no context can be had; when
// `refuse_software` is set it also fails for a GL that rasterises on the CPU.
std::expected<std::unique_ptr<Renderer>, std::string> make_gl_renderer(SDL_Window* window, bool refuse_software);
std::expected<std::unique_ptr<Renderer>, std::string> make_cpu_renderer(SDL_Window* window);

}  // namespace zorvel::desktop
