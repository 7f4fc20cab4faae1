// What the model check adds to each task's start-up, the test model's
// `ps_init` being what it adds to: the test model (its acoustic model and a
// grammar), and the same with the installed English language models, whose
// word lists the check counts; the whole folder as a task checks it, both
// models; and the library's load with its files read, as the tool loads
// them, against mapped, its default.
#include <benchmark/benchmark.h>
#include <pocketsphinx.h>

#include <filesystem>
#include <string>

#include "platform/linux/model_check.h"
#include "platform/linux/sphinx_log.h"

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

// The folder opened once and every file checked through its descriptor,
// mdef's tables and feat.params' settings included, as each task does.
void BM_CheckedModel(benchmark::State& state) {
  const fs::path dir =
      state.range(0) == 0 ? kModel : fs::path(VOICE_INPUT_LARGE_MODEL_ROOT) / "ru-RU";
  for (auto _ : state) {
    const voice_input::linux_backend::CheckedModel model(dir);
    if (model.damage()) state.SkipWithError(model.damage()->c_str());
    benchmark::DoNotOptimize(model.files());
  }
}
BENCHMARK(BM_CheckedModel)->Arg(0)->Arg(1)->ArgNames({"large"})->Unit(benchmark::kMicrosecond);

// The library's own load, `ps_init` and `ps_free`, with `-mmap` yes (its
// default) or no (what the tool gives it, so that it reads the checked
// descriptors), on the test model (range 0 = 0) or the large one.
void BM_LibraryLoad(benchmark::State& state) {
  voice_input::linux_backend::silenceLibraryLogs();
  const bool large = state.range(0) != 0;
  const fs::path dir = large ? fs::path(VOICE_INPUT_LARGE_MODEL_ROOT) / "ru-RU" : kModel;
  const std::string acoustic = (dir / "acoustic").string();
  const std::string dictionary = (dir / "dictionary.dict").string();
  const std::string language = (dir / (large ? "language.lm.bin" : "grammar.jsgf")).string();
  for (auto _ : state) {
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), "-dict",
                                   dictionary.c_str(), large ? "-lm" : "-jsgf", language.c_str(),
                                   "-mmap", state.range(1) != 0 ? "yes" : "no", nullptr);
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    if (decoder == nullptr) state.SkipWithError("the model did not load");
    ps_free(decoder);
  }
}
BENCHMARK(BM_LibraryLoad)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"large", "mmap"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
