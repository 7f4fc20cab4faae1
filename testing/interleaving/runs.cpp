/*
 * Turns a seed into one whole randomized run, and prints a run for reading a failure. One Random
 * goes by reference through the helpers, so the order of draws defines the run: adding, dropping
 * or moving a draw changes what the same seed yields afterwards. Arguments are drawn first, then
 * the platform's answers, then steps along a virtual clock that never goes back. The last
 * non-blank transcription is carried from delivery to delivery, so later texts can grow from it.
 */
#include "testing/interleaving/runs.h"

#include <chrono>
#include <climits>
#include <limits>
#include <sstream>
#include <string_view>

#include "events/text.h"
#include "session/parameters.h"
#include "testing/interleaving/random.h"
#include "testing/wire.h"

namespace voice_input::interleaving {
namespace {

using namespace std::chrono_literals;
using test::shown;

// ---- texts ------------------------------------------------------------------

constexpr std::string_view kSpaces[] = {" ",      "\t",     "\n",     "\r\n",  "\u00A0",
                                        "\u3000", "\u2028", "\u2029", "\u0085"};
// The NUL piece states its length, because a string_view made from the bare literal would stop at
// the terminator and be empty.
constexpr std::string_view kPieces[] = {
    "привет", "мир", "слово", "да", "e\u0301", "й",
    // Marks with nothing to combine with, joiners, emoji sequences.
    "\u0301", "\u0308\u0323", "\u200D", "👨\u200D👩\u200D👧", "🇷🇺", "👍🏽",
    // Not UTF-8: a stray byte, a truncated sequence, an overlong form, an
    // encoded surrogate, a code point above U+10FFFF.
    "\xFF", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
    // What JSON must escape, and what hosts take for line ends.
    std::string_view("\0", 1), "\"\\/", "\x01\x1F", "\u2028", "\u0085"};
constexpr std::string_view kLongPieces[] = {"а", "e\u0301", "🇷🇺", "👨\u200D👩\u200D👧", "ё"};

std::string spaces(Random& random) {
  std::string s;
  for (std::size_t n = 1 + random.below(4); n > 0; --n) s += random.pick(kSpaces);
  return s;
}

// 5000 characters, past both cuts, sometimes with spaces or a bad byte.
std::string longText(Random& random) {
  std::string s = random.percent(30) ? spaces(random) : "";
  // The pieces take 2, 3, 8, 18 and 2 bytes, 33 for a round of five, so 5000 of them need about
  // 33000 bytes and fit the 40000 reserved.
  s.reserve(std::size_t{5000} * 8);
  // 5000 lies outside the loop's range and so means no bad piece. The value also shifts which
  // piece comes first: 5000 % 5 is 0, while a bad index of 7 starts at the third piece.
  const std::size_t bad = random.percent(30) ? random.below(5000) : 5000;
  for (std::size_t i = 0; i < 5000; ++i) {
    s += i == bad ? std::string_view("\xE2\x82") : kLongPieces[(i + bad) % std::size(kLongPieces)];
  }
  if (random.percent(30)) s += spaces(random);
  return s;
}

// The bands are cumulative: 10 percent empty, 10 blank, 5 long, 25 grown from `previous`, the rest
// a fresh mix. With nothing to grow from, the fourth band falls through and 75 percent are fresh.
// A long text can itself become `previous` and be grown past 5000 characters.
std::string randomText(Random& random, const std::string& previous) {
  const std::size_t kind = random.below(100);
  if (kind < 10) return "";
  if (kind < 20) return spaces(random);
  if (kind < 25) return longText(random);
  // The growing transcript a recognizer sends.
  if (kind < 50 && !previous.empty()) return previous + " " + std::string(random.pick(kPieces));
  std::string s = random.percent(20) ? spaces(random) : "";
  for (std::size_t n = 1 + random.below(6); n > 0; --n) {
    s += random.pick(kPieces);
    if (random.percent(40)) s += ' ';
  }
  return s;
}

Duration gap(Random& random) {
  // 899 to 901 ms sit on and around the 0.9 s silence timer. A gap of 0 gives two steps the same
  // time, so they differ only in order.
  constexpr Duration kEdges[] = {0ms,   1ms,    100ms,  899ms, 900ms,
                                 901ms, 1799ms, 1800ms, 10s,   29999ms};
  const std::size_t kind = random.below(100);
  if (kind < 50) return random.pick(kEdges);
  if (kind < 85) return std::chrono::milliseconds(random.below(1500));
  return std::chrono::milliseconds(random.below(5000));
}

Delivery delivery(Random& random, std::string& previous) {
  const std::size_t kind = random.below(100);
  const auto errorText = [&random, &previous] {
    // Long enough, sometimes, for the 500-character cut.
    return random.percent(20) ? longText(random) : randomText(random, previous);
  };
  // Out of 100, 70 deliveries carry a result alone, 12 an error alone, 10 both, and the last 8
  // neither.
  if (kind < 70 || (kind >= 82 && kind < 92)) {
    // Braces evaluate left to right, so the text is always drawn before the final flag.
    // Parentheses would leave the order to the compiler, and a seed could then name different
    // runs.
    RecognitionResult result{randomText(random, previous), random.percent(12)};
    // A blank result leaves `previous` alone, so the transcript resumes from the last real words.
    if (!text::trimWhitespace(result.bestTranscription).empty()) {
      previous = result.bestTranscription;
    }
    std::optional<RecognitionError> error;
    // Drawn after `previous` is updated, so the error may extend the very text delivered with it.
    if (kind >= 82) error = RecognitionError{errorText()};
    return {std::move(result), std::move(error)};
  }
  if (kind < 82) return {std::nullopt, RecognitionError{errorText()}};
  return {};
}

}  // namespace

// Compares whole arguments, so "--status=1" does not count. The first position is checked too,
// since generate() may insert the flag ahead of the program name.
bool isProbe(const Run& run) {
  for (const std::string& argument : run.arguments) {
    if (argument == "--status") return true;
  }
  return false;
}

Run generate(std::uint64_t seed) {
  Random random(seed);
  Run run;

  constexpr std::string_view kNearMisses[] = {"--STATUS", "--status=1", "-status", "--status ",
                                              "",         "status",     "--statu", "--status\n",
                                              "-",        "--",         "--Status"};
  run.arguments.emplace_back(random.percent(50) ? "voice-input" : "/usr/local/bin/voice-input");
  for (std::size_t n = random.below(3); n > 0; --n)
    run.arguments.emplace_back(random.pick(kNearMisses));
  if (random.percent(10)) {
    run.arguments.insert(
        run.arguments.begin() + static_cast<std::ptrdiff_t>(random.below(run.arguments.size() + 1)),
        "--status");
  }

  // Listing 3 three times weights it to three picks in eleven; the other values come up once each.
  constexpr AuthorizationStatus kStatuses[] = {0, 1, 2, 3, 3, 3, -1, 4, 5, LONG_MIN, LONG_MAX};
  run.setup.authorizationStatus = random.pick(kStatuses);
  run.answer = random.percent(75) ? kAuthorized : random.pick(kStatuses);
  const std::size_t when = random.below(100);  // at once, later, or never
  // "Never" is a part of "deferred": both leave the setup without an answer, and they differ only
  // in whether a step delivers it later.
  const bool deferred = when >= 50;
  const bool never = when >= 95;
  if (deferred)
    run.setup.authorizationAnswer.reset();
  else
    run.setup.authorizationAnswer = run.answer;

  const std::size_t recognizer = random.below(100);
  if (recognizer < 8) {
    run.setup.recognizer.reset();
  } else {
    run.setup.recognizer = fake::RecognizerSetup{recognizer >= 16, random.percent(70)};
  }
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const AudioFormat kFormats[] = {{48000, 1}, {44100, 2}, {16000, 1}, {0, 1},
                                  {-8000, 1}, {kNaN, 1},  {48000, 0}, {kInfinity, 1}};
  // The first three formats have a positive rate and channel count. The other 15 percent draw from
  // all eight, so roughly one run in eleven gets a zero, negative, NaN or infinite value.
  run.setup.microphoneFormat = kFormats[random.percent(85) ? random.below(3) : random.below(8)];
  std::string previous;
  if (random.percent(4)) run.setup.tapInstallError = randomText(random, previous);
  if (random.percent(4)) run.setup.engineStartError = randomText(random, previous);

  const std::size_t count = random.below(15);
  // `count + 1` is past the loop's last index, so no step authorizes. Otherwise any slot may, the
  // extra one at the end included: with count 3, slot 3 gives three ordinary steps and then the
  // answer, while slot 1 gives three steps in all, answer included.
  const std::size_t authorizeAt = deferred && !never ? random.below(count + 1) : count + 1;
  std::optional<Duration> authorized;
  if (!deferred) authorized = Duration::zero();
  Duration now{};
  for (std::size_t i = 0; i <= count; ++i) {
    // The deadline runs from the authorization, so there is nothing to aim at until one has come.
    if (random.percent(5) && authorized) {
      // Right at the deadline, or a millisecond either side of it.
      const Duration target =
          *authorized + kDeadlineDelay + std::chrono::milliseconds(random.below(3)) - 1ms;
      // The target may already have passed; the step then shares the previous one's time, which
      // keeps the steps in time order.
      now = std::max(now, target);
    } else {
      now += gap(random);
    }
    Step step;
    step.at = now;
    if (i == authorizeAt) {
      step.action = Action::kAuthorize;
      authorized = now;
    } else if (i == count) {
      break;
    } else if (random.percent(12)) {
      step.action = Action::kCapture;
      step.buffers = static_cast<std::uint32_t>(1 + random.below(4));
    } else {
      // Two or three deliveries in one step reach the handler before the main queue gets to run
      // between them.
      for (std::size_t n = random.percent(80) ? 1 : 2 + random.below(2); n > 0; --n) {
        step.deliveries.push_back(delivery(random, previous));
      }
    }
    run.steps.push_back(std::move(step));
  }
  // The probe runs no loop: there is nothing to play the steps in.
  if (isProbe(run)) run.steps.clear();
  return run;
}

std::string seconds(Duration d) {
  std::ostringstream out;
  // The stream keeps six significant digits: 29999 ms prints as 29.999 s, but from 1000 s on the
  // last millisecond digit is lost.
  out << std::chrono::duration<double>(d).count() << " s";
  return out.str();
}

std::string describe(const Run& run) {
  const fake::Setup& setup = run.setup;
  std::ostringstream out;
  out << "  arguments:";
  for (const std::string& argument : run.arguments) out << ' ' << shown(argument);
  // An answer without "at once" appears among the steps if it comes there; one that never comes is
  // still printed here.
  out << "\n  authorization: status " << setup.authorizationStatus << ", answer " << run.answer
      << (setup.authorizationAnswer ? " at once" : "") << "\n  recognizer: ";
  if (!setup.recognizer) {
    out << "none";
  } else {
    out << (setup.recognizer->available ? "available" : "unavailable")
        << (setup.recognizer->onDevice ? ", on device" : ", service");
  }
  out << "\n  microphone: " << setup.microphoneFormat.sampleRate << " Hz, "
      << setup.microphoneFormat.channelCount << " channels";
  if (setup.tapInstallError) out << "; tap error " << shown(*setup.tapInstallError);
  if (setup.engineStartError) out << "; start error " << shown(*setup.engineStartError);
  out << "\n  steps:";
  for (const Step& step : run.steps) {
    out << "\n    " << seconds(step.at) << ": ";
    switch (step.action) {
      case Action::kAuthorize:
        out << "authorization answered";
        break;
      case Action::kCapture:
        out << "capture " << step.buffers << " buffers";
        break;
      case Action::kDeliver:
        for (const Delivery& d : step.deliveries) {
          // A delivery with neither result nor error prints as empty brackets, so it stays
          // visible.
          out << "[";
          if (d.result) out << "result " << shown(d.result->bestTranscription);
          if (d.result && d.result->isFinal) out << " final";
          if (d.error)
            out << (d.result ? ", " : "") << "error " << shown(d.error->localizedDescription);
          out << "] ";
        }
        break;
    }
  }
  out << "\n";
  return out.str();
}

}  // namespace voice_input::interleaving
