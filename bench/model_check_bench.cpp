// What the model check adds to each task's start-up, the test model's
// `ps_init` being what it adds to: the test model (its acoustic model and a
// grammar), and the same with the installed English language models, whose
// word lists the check counts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/linux/model_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path kModel = fs::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU";

void checkWith(benchmark::State& state, const fs::path& language) {
  for (auto _ : state) {
    const auto damage = voice_input::linux_backend::findModelDamage(
        kModel / "acoustic", kModel / "dictionary.dict", language);
    if (damage) state.SkipWithError(damage->c_str());
    benchmark::DoNotOptimize(damage);
  }
}

void BM_ModelCheckGrammar(benchmark::State& state) { checkWith(state, kModel / "grammar.jsgf"); }
BENCHMARK(BM_ModelCheckGrammar)->Unit(benchmark::kMicrosecond);

// 857 KB, 43 words.
void BM_ModelCheckPhoneLanguageModel(benchmark::State& state) {
  checkWith(state, fs::read_symlink(kModel / "acoustic").parent_path() / "en-us-phone.lm.bin");
}
BENCHMARK(BM_ModelCheckPhoneLanguageModel)->Unit(benchmark::kMicrosecond);

// 27 MB, 72547 words.
void BM_ModelCheckLargeLanguageModel(benchmark::State& state) {
  checkWith(state, fs::read_symlink(kModel / "acoustic").parent_path() / "en-us.lm.bin");
}
BENCHMARK(BM_ModelCheckLargeLanguageModel)->Unit(benchmark::kMicrosecond);

}  // namespace
