#include <benchmark/benchmark.h>

#include <string>

#include "paint_core/document.hpp"

namespace {

using paint_core::ImageDocument;
using paint_core::Rgba;
using paint_core::TextStyle;

constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba INK{20, 30, 160, 255};

std::string long_line() {
  const std::string words = "The quick brown fox jumps over the lazy dog; ";
  std::string line;
  while (line.size() < 200) line += words;
  line.resize(200);
  return line;
}

std::string block_of_lines() {
  std::string block;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) block += '\n';
    block += "Line " + std::to_string(i) + ": sample text 한국어 日本語 中文 for the text tool";
  }
  return block;
}

// Registered first, so that it sees the first stamp of the process: reading and
// parsing the font included.
void BM_FirstStampLoadsTheFont(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = ImageDocument::blank(100, 40, WHITE);
    doc.draw_text_styled(0, 0, "x", TextStyle{INK, 18, false, WHITE, false});
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_FirstStampLoadsTheFont)->Iterations(1)->Unit(benchmark::kMillisecond);

void stamp(benchmark::State& state, const std::string& text, std::uint32_t size, bool bold) {
  // The first stamp of the process loads the font; keep that out of the timing.
  auto warm = ImageDocument::blank(8, 8, WHITE);
  warm.draw_text_styled(0, 0, "x", TextStyle{INK, size, false, WHITE, false});

  auto doc = ImageDocument::blank(2000, 1000, WHITE);
  const TextStyle style{INK, size, false, WHITE, bold};
  for (auto _ : state) {
    doc.draw_text_styled(10, 10, text, style);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_TextLine200AtSize48(benchmark::State& state) { stamp(state, long_line(), 48, state.range(0) != 0); }
BENCHMARK(BM_TextLine200AtSize48)->Arg(0)->Arg(1)->ArgName("bold")->Unit(benchmark::kMillisecond);

void BM_Text20LinesAtSize18(benchmark::State& state) { stamp(state, block_of_lines(), 18, state.range(0) != 0); }
BENCHMARK(BM_Text20LinesAtSize18)->Arg(0)->Arg(1)->ArgName("bold")->Unit(benchmark::kMillisecond);

// Each stamp onto a fresh copy of the blank document, as after an undo snapshot: the
// first write into each tile pays for copying it.
void BM_TextLine200AtSize48OnFreshCopy(benchmark::State& state) {
  auto warm = ImageDocument::blank(8, 8, WHITE);
  warm.draw_text_styled(0, 0, "x", TextStyle{INK, 48, false, WHITE, false});
  const auto blank = ImageDocument::blank(2000, 1000, WHITE);
  const std::string text = long_line();
  const TextStyle style{INK, 48, false, WHITE, false};
  for (auto _ : state) {
    ImageDocument doc = blank;
    doc.draw_text_styled(10, 10, text, style);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_TextLine200AtSize48OnFreshCopy)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
