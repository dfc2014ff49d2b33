// The OpenGL 3 renderer: ImGui's own backend, compiled from the package's copy, and GL
// textures for the application.

#include <SDL.h>
#include <imgui.h>

#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include "backends/imgui_impl_opengl3.h"
#include "desktop/renderer.hpp"

// Last: GL's header only for the few texture calls made here; the backend has its own loader.
#include <GL/gl.h>

namespace zorvel::desktop {

namespace {

// Textures dropped while ImGui's draw lists may still name them die after the frame's draw.
struct TextureGraveyard {
  // Filled by the destructor of GlTexture, emptied by bury().
  std::vector<GLuint> names;
  // Goes false once, in the renderer's destructor. Textures that outlive the renderer read it and
  // then make no GL calls.
  bool context_alive = true;
  // A texture was made or its contents replaced since the last frame drawn: the next frame
  // may look different with the same draw lists.
  bool contents_changed = false;

  // Needs the renderer's context to be current. The list is emptied even when nothing is deleted,
  // so no name is ever handed to GL twice.
  void bury() {
    if (!names.empty() && context_alive) glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
    names.clear();
  }
};

// Owns one GL texture name, but gives it up to the shared graveyard instead of deleting it itself.
class GlTexture final : public Texture {
 public:
  GlTexture(std::uint32_t width, std::uint32_t height, GLuint name, std::shared_ptr<TextureGraveyard> graveyard)
      : Texture(width, height), name_(name), graveyard_(std::move(graveyard)) {}
  ~GlTexture() override {
    // After the context is gone its texture names mean nothing, so there is nothing to queue.
    if (graveyard_->context_alive) graveyard_->names.push_back(name_);
  }

  std::uint64_t id() const override { return name_; }

  // Replaces a rectangle of the texture; rgba points at the rectangle's first pixel and stride is
  // the distance in bytes between rows. A region that fails the check, or a renderer already
  // destroyed, makes this a silent no-op.
  void upload_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                     std::size_t stride) override {
    if (!upload_fits(*this, x, y, w, h, rgba, stride) || !graveyard_->context_alive) return;
    graveyard_->contents_changed = true;
    glBindTexture(GL_TEXTURE_2D, name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL counts the row length in pixels of 4 bytes: a stride of 400 becomes 100 and goes up in
    // one call, while 402 has no whole pixel count and takes the loop below.
    if (stride % 4 == 0 && stride / 4 <= static_cast<std::size_t>(INT_MAX)) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
      glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(w),
                      static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba);
      // Pixel store settings belong to the context, not the texture: a row length left here would
      // skew every later upload, the font atlas included.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else {
      // A stride GL cannot express in pixels: row by row.
      for (std::uint32_t row = 0; row < h; ++row) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y + row), static_cast<GLsizei>(w),
                        1, GL_RGBA, GL_UNSIGNED_BYTE, rgba + row * stride);
      }
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  }

 private:
  GLuint name_;
  std::shared_ptr<TextureGraveyard> graveyard_;
};

// Call it straight after the failed SDL call, before another one replaces the message.
std::string sdl_error(std::string_view what) { return std::string(what) + ": " + SDL_GetError(); }

class GlRenderer final : public Renderer {
 public:
  // Only stores the window; start() does whatever can fail, so that the reason can be returned.
  explicit GlRenderer(SDL_Window* window) : window_(window) {}
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;
  // Also cleans up after a start() that stopped halfway, hence the checks. The order matters:
  // queued textures and the backend's objects need a current context, so the context goes last.
  ~GlRenderer() override {
    if (context_ != nullptr) SDL_GL_MakeCurrent(window_, context_);
    if (context_ != nullptr) graveyard_->bury();
    graveyard_->context_alive = false;
    if (backend_started_) ImGui_ImplOpenGL3_Shutdown();
    if (context_ != nullptr) SDL_GL_DeleteContext(context_);
  }

  std::expected<void, std::string> start(bool refuse_software) {
    context_ = SDL_GL_CreateContext(window_);
    if (context_ == nullptr) return std::unexpected(sdl_error("cannot create the OpenGL context"));
    if (SDL_GL_MakeCurrent(window_, context_) != 0) {
      return std::unexpected(sdl_error("cannot use the OpenGL context"));
    }
    // Checked before the backend starts, as the name can only be read from a current context. A
    // driver that gives no name is accepted.
    if (refuse_software) {
      const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      if (name != nullptr && is_software_gl(name))
        return std::unexpected("OpenGL renders in software: " + std::string(name));
    }
    SDL_GL_SetSwapInterval(1);
    if (!ImGui_ImplOpenGL3_Init("#version 130"))
      return std::unexpected(std::string("cannot start the OpenGL renderer"));
    // Set before the shaders are made, so that a failure there still shuts the backend down.
    backend_started_ = true;
    // Made now, so that the font texture is never created twice.
    if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) {
      return std::unexpected(std::string("cannot create the renderer's shaders"));
    }
    return {};
  }

  RendererKind kind() const override { return RendererKind::Gl; }

  // Returns null when the size is over GL's limit or GL cannot make the texture. The pixels are
  // undefined until the first upload.
  std::unique_ptr<Texture> create_texture(std::uint32_t width, std::uint32_t height) override {
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (width > static_cast<std::uint32_t>(max_size) || height > static_cast<std::uint32_t>(max_size)) return nullptr;
    // Errors left by earlier calls are dropped, so that the check after the allocation sees only
    // this texture's.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return nullptr;
    glBindTexture(GL_TEXTURE_2D, name);
    // GL's default minifying filter wants mipmaps; with none uploaded, the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    if (glGetError() != GL_NO_ERROR) {
      glDeleteTextures(1, &name);
      return nullptr;
    }
    graveyard_->contents_changed = true;
    return std::make_unique<GlTexture>(width, height, name, graveyard_);
  }

  // In pixels, which on a high-density display can be more than the window's size.
  std::array<int, 2> drawable_size() const override {
    std::array<int, 2> size{};
    SDL_GL_GetDrawableSize(window_, &size[0], &size[1]);
    return size;
  }

  bool new_frame() override {
    // The application changed the font atlas between frames (new glyphs): upload it again.
    const bool rebuilt = !ImGui::GetIO().Fonts->IsBuilt();
    if (rebuilt) {
      // Creating the font texture also builds the atlas, so the next frame finds it built and
      // returns false.
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    return rebuilt;
  }

  // Reading clears the flag: a second call returns false until another texture is made or uploaded
  // to.
  bool take_contents_changed() override { return std::exchange(graveyard_->contents_changed, false); }

  void draw(const ImDrawData& data, const ImVec4& background) override {
    const auto [width, height] = drawable_size();
    glViewport(0, 0, width, height);
    // The style's window background: whatever no panel paints shows it.
    glClearColor(background.x, background.y, background.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The backend takes a non-const pointer.
    ImGui_ImplOpenGL3_RenderDrawData(const_cast<ImDrawData*>(&data));
  }

  void present() override { SDL_GL_SwapWindow(window_); }

  // Call after draw(), once no draw list still to be drawn names a dropped texture.
  void bury() override { graveyard_->bury(); }

 private:
  SDL_Window* window_;
  SDL_GLContext context_ = nullptr;
  bool backend_started_ = false;
  // Shared with each texture, so it lives until the last of them is gone, even after the renderer.
  std::shared_ptr<TextureGraveyard> graveyard_ = std::make_shared<TextureGraveyard>();
};

}  // namespace

// On failure the half-started renderer is destroyed on return, and only the message reaches the
// caller.
std::expected<std::unique_ptr<Renderer>, std::string> make_gl_renderer(SDL_Window* window, bool refuse_software) {
  auto renderer = std::make_unique<GlRenderer>(window);
  if (auto started = renderer->start(refuse_software); !started) return std::unexpected(started.error());
  return renderer;
}

}  // namespace zorvel::desktop
