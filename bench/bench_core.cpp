// Whole-image operations on big images: fill, resize, turns, copies and brush strokes.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "paint_core/document.hpp"

using paint_core::ImageDocument;
using paint_core::Rgba;

namespace {

// Times whole-image operations on documents of 24 and 64 megapixels. Most benchmarks copy a
// prepared base document, run one operation on the copy and leave the base intact for the next
// pass. The first-command benchmark works across two processes: the parent starts this program
// again with a request in an environment variable, and main answers it before the benchmark
// library is set up. The new process sends one raw double back through a pipe, so both sides must
// agree on the request text and on that reply.
constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba BLUE{20, 40, 200, 255};

// A 6000 x 4000 picture with some structure, every tile distinct (as after opening a photo).
const ImageDocument& photo() {
  // Built on the first call and shared afterwards. Callers fetch it before their timing loop, so
  // building it is not measured.
  static const ImageDocument doc = [] {
    const std::uint32_t w = 6000, h = 4000;
    auto d = ImageDocument::with_size(w, h).value();
    std::vector<std::uint8_t> row(std::size_t{w} * 4);
    // A fixed seed gives the same picture on every run, which keeps results comparable.
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        row[x * 4 + 0] = static_cast<std::uint8_t>(x * 255 / w);
        row[x * 4 + 1] = static_cast<std::uint8_t>(y * 255 / h);
        // Adds noise of 0 to 7 and keeps the low 8 bits: x = 300, y = 0 with noise 3 gives 303,
        // stored as 47.
        row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + (rng() & 7));
        row[x * 4 + 3] = 255;
      }
      d.write_row(y, 0, w, row.data());
    }
    return d;
  }();
  return doc;
}

void BM_FloodFillUniform8000(benchmark::State& state) {
  const auto base = ImageDocument::blank(8000, 8000, WHITE);
  for (auto _ : state) {
    // A new copy per pass, as the fill would otherwise start on a page that is already blue.
    ImageDocument doc = base;
    doc.flood_fill(4000, 4000, BLUE);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    // Drops the filled document while the clock is stopped; left to the end of the scope, its
    // release would be timed too.
    doc = ImageDocument();
    state.ResumeTiming();
  }
  state.counters["Mpx"] = 64.0;
}
BENCHMARK(BM_FloodFillUniform8000)->Unit(benchmark::kMillisecond)->MinWarmUpTime(3.0);

void resize_by(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const ImageDocument& base = photo();
  for (auto _ : state) {
    ImageDocument doc = base;
    doc.resize(w, h);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = ImageDocument();
    state.ResumeTiming();
  }
}
// 50 and 200 are percentages per side, so the results hold a quarter and four times the pixels: 6
// and 96 million.
void BM_Resize6000x4000To50(benchmark::State& state) { resize_by(state, 3000, 2000); }
void BM_Resize6000x4000To200(benchmark::State& state) { resize_by(state, 12000, 8000); }
BENCHMARK(BM_Resize6000x4000To50)->Unit(benchmark::kMillisecond)->MinWarmUpTime(3.0);
BENCHMARK(BM_Resize6000x4000To200)->Unit(benchmark::kMillisecond)->MinWarmUpTime(3.0);

// The operation is a template argument, so it is fixed at compile time; it must be a non-const
// method that takes nothing and returns void.
template <void (ImageDocument::*Op)()>
void whole_image(benchmark::State& state) {
  const ImageDocument& base = photo();
  for (auto _ : state) {
    ImageDocument doc = base;
    (doc.*Op)();
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = ImageDocument();
    state.ResumeTiming();
  }
}
void BM_RotateLeft6000x4000(benchmark::State& state) { whole_image<&ImageDocument::rotate_left>(state); }
void BM_FlipHorizontal6000x4000(benchmark::State& state) { whole_image<&ImageDocument::flip_horizontal>(state); }
void BM_FlipVertical6000x4000(benchmark::State& state) { whole_image<&ImageDocument::flip_vertical>(state); }
BENCHMARK(BM_RotateLeft6000x4000)->Unit(benchmark::kMillisecond)->MinWarmUpTime(3.0);
BENCHMARK(BM_FlipHorizontal6000x4000)->Unit(benchmark::kMillisecond)->MinWarmUpTime(3.0);
BENCHMARK(BM_FlipVertical6000x4000)->Unit(benchmark::kMillisecond)->MinWarmUpTime(3.0);

void BM_DocumentCopy8000(benchmark::State& state) {
  auto base = ImageDocument::blank(8000, 8000, WHITE);
  base.fill_rectangle(0, 0, 7999, 7999, BLUE);  // every tile its own
  for (auto _ : state) {
    // The copy is destroyed inside the timed loop, so the figure covers making and dropping it.
    ImageDocument copy = base;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DocumentCopy8000)->Unit(benchmark::kMicrosecond);

void BM_FirstStrokeAfterCopy8000(benchmark::State& state) {
  auto base = ImageDocument::blank(8000, 8000, WHITE);
  base.fill_rectangle(0, 0, 7999, 7999, BLUE);
  for (auto _ : state) {
    // Copying on each pass makes every stroke the first write to its document; the time includes
    // the copy and its release.
    ImageDocument copy = base;
    copy.draw_line_sized(1000, 1000, 1040, 1010, WHITE, 4);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_FirstStrokeAfterCopy8000)->Unit(benchmark::kMicrosecond);

void BM_LineSize16Across6000x4000(benchmark::State& state) {
  // Copied once outside the loop, so later passes draw the same line over itself.
  ImageDocument doc = photo();
  for (auto _ : state) {
    doc.draw_line_sized(0, 0, 5999, 3999, BLUE, 16);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_LineSize16Across6000x4000)->Unit(benchmark::kMillisecond);

// The first whole-image command after a photo opens, as the user meets it: a fresh process
// (this program started again, not a fork: a forked child shares the parent's pages
// copy-on-write, and after the other benchmarks its first writes would be copies), a
// 6000 x 4000 white page written row by row as a decoder does, then one flood fill or one
// turn. Argument 1 = 1 has the tile memory prepared first, as the program does while it is
// idle after opening. Compare with BM_SteadyCommand6000x4000, the same command once the
// process has run it before.
ImageDocument opened_page() {
  const std::uint32_t w = 6000, h = 4000;
  auto doc = ImageDocument::with_size(w, h).value();
  const std::vector<std::uint8_t> row(std::size_t{w} * 4, 255);
  for (std::uint32_t y = 0; y < h; ++y) doc.write_row(y, 0, w, row.data());
  return doc;
}

// 0 means flood fill and any other value means rotate; the labels of both benchmarks follow the
// same rule.
void run_command(ImageDocument& doc, std::int64_t command) {
  if (command == 0) {
    doc.flood_fill(10, 10, BLUE);
  } else {
    doc.rotate_left();
  }
}

// Set in the fresh process: "<command> <prepared>"; it writes the seconds to standard output.
constexpr const char* FIRST_COMMAND_VARIABLE = "ZORVEL_BENCH_FIRST_COMMAND";

int measure_first_command(const char* request) {
  long command = 0;
  int prepared = 0;
  // A malformed request ends here with nothing written, which the parent reads as a failure.
  if (std::sscanf(request, "%ld %d", &command, &prepared) != 2) return 2;
  ImageDocument page = opened_page();
  if (prepared != 0) {
    // Asks for the page's tile count times the size of one tile, before the clock starts.
    paint_core::prepare_tile_memory(std::size_t{page.tiles_x()} * page.tiles_y() * ImageDocument::TILE_STRIDE *
                                    ImageDocument::TILE_SIZE);
  }
  // The page stays alive beside the copy, as in the steady benchmark, so both time the same
  // situation.
  ImageDocument doc = page;
  const auto start = std::chrono::steady_clock::now();
  run_command(doc, command);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return write(STDOUT_FILENO, &seconds, sizeof seconds) == sizeof seconds ? 0 : 1;
}

// Returns 0.0 when the pipe, the new process or the reply fails; the caller treats that as an
// error.
double first_command_seconds(std::int64_t command, bool prepared) {
  int fds[2];
  if (pipe(fds) != 0) return 0.0;
  const std::string request = std::to_string(command) + (prepared ? " 1" : " 0");
  const pid_t child = fork();
  if (child == 0) {
    // Set only in the child, so the parent's environment stays unchanged. _exit skips the exit
    // handlers and stdio buffers inherited from the parent.
    if (dup2(fds[1], STDOUT_FILENO) < 0 || setenv(FIRST_COMMAND_VARIABLE, request.c_str(), 1) != 0) _exit(126);
    execl("/proc/self/exe", "bench_core", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end still open, the read below would never see end of file if the
  // child died without replying.
  close(fds[1]);
  double seconds = 0.0;
  if (read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = 0.0;
  close(fds[0]);
  // Reaps the child, so repeated iterations leave no zombies.
  waitpid(child, nullptr, 0);
  return seconds;
}

void BM_FirstCommandAfterOpen6000x4000(benchmark::State& state) {
  static const char* const LABELS[2][2] = {{"flood fill, unprepared", "flood fill, memory prepared"},
                                           {"rotate left, unprepared", "rotate left, memory prepared"}};
  state.SetLabel(LABELS[state.range(0) != 0][state.range(1) != 0]);
  for (auto _ : state) {
    const double seconds = first_command_seconds(state.range(0), state.range(1) != 0);
    if (seconds <= 0.0) state.SkipWithError("the measuring process failed");
    // Reports the child's own figure, since the iteration also spans process start and page
    // building.
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FirstCommandAfterOpen6000x4000)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_SteadyCommand6000x4000(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "flood fill" : "rotate left");
  const ImageDocument page = opened_page();
  for (auto _ : state) {
    ImageDocument doc = page;
    run_command(doc, state.range(0));
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = ImageDocument();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SteadyCommand6000x4000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the library starts: standard output is the pipe here, and the parent takes
  // its first bytes as the result.
  if (const char* request = std::getenv(FIRST_COMMAND_VARIABLE)) return measure_first_command(request);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
