// The application's bookkeeping on a big image: tab sync, tab switch, one pencil frame,
// and the memory that fifty undo steps of short strokes hold.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../paint-native/tests/doubles.hpp"
#include "app/app.hpp"

using paint_core::ImageDocument;
using paint_core::Rgba;
using zorvel::PaintApp;

namespace {

constexpr std::uint32_t WIDTH = 6000;
constexpr std::uint32_t HEIGHT = 4000;
constexpr Rgba INK{20, 40, 200, 255};

// A 6000 x 4000 picture with every tile distinct, as after opening a photo.
ImageDocument photo() {
  auto document = ImageDocument::with_size(WIDTH, HEIGHT).value();
  std::vector<std::uint8_t> row(std::size_t{WIDTH} * 4);
  for (std::uint32_t y = 0; y < HEIGHT; ++y) {
    for (std::uint32_t x = 0; x < WIDTH; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(x * 255 / WIDTH);
      row[x * 4 + 1] = static_cast<std::uint8_t>(y * 255 / HEIGHT);
      row[x * 4 + 2] = static_cast<std::uint8_t>(x ^ y);
      row[x * 4 + 3] = 255;
    }
    document.write_row(y, 0, WIDTH, row.data());
  }
  return document;
}

// One short stroke as the canvas draws it: a snapshot, then a few frames of brush lines.
void short_stroke(PaintApp& app, int index) {
  app.begin_edit();
  const std::int32_t x = 100 + (index * 97) % (WIDTH - 200);
  const std::int32_t y = 100 + (index * 61) % (HEIGHT - 200);
  for (int frame = 0; frame < 4; ++frame) {
    app.document.draw_line_sized(x + frame * 6, y, x + frame * 6 + 6, y + 3, INK, 4);
    app.done_with_change();
  }
}

// A PaintApp on null doubles whose first tab holds the photo and fifty undo steps of short
// strokes; a second, blank tab exists so that switching has somewhere to go.
struct BigApp {
  zorvel::testing::ScriptedShell shell;
  zorvel::testing::ScriptedDesktop desktop;
  PaintApp app{shell, desktop, zorvel::InterfaceTexts::for_language(paint_core::Language::English)};

  BigApp() {
    app.open_new_tab();
    app.activate_tab(1);
    app.replace_document(photo());
    for (int i = 0; i < 50; ++i) short_stroke(app, i);
  }
};

BigApp& big_app() {
  static BigApp* const instance = new BigApp;
  return *instance;
}

void BM_SyncActiveTab(benchmark::State& state) {
  PaintApp& app = big_app().app;
  for (auto _ : state) {
    app.sync_active_tab();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SyncActiveTab)->Unit(benchmark::kMicrosecond);

void BM_TabSwitch(benchmark::State& state) {
  PaintApp& app = big_app().app;
  std::uint64_t target = 2;
  for (auto _ : state) {
    app.activate_tab(target);
    target = 3 - target;
    benchmark::ClobberMemory();
  }
  app.activate_tab(1);
}
BENCHMARK(BM_TabSwitch)->Unit(benchmark::kMicrosecond);

// Tile memory held by the image and its fifty snapshots, against the image's own size.
void BM_UndoMemory(benchmark::State& state) {
  PaintApp& app = big_app().app;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<const ImageDocument*> documents{&app.document};
    for (const ImageDocument& snapshot : app.undo_stack) documents.push_back(&snapshot);
    bytes = ImageDocument::distinct_tile_bytes(documents);
    benchmark::DoNotOptimize(bytes);
  }
  const double image_bytes = double{WIDTH} * HEIGHT * 4;
  state.counters["snapshots"] = static_cast<double>(app.undo_stack.size());
  state.counters["held_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["x_image"] = static_cast<double>(bytes) / image_bytes;
}
BENCHMARK(BM_UndoMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// One frame of a pencil stroke: one brush line and the tab sync, walking across tiles.
void BM_PencilStrokeFrame(benchmark::State& state) {
  PaintApp& app = big_app().app;
  app.begin_edit();
  std::int32_t x = 10;
  std::int32_t y = 2000;
  for (auto _ : state) {
    app.document.draw_line_sized(x, y, x + 5, y + 1, INK, 4);
    app.sync_active_tab();
    x += 5;
    if (x > static_cast<std::int32_t>(WIDTH) - 10) {
      x = 10;
      y = (y + 37) % static_cast<std::int32_t>(HEIGHT);
    }
  }
  app.undo();
}
BENCHMARK(BM_PencilStrokeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
