// Opening and saving images: PNG, JPEG and BMP both ways at a 24-megapixel photo size and at
// the default canvas size, and opening an SVG drawing.
//
// The encoded files are written once into the folder named by ZORVEL_BENCH_IMAGES (kept, so
// that bench/peers_codecs.py can time other libraries on the very same files), or into a
// temporary folder that is removed at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paint_core/document.hpp"

namespace {

namespace fs = std::filesystem;
using paint_core::ImageDocument;
using paint_core::ImageFormat;

struct Size {
  std::uint32_t width, height;
  std::string label() const { return std::to_string(width) + "x" + std::to_string(height); }
};
constexpr Size SIZES[] = {{6000, 4000}, {900, 520}};

// Smooth gradients with a little deterministic noise, like a photograph: neither trivially
// compressible nor random.
ImageDocument photo_like(Size size) {
  ImageDocument doc = ImageDocument::with_size(size.width, size.height).value();
  std::vector<float> cx(size.width), cy(size.height);
  for (std::uint32_t x = 0; x < size.width; ++x) cx[x] = 60.0f * std::sin(float(x) / 310.0f);
  for (std::uint32_t y = 0; y < size.height; ++y) cy[y] = 50.0f * std::cos(float(y) / 170.0f);
  std::vector<std::uint8_t> row(std::size_t{size.width} * 4);
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      state = state * 1664525u + 1013904223u;
      const float noise = float(int(state >> 28) - 8) * 0.75f;
      const float base = 128.0f + cx[x] + cy[y];
      auto channel = [&](float v) { return static_cast<std::uint8_t>(std::clamp(v + noise, 0.0f, 255.0f)); };
      std::uint8_t* p = &row[std::size_t{x} * 4];
      p[0] = channel(base + 20.0f);
      p[1] = channel(base * 0.8f + float(y) * 0.01f);
      p[2] = channel(255.0f - base * 0.7f + float(x) * 0.005f);
      p[3] = 255;
    }
    doc.write_row(y, 0, size.width, row.data());
  }
  return doc;
}

const char SVG_DRAWING[] = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="1800" height="1040">
  <defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#3a7bd5"/><stop offset="1" stop-color="#f4e2d8"/></linearGradient></defs>
  <rect width="1800" height="1040" fill="url(#sky)"/>
)svg";

std::string svg_document() {
  std::string svg = SVG_DRAWING;
  for (int i = 0; i < 300; ++i) {
    const int x = (i * 137) % 1800, y = (i * 251) % 1040, r = 10 + (i * 7) % 60;
    svg += "  <circle cx=\"" + std::to_string(x) + "\" cy=\"" + std::to_string(y) + "\" r=\"" + std::to_string(r) +
           "\" fill=\"#" + std::to_string(100000 + (i * 7919) % 899999) + "\" fill-opacity=\"0.6\" stroke=\"#222\"/>\n";
  }
  for (int i = 0; i < 60; ++i) {
    svg += "  <path d=\"M" + std::to_string(i * 30) + " 1040 C " + std::to_string(i * 30 + 200) + " 600, " +
           std::to_string(i * 25) + " 400, " + std::to_string(1800 - i * 20) + " 0\" fill=\"none\" stroke=\"#" +
           std::to_string(300000 + i * 9876) + "\" stroke-width=\"3\"/>\n";
  }
  return svg + "</svg>\n";
}

class Workspace {
 public:
  Workspace() {
    if (const char* chosen = std::getenv("ZORVEL_BENCH_IMAGES"); chosen != nullptr && *chosen != '\0') {
      dir_ = chosen;
      fs::create_directories(dir_);
    } else {
      std::string pattern = (fs::temp_directory_path() / "zorvel-bench-XXXXXX").string();
      dir_ = ::mkdtemp(pattern.data());
      temporary_ = true;
    }
    for (Size size : SIZES) {
      const std::string label = size.label();
      ImageDocument doc = photo_like(size);
      for (const char* ext : {"png", "jpg", "bmp"}) {
        const fs::path path = dir_ / ("photo-" + label + "." + ext);
        if (!fs::exists(path)) doc.save(path).value();
      }
      originals_.push_back(std::move(doc));
      // Once more, dropped at once: the tile pool then already holds the memory a decoded
      // image needs, so no benchmark pays for growing it in its first iteration.
      photo_like(size);
    }
    if (!fs::exists(svg_path())) std::ofstream(svg_path()) << svg_document();
  }
  ~Workspace() {
    std::error_code ec;
    if (temporary_) fs::remove_all(dir_, ec);
  }

  fs::path image(Size size, const char* ext) const { return dir_ / ("photo-" + size.label() + "." + ext); }
  fs::path svg_path() const { return dir_ / "drawing.svg"; }
  fs::path scratch(const char* ext) const { return dir_ / (std::string("saved.") + ext); }
  const ImageDocument& original(std::size_t index) const { return originals_[index]; }

 private:
  fs::path dir_;
  bool temporary_ = false;
  std::vector<ImageDocument> originals_;
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

void report_pixels(benchmark::State& state, Size size) {
  state.SetItemsProcessed(state.iterations() * std::int64_t{size.width} * size.height);
  state.counters["megapixels"] = double(size.width) * size.height / 1e6;
}

void open_file(benchmark::State& state, Size size, const char* ext) {
  const fs::path path = workspace().image(size, ext);
  for (auto _ : state) {
    auto doc = ImageDocument::open(path);
    if (!doc) state.SkipWithError(doc.error().display().c_str());
    benchmark::DoNotOptimize(doc);
  }
  report_pixels(state, size);
  state.counters["file_bytes"] = double(fs::file_size(path));
}

void encode_memory(benchmark::State& state, std::size_t index, ImageFormat format) {
  const ImageDocument& doc = workspace().original(index);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = doc.encode(format);
    if (!encoded) state.SkipWithError(encoded.error().display().c_str());
    bytes = encoded ? encoded->size() : 0;
    benchmark::DoNotOptimize(encoded);
  }
  report_pixels(state, SIZES[index]);
  state.counters["file_bytes"] = double(bytes);
}

// Through the file system, with the flush and rename that make saving safe.
void save_file(benchmark::State& state, std::size_t index, const char* ext) {
  ImageDocument doc = workspace().original(index);
  const fs::path path = workspace().scratch(ext);
  for (auto _ : state) {
    auto saved = doc.save(path);
    if (!saved) state.SkipWithError(saved.error().display().c_str());
  }
  report_pixels(state, SIZES[index]);
  std::error_code ec;
  fs::remove(path, ec);
}

void open_svg(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = ImageDocument::open(workspace().svg_path());
    if (!doc) state.SkipWithError(doc.error().display().c_str());
    benchmark::DoNotOptimize(doc);
  }
  report_pixels(state, {900, 520});
}

void register_all() {
  const struct {
    const char* name;
    const char* ext;
    ImageFormat format;
  } formats[] = {
      {"png", "png", ImageFormat::Png}, {"jpeg", "jpg", ImageFormat::Jpeg}, {"bmp", "bmp", ImageFormat::Bmp}};
  for (std::size_t i = 0; i < std::size(SIZES); ++i) {
    const Size size = SIZES[i];
    for (const auto& f : formats) {
      auto name = [&](const char* task) {
        std::string text = f.name;
        text.append("_").append(task).append("/").append(size.label());
        return text;
      };
      // The first big scratch buffer of the process waits for the kernel to assemble huge
      // pages; warming up keeps that one-off out of the steady-state figures. A 24-megapixel
      // PNG encode is slow enough to need no warm-up.
      const double warm_up = f.format == ImageFormat::Png && size.width > 1000 ? 0.0 : 0.3;
      // The codecs run threads of their own: processor time counts all of them.
      benchmark::RegisterBenchmark(name("decode").c_str(), open_file, size, f.ext)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime()
          ->MinWarmUpTime(warm_up);
      benchmark::RegisterBenchmark(name("encode").c_str(), encode_memory, i, f.format)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime()
          ->MinWarmUpTime(warm_up);
      benchmark::RegisterBenchmark(name("save").c_str(), save_file, i, f.ext)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime()
          ->MinWarmUpTime(warm_up);
    }
  }
  benchmark::RegisterBenchmark("svg_open/900x520", open_svg)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinWarmUpTime(0.3);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  workspace();  // the files exist before the first measurement
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
