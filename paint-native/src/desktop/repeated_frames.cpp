/*
 * Hashes a frame's draw lists into one number, by which RepeatedFrames::must_draw recognises a
 * frame equal to the last.
 */
#include "desktop/repeated_frames.hpp"

#include <imgui.h>

namespace zorvel::desktop {

std::optional<std::uint64_t> draw_data_fingerprint(const ImDrawData& data) {
  Fingerprint print;
  print.add_value(data.DisplayPos);
  print.add_value(data.DisplaySize);
  print.add_value(data.FramebufferScale);
  print.add_value(data.CmdListsCount);
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    print.add(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    print.add(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // Field by field, so that padding bytes in the struct cannot make equal frames differ.
      print.add_value(cmd.ClipRect);
      // Only the id: new contents under the same id leave the fingerprint unchanged, so the shell
      // calls invalidate for those.
      print.add_value(cmd.TextureId);
      print.add_value(cmd.VtxOffset);
      print.add_value(cmd.IdxOffset);
      print.add_value(cmd.ElemCount);
      // A callback may draw anything.
      if (cmd.UserCallback != nullptr) return std::nullopt;
    }
  }
  return print.value();
}

}  // namespace zorvel::desktop
