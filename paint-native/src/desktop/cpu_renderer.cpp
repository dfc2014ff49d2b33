// The CPU renderer in the window: textures as plain memory, the raster's changed rectangles
// copied into SDL's window framebuffer, which on X11 is a shared-memory image the server
// reads in place (MIT-SHM). Nothing here loads a GL driver.

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/cpu_raster.hpp"
#include "desktop/renderer.hpp"

namespace zorvel::desktop {

namespace {

// As large as the GL path allows (Mesa's software GL): textures are the canvas's windows.
constexpr std::uint32_t MAX_TEXTURE_SIZE = 16384;

// The images the frame's draw lists name. Textures dropped during a frame's layout stay
// until the frame is drawn, as GL textures do.
struct CpuTextures {
  std::unordered_map<std::uint64_t, std::unique_ptr<CpuImage>> live;
  std::vector<std::uint64_t> dropped;
  std::uint64_t next_id = 1;
  bool contents_changed = false;

  std::uint64_t add(std::unique_ptr<CpuImage> image) {
    const std::uint64_t id = next_id++;
    live.emplace(id, std::move(image));
    contents_changed = true;
    return id;
  }
  const CpuImage* find(ImTextureID texture) const {
    const auto found = live.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(texture)));
    return found != live.end() ? found->second.get() : nullptr;
  }
  void bury() {
    for (const std::uint64_t id : dropped) live.erase(id);
    dropped.clear();
  }
};

class CpuTexture final : public Texture {
 public:
  CpuTexture(std::uint32_t width, std::uint32_t height, std::uint64_t id, CpuImage& image,
             std::shared_ptr<CpuTextures> textures)
      : Texture(width, height), id_(id), image_(image), textures_(std::move(textures)) {}
  ~CpuTexture() override { textures_->dropped.push_back(id_); }

  std::uint64_t id() const override { return id_; }

  void upload_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                     std::size_t stride) override {
    if (!upload_fits(*this, x, y, w, h, rgba, stride)) return;
    textures_->contents_changed = true;
    image_.upload(x, y, w, h, rgba, stride);
  }

 private:
  std::uint64_t id_;
  CpuImage& image_;
  std::shared_ptr<CpuTextures> textures_;
};

std::uint32_t background_pixel(const ImVec4& colour) {
  const auto byte = [](float c) { return static_cast<std::uint32_t>(std::lrint(std::clamp(c, 0.0f, 1.0f) * 255.0f)); };
  return (byte(colour.x) << 16) | (byte(colour.y) << 8) | byte(colour.z);
}

class CpuRenderer final : public Renderer {
 public:
  explicit CpuRenderer(SDL_Window* window) : window_(window) {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = "zorvel_cpu";
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  CpuRenderer(const CpuRenderer&) = delete;
  CpuRenderer& operator=(const CpuRenderer&) = delete;
  ~CpuRenderer() override {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = nullptr;
    io.Fonts->SetTexID(nullptr);
  }

  RendererKind kind() const override { return RendererKind::Cpu; }

  std::unique_ptr<Texture> create_texture(std::uint32_t width, std::uint32_t height) override {
    if (width == 0 || height == 0 || width > MAX_TEXTURE_SIZE || height > MAX_TEXTURE_SIZE) return nullptr;
    try {
      auto image = std::make_unique<CpuImage>(width, height, CpuImage::Filter::Nearest);
      CpuImage& held = *image;
      const std::uint64_t id = textures_->add(std::move(image));
      return std::make_unique<CpuTexture>(width, height, id, held, textures_);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  std::array<int, 2> drawable_size() const override {
    std::array<int, 2> size{};
    SDL_GetWindowSizeInPixels(window_, &size[0], &size[1]);
    return size;
  }

  bool new_frame() override {
    ImGuiIO& io = ImGui::GetIO();
    const bool rebuilt = !io.Fonts->IsBuilt() || font_id_ == 0;
    if (!rebuilt) return false;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (font_id_ != 0) textures_->dropped.push_back(font_id_);
    font_id_ = 0;
    if (pixels != nullptr && width > 0 && height > 0) {
      // Sampled as the GL backend samples its font texture: bilinear.
      auto image = std::make_unique<CpuImage>(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                              CpuImage::Filter::Linear);
      image->upload(0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), pixels,
                    static_cast<std::size_t>(width) * 4);
      font_id_ = textures_->add(std::move(image));
    }
    // The atlas's own coverage and RGBA copies are not read again: the raster samples its
    // image, and new glyphs build the atlas anew (about 5 bytes a texel less resident).
    io.Fonts->ClearTexData();
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_id_)));
    return true;
  }

  bool take_contents_changed() override { return std::exchange(textures_->contents_changed, false); }

  void draw(const ImDrawData& data, const ImVec4& background) override {
    // Straight into the window's image where its pixels are ours (0x00RRGGBB rows), which
    // keeps the frame on screen for the next one; otherwise into the raster's own buffer,
    // converted at present.
    surface_ = SDL_GetWindowSurface(window_);
    const bool direct =
        surface_ != nullptr && !SDL_MUSTLOCK(surface_) && surface_->pitch % 4 == 0 &&
        (surface_->format->format == SDL_PIXELFORMAT_RGB888 || surface_->format->format == SDL_PIXELFORMAT_ARGB8888);
    if (direct) {
      raster_.set_target(static_cast<std::uint32_t*>(surface_->pixels), surface_->pitch / 4, surface_->w, surface_->h);
    } else {
      raster_.set_target(nullptr, 0, 0, 0);
    }
    if (screen_lost_) raster_.invalidate();
    const CpuTextures& textures = *textures_;
    changed_ =
        &raster_.draw(data, background_pixel(background), [&textures](ImTextureID id) { return textures.find(id); });
  }

  void present() override {
    if (surface_ == nullptr || changed_ == nullptr) return;
    const int width = std::min(surface_->w, raster_.width());
    const int height = std::min(surface_->h, raster_.height());
    rects_.clear();
    for (const PixelRect& rect : *changed_) {
      const PixelRect clipped{rect.x0, rect.y0, std::min(rect.x1, width), std::min(rect.y1, height)};
      if (clipped.empty()) continue;
      copy(clipped);
      rects_.push_back({clipped.x0, clipped.y0, clipped.x1 - clipped.x0, clipped.y1 - clipped.y0});
    }
    screen_lost_ = false;
    if (!rects_.empty()) SDL_UpdateWindowSurfaceRects(window_, rects_.data(), static_cast<int>(rects_.size()));
  }

  // The window lost its contents, or SDL made its image anew (a resize): drawn whole.
  void screen_lost() override { screen_lost_ = true; }

  void bury() override { textures_->bury(); }

 private:
  // Into a window image whose pixels the raster cannot draw in directly.
  void copy(PixelRect rect) {
    if (raster_.pixels() == surface_->pixels) return;
    if (SDL_MUSTLOCK(surface_) && SDL_LockSurface(surface_) != 0) return;
    const std::uint32_t* source = raster_.pixels() + static_cast<std::size_t>(rect.y0) * raster_.stride() + rect.x0;
    auto* target = static_cast<std::uint8_t*>(surface_->pixels) + static_cast<std::size_t>(rect.y0) * surface_->pitch +
                   static_cast<std::size_t>(rect.x0) * surface_->format->BytesPerPixel;
    SDL_ConvertPixels(rect.x1 - rect.x0, rect.y1 - rect.y0, SDL_PIXELFORMAT_RGB888, source, raster_.stride() * 4,
                      surface_->format->format, target, surface_->pitch);
    if (SDL_MUSTLOCK(surface_)) SDL_UnlockSurface(surface_);
  }

  SDL_Window* window_;
  std::shared_ptr<CpuTextures> textures_ = std::make_shared<CpuTextures>();
  std::uint64_t font_id_ = 0;
  CpuRaster raster_;
  SDL_Surface* surface_ = nullptr;
  const std::vector<PixelRect>* changed_ = nullptr;
  std::vector<SDL_Rect> rects_;
  bool screen_lost_ = true;
};

}  // namespace

std::expected<std::unique_ptr<Renderer>, std::string> make_cpu_renderer(SDL_Window* window) {
  return std::make_unique<CpuRenderer>(window);
}

}  // namespace zorvel::desktop
