// One recognition result on its way to the host: repair, trim, the cut to the
// transcript limit, encoding and the write, as the session does it, with
// standard output on /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/speech_event.h"
#include "events/text.h"
#include "platform/posix/posix_output.h"
#include "session/parameters.h"

namespace {

using namespace voice_input;

// `count` characters cycling through `pieces`, padded with spaces at both
// ends like a recognizer's transcript.
std::string transcript(const std::vector<std::string_view>& pieces, std::size_t count) {
  std::string text = " \t\u3000";
  for (std::size_t i = 0; i < count; ++i) text += pieces[i % pieces.size()];
  text += "\u3000\n ";
  return text;
}

const std::vector<std::string_view> kLatin = {"h", "e", "l", "l", "o", " ",
                                              "w", "o", "r", "l", "d", " "};
const std::vector<std::string_view> kCyrillic = {"\u043F", "\u0440", "\u0438", "\u0432",
                                                 "\u0435", "\u0442", " ",      "\u043C",
                                                 "\u0438", "\u0440", " "};
// Emoji sequences, flags and letters with combining marks: many bytes and
// code points per character.
const std::vector<std::string_view> kEmojiAndMarks = {"\U0001F600",
                                                      "e\u0301",
                                                      "\U0001F44D\U0001F3FD",
                                                      "\u0438\u0306\u0301",
                                                      " ",
                                                      "\U0001F1F7\U0001F1FA",
                                                      "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                                      "a\u0308\u0323"};
const std::vector<std::string_view> kMixed = {"a",
                                              " ",
                                              "\u0436",
                                              "\u4E2D",
                                              "e\u0301",
                                              "\U0001F600",
                                              "\U0001F44D\U0001F3FD",
                                              "\U0001F1E9\U0001F1EA",
                                              "\u0928\u093F"};

// What `SpeechSession::handleResult` does with a result's text.
void resultPath(benchmark::State& state, const std::string& raw) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  // Never idle for long enough to start its thread: /dev/null takes
  // everything at once, as a host that reads at once does.
  posix::LineWriter writer(fd);
  const std::unique_ptr<Output> output = posix::makeLineOutput(writer);
  for (auto _ : state) {
    const std::string repaired = text::repairUtf8(raw);
    const std::string_view trimmed = text::trimWhitespace(repaired);
    const std::string cut(text::firstCharacters(trimmed, kTranscriptLimit));
    emit(SpeechEvent::partial(cut), *output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["input_bytes"] = static_cast<double>(raw.size());
  close(fd);
}

void BM_ResultPathLatin4000(benchmark::State& state) {
  static const std::string raw = transcript(kLatin, kTranscriptLimit);
  resultPath(state, raw);
}
BENCHMARK(BM_ResultPathLatin4000)->Unit(benchmark::kMicrosecond);

void BM_ResultPathCyrillic4000(benchmark::State& state) {
  static const std::string raw = transcript(kCyrillic, kTranscriptLimit);
  resultPath(state, raw);
}
BENCHMARK(BM_ResultPathCyrillic4000)->Unit(benchmark::kMicrosecond);

void BM_ResultPathEmojiAndMarks4000(benchmark::State& state) {
  static const std::string raw = transcript(kEmojiAndMarks, kTranscriptLimit);
  resultPath(state, raw);
}
BENCHMARK(BM_ResultPathEmojiAndMarks4000)->Unit(benchmark::kMicrosecond);

// A runaway transcript: the cut stops early, but repair still reads it all.
void BM_ResultPathMixed1000000(benchmark::State& state) {
  static const std::string raw = transcript(kMixed, 1'000'000);
  resultPath(state, raw);
}
BENCHMARK(BM_ResultPathMixed1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
