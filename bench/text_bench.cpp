#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "events/text.h"

namespace {

// A million user-perceived characters mixing scripts, combining marks, emoji
// sequences and flags, with spaces at both ends like a padded transcript.
const std::string& mixedText() {
  static const std::string text = [] {
    const std::vector<std::string> pieces = {"a",
                                             "b",
                                             " ",
                                             "\u0436",
                                             "\u044B",
                                             "\u4E2D",
                                             "\uD55C",
                                             "e\u0301",
                                             "\U0001F600",
                                             "\U0001F44D\U0001F3FD",
                                             "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                             "\U0001F1E9\U0001F1EA",
                                             "\u0928\u093F"};
    std::string result = " \t\u3000";
    for (std::size_t i = 0; i < 1'000'000; ++i) result += pieces[i % pieces.size()];
    result += "\u3000\n ";
    return result;
  }();
  return text;
}

void BM_FirstCharacters4000(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(voice_input::text::firstCharacters(text, 4000));
}
BENCHMARK(BM_FirstCharacters4000);

// The whole text: the cost per byte when nothing stops the scan early.
void BM_FirstCharactersAll(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) {
    benchmark::DoNotOptimize(voice_input::text::firstCharacters(text, text.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FirstCharactersAll);

void BM_TrimWhitespace(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(voice_input::text::trimWhitespace(text));
}
BENCHMARK(BM_TrimWhitespace);

void BM_RepairUtf8Valid(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(voice_input::text::repairUtf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RepairUtf8Valid);

// One bad byte in every 1000, to time the slow path.
void BM_RepairUtf8Damaged(benchmark::State& state) {
  std::string text = mixedText();
  for (std::size_t i = 500; i < text.size(); i += 1000) text[i] = '\xFF';
  for (auto _ : state) benchmark::DoNotOptimize(voice_input::text::repairUtf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RepairUtf8Damaged);

}  // namespace
