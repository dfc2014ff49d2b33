/*
 * Checks how unchanged frames are left out: draw_data_fingerprint reduces ImGui draw data to an
 * optional value, and RepeatedFrames compares that value with the one from the call before. The
 * first test alters small hand-built draw data one field at a time and expects another print. The
 * second feeds plain numbers, and its order matters because each must_draw call changes what the
 * next is compared with.
 */
#include "desktop/repeated_frames.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>

namespace zorvel::desktop {
namespace {

// One list of two commands: a textured quad and a second texture's triangle.
struct Frame {
  ImDrawList list{nullptr};
  // The draw data points into the object itself, through lists to list, so a copied Frame would
  // still refer to the original; pass it by reference, as the changes below do.
  ImDrawList* lists[1] = {&list};
  ImDrawData data;

  Frame() {
    const ImVec2 corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const ImVec2& corner : corners) {
      ImDrawVert vertex{};
      vertex.pos = ImVec2(corner.x * 100.0f, corner.y * 50.0f);
      vertex.uv = corner;
      vertex.col = 0xffffffff;
      list.VtxBuffer.push_back(vertex);
    }
    // Indices 0 to 5 make the quad's two triangles; 6 to 8 belong to the second command, whose
    // IdxOffset is 6 and ElemCount 3.
    for (ImDrawIdx index : {0, 1, 2, 1, 3, 2, 0, 1, 3}) list.IdxBuffer.push_back(index);
    ImDrawCmd quad;
    quad.ClipRect = ImVec4(0, 0, 1100, 760);
    quad.TextureId = reinterpret_cast<ImTextureID>(2);
    quad.ElemCount = 6;
    ImDrawCmd triangle = quad;
    triangle.TextureId = reinterpret_cast<ImTextureID>(11);
    triangle.IdxOffset = 6;
    triangle.ElemCount = 3;
    list.CmdBuffer.push_back(quad);
    list.CmdBuffer.push_back(triangle);
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.DisplaySize = ImVec2(1100, 760);
    data.FramebufferScale = ImVec2(1, 1);
  }
};

TEST(RepeatedFramesTest, TheFingerprintChangesWithAnythingThatDecidesThePixels) {
  const Frame reference;
  ASSERT_TRUE(draw_data_fingerprint(reference.data));
  EXPECT_EQ(draw_data_fingerprint(reference.data), draw_data_fingerprint(Frame().data)) << "same lists, same print";

  const std::pair<std::string, std::function<void(Frame&)>> changes[] = {
      {"a vertex moves by a pixel", [](Frame& f) { f.list.VtxBuffer[3].pos.x += 1.0f; }},
      {"a vertex colour", [](Frame& f) { f.list.VtxBuffer[0].col = 0xfffefefe; }},
      {"a texture coordinate", [](Frame& f) { f.list.VtxBuffer[2].uv.y = 0.5f; }},
      {"an index", [](Frame& f) { f.list.IdxBuffer[8] = 2; }},
      {"a clip rectangle", [](Frame& f) { f.list.CmdBuffer[1].ClipRect.z = 1099; }},
      {"a command's texture", [](Frame& f) { f.list.CmdBuffer[1].TextureId = reinterpret_cast<ImTextureID>(12); }},
      {"a command's range", [](Frame& f) { f.list.CmdBuffer[0].ElemCount = 3; }},
      {"the display size", [](Frame& f) { f.data.DisplaySize.x = 1101; }},
      {"the framebuffer scale", [](Frame& f) { f.data.FramebufferScale = ImVec2(2, 2); }},
      {"a list fewer", [](Frame& f) { f.data.CmdListsCount = 0; }},
  };
  // A fresh Frame per entry keeps the changes apart, so a print that ignores a field fails under
  // that field's name.
  for (const auto& [what, change] : changes) {
    Frame changed;
    change(changed);
    EXPECT_NE(draw_data_fingerprint(changed.data), draw_data_fingerprint(reference.data)) << what;
  }

  Frame with_callback;
  with_callback.list.CmdBuffer[1].UserCallback = [](const ImDrawList*, const ImDrawCmd*) {};
  EXPECT_FALSE(draw_data_fingerprint(with_callback.data)) << "a callback may draw anything";
}

TEST(RepeatedFramesTest, OnlyAFrameLikeTheLastOneDrawnIsLeftOut) {
  RepeatedFrames frames;
  EXPECT_TRUE(frames.must_draw(1)) << "the first frame";
  EXPECT_FALSE(frames.must_draw(1)) << "the same again";
  EXPECT_TRUE(frames.must_draw(2));
  EXPECT_TRUE(frames.must_draw(1)) << "back to an earlier frame: the screen shows the last";
  frames.invalidate();
  EXPECT_TRUE(frames.must_draw(1)) << "uncovered, or a texture changed";
  EXPECT_FALSE(frames.must_draw(1));
  // With no fingerprint there is nothing to compare, so the frame is drawn, and the stored value
  // goes too: the 1 that follows is drawn although 1 was the last number seen.
  EXPECT_TRUE(frames.must_draw(std::nullopt)) << "no fingerprint";
  EXPECT_TRUE(frames.must_draw(std::nullopt));
  EXPECT_TRUE(frames.must_draw(1)) << "after a frame without one";
}

}  // namespace
}  // namespace zorvel::desktop
