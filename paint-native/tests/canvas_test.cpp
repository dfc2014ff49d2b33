#include "canvas/canvas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <vector>

#include "app_fixture.hpp"
#include "canvas/workspace.hpp"
#include "chrome/native_menu.hpp"
#include "imgui_harness.hpp"

namespace zorvel::testing {
namespace {

using paint_core::ImageDocument;
using paint_core::Rgba;

// Strokes are expected in this colour wherever a test leaves the primary colour alone, so it has
// to equal the colour the fixture starts with.
constexpr Rgba BLACK{0, 0, 0, 255};
// Has to match the editor's window name in full: ImGui hides a leading "##" from display but still
// hashes it into the window's identity.
constexpr const char* EDITOR_WINDOW = "##paint-text-editor";

// The canvas drawn at the top-left corner of a window that fills the display, so the image
// origin sits at (14, 14) less the window's scroll; the pointer is scripted in image pixels.
struct CanvasTest : ::testing::Test, AppHarness {
  ImGuiFrames ui;
  // Selects the caller of the canvas: false draws it directly, true goes through the workspace,
  // which brings the context menu beside the image. The scroll below is not applied when this is
  // true.
  bool through_workspace = false;
  ImVec2 scroll{0, 0};  // asked of the window every frame; it keeps within its content

  // ImGui finds the window under the pointer from the previous frame's windows.
  void SetUp() override { frame(); }

  void layout() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    if (!through_workspace) ImGui::SetNextWindowScroll(scroll);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin(
        "central", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    if (through_workspace) {
      workspace::show(app);
    } else {
      canvas::show(app);
    }
    ImGui::End();
  }
  void frame() {
    ui.frame([this] { layout(); });
  }
  float scale() const { return canvas::view_scale(app.view.zoom, shell.scale); }
  ImVec2 origin() const {
    const ImGuiWindow* window = ImGui::FindWindowByName("central");
    const ImVec2 scrolled = window ? window->Scroll : ImVec2(0, 0);
    return ImVec2(canvas::MARGIN - scrolled.x, canvas::MARGIN - scrolled.y);
  }
  ImVec2 at(float x, float y) const { return ImVec2(origin().x + x * scale(), origin().y + y * scale()); }

  void move(float x, float y) {
    ui.mouse = at(x, y);
    frame();
  }
  void press(float x, float y, int button = 0) {
    ui.mouse = at(x, y);
    ui.buttons[button] = true;
    frame();
  }
  void release(int button = 0) {
    ui.buttons[button] = false;
    frame();
  }
  // Down for one frame, up for the next.
  void key(ImGuiKey key) {
    ui.pressed_keys = {key};
    frame();
    frame();
  }
  void click(float x, float y, int button = 0) {
    press(x, y, button);
    release(button);
  }
  // Press at the first point, move through the others, release at the last; one point is a
  // click.
  void drag(std::span<const ImVec2> path, int button = 0) {
    press(path.front().x, path.front().y, button);
    for (const ImVec2& p : path.subspan(1)) move(p.x, p.y);
    release(button);
  }
  void drag(std::initializer_list<ImVec2> path, int button = 0) { drag(std::span(path.begin(), path.end()), button); }
  // The select tool with a red block selected, on an image of the given colour.
  void select_red_block(std::uint32_t width, std::uint32_t height, SelectionRect block, Rgba background = WHITE) {
    use_image(width, height, background);
    app.tools.tool = Tool::Select;
    app.document.clear_region(block.left, block.top, block.width, block.height, RED);
    app.edit.selection.rect = block;
  }

  // Dereferences the canvas texture, so a frame that drew an image must have run first. The cast
  // to a reference throws std::bad_cast if the texture is of another type.
  FakeTexture& texture() { return dynamic_cast<FakeTexture&>(*app.canvas_texture); }

  // The canvas image as this frame drew it: quads in screen points with their texture
  // coordinates.
  struct Quad {
    ImVec2 min, max, uv_min, uv_max;
  };
  std::vector<Quad> image_quads() {
    std::vector<Quad> quads;
    const auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture().id()));
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList& list = *data->CmdLists[l];
      for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.TextureId != id) continue;
        // AddImage: four corners from the top-left, clockwise; six indices.
        for (unsigned i = 0; i < cmd.ElemCount; i += 6) {
          const ImDrawVert* v = &list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[cmd.IdxOffset + i])];
          quads.push_back({v[0].pos, v[2].pos, v[0].uv, v[2].uv});
        }
      }
    }
    return quads;
  }
  // The texel nearest filtering samples at p, from the quad under p; none outside them all.
  std::optional<Rgba> shown_at(ImVec2 p, const std::vector<Quad>& quads) {
    for (const Quad& q : quads) {
      if (p.x < q.min.x || p.y < q.min.y || p.x >= q.max.x || p.y >= q.max.y) continue;
      const float u = q.uv_min.x + (p.x - q.min.x) / (q.max.x - q.min.x) * (q.uv_max.x - q.uv_min.x);
      const float v = q.uv_min.y + (p.y - q.min.y) / (q.max.y - q.min.y) * (q.uv_max.y - q.uv_min.y);
      return texture().texel(static_cast<std::uint32_t>(u * static_cast<float>(texture().width())),
                             static_cast<std::uint32_t>(v * static_cast<float>(texture().height())));
    }
    return std::nullopt;
  }
  // Pixels all over the window, its corners and the image's: each shows where the whole
  // image drawn as one quad from the origin put it, in its colour.
  void expect_shows_document() {
    constexpr std::int64_t T = ImageDocument::TILE_SIZE;
    const std::vector<Quad> quads = image_quads();
    const ImRect visible = ImGui::FindWindowByName("central")->ClipRect;
    const float s = scale();
    const ImVec2 o = origin();
    std::vector<std::pair<std::int64_t, std::int64_t>> pixels = {
        {0, 0}, {app.document.width() - 1, app.document.height() - 1}, {T - 1, T}, {T, T - 1}};
    for (float y = visible.Min.y; y < visible.Max.y; y += 17.0f) {
      for (float x = visible.Min.x; x < visible.Max.x; x += 23.0f) {
        pixels.emplace_back(static_cast<std::int64_t>(std::floor((x - o.x) / s)),
                            static_cast<std::int64_t>(std::floor((y - o.y) / s)));
      }
    }
    int wrong = 0;
    for (const auto& [x, y] : pixels) {
      if (x < 0 || y < 0 || x >= app.document.width() || y >= app.document.height()) continue;
      // The centre of the pixel as one quad over the whole image maps it.
      const ImVec2 centre(o.x + static_cast<float>((static_cast<double>(x) + 0.5) * s),
                          o.y + static_cast<float>((static_cast<double>(y) + 0.5) * s));
      if (!visible.Contains(centre)) continue;
      const std::optional<Rgba> shown = shown_at(centre, quads);
      const Rgba expected = pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      if (shown != expected && ++wrong <= 3) {
        ADD_FAILURE() << "pixel " << x << "," << y << " at " << centre.x << "," << centre.y
                      << (shown ? " shows another colour" : " is not drawn");
      }
    }
    for (const Quad& q : quads) {
      EXPECT_TRUE(q.min.x >= o.x && q.min.y >= o.y && q.max.x <= o.x + app.document.width() * s &&
                  q.max.y <= o.y + app.document.height() * s)
          << "a quad beyond the image";
    }
  }
  ImGuiWindow* editor_window() { return ImGui::FindWindowByName(EDITOR_WINDOW); }
  // The text tool clicked at (10, 10) of a white 200 x 150 image, with the text remembered
  // from before; the editor's field has the keyboard.
  void open_text_editor(const char* remembered) {
    use_image(200, 150);
    app.tools.tool = Tool::Text;
    app.last_text = remembered;
    click(10, 10);
    frame();
    frame();
  }
  // The same with nothing remembered, and the text typed into the field.
  void type_into_a_new_editor(const char* text) {
    open_text_editor("");
    ui.typed = text;
    frame();
  }
  // Hovers the item until found, then clicks it.
  void click_item(ImGuiWindow* window, const std::string& label, std::optional<int> index = std::nullopt) {
    ASSERT_NE(window, nullptr);
    const auto position =
        ui.find_item(window, ImGuiFrames::item_id(window, label.c_str(), index), [this] { layout(); });
    ASSERT_TRUE(position) << label;
    ui.buttons[0] = true;
    frame();
    ui.buttons[0] = false;
    frame();
  }
};

// ---------------------------------------------------------------------------------------
// View and coordinates

TEST(CanvasView, ScaleFollowsZoomAndDeviceWithinLimits) {
  struct Case {
    float zoom, device, scale;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The scale is the limited zoom divided by the device scale: 3 / 2 = 1.5. A zoom that is NaN or
  // infinite counts as 1, so infinity does not end up at MAX_ZOOM; a device scale that is zero,
  // negative or NaN counts as 1 too.
  const Case cases[] = {
      {1.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 2.0f},  {20.0f, 1.0f, MAX_ZOOM}, {0.1f, 1.0f, MIN_ZOOM},
      {nan, 1.0f, 1.0f},  {inf, 1.0f, 1.0f},   {1.0f, 2.0f, 0.5f},      {3.0f, 2.0f, 1.5f},
      {1.0f, 0.0f, 1.0f}, {1.0f, -2.0f, 1.0f}, {1.0f, nan, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(canvas::view_scale(c.zoom, c.device), c.scale) << c.zoom << " on " << c.device;
  }
  // An empty document still gets its margin.
  const auto view = canvas::View::at(ImVec2(5, 5), 0, 0, 1.0f, 1.0f);
  EXPECT_EQ(view.canvas_size.x, 2 * canvas::MARGIN);
  EXPECT_EQ(view.canvas_size.y, 2 * canvas::MARGIN);
}

// A tool acts on the pixel whose square holds the pointer; a drag that places a boundary
// between pixels takes the nearest one.
TEST(CanvasView, ScreenPositionsMapToThePixelUnderThemOrTheNearestBoundary) {
  const ImVec2 origin(14, 14);
  struct Case {
    ImVec2 position;
    float scale;
    std::optional<Point> pixel, boundary;
    Point selection;  // in a 10 x 8 image
    Point resize;
  };
  const Case cases[] = {
      {ImVec2(14.98f, 14), 2.0f, Point{0, 0}, Point{0, 0}, Point{0, 0}, Point{1, 1}},  // 0.49 of a pixel
      {ImVec2(15.0f, 14), 2.0f, Point{0, 0}, Point{1, 0}, Point{1, 0}, Point{1, 1}},   // half a pixel
      {ImVec2(15.98f, 14), 2.0f, Point{0, 0}, Point{1, 0}, Point{1, 0}, Point{1, 1}},
      {ImVec2(16.0f, 14), 2.0f, Point{1, 0}, Point{1, 0}, Point{1, 0}, Point{1, 1}},  // the next pixel's edge
      // 800 %: 7.2 points into pixel (10, 3), the status bar's pixel, nearer the boundaries after it.
      {ImVec2(101.2f, 45.2f), 8.0f, Point{10, 3}, Point{11, 4}, Point{10, 4}, Point{11, 4}},
      {ImVec2(13.9f, 20), 1.0f, std::nullopt, std::nullopt, Point{0, 6}, Point{1, 6}},  // left of the image
      {ImVec2(12.0f, 20), 8.0f, std::nullopt, std::nullopt, Point{0, 1}, Point{1, 1}},  // a quarter pixel left
      {ImVec2(40, 13.0f), 1.0f, std::nullopt, std::nullopt, Point{10, 0}, Point{26, 1}},
      {ImVec2(114, 64), 1.0f, Point{100, 50}, Point{100, 50}, Point{10, 8},
       Point{100, 50}},  // beyond: not clipped here
      {ImVec2(19, 19), 0.5f, Point{10, 10}, Point{10, 10}, Point{10, 8}, Point{10, 10}},
      {ImVec2(19.25f, 19.75f), 0.5f, Point{10, 11}, Point{11, 12}, Point{10, 8}, Point{11, 12}},  // 50 %
      {ImVec2(15.2f, 16.1f), 0.25f, Point{4, 8}, Point{5, 8}, Point{5, 8}, Point{5, 8}},          // 25 %
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.position.x << "," << c.position.y << " at " << c.scale);
    EXPECT_EQ(canvas::pixel_point(c.position, origin, c.scale), c.pixel);
    EXPECT_EQ(canvas::boundary_point(c.position, origin, c.scale), c.boundary);
    EXPECT_EQ(canvas::selection_point(c.position, origin, c.scale, 10, 8), c.selection);
    EXPECT_EQ(canvas::canvas_resize_point(c.position, origin, c.scale), c.resize);
  }
  EXPECT_EQ(canvas::pixel_point(ImVec2(1e12f, 14), origin, 1.0f), (Point{INT32_MAX, 0}));
  EXPECT_EQ(canvas::boundary_point(ImVec2(1e12f, 14), origin, 1.0f), (Point{INT32_MAX, 0}));
}

TEST_F(CanvasTest, PickerClicksAddressThePixelUnderThePointerAtEveryZoomAndDeviceScale) {
  use_image(4, 1);
  const Rgba colors[] = {RED, GREEN, BLUE, WHITE};
  for (std::uint32_t x = 0; x < 4; ++x) app.document.clear_region(x, 0, 1, 1, colors[x]);
  app.tools.tool = Tool::ColorPicker;
  struct Case {
    float zoom, device, points;  // points right of the image origin
    Rgba picked;                 // as stored in the image
  };
  // ImGui keeps the pointer in whole points.
  const Case cases[] = {
      {2.0f, 1.0f, 1.0f, RED},     // half a pixel
      {2.0f, 1.0f, 2.0f, GREEN},   // the next pixel's edge
      {8.0f, 1.0f, 7.0f, RED},     // 0.875 of a pixel
      {8.0f, 1.0f, 8.0f, GREEN},   // the next pixel's edge
      {8.0f, 1.0f, 23.0f, BLUE},   // 2.875 pixels
      {1.0f, 2.0f, 1.0f, BLUE},    // zoom 1 on a 2x display: one pixel per half point
      {0.5f, 1.0f, 1.0f, BLUE},    // two pixels a point
      {20.0f, 1.0f, 8.0f, GREEN},  // drawn at 8
      {20.0f, 1.0f, 15.0f, GREEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.points << " points at zoom " << c.zoom << " on " << c.device);
    app.view.zoom = c.zoom;
    shell.scale = c.device;
    app.tools.primary_color = Color::from(BLACK);
    ui.mouse = ImVec2(canvas::MARGIN + c.points, canvas::MARGIN);
    ui.buttons[0] = true;
    frame();
    release();
    EXPECT_EQ(app.tools.primary_color, Color::from(c.picked));
  }
}

// ---------------------------------------------------------------------------------------
// Texture

TEST_F(CanvasTest, AStrokeUploadsOnlyTheTilesItChanged) {
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  // Three by two tiles, so the first frame has six to upload and each later upload can be assigned
  // to one of them.
  use_image(3 * T, 2 * T);
  const std::uint64_t textures = shell.textures_created;
  move(-10, -10);
  ASSERT_TRUE(app.canvas_texture);
  EXPECT_EQ(texture().uploads.size(), 6u);
  EXPECT_EQ(shell.textures_created, textures + 1);

  texture().uploads.clear();
  // The first move covers 6 points, which is enough to start the drag. The press and the release
  // draw nothing, which leaves the two moves as drawing frames.
  drag({ImVec2(T + 10, 4), ImVec2(T + 10, 10), ImVec2(T + 20, 10)});
  // Two drawing frames inside tile (1, 0); each frame shows its own pixels.
  ASSERT_EQ(texture().uploads.size(), 2u);
  for (const auto& upload : texture().uploads) {
    EXPECT_EQ(upload.x, T);
    EXPECT_EQ(upload.y, 0u);
  }
  EXPECT_EQ(shell.textures_created, textures + 1);

  // A change of size needs a new texture, made on the next frame.
  app.resize_by_percent(50);
  // Halving 3 x 2 tiles gives 3 * 64 / 2 = 96 pixels across, which the old texture does not match.
  move(0, 0);
  EXPECT_EQ(shell.textures_created, textures + 2);
  EXPECT_EQ(app.canvas_texture->width(), 3 * T / 2);
}

// A 6000 x 4000 photo at zoom 1 in the 1100 x 760 window, whose clip rectangle runs from
// (1, 1) to (1099, 759): it shows image pixels 0 ... 1084 across and 0 ... 744 down, tiles
// 0 ... 16 and 0 ... 11. With a tile of margin that is 18 x 13 of the 94 x 63 tiles.
struct BigCanvasTest : CanvasTest {
  static constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  // Replaces the base SetUp without calling it, so the photo is in place before the first frame.
  // The tests count textures from zero, and a frame with another image first could add one.
  void SetUp() override {
    // Built once and shared by the tests of this fixture, as a patterned image of 24 million
    // pixels is costly to make.
    static const ImageDocument photo = patterned_document(6000, 4000);
    app.replace_document(photo);
    frame();
  }
  // Takes the list and leaves an empty one, so each call counts the uploads since the previous
  // call or clear. Calling it twice in a row gives 0 the second time.
  std::size_t uploads() { return std::exchange(texture().uploads, {}).size(); }
};

TEST_F(BigCanvasTest, OnlyTheTilesInViewAndAMarginAreUploadedIntoATextureOfTheViewsSize) {
  EXPECT_EQ(shell.textures_created, 1u);
  // Room for 22 x 16 tiles: what the window can show at any scroll position.
  EXPECT_EQ(texture().width(), 22 * T);
  EXPECT_EQ(texture().height(), 16 * T);
  // Tiles 0 ... 16 and 0 ... 11 gain a margin tile on the right and at the bottom alone, as there
  // is nothing left of or above tile 0: 18 x 13 = 234 uploads.
  ASSERT_EQ(texture().uploads.size(), 18u * 13u);
  for (const auto& upload : texture().uploads) {
    EXPECT_TRUE(upload.x < 18 * T && upload.y < 13 * T && upload.w == T && upload.h == T)
        << upload.x << "," << upload.y << " " << upload.w << "x" << upload.h;
  }
  expect_shows_document();
  texture().uploads.clear();
  // Nothing changed between the frames, so a second one must not upload again.
  frame();
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(BigCanvasTest, ScrollingUploadsTheTilesItBringsIntoViewAndNoNewTexture) {
  struct Step {
    ImVec2 scroll;
    std::size_t uploads;
    const char* why;
  };
  // The steps build on each other, so their order matters. Scrolled by 100, the window shows
  // pixels 87 ... 1184, tiles 1 ... 18, with the margin 0 ... 19; 0 ... 17 are held already,
  // leaving 2 columns of 13 rows. The last two steps work because columns 46 ... 66 are 21 in
  // number and the texture has room for 22, so fetching column 46 does not push out 66.
  const Step steps[] = {
      {ImVec2(3, 3), 0, "a few pixels: the same tiles"},
      {ImVec2(100, 0), 2 * 13, "tiles 0 ... 19 across: two new columns"},
      {ImVec2(100, 200), 20 * 3, "tiles 1 ... 15 down: three new rows"},
      {ImVec2(3100, 2000), 20 * 14, "far away, tiles 47 ... 66 x 30 ... 43: slots wrap on both axes"},
      {ImVec2(3036, 2000), 14, "one tile back: one column"},
      {ImVec2(3100, 2000), 0, "and forth again: still held"},
  };
  texture().uploads.clear();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    scroll = step.scroll;
    frame();
    // ImGui limits a scroll that goes beyond the content. If that happened, the tile counts would
    // belong to another place, so the test stops here.
    ASSERT_EQ(ImGui::FindWindowByName("central")->Scroll.x, step.scroll.x);
    ASSERT_EQ(ImGui::FindWindowByName("central")->Scroll.y, step.scroll.y);
    EXPECT_EQ(uploads(), step.uploads);
    EXPECT_EQ(shell.textures_created, 1u);
    expect_shows_document();
  }
  // Tiles take their slots modulo the texture's 22 x 16. Columns 47 ... 66 run over its end at 66
  // = 3 * 22 and rows 30 ... 43 at 32 = 2 * 16, so the view falls into 2 x 2 pieces.
  EXPECT_EQ(image_quads().size(), 4u);
}

TEST_F(BigCanvasTest, EditsOnScreenUploadTheirTileAndOffScreenOnesWaitUntilScrolledTo) {
  texture().uploads.clear();
  edit_pixel(500, 300, RED);
  frame();
  ASSERT_EQ(texture().uploads.size(), 1u);
  EXPECT_EQ(texture().uploads[0].x, 7 * T);
  EXPECT_EQ(texture().uploads[0].y, 4 * T);
  expect_shows_document();
  EXPECT_EQ(shown_at(at(500.5f, 300.5f), image_quads()), RED);

  texture().uploads.clear();
  edit_pixel(5000, 3000, RED);
  frame();
  EXPECT_EQ(uploads(), 0u);
  scroll = ImVec2(4500, 2700);
  frame();
  EXPECT_GT(uploads(), 0u);
  EXPECT_EQ(shown_at(at(5000.5f, 3000.5f), image_quads()), RED);
  expect_shows_document();

  // A pencil stroke inside one tile where the window now is: each drawing frame uploads it.
  app.tools.set_stroke_size(1);
  const std::uint32_t row = 2900;
  drag({ImVec2(4680, row), ImVec2(4700, row), ImVec2(4720, row)});
  EXPECT_EQ(pixel(4710, row), BLACK);
  EXPECT_EQ(texture().uploads.size(), 2u);
  for (const auto& upload : texture().uploads) EXPECT_EQ(upload.y, row / T % 16 * T);
  expect_shows_document();
  EXPECT_EQ(shell.textures_created, 1u);
}

TEST_F(BigCanvasTest, TheImageIsWhereItWasAtEveryZoomAndDeviceScale) {
  struct Case {
    float zoom, device;
    ImVec2 scroll;
  };
  const Case cases[] = {
      {1.0f, 1.0f, ImVec2(0, 0)},       {2.0f, 1.0f, ImVec2(5000, 3000)}, {8.0f, 1.0f, ImVec2(20011, 13007)},
      {3.0f, 2.0f, ImVec2(4321, 2345)}, {1.5f, 1.0f, ImVec2(777, 555)},   {0.5f, 1.0f, ImVec2(1200, 900)},
      {0.25f, 1.0f, ImVec2(300, 200)},  {1.0f, 2.0f, ImVec2(1000, 700)},  {0.25f, 2.0f, ImVec2(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "zoom " << c.zoom << " on " << c.device);
    app.view.zoom = c.zoom;
    shell.scale = c.device;
    scroll = c.scroll;
    // The window learns its new content size in the first frame and scrolls in the second.
    frame();
    frame();
    expect_shows_document();
    EXPECT_LE(texture().width(), app.document.width());
    EXPECT_LE(texture().height(), app.document.height());
    texture().uploads.clear();
  }
  // At zoom 0.25 on a display of two pixels per point the whole image is in view.
  EXPECT_EQ(texture().width(), app.document.width());
  EXPECT_EQ(texture().height(), app.document.height());

  // Back at zoom 1 a texture the view's size takes over.
  app.view.zoom = 1.0f;
  shell.scale = 1.0f;
  frame();
  EXPECT_EQ(texture().width(), 22 * T);
  EXPECT_EQ(texture().height(), 16 * T);
  expect_shows_document();
}

TEST_F(CanvasTest, ASmallImageIsOneQuadAndZoomedOutIsUploadedOnce) {
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  app.replace_document(patterned_document(2000, 1500));
  app.view.zoom = 0.25f;
  frame();
  EXPECT_EQ(texture().width(), 2000u);
  EXPECT_EQ(texture().height(), 1500u);
  EXPECT_EQ(texture().uploads.size(), std::size_t{2000 / T + 1} * (1500 / T + 1));
  const auto quads = image_quads();
  ASSERT_EQ(quads.size(), 1u);
  const auto xy = [](ImVec2 v) { return std::pair(v.x, v.y); };
  EXPECT_EQ(xy(quads[0].min), std::pair(canvas::MARGIN, canvas::MARGIN));
  EXPECT_EQ(xy(quads[0].max), std::pair(canvas::MARGIN + 500, canvas::MARGIN + 375));
  EXPECT_EQ(xy(quads[0].uv_min), std::pair(0.0f, 0.0f));
  EXPECT_EQ(xy(quads[0].uv_max), std::pair(1.0f, 1.0f));
  expect_shows_document();

  // Zoom 1 shows part of it, all of which the texture already holds.
  const std::uint64_t textures = shell.textures_created;
  texture().uploads.clear();
  frame();
  app.view.zoom = 1.0f;
  frame();
  EXPECT_EQ(texture().uploads.size(), 0u);
  EXPECT_EQ(shell.textures_created, textures);
  expect_shows_document();
}

// ---------------------------------------------------------------------------------------
// Tool gestures

TEST_F(CanvasTest, APencilStrokeOverThreeFramesIsOneUndoStep) {
  use_image(40, 30);
  move(30, 25);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_None);  // the glyph replaces the cursor
  press(10, 4);
  EXPECT_TRUE(app.undo_stack.empty());  // no drag yet
  move(10, 10);                         // past the drag threshold: the stroke starts at the press
  move(14, 10);
  move(20, 10);
  release();

  auto expected = ImageDocument::blank(40, 30, WHITE);
  expected.draw_line_sized(10, 4, 10, 10, BLACK, 4);
  expected.draw_line_sized(10, 10, 14, 10, BLACK, 4);
  expected.draw_line_sized(14, 10, 20, 10, BLACK, 4);
  EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
  EXPECT_EQ(active_tab().document.to_rgba(), expected.to_rgba());
  EXPECT_EQ(app.undo_stack.size(), 1u);
  EXPECT_FALSE(app.edit.drag_start);
  EXPECT_FALSE(app.edit.last_point);
  app.undo();
  EXPECT_EQ(app.document.to_rgba(), ImageDocument::blank(40, 30, WHITE).to_rgba());

  app.tools.tool = Tool::Select;
  move(30, 25);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

// Over the image the pencil, the eraser and the fill tool draw their glyph instead of the
// system cursor; the other tools keep the cursor, and beside the image every tool does.
TEST_F(CanvasTest, OnlyThePencilEraserAndFillShowAGlyphOverTheImage) {
  const auto glyph_drawn = [] {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col == canvas::GLYPH_COLOR) return true;
      }
    }
    return false;
  };
  use_image(40, 30);
  for (const canvas::ToolEntry* entry : canvas::tool_table()) {
    const Tool tool = entry->tool;
    SCOPED_TRACE(::testing::Message() << "tool " << int(tool.kind) << " shape " << int(tool.shape));
    const bool glyph = tool == Tool::Pencil || tool == Tool::Eraser || tool == Tool::Fill;
    app.tools.tool = tool;
    move(20, 15);
    EXPECT_EQ(ImGui::GetMouseCursor() == ImGuiMouseCursor_None, glyph);
    EXPECT_EQ(glyph_drawn(), glyph);
    move(-8, 15);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
    EXPECT_FALSE(glyph_drawn());
  }
}

TEST_F(CanvasTest, StrokesLeavingTheImageJoinWhereTheyComeBack) {
  use_image(40, 30);
  app.tools.set_stroke_size(1);
  drag({ImVec2(5, 5), ImVec2(5, 12), ImVec2(-6, 12), ImVec2(20, 20)});
  auto expected = ImageDocument::blank(40, 30, WHITE);
  expected.draw_line_sized(5, 5, 5, 12, BLACK, 1);
  expected.draw_line_sized(5, 12, 20, 20, BLACK, 1);
  EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
}

// Every drawing gesture starts at the press, however far the pointer had travelled when the
// drag was recognised, and is one history step even when it first crosses the threshold
// off the image.
TEST_F(CanvasTest, DrawingGesturesStartWhereTheButtonWentDown) {
  struct Case {
    const char* name;
    Tool tool;
    std::vector<ImVec2> path;
    std::function<void(ImageDocument&)> draw;
  };
  const Case cases[] = {
      {"a quick line in one frame",
       Tool::Shape(ShapeKind::Line),
       {{2, 2}, {30, 20}},
       [](ImageDocument& d) { d.draw_line_sized(2, 2, 30, 20, BLACK, 1); }},
      {"a quick pencil stroke in one frame",
       Tool::Pencil,
       {{3, 3}, {25, 3}},
       [](ImageDocument& d) { d.draw_line_sized(3, 3, 25, 3, BLACK, 1); }},
      {"a rectangle",
       Tool::Shape(ShapeKind::Rectangle),
       {{4, 5}, {20, 15}, {30, 25}},
       [](ImageDocument& d) { d.draw_rectangle_sized(4, 5, 30, 25, BLACK, 1); }},
      {"a pencil press whose drag is seen off the image",
       Tool::Pencil,
       {{2, 10}, {-8, 10}, {12, 10}},
       [](ImageDocument& d) { d.draw_line_sized(2, 10, 12, 10, BLACK, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_image(40, 30);
    app.undo_stack.clear();
    app.tools.tool = c.tool;
    app.tools.set_stroke_size(1);
    drag(c.path);
    auto expected = ImageDocument::blank(40, 30, WHITE);
    c.draw(expected);
    EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
    EXPECT_EQ(app.undo_stack.size(), 1u);
  }

  // Pressed left of the image and dragged onto it: the stroke still has its history step.
  use_image(40, 30);
  app.undo_stack.clear();
  app.tools.tool = Tool::Pencil;
  drag({ImVec2(-6, 10), ImVec2(-2, 10), ImVec2(10, 10), ImVec2(20, 10)});
  EXPECT_EQ(app.undo_stack.size(), 1u);
  app.undo();
  EXPECT_EQ(app.document.to_rgba(), ImageDocument::blank(40, 30, WHITE).to_rgba());
}

TEST_F(CanvasTest, TheEraserStampsAtLeastSixPixelsAndOutlinesThatSquare) {
  use_image(40, 30, RED);
  app.tools.tool = Tool::Eraser;
  app.tools.set_stroke_size(2);
  app.tools.secondary_color = Color::from(BLUE);
  move(20, 15);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_None);
  drag({ImVec2(20, 9), ImVec2(20, 15)});
  for (std::uint32_t y = 0; y < 30; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      const bool inside = x >= 18 && x <= 23 && y >= 7 && y <= 18;  // from the press at y 9
      ASSERT_EQ(pixel(x, y), inside ? BLUE : RED) << x << "," << y;
    }
  }
  // The hover outline is the same square, clamped into the image.
  EXPECT_EQ(canvas::eraser_outline(20, 15, 2, 40, 30), (SelectionRect{18, 13, 6, 6}));
  EXPECT_EQ(canvas::eraser_outline(0, 0, 9, 40, 30), (SelectionRect{0, 0, 5, 5}));
  EXPECT_EQ(canvas::eraser_outline(0, 0, 9, 0, 30), std::nullopt);
}

TEST_F(CanvasTest, ClicksAndShortDragsOfTheClickTools) {
  struct Case {
    const char* name;
    Tool tool;
    std::vector<ImVec2> path;  // one point: a click
    std::size_t snapshots;
    bool changed;
    float zoom;
  };
  const Case cases[] = {
      {"fill click inside fills", Tool::Fill, {ImVec2(5, 5)}, 1, true, 1.0f},
      {"fill click left of the image does nothing", Tool::Fill, {ImVec2(-3, 5)}, 0, false, 1.0f},
      {"fill click below the image fills nothing after a snapshot", Tool::Fill, {ImVec2(5, 23)}, 1, false, 1.0f},
      {"fill drag: one snapshot, no change", Tool::Fill, {ImVec2(5, 5), ImVec2(15, 5)}, 1, false, 1.0f},
      {"pencil press without a drag draws nothing", Tool::Pencil, {ImVec2(5, 5)}, 0, false, 1.0f},
      {"magnifier click in the margin zooms in", Tool::Magnifier, {ImVec2(-10, -10)}, 0, false, 1.1f},
      {"magnifier click on the image zooms in", Tool::Magnifier, {ImVec2(3, 3)}, 0, false, 1.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_image(30, 20);
    app.view.zoom = 1.0f;
    app.tools.tool = c.tool;
    app.tools.primary_color = Color::from(BLUE);
    const auto before = app.document.to_rgba();
    drag(c.path);
    EXPECT_EQ(app.undo_stack.size(), c.snapshots);
    EXPECT_EQ(app.document.to_rgba() != before, c.changed);
    EXPECT_FLOAT_EQ(app.view.zoom, c.zoom);
    if (c.changed) {
      EXPECT_EQ(pixel(29, 19), BLUE);
    }
  }
}

// Above 100 % a pointer in the right half of a pixel is nearer the boundary after it; every
// tool still acts on the pixel under it, the one the status bar names, at every zoom.
TEST_F(CanvasTest, EveryToolActsOnThePixelTheStatusBarNames) {
  through_workspace = true;
  frame();
  // 0.9 of a pixel into pixels (12, 16) and (40, 32), as near as the pointer's whole points
  // come: at 200 % half a pixel in, at 25 % the pixel at the point.
  const ImVec2 a(12.9f, 16.9f);
  const ImVec2 b(40.9f, 32.9f);
  struct Case {
    const char* name;
    Tool tool;
    bool drag;                                   // from a to b; otherwise a click at a
    std::function<void(ImageDocument&)> before;  // of the white image; none: nothing
    std::function<void(ImageDocument&)> after;   // what the gesture draws
  };
  const auto red_dot = [](ImageDocument& d) { d.clear_region(12, 16, 1, 1, RED); };
  const Case cases[] = {
      {"pencil", Tool::Pencil, true, {}, [](ImageDocument& d) { d.draw_line_sized(12, 16, 40, 32, BLACK, 1); }},
      {"eraser", Tool::Eraser, true, {}, [](ImageDocument& d) { d.draw_line_sized(12, 16, 40, 32, BLUE, 6); }},
      {"line",
       Tool::Shape(ShapeKind::Line),
       true,
       {},
       [](ImageDocument& d) { d.draw_line_sized(12, 16, 40, 32, BLACK, 1); }},
      {"arrow",
       Tool::Shape(ShapeKind::Arrow),
       true,
       {},
       [](ImageDocument& d) { canvas::draw_arrow_sized(d, 12, 16, 40, 32, BLACK, 1); }},
      {"rectangle",
       Tool::Shape(ShapeKind::Rectangle),
       true,
       {},
       [](ImageDocument& d) { d.draw_rectangle_sized(12, 16, 40, 32, BLACK, 1); }},
      {"fill of a one-pixel area", Tool::Fill, false, red_dot,
       [](ImageDocument& d) { d.clear_region(12, 16, 1, 1, BLACK); }},
  };
  for (const float zoom : {8.0f, 2.0f, 1.0f, 0.5f, 0.25f}) {
    app.view.zoom = zoom;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " at zoom " << zoom);
      use_image(64, 64);
      app.tools.tool = c.tool;
      app.tools.set_stroke_size(1);
      app.tools.primary_color = Color::from(BLACK);
      app.tools.secondary_color = Color::from(BLUE);
      if (c.before) c.before(app.document);
      auto expected = app.document;
      c.after(expected);
      move(a.x, a.y);
      EXPECT_EQ(app.view.pointer_pixel, (Point{12, 16}));
      if (c.drag) {
        drag({a, b});
      } else {
        click(a.x, a.y);
      }
      EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
    }

    SCOPED_TRACE(::testing::Message() << "zoom " << zoom);
    use_image(64, 64);
    red_dot(app.document);
    app.tools.tool = Tool::ColorPicker;
    click(a.x, a.y);
    EXPECT_EQ(app.tools.primary_color, Color::from(RED));
    app.tools.tool = Tool::Text;
    click(a.x, a.y);
    ASSERT_TRUE(app.edit.text_edit);
    EXPECT_EQ(app.edit.text_edit->x, 12);
    EXPECT_EQ(app.edit.text_edit->y, 16);
    app.edit.text_edit.reset();
  }
}

// A colour taken with the picker is the image's own, straight: drawing with it writes it back
// exactly, a translucent one included, and a transparent one paints transparency.
TEST_F(CanvasTest, APickedColourIsDrawnAsItWasPicked) {
  struct Case {
    const char* name;
    Tool tool;
    std::function<void(ImageDocument&, Rgba)> draw;  // what a drag from (5, 5) to (30, 20) draws
  };
  const Case cases[] = {
      {"pencil", Tool::Pencil, [](ImageDocument& d, Rgba c) { d.draw_line_sized(5, 5, 30, 20, c, 1); }},
      {"line", Tool::Shape(ShapeKind::Line), [](ImageDocument& d, Rgba c) { d.draw_line_sized(5, 5, 30, 20, c, 1); }},
      {"oval", Tool::Shape(ShapeKind::Ellipse),
       [](ImageDocument& d, Rgba c) { d.draw_ellipse_sized(5, 5, 30, 20, c, 1); }},
      {"fill", Tool::Fill, [](ImageDocument& d, Rgba c) { d.flood_fill(5, 5, c); }},
  };
  for (const Rgba picked : {Rgba{200, 100, 50, 128}, Rgba{200, 100, 50, 0}, Rgba{12, 34, 56, 255}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " with alpha " << int{picked.a});
      use_image(40, 30);
      app.document.clear_region(0, 0, 1, 1, picked);
      app.tools.tool = Tool::ColorPicker;
      app.tools.set_stroke_size(1);
      click(0, 0);
      app.tools.tool = c.tool;
      auto expected = app.document;
      if (c.tool == Tool::Fill) {
        click(5, 5);
      } else {
        drag({ImVec2(5, 5), ImVec2(30, 20)});
      }
      c.draw(expected, picked);
      EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
    }
    SCOPED_TRACE(::testing::Message() << "text with alpha " << int{picked.a});
    auto expected = app.document;
    app.last_text = "Hi";
    app.stamp_text_sized(10, 8, 18);
    expected.draw_text_styled(10, 8, "Hi", paint_core::TextStyle{picked, 18, false, WHITE, false});
    EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
  }
}

TEST(CanvasShapes, ShapesAreDrawnAsDraggedWithShiftOnlyBendingLines) {
  struct Case {
    const char* name;
    Tool tool;
    Point end;
    bool fill, shift;
    std::function<void(ImageDocument&)> expected;
  };
  const auto line = Tool::Shape(ShapeKind::Line);
  const auto rect = Tool::Shape(ShapeKind::Rectangle);
  const auto oval = Tool::Shape(ShapeKind::Ellipse);
  // With Shift a line keeps its longer direction: (3, 10) becomes (0, 10). At (10, 10) both are
  // equal and the horizontal one wins, giving (10, 0). Rectangles and ellipses come out the same
  // with Shift or without.
  const Case cases[] = {
      {"line", line, {10, 10}, false, false, [](ImageDocument& d) { d.draw_line_sized(0, 0, 10, 10, RED, 2); }},
      {"line with Shift goes horizontal",
       line,
       {10, 10},
       false,
       true,
       [](ImageDocument& d) { d.draw_line_sized(0, 0, 10, 0, RED, 2); }},
      {"line with Shift goes vertical",
       line,
       {3, 10},
       false,
       true,
       [](ImageDocument& d) { d.draw_line_sized(0, 0, 0, 10, RED, 2); }},
      {"rectangle ignores Shift",
       rect,
       {10, 4},
       false,
       true,
       [](ImageDocument& d) { d.draw_rectangle_sized(0, 0, 10, 4, RED, 2); }},
      {"filled rectangle has no border",
       rect,
       {10, 4},
       true,
       false,
       [](ImageDocument& d) { d.fill_rectangle(0, 0, 10, 4, RED); }},
      {"ellipse", oval, {12, 8}, false, false, [](ImageDocument& d) { d.draw_ellipse_sized(0, 0, 12, 8, RED, 2); }},
      {"filled ellipse", oval, {12, 8}, true, true, [](ImageDocument& d) { d.fill_ellipse(0, 0, 12, 8, RED); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = ImageDocument::blank(16, 12, WHITE);
    auto expected = document;
    EXPECT_TRUE(canvas::commit_shape_drag_constrained(document, c.tool, 0, 0, c.end.first, c.end.second, RED, 2, c.fill,
                                                      c.shift));
    c.expected(expected);
    EXPECT_EQ(document.to_rgba(), expected.to_rgba());
  }
  auto document = ImageDocument::blank(16, 12, WHITE);
  // The return value says whether the tool was a shape. For any other it must be false and the
  // document must stay as it was.
  EXPECT_FALSE(canvas::commit_shape_drag_constrained(document, Tool::Pencil, 0, 0, 5, 5, RED, 2, false, false));
  EXPECT_EQ(document.to_rgba(), ImageDocument::blank(16, 12, WHITE).to_rgba());
}

TEST(CanvasShapes, ArrowHeadsGrowWithTheStrokeSize) {
  struct Case {
    std::uint32_t size;
    Point a, b;  // the wing ends, for a shaft along y = 6
  };
  // For sizes 1, 2 and 5 the wings end 3 + size pixels behind the tip at x 10 and 2.5 + size / 2
  // to either side of the shaft. Size 5 gives 8 back and 5 aside: (2, 11) and (2, 1). Size 0 gets
  // the head of size 1.
  const Case cases[] = {
      {0, {6, 9}, {6, 3}},
      {1, {6, 9}, {6, 3}},
      {2, {5, 10}, {5, 3}},  // 9.5 and 2.5: image coordinates round halves away from zero
      {5, {2, 11}, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto document = ImageDocument::blank(14, 14, WHITE);
    auto expected = document;
    canvas::draw_arrow_sized(document, 0, 6, 10, 6, RED, c.size);
    expected.draw_line_sized(0, 6, 10, 6, RED, c.size);
    // Both wings are drawn from the tip outwards, after the shaft.
    expected.draw_line_sized(10, 6, c.a.first, c.a.second, RED, c.size);
    expected.draw_line_sized(10, 6, c.b.first, c.b.second, RED, c.size);
    EXPECT_EQ(document.to_rgba(), expected.to_rgba());
  }
  // A zero-length arrow is its shaft alone.
  auto dot = ImageDocument::blank(5, 5, WHITE);
  auto expected = dot;
  canvas::draw_arrow_sized(dot, 2, 2, 2, 2, RED, 1);
  expected.draw_line_sized(2, 2, 2, 2, RED, 1);
  EXPECT_EQ(dot.to_rgba(), expected.to_rgba());
}

TEST_F(CanvasTest, AShapeDragDrawsOnceOnReleaseAtTheLastPointOnTheImage) {
  use_image(40, 30);
  app.tools.tool = Tool::Shape(ShapeKind::Arrow);
  app.tools.set_stroke_size(1);
  press(2, 2);
  move(2, 8);
  move(20, 8);
  EXPECT_EQ(app.document.to_rgba(), ImageDocument::blank(40, 30, WHITE).to_rgba());  // only a preview so far
  move(-5, 8);  // off the image: the last point stays
  const int repaints = shell.repaints;
  release();
  auto expected = ImageDocument::blank(40, 30, WHITE);
  canvas::draw_arrow_sized(expected, 2, 2, 20, 8, BLACK, 1);
  EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
  EXPECT_EQ(app.undo_stack.size(), 1u);
  EXPECT_GT(shell.repaints, repaints);
}

// ---------------------------------------------------------------------------------------
// Selection and canvas handles

TEST(CanvasHandles, HitTestsFindTheNearestHandleWithinReach) {
  const SelectionRect selection{20, 20, 10, 10};
  struct ScreenCase {
    float ox, oy, scale;
    std::optional<SelectionHandle> handle;
  };
  // Offsets are in points from the image origin. The handles sit 4 points diagonally outside the
  // corners, whatever the scale: at scale 2 the bottom-left corner is at (40, 60) and its handle
  // at (36, 64). A reach of 3 points on each axis includes (13, 19), whereas (11, 16) is 5 away.
  const ScreenCase screen[] = {
      {16, 16, 1.0f, SelectionHandle::TopLeft},  // 4 points outside the corner
      {13, 19, 1.0f, SelectionHandle::TopLeft},  // 3 points away on both axes
      {11, 16, 1.0f, std::nullopt},              // 5 points left of it: a rubber band
      {34, 34, 1.0f, SelectionHandle::BottomRight},
      {34, 16, 1.0f, SelectionHandle::TopRight},
      {36, 64, 2.0f, SelectionHandle::BottomLeft},
  };
  for (const ScreenCase& c : screen) {
    EXPECT_EQ(canvas::selection_resize_handle_at_screen_offset(selection, c.scale, c.ox, c.oy), c.handle)
        << c.ox << "," << c.oy;
  }
  // In image pixels, within 2 of a corner pixel; a 1 x 1 selection resolves ties to TopLeft.
  EXPECT_EQ(canvas::selection_resize_handle_hit(selection, 31, 18), SelectionHandle::TopRight);
  EXPECT_EQ(canvas::selection_resize_handle_hit(selection, 25, 25), std::nullopt);
  EXPECT_EQ(canvas::selection_resize_handle_hit(SelectionRect{5, 5, 1, 1}, 5, 5), SelectionHandle::TopLeft);

  struct CanvasCase {
    float ox, oy;
    std::optional<CanvasHandle> handle;
  };
  // The strips reach from 3 points inside the image's edge out into the margin: 97 counts as the
  // right edge of 100, while 115 is 15 points out and past the margin of 14. Below the image but
  // left of it, at (-2, 85), there is no handle.
  const CanvasCase bands[] = {
      {105, 40, CanvasHandle::Right}, {105, 85, CanvasHandle::Corner}, {50, 93, CanvasHandle::Bottom},
      {97, 40, CanvasHandle::Right},  {50, 77, CanvasHandle::Bottom},  {97, 77, CanvasHandle::Corner},
      {115, 40, std::nullopt},        {50, 50, std::nullopt},          {-2, 85, std::nullopt},
  };
  for (const CanvasCase& c : bands) {
    EXPECT_EQ(canvas::canvas_resize_handle_at_screen_offset(100, 80, 1.0f, c.ox, c.oy), c.handle)
        << c.ox << "," << c.oy;
  }
}

TEST(CanvasHandles, ResizeTargetsKeepTheOppositeCornerAndWithShiftTheAspect) {
  const SelectionRect start{10, 10, 20, 10};
  struct Case {
    SelectionHandle handle;
    Point to;
    SelectionRect anchored, aspect;
  };
  const Case cases[] = {
      {SelectionHandle::BottomRight, {15, 5}, {10, 10, 6, 1}, {10, 10, 6, 3}},
      {SelectionHandle::TopLeft, {5, 5}, {5, 5, 25, 15}, {0, 5, 30, 15}},
      {SelectionHandle::TopRight, {40, 15}, {10, 15, 31, 5}, {10, 4, 31, 16}},
      {SelectionHandle::BottomLeft, {0, 30}, {0, 10, 30, 21}, {0, 10, 30, 15}},
      {SelectionHandle::BottomRight, {0, 0}, {10, 10, 1, 1}, {10, 10, 2, 1}},
      {SelectionHandle::BottomRight, {500, 500}, {10, 10, 90, 90}, {10, 10, 90, 45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.handle) << " to " << c.to.first << "," << c.to.second);
    EXPECT_EQ(selection_resize_target_anchored(start, c.handle, c.to.first, c.to.second, 100, 100), c.anchored);
    EXPECT_EQ(selection_resize_target_preserving_aspect(start, c.handle, c.to.first, c.to.second, 100, 100), c.aspect);
  }
  // A start rectangle reaching outside the document (the image shrank under it) stays inside.
  EXPECT_EQ(selection_resize_target_preserving_aspect({40, 40, 30, 30}, SelectionHandle::BottomRight, 60, 60, 50, 50),
            (SelectionRect{40, 40, 10, 10}));
  EXPECT_EQ(selection_resize_target_preserving_aspect(start, SelectionHandle::TopLeft, 5, 5, 0, 0),
            (SelectionRect{10, 10, 1, 1}));
}

TEST(CanvasHandles, MovedBlocksDropWhollyInsideTheDocument) {
  const MovingSelection moving{ImageDocument::blank(10, 6, RED), {3, 2}, false};
  EXPECT_EQ(selection_target(100, 80, moving, 20, 30), (SelectionRect{17, 28, 10, 6}));
  EXPECT_EQ(selection_target(100, 80, moving, 1, 1), (SelectionRect{0, 0, 10, 6}));
  EXPECT_EQ(selection_target(100, 80, moving, 100, 80), (SelectionRect{90, 74, 10, 6}));
  EXPECT_EQ(selection_target(8, 4, moving, 5, 5), (SelectionRect{0, 0, 8, 4}));  // larger than the image
  EXPECT_EQ(selection_target(0, 4, moving, 5, 5), (SelectionRect{0, 0, 10, 6}));
}

TEST_F(CanvasTest, ARubberBandDragSelectsFromThePressToTheRelease) {
  use_image(40, 30);
  app.tools.tool = Tool::Select;
  drag({ImVec2(10, 10), ImVec2(16, 10), ImVec2(30, 20)});
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{10, 10, 21, 11}));
  EXPECT_TRUE(app.undo_stack.empty());
  // A click outside the selection ends it; the pixels stay.
  click(35, 25);
  EXPECT_FALSE(app.edit.selection.rect);
}

TEST_F(CanvasTest, MovingASelectionLeavesAHoleOrRestoresWhatAPasteCovered) {
  struct Case {
    const char* name;
    bool pasted;
    Rgba left_behind;
  };
  for (const Case& c : {Case{"ordinary selection", false, BLUE}, Case{"pasted selection", true, GREEN}}) {
    SCOPED_TRACE(c.name);
    use_image(40, 40, GREEN);
    app.tools.secondary_color = Color::from(BLUE);
    app.tools.tool = Tool::Select;
    if (c.pasted) {
      app.selection_clipboard = ImageDocument::blank(10, 10, RED);
      app.edit.selection.rect = SelectionRect{5, 5, 1, 1};
      app.paste_selection();
    } else {
      app.document.clear_region(5, 5, 10, 10, RED);
      app.edit.selection.rect = SelectionRect{5, 5, 10, 10};
    }
    const std::size_t snapshots = app.undo_stack.size();
    press(8, 8);
    move(14, 8);
    EXPECT_EQ(pixel(5, 5), c.left_behind);  // the hole is in the document at once
    EXPECT_TRUE(app.edit.selection.moving());
    move(28, 18);
    EXPECT_EQ(app.edit.selection.rect, (SelectionRect{25, 15, 10, 10}));
    move(60, 60);  // clamped inside the image
    EXPECT_EQ(app.edit.selection.rect, (SelectionRect{30, 30, 10, 10}));
    move(28, 18);
    release();
    EXPECT_FALSE(app.edit.selection.moving());
    EXPECT_EQ(app.edit.selection.rect, (SelectionRect{25, 15, 10, 10}));
    EXPECT_EQ(pixel(25, 15), RED);
    EXPECT_EQ(pixel(34, 24), RED);
    EXPECT_EQ(pixel(14, 14), c.left_behind);
    EXPECT_EQ(app.undo_stack.size(), snapshots + 1);
  }
}

TEST_F(CanvasTest, ResizingFromACornerHandleScalesTheLiftedPixels) {
  select_red_block(100, 100, SelectionRect{10, 10, 10, 10});
  press(24, 24);  // on the BottomRight handle, 4 points outside the corner
  move(30, 30);
  EXPECT_TRUE(app.edit.selection.resizing());
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{10, 10, 21, 21}));
  ui.shift = true;
  move(40, 30);  // the larger ratio wins and the aspect holds
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{10, 10, 31, 31}));
  ui.shift = false;
  move(30, 30);
  release();
  EXPECT_FALSE(app.edit.selection.resizing());
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{10, 10, 21, 21}));
  EXPECT_EQ(pixel(30, 30), RED);
  EXPECT_EQ(pixel(31, 31), WHITE);
  EXPECT_EQ(pixel(9, 9), WHITE);
  app.undo();
  EXPECT_EQ(pixel(19, 19), RED);
  EXPECT_EQ(pixel(20, 20), WHITE);
}

TEST_F(CanvasTest, ThePointerLeavingTheWindowMovesByRawMotion) {
  select_red_block(40, 40, SelectionRect{5, 5, 10, 10});
  press(8, 8);
  move(14, 8);
  ASSERT_EQ(app.edit.selection.rect, (SelectionRect{11, 5, 10, 10}));
  ui.mouse.reset();
  // Zoom 2 on a 2x display keeps one point per image pixel; the motion is in physical pixels.
  shell.scale = 2.0f;
  app.view.zoom = 2.0f;
  shell.motion = std::array<float, 2>{6.0f, 4.0f};
  frame();
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{14, 7, 10, 10}));
  EXPECT_EQ(app.edit.last_point, (Point{17, 10}));
  shell.motion.reset();
  release();
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{14, 7, 10, 10}));
  EXPECT_EQ(pixel(14, 7), RED);
}

TEST_F(CanvasTest, TheCanvasResizesFromItsMarginAndUndoesInOneStep) {
  use_image(100, 80);
  app.tools.secondary_color = Color::from(RED);
  move(105, 40);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
  press(105, 40);
  move(120, 40);  // the drag starts: a canvas resize, and nothing else in this frame
  ASSERT_TRUE(app.edit.canvas_resize);
  EXPECT_EQ(app.edit.canvas_resize->target_size, (std::pair<std::uint32_t, std::uint32_t>{100, 80}));
  move(150, 40);
  EXPECT_EQ(app.edit.canvas_resize->target_size, (std::pair<std::uint32_t, std::uint32_t>{150, 80}));
  EXPECT_EQ(app.document.width(), 100u);  // nothing changes until the release
  release();
  EXPECT_FALSE(app.edit.canvas_resize);
  EXPECT_EQ(app.document.width(), 150u);
  EXPECT_EQ(app.document.height(), 80u);
  EXPECT_EQ(pixel(99, 79), WHITE);
  EXPECT_EQ(pixel(149, 0), RED);
  EXPECT_EQ(active_tab().document.width(), 150u);
  EXPECT_EQ(app.undo_stack.size(), 1u);
  app.undo();
  EXPECT_EQ(app.document.width(), 100u);

  // The corner dragged beyond the image origin asks for 1 x 1.
  drag({ImVec2(105, 85), ImVec2(90, 70), ImVec2(-20, -20)});
  EXPECT_EQ(app.document.width(), 1u);
  EXPECT_EQ(app.document.height(), 1u);
}

// A command given while a block is dragged (a key pressed before the button is let go)
// first puts the block down where it is, as letting go would, within the move's one
// history step; the rest of that drag moves nothing.
struct MidMoveTest : CanvasTest {
  // Green picture, a red block (20, 20)-(60, 50) selected.
  void select_block() {
    select_red_block(100, 80, SelectionRect{20, 20, 41, 31}, GREEN);
    app.tools.secondary_color = Color::from(BLUE);
  }
  // The block dragged 20 right and 10 down, the button still held.
  void drag_block_halfway() {
    select_block();
    press(30, 30);
    move(40, 30);
    move(50, 40);
    ASSERT_TRUE(app.edit.selection.moving());
    ASSERT_EQ(app.edit.selection.rect, (SelectionRect{40, 30, 41, 31}));
  }
  // The block at (40, 30), the hole where it was.
  void expect_block_moved() {
    EXPECT_EQ(pixel(40, 30), RED);
    EXPECT_EQ(pixel(80, 60), RED);
    EXPECT_EQ(pixel(81, 61), GREEN);
    EXPECT_EQ(pixel(20, 20), BLUE);
    EXPECT_EQ(pixel(39, 29), BLUE);
  }
  void expect_picture_before_the_move() {
    EXPECT_EQ(pixel(20, 20), RED);
    EXPECT_EQ(pixel(60, 50), RED);
    EXPECT_EQ(pixel(61, 51), GREEN);
    EXPECT_EQ(pixel(80, 60), GREEN);
  }
};

TEST_F(MidMoveTest, CommandsPutTheDraggedBlockDownWhereItIsFirst) {
  const EncodedImage black{"image/png",
                           ImageDocument::blank(3, 3, Rgba{0, 0, 0, 0}).encode(paint_core::ImageFormat::Png).value()};
  struct Case {
    const char* name;
    std::function<void(MidMoveTest&)> command;
    std::size_t own_steps;  // history steps the command itself adds
  };
  const Case cases[] = {
      {"select all", [](MidMoveTest& t) { t.app.handle_native_menu_command(NativeMenuCommand::SelectAllPaint); }, 0},
      {"paste selection",
       [](MidMoveTest& t) {
         t.app.selection_clipboard = ImageDocument::blank(2, 2, BLACK);
         t.app.handle_native_menu_command(NativeMenuCommand::PastePaintSelection);
       },
       1},
      {"paste from the clipboard",
       [&black](MidMoveTest& t) {
         t.desktop.offered = black;
         t.app.paste_clipboard_image();
       },
       1},
      {"cut",
       [](MidMoveTest& t) {
         t.app.handle_native_menu_command(NativeMenuCommand::CutPaintSelection);
         ASSERT_TRUE(t.app.selection_clipboard);
         EXPECT_EQ(t.app.selection_clipboard->pixel(0, 0), RED);  // the block, not what lay under it
       },
       1},
      {"rotate", [](MidMoveTest& t) { t.app.rotate_right(); }, 1},
      {"flip", [](MidMoveTest& t) { t.app.flip_vertical(); }, 1},
      {"crop", [](MidMoveTest& t) { t.app.crop_center(); }, 1},
      {"resize", [](MidMoveTest& t) { t.app.resize_by_percent(200); }, 1},
      {"a new tab and back",
       [](MidMoveTest& t) {
         t.app.open_new_tab();
         t.app.activate_tab(1);
       },
       0},
      {"save",
       [](MidMoveTest& t) {
         const TempDir folder;
         t.app.path = folder / "moved.png";
         t.app.handle_native_menu_command(NativeMenuCommand::SaveFile);
         auto saved = ImageDocument::open(folder / "moved.png");
         ASSERT_TRUE(saved);
         EXPECT_EQ(saved->pixel(40, 30), RED);  // the file holds the block, not the hole alone
         EXPECT_EQ(saved->pixel(20, 20), BLUE);
         EXPECT_FALSE(t.app.document.dirty());
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drag_block_halfway();
    c.command(*this);
    EXPECT_FALSE(app.edit.selection.moving());
    move(70, 60);
    release();
    EXPECT_EQ(app.undo_stack.size(), 1 + c.own_steps);
    for (std::size_t i = 0; i < c.own_steps; ++i) app.undo();
    expect_block_moved();
    app.undo();
    expect_picture_before_the_move();
  }
}

TEST_F(MidMoveTest, CopyTakesTheDraggedBlockAndTheMoveGoesOn) {
  drag_block_halfway();
  app.handle_native_menu_command(NativeMenuCommand::CopyPaintSelection);
  ASSERT_TRUE(app.selection_clipboard);
  EXPECT_EQ(app.selection_clipboard->width(), 41u);
  EXPECT_EQ(app.selection_clipboard->pixel(0, 0), RED);
  EXPECT_EQ(app.selection_clipboard->pixel(40, 30), RED);
  EXPECT_TRUE(app.edit.selection.moving());
  move(52, 42);
  release();
  EXPECT_EQ(app.edit.selection.rect, (SelectionRect{42, 32, 41, 31}));
  EXPECT_EQ(pixel(42, 32), RED);
  EXPECT_EQ(app.undo_stack.size(), 1u);
}

TEST_F(MidMoveTest, UndoTakesTheWholeMoveBackAndRedoBringsItAgain) {
  drag_block_halfway();
  app.undo();
  move(70, 60);
  release();
  expect_picture_before_the_move();
  app.redo();
  expect_block_moved();
}

TEST_F(MidMoveTest, AResizeInProgressIsPutDownAtItsSizeTooAndCopiedAsItWouldDrop) {
  select_block();
  press(65, 55);  // the BottomRight handle, 4 points outside the corner
  move(70, 60);
  move(75, 65);
  ASSERT_TRUE(app.edit.selection.resizing());
  ASSERT_EQ(app.edit.selection.rect, (SelectionRect{20, 20, 56, 46}));
  app.copy_selection();
  ASSERT_TRUE(app.selection_clipboard);
  EXPECT_EQ(app.selection_clipboard->width(), 56u);
  EXPECT_EQ(app.selection_clipboard->pixel(55, 45), RED);
  EXPECT_TRUE(app.edit.selection.resizing());
  app.select_all();
  move(90, 70);
  release();
  EXPECT_EQ(pixel(75, 65), RED);
  EXPECT_EQ(pixel(76, 66), GREEN);
  EXPECT_EQ(app.undo_stack.size(), 1u);
  app.undo();
  expect_picture_before_the_move();
}

// A selection's handle that lies over the canvas's margin bands (a selection touching the
// image's right or bottom edge) resizes the selection, not the canvas, and shows its own cursor.
TEST_F(CanvasTest, SelectionHandlesOverTheCanvasBandsResizeTheSelection) {
  struct Case {
    const char* name;
    std::optional<SelectionRect> selection;  // none: select all
    float zoom;
    SelectionHandle handle;
    ImVec2 to;  // image pixels
    SelectionRect resized;
  };
  const Case cases[] = {
      {"select all, bottom right", std::nullopt, 1.0f, SelectionHandle::BottomRight, {150, 110}, {0, 0, 151, 111}},
      {"select all, bottom right at 200 %",
       std::nullopt,
       2.0f,
       SelectionHandle::BottomRight,
       {150, 110},
       {0, 0, 151, 111}},
      {"select all, top left", std::nullopt, 1.0f, SelectionHandle::TopLeft, {50, 40}, {50, 40, 150, 110}},
      {"select all, top right", std::nullopt, 1.0f, SelectionHandle::TopRight, {150, 40}, {0, 40, 151, 110}},
      {"select all, bottom left", std::nullopt, 1.0f, SelectionHandle::BottomLeft, {50, 110}, {50, 0, 150, 111}},
      {"at the right edge, top right",
       SelectionRect{150, 50, 50, 50},
       1.0f,
       SelectionHandle::TopRight,
       {180, 70},
       {150, 70, 31, 30}},
      {"at the bottom edge, bottom left",
       SelectionRect{20, 100, 50, 50},
       1.0f,
       SelectionHandle::BottomLeft,
       {30, 120},
       {30, 100, 40, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_image(200, 150);
    app.view.zoom = c.zoom;
    if (c.selection) {
      app.tools.tool = Tool::Select;
      app.edit.selection.rect = c.selection;
    } else {
      app.select_all();
    }
    const SelectionRect s = *app.edit.selection.rect;
    const bool left = c.handle == SelectionHandle::TopLeft || c.handle == SelectionHandle::BottomLeft;
    const bool top = c.handle == SelectionHandle::TopLeft || c.handle == SelectionHandle::TopRight;
    // The handle's centre, 4 points diagonally outside its corner.
    const float reach = 4.0f / scale();
    const ImVec2 handle(left ? static_cast<float>(s.left) - reach : static_cast<float>(s.left + s.width) + reach,
                        top ? static_cast<float>(s.top) - reach : static_cast<float>(s.top + s.height) + reach);
    move(handle.x, handle.y);
    move(handle.x, handle.y);
    const bool rising = c.handle == SelectionHandle::TopRight || c.handle == SelectionHandle::BottomLeft;
    EXPECT_EQ(ImGui::GetMouseCursor(), rising ? ImGuiMouseCursor_ResizeNESW : ImGuiMouseCursor_ResizeNWSE);
    press(handle.x, handle.y);
    move(c.to.x, c.to.y);
    EXPECT_FALSE(app.edit.canvas_resize);
    EXPECT_TRUE(app.edit.selection.resizing());
    release();
    EXPECT_EQ(app.document.width(), 200u);
    EXPECT_EQ(app.document.height(), 150u);
    EXPECT_EQ(app.edit.selection.rect, c.resized);
  }
  // Beside the selection's handles the bands still resize the canvas.
  app.view.zoom = 1.0f;
  app.select_all();
  drag({ImVec2(210, 75), ImVec2(220, 75), ImVec2(230, 75)});
  EXPECT_EQ(app.document.width(), 230u);
}

// A press on a drawn handle resizes; anywhere else inside the selection moves it, however
// few pixels it has and at every zoom. A selection smaller than 8 points on screen can be
// grabbed from a span of 8 points around its middle, off its handles.
TEST_F(CanvasTest, SmallSelectionsMoveFromInsideAndResizeFromTheirHandlesAtEveryZoom) {
  struct Case {
    std::uint32_t size;
    float zoom;
    ImVec2 press;  // image pixels
  };
  const Case cases[] = {
      {1, 0.25f, {10.4f, 10.4f}}, {4, 0.25f, {11.6f, 11.6f}}, {5, 0.25f, {12.0f, 12.0f}},
      {1, 0.25f, {19.0f, 10.4f}},  // 2 points right of a selection a quarter of a point wide
      {1, 1.0f, {10.4f, 10.4f}},  {4, 1.0f, {12.0f, 12.0f}},  {4, 1.0f, {13.8f, 10.2f}},
      {5, 1.0f, {12.0f, 12.0f}},  {1, 8.0f, {10.4f, 10.4f}},  {4, 8.0f, {12.0f, 12.0f}},
      {4, 8.0f, {13.8f, 13.8f}},  // the right half of the last pixel
      {5, 8.0f, {12.0f, 12.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " x " << c.size << " at " << c.zoom * 100 << " %, press at "
                                      << c.press.x << "," << c.press.y);
    select_red_block(400, 300, SelectionRect{10, 10, c.size, c.size}, GREEN);
    app.view.zoom = c.zoom;
    const float d = 40.0f / scale();  // 40 points
    press(c.press.x, c.press.y);
    move(c.press.x + d / 2, c.press.y + d / 2);
    move(c.press.x + d, c.press.y + d);
    EXPECT_FALSE(app.edit.selection.resizing());
    EXPECT_TRUE(app.edit.selection.moving());
    release();
    const auto moved = static_cast<std::uint32_t>(10 + std::lround(d));
    EXPECT_EQ(app.edit.selection.rect, (SelectionRect{moved, moved, c.size, c.size}));
    EXPECT_EQ(pixel(moved, moved), RED);

    // Its BottomRight handle still resizes it.
    app.undo();
    app.edit.selection.rect = SelectionRect{10, 10, c.size, c.size};
    const float handle = static_cast<float>(10 + c.size) + 4.0f / scale();
    press(handle, handle);
    move(handle + d / 2, handle + d / 2);
    EXPECT_TRUE(app.edit.selection.resizing());
    release();
  }
}

// After select all the outline and the handles lie outside the image: they are drawn
// there, not clipped away with the image.
TEST_F(CanvasTest, TheOutlineAndHandlesOfASelectionAtTheImagesEdgesAreShown) {
  use_image(200, 150);
  app.select_all();
  frame();
  // Vertices of handle faces (white, untextured) that their draw command does not clip away.
  std::vector<ImVec2> faces;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList& list = *data->CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.TextureId != ImGui::GetIO().Fonts->TexID) continue;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[cmd.IdxOffset + i])];
        const ImVec4& clip = cmd.ClipRect;
        if (v.col == canvas::HANDLE_FACE_COLOR && v.pos.x >= clip.x && v.pos.y >= clip.y && v.pos.x <= clip.z &&
            v.pos.y <= clip.w) {
          faces.push_back(v.pos);
        }
      }
    }
  }
  // Each handle's outer quarter: beyond the image and beyond the canvas handles.
  const ImVec2 o = origin();
  const float x[] = {o.x - 4.0f, o.x + 204.0f};
  const float y[] = {o.y - 4.0f, o.y + 154.0f};
  for (int corner = 0; corner < 4; ++corner) {
    const float cx = x[corner % 2];
    const float cy = y[corner / 2];
    const float sx = corner % 2 == 0 ? -1.0f : 1.0f;
    const float sy = corner / 2 == 0 ? -1.0f : 1.0f;
    const bool shown = std::ranges::any_of(faces, [&](ImVec2 p) {
      const float dx = (p.x - cx) * sx;
      const float dy = (p.y - cy) * sy;
      return dx > 0.5f && dx <= 3.0f && dy > 0.5f && dy <= 3.0f;
    });
    EXPECT_TRUE(shown) << "handle " << corner;
  }
}

// ---------------------------------------------------------------------------------------
// Text editor

TEST_F(CanvasTest, TheTextEditorOpensAtTheClickedPixelAndAppliesOnEnter) {
  use_image(80, 60);
  app.tools.tool = Tool::Text;
  app.view.zoom = 2.0f;
  app.last_text = "old";
  click(10, 20);
  ASSERT_TRUE(app.edit.text_edit);
  EXPECT_EQ(app.edit.text_edit->text, "old");
  frame();
  frame();
  ImGuiWindow* editor = editor_window();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->Pos.x, canvas::MARGIN + 20.0f);
  EXPECT_EQ(editor->Pos.y, canvas::MARGIN + 40.0f);
  EXPECT_GE(editor->Size.x, 300.0f);
  EXPECT_EQ(ui.context().ActiveId, ImGuiFrames::item_id(editor, "##paint-text-field"));  // focused

  key(ImGuiKey_End);
  for (int i = 0; i < 3; ++i) key(ImGuiKey_Backspace);
  ui.typed = "Hi";
  frame();
  EXPECT_EQ(app.edit.text_edit->text, "Hi");
  ui.pressed_keys = {ImGuiKey_Enter};
  frame();
  EXPECT_FALSE(app.edit.text_edit);
  EXPECT_EQ(app.last_text, "Hi");
  auto expected = ImageDocument::blank(80, 60, WHITE);
  expected.draw_text_styled(10, 20, "Hi", paint_core::TextStyle{BLACK, 18, false, WHITE, false});
  EXPECT_EQ(app.document.to_rgba(), expected.to_rgba());
  EXPECT_EQ(app.undo_stack.size(), 1u);
  app.undo();
  EXPECT_EQ(app.document.to_rgba(), ImageDocument::blank(80, 60, WHITE).to_rgba());

  move(30, 25);  // away from where the editor was
  click(30, 25);
  ASSERT_TRUE(app.edit.text_edit);
  EXPECT_EQ(app.edit.text_edit->text, "Hi");
}

TEST_F(CanvasTest, EscapeLeavesTheFieldButKeepsTheEditorAndItsText) {
  type_into_a_new_editor("typed");
  ASSERT_EQ(app.edit.text_edit->text, "typed");
  // By default ImGui's text field answers Escape by restoring the text it held when it was
  // activated, here none. The typed text has to outlast that.
  key(ImGuiKey_Escape);
  ASSERT_TRUE(app.edit.text_edit);
  EXPECT_EQ(app.edit.text_edit->text, "typed");
  EXPECT_NE(ui.context().ActiveId, ImGuiFrames::item_id(editor_window(), "##paint-text-field"));
  click_item(editor_window(), "Apply##paint-text-apply");
  EXPECT_EQ(app.last_text, "typed");
  EXPECT_EQ(app.undo_stack.size(), 1u);
}

TEST_F(CanvasTest, CancelAWhiteSpaceApplyAndASecondClick) {
  open_text_editor("keep");
  key(ImGuiKey_End);
  ui.typed = " more";
  frame();
  EXPECT_EQ(app.edit.text_edit->text, "keep more");

  // A second click elsewhere starts again from the remembered text.
  click(150, 120);
  ASSERT_TRUE(app.edit.text_edit);
  EXPECT_EQ(app.edit.text_edit->x, 150);
  EXPECT_EQ(app.edit.text_edit->text, "keep");
  frame();
  frame();

  click_item(editor_window(), "Cancel##paint-text-cancel");
  EXPECT_FALSE(app.edit.text_edit);
  EXPECT_EQ(app.last_text, "keep");

  click(10, 10);
  frame();
  app.edit.text_edit->text = "  ";
  app.edit.text_edit->style.bold = true;
  click_item(editor_window(), "Apply##paint-text-apply");
  EXPECT_FALSE(app.edit.text_edit);
  EXPECT_EQ(app.last_text, "  ");
  EXPECT_TRUE(app.tools.text_style().bold);
  EXPECT_TRUE(app.undo_stack.empty());
  EXPECT_EQ(app.document.to_rgba(), ImageDocument::blank(200, 150, WHITE).to_rgba());
}

// Ctrl+Z in the field undoes what was typed into this editor only: steps typed into an
// earlier one, about another text, would reach past the end of this one.
TEST_F(CanvasTest, UndoInTheFieldStaysWithinTheTextOfThisEditor) {
  type_into_a_new_editor("hello");
  // Gives the field a step to undo: the deletion of the fifth letter. Replayed in the second
  // editor, it would act at position 4 of a text that has none.
  key(ImGuiKey_Backspace);
  ASSERT_EQ(app.edit.text_edit->text, "hell");
  click(150, 120);  // starts again from the remembered, empty text
  frame();
  frame();
  ASSERT_EQ(ui.context().ActiveId, ImGuiFrames::item_id(editor_window(), "##paint-text-field"));
  // Held over both frames of the key, so the press is seen as Ctrl+Z and not as a typed z.
  ui.ctrl = true;
  key(ImGuiKey_Z);
  ui.ctrl = false;
  EXPECT_EQ(app.edit.text_edit->text, "");
}

// ---------------------------------------------------------------------------------------
// Context menu

// Each hint is a shortcut that does what its entry does, and an entry reads as the menu
// strip's item for the same command wherever there is one.
TEST(CanvasMenu, EachHintIsAShortcutForItsEntry) {
  const auto after = [](const std::function<void(AppHarness&)>& give) {
    AppHarness h;
    h.use_image_with_history(10, 10);
    h.desktop.offered = EncodedImage{
        "image/png", paint_core::ImageDocument::blank(2, 2, WHITE).encode(paint_core::ImageFormat::Png).value()};
    give(h);
    h.app.update({});
    h.app.update({});
    return observable_state(h);
  };
  const InterfaceTexts texts = english();
  int hints = 0;
  for (const canvas::ContextMenuEntry& entry : canvas::context_menu_entries(texts)) {
    SCOPED_TRACE(std::string(entry.label));
    for (const NativeMenu& menu : system_menus(texts)) {
      for (const NativeMenuItem& item : menu.items) {
        if (item.command == entry.command) {
          EXPECT_EQ(item.title, entry.label);
        }
      }
    }
    if (entry.hint.empty()) continue;
    const std::optional<KeyPress> press = press_named(entry.hint);
    ASSERT_TRUE(press) << entry.hint;
    ++hints;
    EXPECT_EQ(after([&](AppHarness& h) { h.app.update(FrameKeys{{*press}}); }),
              after([&](AppHarness& h) { h.app.handle_native_menu_command(entry.command); }));
  }
  EXPECT_EQ(hints, 5);
}

TEST_F(CanvasTest, TheMenuOpensOnTheImageAndBesideItAndRunsItsEntries) {
  through_workspace = true;
  use_image(100, 80);
  edit_pixel(0, 0, RED);

  // On the image: the canvas's menu; Undo runs the command.
  click(50, 40, 1);
  ASSERT_EQ(ui.context().OpenPopupStack.Size, 1);
  ImGuiWindow* menu = ui.context().OpenPopupStack[0].Window;
  click_item(menu, std::string(english().undo), 0);
  EXPECT_EQ(pixel(0, 0), WHITE);
  EXPECT_EQ(ui.context().OpenPopupStack.Size, 0);

  // Beside the image, in the workspace: the same entries; Delete clears the selection.
  app.edit.selection.rect = SelectionRect{0, 0, 10, 10};
  app.tools.secondary_color = Color::from(BLUE);
  click(300, 300, 1);
  ASSERT_EQ(ui.context().OpenPopupStack.Size, 1);
  menu = ui.context().OpenPopupStack[0].Window;
  EXPECT_EQ(ui.context().OpenPopupStack[0].PopupId,
            ImGuiFrames::item_id(ImGui::FindWindowByName("central"), "workspace_context_menu"));
  click_item(menu, std::string(english().delete_), 4);
  EXPECT_FALSE(app.edit.selection.rect);
  EXPECT_EQ(pixel(9, 9), BLUE);

  // A secondary drag is no click: no menu.
  drag({ImVec2(300, 300), ImVec2(340, 300)}, 1);
  EXPECT_EQ(ui.context().OpenPopupStack.Size, 0);
}

// ---------------------------------------------------------------------------------------
// Selection-drag trace

class TraceTest : public CanvasTest {
 protected:
  // Environment variables belong to the whole process, so a switch left on would make later tests
  // write trace lines too.
  void TearDown() override { ::unsetenv(canvas::SELECTION_DRAG_TRACE_VARIABLE); }

  // The event names of the lines written while f runs.
  std::vector<std::string> events(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    output = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const auto start = line.find("event=") + 6;
      names.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return names;
  }
  std::string output;
};

TEST_F(TraceTest, DragsWriteTheirEventsOnlyWhenSwitchedOn) {
  use_image(40, 30);
  app.tools.tool = Tool::Select;
  const auto rubber_band = [this] { drag({ImVec2(10, 10), ImVec2(16, 10), ImVec2(20, 15)}); };
  EXPECT_TRUE(events(rubber_band).empty());

  ::setenv(canvas::SELECTION_DRAG_TRACE_VARIABLE, "", 1);
  app.edit.selection.rect.reset();
  const std::vector<std::string> expected = {
      "drag_started_received",    "drag_started_selection_before", "drag_started_selection_after",
      "dragged_selection_before", "dragged_selection_after",       "dragged_selection_before",
      "dragged_selection_after",  "drag_stopped_selection",
  };
  EXPECT_EQ(events(rubber_band), expected);
  EXPECT_EQ(output.substr(0, output.find('\n')),
            "[selection-drag] event=drag_started_received pointer=Some([30.0 24.0]) press_offset=Some([10.0 10.0]) "
            "point=Some((16, 10)) resolved=None selection=None drag_start=None last_point=None moving=None "
            "resizing=None resizing_canvas=false doc=40x30 rect_min=(14.0,14.0) rect_max=(54.0,44.0) scale=1.000");

  // Pressing the right margin strip claims a canvas resize; nothing more is traced.
  EXPECT_EQ(events([this] {
              drag({ImVec2(44, 10), ImVec2(50, 10), ImVec2(60, 10)});
            }),
            (std::vector<std::string>{"drag_started_received", "drag_started_canvas_resize_claimed"}));

  app.tools.tool = Tool::Pencil;
  EXPECT_TRUE(events(rubber_band).empty());
}

TEST_F(TraceTest, LinesShowTheLiftedStateAroundEachStep) {
  use_image(40, 30);
  app.tools.tool = Tool::Select;
  app.edit.selection.rect = SelectionRect{5, 5, 10, 10};
  const PaintApp& state = app;
  const canvas::TraceFrame frame{ImVec2(14, 14), ImVec2(54, 44), 2.0f};
  SelectionTestAccess::moving(app.edit.selection) = MovingSelection{ImageDocument::blank(1, 1, RED), {2, 5}, false};
  EXPECT_EQ(canvas::selection_drag_trace_line("x", state, frame, std::nullopt, std::nullopt, Point{3, 4}, std::nullopt),
            "[selection-drag] event=x pointer=None press_offset=None point=Some((3, 4)) resolved=None "
            "selection=Some(SelectionRect { left: 5, top: 5, width: 10, height: 10 }) drag_start=None "
            "last_point=None moving=Some((2, 5, false)) resizing=None resizing_canvas=false doc=40x30 "
            "rect_min=(14.0,14.0) rect_max=(54.0,44.0) scale=2.000");
  SelectionTestAccess::moving(app.edit.selection).reset();
  SelectionTestAccess::resizing(app.edit.selection) =
      ResizingSelection{ImageDocument::blank(1, 1, RED), {}, true, SelectionHandle::TopLeft};
  app.edit.canvas_resize = CanvasResizeDrag{};
  const auto line =
      canvas::selection_drag_trace_line("x", state, frame, ImVec2(12, 34.5f), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_NE(line.find(" pointer=Some([12.0 34.5]) "), std::string::npos);
  EXPECT_NE(line.find(" resizing=Some((TopLeft, true)) resizing_canvas=true "), std::string::npos);
}

}  // namespace
}  // namespace zorvel::testing
