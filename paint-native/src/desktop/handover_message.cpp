// The hand-over's wire format, apart from the sockets so that it can be checked on its own.

#include "desktop/handover.hpp"

namespace zorvel::desktop {

namespace {

constexpr std::string_view MAGIC = "ZORVEL-HAND-OVER-1\n";

}  // namespace

std::string hand_over_message(std::span<const std::filesystem::path> files) {
  std::string message(MAGIC);
  for (const std::filesystem::path& file : files) {
    if (file.empty()) continue;
    message += file.native();
    message += '\0';
  }
  return message;
}

std::optional<std::vector<std::filesystem::path>> read_hand_over_message(std::string_view message) {
  if (!message.starts_with(MAGIC)) return std::nullopt;
  std::vector<std::filesystem::path> files;
  std::string_view rest = message.substr(MAGIC.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // Every path is terminated; a cut-off message is not taken at all.
    if (end == std::string_view::npos) return std::nullopt;
    if (end > 0) files.emplace_back(std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }
  if (files.empty()) return std::nullopt;
  return files;
}

}  // namespace zorvel::desktop
