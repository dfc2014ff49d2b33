// Inputs on which a fuzz target (make fuzz) once found a fault, replayed through the sanitised
// build: each opens and decodes to a valid image or to a clear error, without taking more
// memory than the image cap plus 30 %, and what decodes saves and reads back unchanged.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "paint_core/document.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using paint_core::ImageDocument;
using paint_core::ImageFormat;
using paint_core::PaintError;
using Bytes = std::vector<std::uint8_t>;
using zorvel_test::read_file;

constexpr std::uint64_t MEMORY_ALLOWANCE = paint_core::codec::MAX_DECODE_BYTES * 13 / 10;

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Empty when the result is a document within the cap or an error that says what is wrong.
std::string fault_of(const std::expected<ImageDocument, PaintError>& result) {
  if (!result) {
    if (result.error().kind() == PaintError::Kind::Io) return "bad content as an io error: " + result.error().debug();
    if (result.error().kind() != PaintError::Kind::UnsupportedFormat && result.error().message().empty()) {
      return "an error without a message";
    }
    return {};
  }
  if (result->empty()) return "an empty image";
  if (!paint_core::codec::check_decode_size(result->width(), result->height())) return "an image over the cap";
  return {};
}

std::string round_trip_fault(const ImageDocument& document) {
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Bmp}) {
    auto encoded = document.encode(format);
    if (!encoded) return "saving failed: " + encoded.error().debug();
    auto decoded = ImageDocument::decode(*encoded);
    if (!decoded) return "our own file does not read back: " + decoded.error().debug();
    if (decoded->width() != document.width() || decoded->height() != document.height() ||
        decoded->to_rgba() != document.to_rgba()) {
      return "the pixels changed on the way through a file";
    }
  }
  return {};
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs the reads in a child so that its peak memory can be measured on its own; the child
// reports a fault as its exit status and text on standard error.
struct ChildResult {
  int status;
  long peak_kib;
};

ChildResult in_child(const fs::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // One document at a time: two of the largest allowed would rightly exceed the allowance.
    std::string fault = fault_of(ImageDocument::open(file));
    const Bytes bytes = read_file(file);
    auto decoded = ImageDocument::decode(bytes);
    if (fault.empty()) fault = fault_of(decoded);
    if (fault.empty() && decoded && std::uint64_t{decoded->width()} * decoded->height() <= (1u << 20)) {
      fault = round_trip_fault(*decoded);
    }
    if (!fault.empty()) {
      std::fprintf(stderr, "%s\n", fault.c_str());
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {status, usage.ru_maxrss};
}

TEST(FuzzFindings, EveryRecordedInputReadsCleanlyWithinTheMemoryCap) {
  const fs::path root = FUZZ_FINDINGS_DIR;
  for (const fs::path& file : files_in(root)) {
    SCOPED_TRACE(file.lexically_relative(root).string());
    const long before = resident_kib();
    const ChildResult result = in_child(file);
    ASSERT_TRUE(WIFEXITED(result.status)) << "the read crashed";
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    // The child starts with our pages; what it adds must fit the allowance.
    EXPECT_LE(static_cast<std::uint64_t>(std::max(0L, result.peak_kib - before)) * 1024, MEMORY_ALLOWANCE)
        << "peak " << result.peak_kib / 1024 << " MiB";
  }
}

}  // namespace
