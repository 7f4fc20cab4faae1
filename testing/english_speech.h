// English speech for the stand-in large model (the Debian English model laid
// out as a ru-RU folder), shared by the tests and the benchmarks: festival's
// HTS voice, which that model hears well, a 25 s utterance, and the word
// error count the figures are given in. Header only, so the benchmarks need
// no test library.
//
// Threading: no state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace voice_input::test {

// One run-on sentence that festival says in about 25 s, without a pause the
// voice detector would take for the end of speech.
inline constexpr char kLongEnglishUtterance[] =
    "when we arrived at the station the train had already left so we walked to the small "
    "cafe across the street and ordered coffee while we waited for the next one and talked "
    "about the places we wanted to visit during the summer the museum near the old bridge the "
    "market by the river and the park where our parents used to take us when we were "
    "children and the quiet lake where we learned to swim on warm evenings after school with "
    "our friends from the village";

// A shell command that writes `phrase` (no single quotes) as a WAV file at
// `wav`, spoken by festival's HTS voice (Debian festival, festvox-us-slt-hts).
inline std::string festivalCommand(const std::string& phrase, const std::string& wav) {
  return "echo '" + phrase + "' | text2wave -eval '(voice_cmu_us_slt_arctic_hts)' -o '" + wav + "'";
}

// The words of `reference` that `heard` got wrong: the word-level edit
// distance (substitutions, insertions and deletions).
inline std::size_t wordErrors(const std::string& reference, const std::string& heard) {
  std::istringstream r(reference);
  std::istringstream h(heard);
  const std::vector<std::string> ref{std::istream_iterator<std::string>(r), {}};
  const std::vector<std::string> hyp{std::istream_iterator<std::string>(h), {}};
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t substitution = diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
    }
  }
  return row[hyp.size()];
}

}  // namespace voice_input::test
