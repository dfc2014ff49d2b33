// The CPU renderer's raster against ImGui's OpenGL 3 backend on the same draw lists, and its
// damage tracking against drawing every frame from scratch.

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/cpu_raster.hpp"
#include "desktop/renderer.hpp"
#include "x_session.hpp"

// After everything else: GL's header only for reading the frame back.
#include <GL/gl.h>

namespace zorvel::desktop {
namespace {

const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testing::XvfbEnvironment);

const ImVec2 DISPLAY(320, 200);

// A 16 x 16 picture with hard edges and every alpha from none to full.
std::vector<std::uint8_t> picture(int step) {
  std::vector<std::uint8_t> bytes(16 * 16 * 4);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      std::uint8_t* p = &bytes[static_cast<std::size_t>(y * 16 + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 16 + step * 40);
      p[1] = static_cast<std::uint8_t>(y * 16);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 16);
      p[3] = static_cast<std::uint8_t>(x < 12 ? 255 : (x - 12) * 64);
    }
  }
  return bytes;
}

// One frame of what the interface draws: text, filled and outlined rectangles (square and
// rounded), anti-aliased circles, lines and triangles, gradients, an image at 1:1, scaled up,
// flipped and turned, and widgets; `step` moves some of it.
void layout(ImTextureID image, int step) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(4, 4));
  ImGui::SetNextWindowSize(ImVec2(150, 120));
  ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("Frame %d: the quick fox", step);
  ImGui::Button(step % 2 == 0 ? "Even" : "Odd");
  bool checked = step % 3 == 0;
  ImGui::Checkbox("Check", &checked);
  float value = 0.25f * static_cast<float>(step % 4);
  ImGui::SliderFloat("##v", &value, 0.0f, 1.0f);
  ImGui::End();

  ImDrawList& draw = *ImGui::GetForegroundDrawList();
  const float shift = static_cast<float>(step) * 3.0f;
  // Same places, other colours and texels.
  draw.AddRectFilled(ImVec2(170, 10), ImVec2(230, 40), IM_COL32(200, 40 + step * 50, 40, 255));
  draw.AddRectFilled(ImVec2(180 + shift, 20), ImVec2(240 + shift, 50), IM_COL32(40, 40, 200, 128), 6.0f);
  draw.AddRect(ImVec2(250, 10), ImVec2(310, 60), IM_COL32(0, 120, 0, 255), 8.0f, 0, 2.0f);
  draw.AddRect(ImVec2(250.5f, 70.5f), ImVec2(310.5f, 90.5f), IM_COL32(20, 20, 20, 255));
  draw.AddCircleFilled(ImVec2(200, 80 + shift), 18.0f, IM_COL32(240, 160, 0, 200));
  draw.AddCircle(ImVec2(200, 150), 20.0f, IM_COL32(0, 0, 0, 255), 0, 1.5f);
  draw.AddLine(ImVec2(10, 190), ImVec2(160 + shift, 135), IM_COL32(90, 0, 90, 255), 3.0f);
  draw.AddTriangleFilled(ImVec2(230, 120), ImVec2(300, 130), ImVec2(250, 190), IM_COL32(0, 150, 150, 220));
  draw.AddRectFilledMultiColor(ImVec2(10, 130), ImVec2(60, 170), IM_COL32(255, 0, 0, 255), IM_COL32(0, 255, 0, 255),
                               IM_COL32(0, 0, 255, 255), IM_COL32(255, 255, 255, 128));
  draw.AddImage(image, ImVec2(70, 130), ImVec2(86, 146), ImVec2(step % 2 == 0 ? 0.0f : 1.0f, 0),
                ImVec2(step % 2 == 0 ? 1.0f : 0.0f, 1));
  draw.AddImage(image, ImVec2(90, 130), ImVec2(138, 178));
  draw.AddImage(image, ImVec2(140, 160), ImVec2(124, 176), ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 160));
  draw.AddImageQuad(image, ImVec2(270, 140), ImVec2(300, 150), ImVec2(290, 180), ImVec2(260, 170));
  ImGui::Render();
}

// An ImGui context of its own for each test, with the default font built.
struct Context {
  ImGuiContext* context = ImGui::CreateContext();
  explicit Context(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = DISPLAY;
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  ~Context() { ImGui::DestroyContext(context); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// The font atlas and the picture as the CPU raster samples them.
struct CpuImages {
  std::map<ImTextureID, std::unique_ptr<CpuImage>> images;
  ImageLookup lookup() const {
    return [this](ImTextureID id) -> const CpuImage* {
      const auto found = images.find(id);
      return found != images.end() ? found->second.get() : nullptr;
    };
  }
  // The picture under `id`, as the GL side uploads it.
  CpuImage& add_picture(ImTextureID id) {
    images[id] = std::make_unique<CpuImage>(16, 16, CpuImage::Filter::Nearest);
    const auto bytes = picture(0);
    images[id]->upload(0, 0, 16, 16, bytes.data(), 16 * 4);
    return *images[id];
  }
  void add_font(ImTextureID id) {
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    auto image = std::make_unique<CpuImage>(w, h, CpuImage::Filter::Linear);
    image->upload(0, 0, w, h, pixels, static_cast<std::size_t>(w) * 4);
    images[id] = std::move(image);
  }
};

constexpr std::uint32_t BACKGROUND = 0x00f4f6f8;
const ImVec4 BACKGROUND_COLOUR(0xf4 / 255.0f, 0xf6 / 255.0f, 0xf8 / 255.0f, 1.0f);

// The GL frame as 0x00RRGGBB rows, top row first.
std::vector<std::uint32_t> read_gl_frame(int width, int height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = &rgba[(static_cast<std::size_t>(height - 1 - y) * width + x) * 4];
      pixels[static_cast<std::size_t>(y) * width + x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  return pixels;
}

// Where layout draws the picture, in points: at 1:1, scaled, flipped and turned.
const ImVec4 SAMPLED_AREAS[] = {{70, 130, 86, 146}, {90, 130, 138, 178}, {124, 160, 140, 176}, {260, 140, 300, 180}};

struct Difference {
  int differing = 0;          // pixels with a channel more than ROUNDING apart, outside SAMPLED_AREAS
  int differing_sampled = 0;  // the same inside them
  int sampled = 0;            // pixels inside them
  int coloured = 0;           // pixels that are not the background in either frame
  int largest = 0;            // the largest channel difference
};
constexpr int ROUNDING = 2;

Difference compare(const std::vector<std::uint32_t>& a, const std::uint32_t* b, int width, float scale) {
  Difference d;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The pixel's column and row, in points.
    const std::size_t column = i % static_cast<std::size_t>(width);
    const std::size_t row = i / static_cast<std::size_t>(width);
    const float x = static_cast<float>(column) / scale;
    const float y = static_cast<float>(row) / scale;
    const bool sampled = std::any_of(std::begin(SAMPLED_AREAS), std::end(SAMPLED_AREAS), [&](const ImVec4& r) {
      return x >= r.x - 1 && x < r.z + 1 && y >= r.y - 1 && y < r.w + 1;
    });
    if (a[i] != BACKGROUND || b[i] != BACKGROUND) ++d.coloured;
    d.sampled += sampled ? 1 : 0;
    int worst = 0;
    for (int shift : {0, 8, 16}) {
      worst = std::max(worst,
                       std::abs(static_cast<int>((a[i] >> shift) & 0xff) - static_cast<int>((b[i] >> shift) & 0xff)));
    }
    d.largest = std::max(d.largest, worst);
    if (worst > ROUNDING) ++(sampled ? d.differing_sampled : d.differing);
  }
  return d;
}

class CpuAgainstGl : public ::testing::TestWithParam<float> {};

// Both draw the same lists: text, shapes and their anti-aliased edges alike, to within
// ROUNDING in every channel. Where a nearest-sampled texture is drawn turned, or scaled so
// that texel edges fall on pixel centres (1.5 pixels a texel), each picks the texel either
// side of such a tie as its float rounding falls: there at most 5 % of the pixels differ more.
TEST_P(CpuAgainstGl, SameDrawListsSamePixels) {
  REQUIRE_DISPLAY();
  const float scale = GetParam();
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  const int width = static_cast<int>(DISPLAY.x * scale);
  const int height = static_cast<int>(DISPLAY.y * scale);
  SDL_Window* window =
      SDL_CreateWindow("gl", 0, 0, width, height, prepare_window_flags(RendererKind::Gl) | SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  {
    Context context(scale);
    auto gl = make_gl_renderer(window, false);
    ASSERT_TRUE(gl) << gl.error();
    Renderer& renderer = **gl;
    renderer.new_frame();
    const auto texture = renderer.create_texture(16, 16);
    ASSERT_TRUE(texture);
    const auto bytes = picture(0);
    texture->upload_region(0, 0, 16, 16, bytes.data(), 16 * 4);
    const auto image = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture->id()));

    CpuImages cpu;
    cpu.add_font(ImGui::GetIO().Fonts->TexID);
    cpu.add_picture(image);

    // A window appears over its first frames: the third shows it settled.
    for (int frame = 0; frame < 3; ++frame) layout(image, 1);
    renderer.draw(*ImGui::GetDrawData(), BACKGROUND_COLOUR);
    const auto gl_pixels = read_gl_frame(width, height);
    CpuRaster raster;
    raster.draw(*ImGui::GetDrawData(), BACKGROUND, cpu.lookup());
    ASSERT_EQ(raster.width(), width);
    ASSERT_EQ(raster.height(), height);

    const Difference d = compare(gl_pixels, raster.pixels(), width, scale);
    EXPECT_GT(d.coloured, width * height / 4) << "the frame draws something";
    EXPECT_EQ(d.differing, 0) << "largest channel difference " << d.largest;
    EXPECT_LE(d.differing_sampled, d.sampled * 5 / 100);
    RecordProperty("differing_sampled_pixels", d.differing_sampled);
  }
  SDL_DestroyWindow(window);
}

INSTANTIATE_TEST_SUITE_P(Scales, CpuAgainstGl, ::testing::Values(1.0f, 1.5f, 2.0f));

// The font under id 1 and the picture under id 2, for frames without a GL side.
const auto FONT = reinterpret_cast<ImTextureID>(std::uintptr_t{1});
const auto PICTURE = reinterpret_cast<ImTextureID>(std::uintptr_t{2});
CpuImage& cpu_only_images(CpuImages& cpu) {
  ImGui::GetIO().Fonts->SetTexID(FONT);
  cpu.add_font(FONT);
  return cpu.add_picture(PICTURE);
}

// Frames drawn over the last one show, byte for byte, what the same frames drawn whole show:
// whatever moved, changed colour, appeared or went, and the texels a texture upload changed.
TEST(CpuRasterDamage, EveryFrameDrawnOverTheLastIsTheFrameDrawnWhole) {
  for (const float scale : {1.0f, 1.5f, 2.0f}) {
    Context context(scale);
    CpuImages cpu;
    CpuImage& image = cpu_only_images(cpu);

    // The incremental one draws into a buffer of the caller's, as into the window's image,
    // with rows longer than the frame's.
    CpuRaster incremental;
    const int width = static_cast<int>(DISPLAY.x * scale);
    const int height = static_cast<int>(DISPLAY.y * scale);
    const int stride = width + 7;
    std::vector<std::uint32_t> target(static_cast<std::size_t>(stride) * height, 0xdeadbeef);
    incremental.set_target(target.data(), stride, width, height);
    std::size_t partial_frames = 0;
    for (int step = 0; step < 8; ++step) {
      if (step == 3 || step == 6) {
        // A stroke's worth of texels, as the canvas uploads them.
        const auto changed = picture(step);
        image.upload(5, 7, 3, 2, changed.data() + (7 * 16 + 5) * 4, 16 * 4);
      }
      layout(PICTURE, step / 2);
      const auto& rects = incremental.draw(*ImGui::GetDrawData(), BACKGROUND, cpu.lookup());
      if (step > 0 && !rects.empty() && incremental.tiles_drawn() < 20) ++partial_frames;
      CpuRaster whole;
      whole.draw(*ImGui::GetDrawData(), BACKGROUND, cpu.lookup());
      ASSERT_EQ(whole.width(), width);
      ASSERT_EQ(incremental.width(), width);
      ASSERT_EQ(incremental.pixels(), target.data());
      for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = whole.pixels() + static_cast<std::size_t>(y) * width;
        ASSERT_TRUE(std::equal(row, row + width, target.data() + static_cast<std::size_t>(y) * stride))
            << "scale " << scale << ", step " << step << ", row " << y;
      }
    }
    EXPECT_GT(partial_frames, 0u) << "some frames redraw only part of the window";
  }
}

// A frame like the last draws nothing; a texture upload redraws only the tiles it shows in.
TEST(CpuRasterDamage, OnlyWhatChangedIsDrawnAgain) {
  Context context(1.0f);
  CpuImages cpu;
  CpuImage& image = cpu_only_images(cpu);
  CpuRaster raster;
  for (int frame = 0; frame < 3; ++frame) {
    layout(PICTURE, 0);
    raster.draw(*ImGui::GetDrawData(), BACKGROUND, cpu.lookup());
  }
  layout(PICTURE, 0);
  EXPECT_TRUE(raster.draw(*ImGui::GetDrawData(), BACKGROUND, cpu.lookup()).empty());

  // One texel of the picture, which the 1:1 copy at (70, 130) shows in one tile and the
  // three-times copy at (90, 130) in another; the turned copy is drawn again whole.
  const auto bytes = picture(0);
  image.upload(0, 0, 1, 1, bytes.data() + 4, 4);
  layout(PICTURE, 0);
  const auto& rects = raster.draw(*ImGui::GetDrawData(), BACKGROUND, cpu.lookup());
  EXPECT_FALSE(rects.empty());
  EXPECT_LE(raster.tiles_drawn(), 8u) << "of 70";
  const auto inside = [&](int x, int y) {
    return std::any_of(rects.begin(), rects.end(),
                       [&](const PixelRect& r) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; });
  };
  EXPECT_TRUE(inside(70, 130));
  EXPECT_TRUE(inside(92, 132));
  EXPECT_FALSE(inside(20, 20)) << "the panel's text did not change";
}

// Commands that name indices or vertices beyond their lists draw what they can and read
// nothing outside them.
TEST(CpuRasterDamage, CommandsReachingPastTheirListsDrawNothingOutside) {
  ImDrawList list(nullptr);
  for (const ImVec2 corner : {ImVec2(0, 0), ImVec2(20, 0), ImVec2(20, 20)}) {
    ImDrawVert vertex{};
    vertex.pos = corner;
    vertex.col = 0xff0000ff;
    list.VtxBuffer.push_back(vertex);
  }
  for (const ImDrawIdx index : {0, 1, 2, 0, 1, 7}) list.IdxBuffer.push_back(index);
  ImDrawCmd command;
  command.ClipRect = ImVec4(0, 0, 32, 32);
  command.TextureId = reinterpret_cast<ImTextureID>(std::uintptr_t{1});
  command.ElemCount = 9;  // three more than there are
  list.CmdBuffer.push_back(command);
  command.IdxOffset = 600;
  list.CmdBuffer.push_back(command);
  command.IdxOffset = 0;
  command.VtxOffset = 50;
  list.CmdBuffer.push_back(command);
  ImDrawList* lists[1] = {&list};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.DisplaySize = ImVec2(32, 32);
  data.FramebufferScale = ImVec2(1, 1);
  CpuImage white(1, 1, CpuImage::Filter::Nearest);
  const std::uint8_t texel[4] = {255, 255, 255, 255};
  white.upload(0, 0, 1, 1, texel, 4);
  CpuRaster raster;
  raster.draw(data, BACKGROUND, [&](ImTextureID) { return &white; });
  EXPECT_EQ(raster.pixels()[5 * 32 + 15], 0x00ff0000u) << "the whole triangle";
  EXPECT_EQ(raster.pixels()[15 * 32 + 5], BACKGROUND);
}

// Once the CPU renderer has the font atlas in its image, the atlas lets go of its own
// pixels, stays built (no upload each frame) and still draws its glyphs; glyphs added later
// build and upload it again.
TEST(CpuRendererFont, TheAtlasPixelsGoOnceTheRendererHasThemAndComeBackForNewGlyphs) {
  REQUIRE_DISPLAY();
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("cpu", 0, 0, static_cast<int>(DISPLAY.x), static_cast<int>(DISPLAY.y),
                                        prepare_window_flags(RendererKind::Cpu) | SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  {
    Context context(1.0f);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.AddFontDefault();
    auto cpu = make_cpu_renderer(window);
    ASSERT_TRUE(cpu) << cpu.error();
    Renderer& renderer = **cpu;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first build" : "built again for new glyphs");
      EXPECT_TRUE(renderer.new_frame()) << "the atlas was not uploaded";
      EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr) << "the atlas kept its coverage";
      EXPECT_EQ(atlas.TexPixelsRGBA32, nullptr) << "the atlas kept its RGBA copy";
      EXPECT_TRUE(atlas.IsBuilt());
      EXPECT_FALSE(renderer.new_frame()) << "uploaded again with nothing new";
      ImGui::NewFrame();
      ImGui::GetForegroundDrawList()->AddText(ImVec2(10, 10), IM_COL32_BLACK, "Glyphs");
      ImGui::Render();
      renderer.draw(*ImGui::GetDrawData(), BACKGROUND_COLOUR);
      // What the interface font does when a frame shows characters the atlas lacks.
      atlas.Clear();
      ImFontConfig bigger;
      bigger.SizePixels = 20.0f;
      atlas.AddFontDefault(&bigger);
    }
  }
  SDL_DestroyWindow(window);
}

TEST(CpuImage, ABlockOfRowsFromALargerBufferLandsInPlaceAndIsLogged) {
  CpuImage image(3, 3, CpuImage::Filter::Nearest);
  std::vector<std::uint8_t> source(5 * 4 * 3);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i);
  image.upload(1, 1, 2, 2, source.data() + 4, 20);
  const std::uint32_t* texels = image.texels();
  EXPECT_EQ(texels[0], 0u);
  EXPECT_EQ(texels[4], 0x07060504u) << "R first, as uploaded";
  EXPECT_EQ(texels[5], 0x0b0a0908u);
  EXPECT_EQ(texels[7], 0x1b1a1918u);
  EXPECT_EQ(texels[8], 0x1f1e1d1cu);
  std::vector<PixelRect> changed;
  EXPECT_TRUE(image.changes_since(0, changed));
  EXPECT_EQ(changed, (std::vector<PixelRect>{{1, 1, 3, 3}}));
  changed.clear();
  EXPECT_TRUE(image.changes_since(image.version(), changed));
  EXPECT_TRUE(changed.empty());
  for (int i = 0; i < 100; ++i) image.upload(0, 0, 1, 1, source.data(), 4);
  EXPECT_FALSE(image.changes_since(1, changed)) << "older than the log reaches";
}

TEST(RendererChoice, TheSettingWinsAndOtherwiseTheRenderNodeDecides) {
  struct Case {
    const char* setting;
    bool render_node;
    RendererKind kind;
    bool forced;
    bool warned;
  };
  const Case cases[] = {
      {nullptr, false, RendererKind::Cpu, false, false}, {nullptr, true, RendererKind::Gl, false, false},
      {"", true, RendererKind::Gl, false, false},        {"cpu", true, RendererKind::Cpu, true, false},
      {"GL", false, RendererKind::Gl, true, false},      {"vulkan", false, RendererKind::Cpu, false, true},
  };
  for (const Case& c : cases) {
    const RendererChoice choice = choose_renderer(c.setting, c.render_node);
    const std::string what = c.setting != nullptr ? c.setting : "(unset)";
    EXPECT_EQ(choice.kind, c.kind) << what;
    EXPECT_EQ(choice.forced, c.forced) << what;
    EXPECT_EQ(!choice.warning.empty(), c.warned) << what;
  }
  EXPECT_TRUE(is_software_gl("llvmpipe (LLVM 15.0.6, 256 bits)"));
  EXPECT_TRUE(is_software_gl("softpipe"));
  EXPECT_FALSE(is_software_gl("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)"));
  EXPECT_FALSE(is_software_gl("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"));
}

}  // namespace
}  // namespace zorvel::desktop
