// The message a running instance reads from its hand-over socket, sent by anyone of this user.

#include <string_view>

#include "desktop/handover.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zorvel::desktop::hand_over_message;
  using zorvel::desktop::read_hand_over_message;
  const auto files = read_hand_over_message({reinterpret_cast<const char*>(data), size});
  if (!files) return 0;
  fuzz::require(zorvel::desktop::hand_over_message_ended({reinterpret_cast<const char*>(data), size}),
                "a whole request was taken for an unfinished one");
  fuzz::require(!files->empty(), "a message without files was taken");
  for (const auto& file : *files) {
    fuzz::require(!file.empty(), "an empty path was taken");
    fuzz::require(file.native().find('\0') == std::string::npos, "a path with a NUL byte was taken");
  }
  // What a client would send for these files reads back as the same files.
  fuzz::require(read_hand_over_message(hand_over_message(*files)) == files, "the message does not read back");
  return 0;
}
