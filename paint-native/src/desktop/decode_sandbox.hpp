#pragma once

// The walls a decode helper puts up around itself before it reads outside bytes: resource
// limits, a system-call filter (seccomp) and, where the kernel offers it, a reduced file
// system (Landlock). None of them can be lifted again by the process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zorvel::desktop {

struct DecodeLimits {
  // Address space the helper may add to what it holds when the limits are set (its program
  // and libraries): the 512 MiB image cap plus the decoders' working memory.
  std::uint64_t address_space = std::uint64_t{1536} << 20;
  // Processor time over all its threads; the kernel stops it beyond.
  std::chrono::seconds cpu{90};
  // Wall-clock time from the request to the answer; the program stops it beyond.
  std::chrono::milliseconds deadline{30000};
};

// Address space, processor time, no core dumps, few descriptors. False when the kernel refused.
bool limit_resources(const DecodeLimits& limits);

// From now on, in every thread: no network, no new processes, no program started, no file
// opened for writing, created, renamed or removed; a forbidden call fails (a few that only an
// attack would make end the process). An error when the filter could not be installed.
std::expected<void, std::string> restrict_system_calls();

// Whether the kernel offers Landlock.
bool file_system_restriction_offered();
// From now on only the files and folders (with everything beneath them) open in readable
// may be read; nothing may be written, made or removed anywhere. Several calls add layers,
// each narrowing what the ones before allowed. An empty list forbids all file access. False
// when the kernel does not offer Landlock (nothing changes); an error when it does but the
// restriction could not be made.
std::expected<bool, std::string> restrict_file_reads(std::span<const int> readable);
// The folders an SVG renderer reads besides the drawing's own: the system's programs and data
// (fonts, character sets, file types, image readers), font configuration and caches, and the
// user's own fonts and their caches.
std::vector<std::filesystem::path> renderer_read_folders();

}  // namespace zorvel::desktop
