#pragma once

// Composition of status-line messages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paint_core/document.hpp"

namespace zorvel {

struct ExtraTexts;

// How the status line tells of a PaintError, in the interface language: "message: error",
// except an image beyond the memory cap, which is told the same way wherever it was refused
// (opening, pasting, a command that grows the image): "Image too large: W x H".
std::string error_status(const ExtraTexts& texts, std::string_view message, const paint_core::PaintError& error);
std::string image_too_large_status(const ExtraTexts& texts, std::uint64_t width, std::uint64_t height);

// "message: error".
std::string with_error(std::string_view message, std::string_view error);

// "message name" with the path's final component; the message alone when the path has no
// final component (it ends in "..", or is a root) or the component is not valid UTF-8.
std::string with_file_name(std::string_view message, const std::filesystem::path& path);

// The path's final component, as a file name shows it: trailing separators and "." steps
// are skipped, ".." and roots have none. None also when it is not valid UTF-8.
std::optional<std::string> final_component(const std::filesystem::path& path);

}  // namespace zorvel
