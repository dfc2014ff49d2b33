#include "desktop/repeated_frames.hpp"

#include <imgui.h>

#include <cstring>

namespace zorvel::desktop {

namespace {

// FNV-1a over 8-byte words: the fingerprint is compared with the last frame's only, so a
// fast hash is enough; a frame's lists are a few hundred kilobytes at most.
class Fingerprint {
 public:
  void add(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      mix(word);
    }
    std::uint64_t tail = 0;
    if (i < bytes) std::memcpy(&tail, p + i, bytes - i);
    mix(tail ^ (std::uint64_t{bytes} << 56));
  }
  template <typename T>
  void add_value(const T& value) {
    add(static_cast<const void*>(&value), sizeof(value));
  }
  std::uint64_t value() const { return hash_; }

 private:
  void mix(std::uint64_t word) {
    hash_ ^= word;
    hash_ *= 0x100000001b3ULL;
    hash_ ^= hash_ >> 29;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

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
      print.add_value(cmd.ClipRect);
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
