// The hand-over's wire format, apart from the sockets so that it can be checked on its own.

#include "desktop/handover.hpp"

namespace zorvel::desktop {

namespace {

constexpr std::string_view MAGIC = "ZORVEL-HAND-OVER-2\n";
constexpr std::string_view END_OF_LIST("\0\0", 2);

}  // namespace

std::string hand_over_message(std::span<const std::filesystem::path> files) {
  std::string message(MAGIC);
  for (const std::filesystem::path& file : files) {
    if (file.empty()) continue;
    message += file.native();
    message += '\0';
  }
  message += '\0';
  return message;
}

bool hand_over_message_ended(std::string_view received) {
  if (!MAGIC.starts_with(received.substr(0, MAGIC.size()))) return true;  // never one of ours
  if (received.size() <= MAGIC.size()) return false;
  // Paths are never empty, so the first empty one (two NULs, or a NUL right after the magic
  // line) ends the list.
  const std::string_view list = received.substr(MAGIC.size());
  return list.front() == '\0' || list.find(END_OF_LIST) != std::string_view::npos;
}

std::optional<std::vector<std::filesystem::path>> read_hand_over_message(std::string_view message) {
  if (!message.starts_with(MAGIC)) return std::nullopt;
  std::vector<std::filesystem::path> files;
  std::string_view rest = message.substr(MAGIC.size());
  for (;;) {
    const std::size_t end = rest.find('\0');
    // Every path is terminated; a cut-off request is not taken at all.
    if (end == std::string_view::npos) return std::nullopt;
    if (end == 0) break;
    files.emplace_back(std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }
  // The answer comes before the client's next byte: nothing may follow the list.
  if (files.empty() || rest.size() != 1) return std::nullopt;
  return files;
}

}  // namespace zorvel::desktop
