// One frame of a pencil stroke as the canvas runs it: the ImGui frame around the canvas,
// the gesture, the brush line, the tab sync and the texture update, with a shell whose
// textures count (and copy, as a driver would) the bytes uploaded. A small and a huge
// image: the frame's cost must not grow with the image. Then what opening a 24-megapixel
// photo and scrolling over it send to the graphics card, and how large its texture is.
// Last, what the CPU renderer takes to rasterise a frame of the whole interface where only
// a stroke changed, and a frame drawn whole.

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <map>
#include <memory>

#include "../paint-native/tests/doubles.hpp"
#include "app/app.hpp"
#include "canvas/canvas.hpp"
#include "chrome/toolbar.hpp"
#include "desktop/cpu_raster.hpp"

using paint_core::ImageDocument;
using zorvel::PaintApp;

namespace {

class CountingTexture : public zorvel::Texture {
 public:
  CountingTexture(std::uint32_t width, std::uint32_t height, std::uint64_t* bytes)
      : Texture(width, height), bytes_(bytes) {}
  std::uint64_t id() const override { return 1; }
  void upload_region(std::uint32_t, std::uint32_t, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                     std::size_t stride) override {
    staging_.resize(std::size_t{w} * 4);
    for (std::uint32_t row = 0; row < h; ++row) std::memcpy(staging_.data(), rgba + row * stride, staging_.size());
    *bytes_ += std::uint64_t{w} * h * 4;
  }

 private:
  std::uint64_t* bytes_;
  std::vector<std::uint8_t> staging_;
};

class CountingShell : public zorvel::testing::ScriptedShell {
 public:
  std::unique_ptr<zorvel::Texture> create_texture(std::uint32_t width, std::uint32_t height) override {
    return std::make_unique<CountingTexture>(width, height, &uploaded_bytes);
  }
  std::uint64_t uploaded_bytes = 0;
};

struct CanvasFrames {
  CountingShell shell;
  zorvel::testing::ScriptedDesktop desktop;
  PaintApp app{shell, desktop, zorvel::InterfaceTexts::for_language(paint_core::Language::English)};
  ImGuiContext* context = ImGui::CreateContext();

  CanvasFrames(std::uint32_t width, std::uint32_t height) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1100, 760);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    app.updates.postpone_auto_check(std::chrono::steady_clock::now());
    app.replace_document(zorvel::testing::patterned_document(width, height));
  }
  ~CanvasFrames() { ImGui::DestroyContext(context); }

  void frame(float x, float y, bool down, ImVec2 scroll = ImVec2(0, 0)) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(14.0f + x, 14.0f + y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::SetNextWindowScroll(scroll);
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    zorvel::canvas::show(app);
    ImGui::End();
    ImGui::Render();
  }
};

// A zigzag over the visible part of the image, 4 pixels a frame.
std::pair<float, float> stroke_point(std::int64_t step) {
  const std::int64_t phase = step % 200;
  const float x = 100.0f + 4.0f * static_cast<float>(phase < 100 ? phase : 200 - phase);
  const float y = 100.0f + static_cast<float>((step / 100) % 300);
  return {x, y};
}

void report_texture(benchmark::State& state, const PaintApp& app) {
  const zorvel::Texture* texture = app.canvas_texture.get();
  state.counters["texture_width"] = texture ? texture->width() : 0;
  state.counters["texture_height"] = texture ? texture->height() : 0;
  state.counters["texture_bytes"] = texture ? 4.0 * texture->width() * texture->height() : 0;
}

void BM_StrokeFrame(benchmark::State& state) {
  CanvasFrames frames(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  // Everything uploaded once, then the press and the drag start.
  frames.frame(50, 50, false);
  frames.frame(50, 50, false);
  frames.frame(100, 100, true);
  frames.frame(100, 110, true);
  const std::uint64_t bytes_before = frames.shell.uploaded_bytes;
  std::int64_t step = 0;
  for (auto _ : state) {
    const auto [x, y] = stroke_point(step++);
    frames.frame(x, y, true);
  }
  state.counters["uploaded_bytes_per_frame"] =
      static_cast<double>(frames.shell.uploaded_bytes - bytes_before) / static_cast<double>(step);
  report_texture(state, frames.app);
  frames.frame(100, 100, false);
  if (frames.app.undo_stack.size() != 1) state.SkipWithError("a stroke must be one undo step");
}

// A decoded photo replaces the document and the canvas shows it at zoom 1 in the
// 1100 x 760 window: one frame.
void BM_OpenAndShowPhoto(benchmark::State& state) {
  CanvasFrames frames(16, 16);
  const ImageDocument opened = zorvel::testing::patterned_document(6000, 4000);
  std::uint64_t shown = 0;
  for (auto _ : state) {
    frames.app.replace_document(opened);
    const std::uint64_t before = frames.shell.uploaded_bytes;
    frames.frame(-20, -20, false);
    shown = frames.shell.uploaded_bytes - before;
  }
  state.counters["uploaded_bytes"] = static_cast<double>(shown);
  report_texture(state, frames.app);
}

// The photo scrolled down and back by 8 points a frame.
void BM_ScrollFrame(benchmark::State& state) {
  CanvasFrames frames(6000, 4000);
  frames.frame(-20, -20, false);
  frames.frame(-20, -20, false);
  const std::uint64_t bytes_before = frames.shell.uploaded_bytes;
  std::int64_t step = 0;
  for (auto _ : state) {
    const std::int64_t phase = step++ % 400;
    const float y = 8.0f * static_cast<float>(phase < 200 ? phase : 400 - phase);
    frames.frame(-20, -20, false, ImVec2(1000.0f, y));
  }
  state.counters["uploaded_bytes_per_frame"] =
      static_cast<double>(frames.shell.uploaded_bytes - bytes_before) / static_cast<double>(step);
  report_texture(state, frames.app);
}

// Textures as the CPU renderer holds them.
class RasterTexture : public zorvel::Texture {
 public:
  RasterTexture(std::uint32_t width, std::uint32_t height, std::uint64_t id, zorvel::desktop::CpuImage& image)
      : Texture(width, height), id_(id), image_(image) {}
  std::uint64_t id() const override { return id_; }
  void upload_region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                     std::size_t stride) override {
    image_.upload(x, y, w, h, rgba, stride);
  }

 private:
  std::uint64_t id_;
  zorvel::desktop::CpuImage& image_;
};

class RasterShell : public zorvel::testing::ScriptedShell {
 public:
  std::unique_ptr<zorvel::Texture> create_texture(std::uint32_t width, std::uint32_t height) override {
    const std::uint64_t id = images.size() + 1;
    auto& image = images[id];
    image = std::make_unique<zorvel::desktop::CpuImage>(width, height, zorvel::desktop::CpuImage::Filter::Nearest);
    return std::make_unique<RasterTexture>(width, height, id, *image);
  }
  std::map<std::uint64_t, std::unique_ptr<zorvel::desktop::CpuImage>> images;
};

// The whole interface (ribbon, tabs, canvas, status bar) in a 1100 x 760 window, drawn by
// the CPU raster.
struct InterfaceFrames {
  RasterShell shell;
  zorvel::testing::ScriptedDesktop desktop;
  PaintApp app{shell, desktop, zorvel::InterfaceTexts::for_language(paint_core::Language::English)};
  ImGuiContext* context = ImGui::CreateContext();
  zorvel::desktop::CpuRaster raster;
  zorvel::desktop::ImageLookup lookup;

  explicit InterfaceFrames(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1100, 760);
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    auto font = std::make_unique<zorvel::desktop::CpuImage>(w, h, zorvel::desktop::CpuImage::Filter::Linear);
    font->upload(0, 0, w, h, pixels, static_cast<std::size_t>(w) * 4);
    shell.images[1000000] = std::move(font);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1000000}));
    lookup = [this](ImTextureID id) -> const zorvel::desktop::CpuImage* {
      const auto found = shell.images.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id)));
      return found != shell.images.end() ? found->second.get() : nullptr;
    };
    app.updates.postpone_auto_check(std::chrono::steady_clock::now());
    app.replace_document(zorvel::testing::patterned_document(900, 520));
  }
  ~InterfaceFrames() { ImGui::DestroyContext(context); }

  void frame(float x, float y, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    const zorvel::FrameKeys keys;
    app.update(keys, [&keys](PaintApp& state) { zorvel::toolbar::layout(state, keys); });
    ImGui::Render();
  }
  double draw() {
    const auto start = std::chrono::steady_clock::now();
    raster.draw(*ImGui::GetDrawData(), 0x00f0f0f0, lookup);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// A pencil stroke over the canvas: the frame's raster, after its layout (not timed).
void BM_RasterStrokeFrame(benchmark::State& state) {
  InterfaceFrames frames(static_cast<float>(state.range(0)) / 2.0f);
  for (int i = 0; i < 3; ++i) {
    frames.frame(300, 400, false);
    frames.draw();
  }
  frames.frame(300, 400, true);
  frames.draw();
  std::int64_t step = 0;
  std::size_t tiles = 0;
  for (auto _ : state) {
    const auto [x, y] = stroke_point(step++);
    frames.frame(200.0f + x, 200.0f + y, true);
    state.SetIterationTime(frames.draw());
    tiles += frames.raster.tiles_drawn();
  }
  state.counters["tiles_drawn_per_frame"] = static_cast<double>(tiles) / static_cast<double>(step);
  frames.frame(300, 400, false);
}

// The same interface drawn whole, as after a resize.
void BM_RasterFullFrame(benchmark::State& state) {
  InterfaceFrames frames(static_cast<float>(state.range(0)) / 2.0f);
  for (int i = 0; i < 3; ++i) frames.frame(300, 400, false);
  for (auto _ : state) {
    frames.raster.invalidate();
    state.SetIterationTime(frames.draw());
  }
}

}  // namespace

BENCHMARK(BM_RasterStrokeFrame)->Arg(2)->Arg(3)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RasterFullFrame)->Arg(2)->Arg(3)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrokeFrame)->Args({900, 520})->Args({8000, 8000})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndShowPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
