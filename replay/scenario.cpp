/*
 * Turns scenario JSON into a Scenario, or into a one-line message saying what is wrong. Bytes read
 * from disk go to parseScenario, where parseDocument first swaps out unpaired surrogates, then
 * parses with a callback that puts the decoded strings back and notes duplicate names. The two
 * passes are matched by a running string index, so both must count keys and string values alike.
 * readScenarioObject then hands the sections to their readers, which write into one Scenario that
 * starts from its defaults. A reader that meets a bad value throws Invalid through fail, and
 * parseScenario turns that into the error.
 */
#include "replay/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "events/text.h"

namespace voice_input::replay {
namespace {

using nlohmann::json;

// ---- unpaired surrogates ----------------------------------------------
//
// nlohmann rejects a \u escape of a surrogate that is not half of a pair,
// though the JSON grammar allows it. Such escapes are swapped for "\ufffd"
// (same length, so parse error positions still match the file) before
// parsing, and every string that held one is decoded here instead, with each
// unpaired surrogate as its generalized-UTF-8 bytes.

struct Lifted {
  std::string json;
  // Decoded value by string index: keys and string values, in file order.
  std::map<std::size_t, std::string> values;
};

std::optional<char32_t> hexEscapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-8, and for a lone surrogate the same three-byte pattern.
void appendEncoded(std::string& out, char32_t c) {
  const auto byte = [&out](char32_t b) { out.push_back(static_cast<char>(b)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // 0xD800 lands here like an ordinary character: 0xD gives ED, the middle six bits 0x20 give
    // A0, the last six give 80.
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

char simpleEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // '"', '\\', '/'; anything else nlohmann rejects
  }
}

// Malformed input is passed through as it is: nlohmann reports it.
Lifted liftUnpairedSurrogates(std::string_view in) {
  // The copy is edited while the scan reads the untouched input. Since a replacement is as long as
  // what it replaces, i is the same position in both.
  Lifted out{std::string(in), {}};
  std::size_t index = 0;
  // Outside strings a valid document has no quotes, so each one found here
  // opens a string.
  for (std::size_t i = in.find('"'); i != std::string_view::npos; i = in.find('"', i)) {
    ++i;
    std::string value;
    bool lifted = false;
    while (i < in.size() && in[i] != '"') {
      if (in[i] != '\\') {
        value.push_back(in[i++]);
        continue;
      }
      const std::optional<char32_t> unit = hexEscapeAt(in, i);
      if (!unit) {
        if (i + 1 < in.size()) value.push_back(simpleEscape(in[i + 1]));
        i += 2;
        continue;
      }
      if (isHighSurrogate(*unit)) {
        const std::optional<char32_t> low = hexEscapeAt(in, i + 6);
        if (low && isLowSurrogate(*low)) {
          appendEncoded(value, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
          i += 12;
          continue;
        }
      }
      if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
        out.json.replace(i, 6, "\\ufffd");
        lifted = true;
      }
      appendEncoded(value, *unit);
      i += 6;
    }
    // Other strings are left to nlohmann's own decoding. The index moves on for those too, or
    // later entries would be put back into the wrong string.
    if (lifted) out.values.emplace(index, std::move(value));
    ++index;
    ++i;
  }
  return out;
}

// ---- the form -----------------------------------------------------------

struct Invalid {
  // Carries a finished message from the nested readers up to parseScenario, which catches it.
  std::string message;
};

[[noreturn]] void fail(const std::string& where, std::string_view problem) {
  throw Invalid{where.empty() ? std::string(problem) : where + ": " + std::string(problem)};
}

// A member name as JSON: quoted, control characters escaped, so the message
// stays on one line.
std::string asJson(const std::string& name) {
  // The indent of -1 keeps the output on one line, and the replace handler turns invalid UTF-8
  // into U+FFFD where dump would otherwise throw.
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string memberPath(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// Refuses a misspelt member instead of letting its default apply unnoticed. Members that are
// absent are not an error here; the readers test for them with contains.
const json& object(const json& value, const std::string& where,
                   std::initializer_list<std::string_view> members) {
  if (!value.is_object()) fail(where, "must be an object");
  for (const auto& [name, member] : value.items()) {
    if (std::find(members.begin(), members.end(), name) == members.end()) {
      fail(where, "unknown member " + asJson(name));
    }
  }
  return value;
}

bool boolean(const json& value, const std::string& where) {
  if (!value.is_boolean()) fail(where, "must be true or false");
  return value.get<bool>();
}

std::string string(const json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "must be a string");
  return value.get<std::string>();
}

// Floats such as 3.0 are not integers here.
std::int64_t integer(const json& value, const std::string& where, std::string_view wanted) {
  if (!value.is_number_integer()) fail(where, wanted);
  // Non-negative literals are stored unsigned. 9223372036854775808 fits there but not in int64,
  // and without this check the conversion would turn it negative.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    fail(where, "out of range");
  }
  return value.get<std::int64_t>();
}

void readAuthorization(const json& value, Scenario& scenario) {
  const std::string where = "authorization";
  object(value, where, {"status", "answer"});
  static_assert(sizeof(AuthorizationStatus) >= sizeof(std::int64_t), "every int64 status fits");
  if (value.contains("status")) {
    scenario.setup.authorizationStatus =
        integer(value["status"], memberPath(where, "status"), "must be an integer");
  }
  // Must come after the status is read and before the answer is: {"status": 0} alone gives answer
  // 0, while a given answer overwrites this copy.
  scenario.setup.authorizationAnswer = scenario.setup.authorizationStatus;
  if (value.contains("answer")) {
    scenario.setup.authorizationAnswer =
        integer(value["answer"], memberPath(where, "answer"), "must be an integer");
  }
}

void readRecognizer(const json& value, Scenario& scenario) {
  const std::string where = "recognizer";
  if (value.is_null()) {
    // Null scripts a locale without a recognizer; leaving the member out keeps the default from
    // Setup instead.
    scenario.setup.recognizer.reset();
    return;
  }
  // Checked ahead of object() so that the message mentions null as a choice.
  if (!value.is_object()) fail(where, "must be an object or null");
  object(value, where, {"available", "on_device"});
  // Begins from the RecognizerSetup defaults, so an empty object still yields a recognizer.
  fake::RecognizerSetup recognizer;
  if (value.contains("available")) {
    recognizer.available = boolean(value["available"], memberPath(where, "available"));
  }
  if (value.contains("on_device")) {
    recognizer.onDevice = boolean(value["on_device"], memberPath(where, "on_device"));
  }
  scenario.setup.recognizer = recognizer;
}

void readMicrophone(const json& value, Scenario& scenario) {
  const std::string where = "microphone";
  object(value, where, {"sample_rate", "channels", "start_error", "access", "answer", "stops_at_ms"});
  if (value.contains("sample_rate")) {
    // No range check: zero, negative and NaN rates are useful, since the session treats them as a
    // missing microphone stream. JSON has no NaN literal, hence the exact string "nan".
    const json& rate = value["sample_rate"];
    if (rate.is_number()) {
      scenario.setup.microphoneFormat.sampleRate = rate.get<double>();
    } else if (rate.is_string() && rate.get<std::string>() == "nan") {
      scenario.setup.microphoneFormat.sampleRate = std::numeric_limits<double>::quiet_NaN();
    } else {
      fail(memberPath(where, "sample_rate"), "must be a number or \"nan\"");
    }
  }
  if (value.contains("channels")) {
    const std::string path = memberPath(where, "channels");
    const std::int64_t channels = integer(value["channels"], path, "must be an integer, 0 or more");
    if (channels < 0) fail(path, "must be an integer, 0 or more");
    // Tested before the cast, which would wrap 4294967296 to 0 channels.
    if (channels > std::numeric_limits<std::uint32_t>::max()) fail(path, "out of range");
    scenario.setup.microphoneFormat.channelCount = static_cast<std::uint32_t>(channels);
  }
  if (value.contains("start_error") && !value["start_error"].is_null()) {
    scenario.setup.engineStartError =
        string(value["start_error"], memberPath(where, "start_error"));
  }
  if (value.contains("access")) {
    const std::string path = memberPath(where, "access");
    static constexpr std::pair<std::string_view, MicrophoneAccess> kWords[] = {
        {"not-determined", MicrophoneAccess::kNotDetermined},
        {"denied", MicrophoneAccess::kDenied},
        {"restricted", MicrophoneAccess::kRestricted},
        {"authorized", MicrophoneAccess::kAuthorized},
    };
    const std::string word = string(value["access"], path);
    const auto* found = std::find_if(std::begin(kWords), std::end(kWords),
                                     [&](const auto& entry) { return entry.first == word; });
    if (found == std::end(kWords)) {
      fail(path, "must be \"not-determined\", \"denied\", \"restricted\" or \"authorized\"");
    }
    scenario.setup.microphoneAccess = found->second;
  }
  if (value.contains("answer")) {
    scenario.setup.microphoneAnswer = boolean(value["answer"], memberPath(where, "answer"));
  }
  // Null or absent leaves captureStopsAt empty, meaning capture does not stop by itself.
  if (value.contains("stops_at_ms") && !value["stops_at_ms"].is_null()) {
    const std::string path = memberPath(where, "stops_at_ms");
    constexpr std::string_view kWanted = "must be null or an integer number of milliseconds, 0 or more";
    const std::int64_t at = integer(value["stops_at_ms"], path, kWanted);
    if (at < 0) fail(path, kWanted);
    scenario.captureStopsAt = std::chrono::milliseconds(at);
  }
}

// No member is required: {} becomes a result at 0 ms with neither text nor error. Text and error
// may also appear together.
ScriptedResult readResult(const json& value, const std::string& where) {
  object(value, where, {"at_ms", "text", "final", "error"});
  ScriptedResult result;
  if (value.contains("at_ms")) {
    const std::string path = memberPath(where, "at_ms");
    constexpr std::string_view kWanted = "must be an integer number of milliseconds, 0 or more";
    const std::int64_t at = integer(value["at_ms"], path, kWanted);
    if (at < 0) fail(path, kWanted);
    result.at = std::chrono::milliseconds(at);
  }
  if (value.contains("text")) result.text = string(value["text"], memberPath(where, "text"));
  // Checked even without a text, where it has nothing to mark and is ignored:
  // generators may write it on every item.
  if (value.contains("final")) result.isFinal = boolean(value["final"], memberPath(where, "final"));
  if (value.contains("error")) result.error = string(value["error"], memberPath(where, "error"));
  return result;
}

void readResults(const json& value, Scenario& scenario) {
  if (!value.is_array()) fail("results", "must be an array");
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index in the path is the place in the file, which holds because sorting waits until the
    // whole array has been read.
    scenario.results.push_back(readResult(value[i], "results[" + std::to_string(i) + "]"));
  }
  // Times 5, 1, 5, 2 come out as 1, 2, 5, 5, with the first 5 in the file still ahead of the
  // second. A plain sort would not promise that.
  std::stable_sort(scenario.results.begin(), scenario.results.end(),
                   [](const ScriptedResult& a, const ScriptedResult& b) { return a.at < b.at; });
}

Scenario readScenarioObject(const json& value) {
  if (!value.is_object()) fail("", "the scenario must be a JSON object");
  object(value, "", {"authorization", "recognizer", "microphone", "results"});
  Scenario scenario;
  if (value.contains("authorization")) readAuthorization(value["authorization"], scenario);
  if (value.contains("recognizer")) readRecognizer(value["recognizer"], scenario);
  if (value.contains("microphone")) readMicrophone(value["microphone"], scenario);
  if (value.contains("results")) readResults(value["results"], scenario);
  return scenario;
}

// The parsed document, with lifted strings put back and duplicate member
// names refused (the parser would silently keep the last one).
json parseDocument(std::string_view text) {
  Lifted lifted = liftUnpairedSurrogates(text);
  // Must advance exactly as in liftUnpairedSurrogates: once for a key, once for a string value,
  // not for numbers, booleans or null.
  std::size_t index = 0;
  // A stack with one set for each open object, so the same name may recur in nested or sibling
  // objects.
  std::vector<std::set<std::string>> names;
  std::string duplicate;
  const json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        names.emplace_back();
        break;
      case json::parse_event_t::object_end:
        names.pop_back();
        break;
      case json::parse_event_t::key:
        ++index;
        // Just the first duplicate is kept, and it is reported after parsing, so a syntax error
        // further on takes precedence.
        if (!names.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      case json::parse_event_t::value:
        if (parsed.is_string()) {
          // parsed is the value the parser is about to store, so assigning to it swaps the U+FFFD
          // text for the decoded bytes. An index comes up once, so the entry can be moved out.
          if (const auto found = lifted.values.find(index); found != lifted.values.end()) {
            parsed = std::move(found->second);
          }
          ++index;
        }
        break;
      default:
        break;
    }
    return true;
  };
  json document;
  try {
    document = json::parse(lifted.json, callback);
  } catch (const json::exception& e) {  // syntax, and numbers out of range
    // Drop the "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.rfind("[json.", 0) == 0 && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    // The parser quotes the bytes it stopped at, which need not be UTF-8.
    fail("", "not valid JSON: " + text::repairUtf8(what));
  }
  if (!duplicate.empty()) fail("", "member " + asJson(duplicate) + " appears twice in one object");
  return document;
}

}  // namespace

// Syntax errors, duplicate names and form errors all arrive here as Invalid, so callers see a
// returned message rather than an exception for bad input.
ScenarioOrError parseScenario(std::string_view text) {
  try {
    return {readScenarioObject(parseDocument(text)), {}};
  } catch (const Invalid& invalid) {
    return {std::nullopt, invalid.message};
  }
}

ScenarioOrError readScenario(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return {std::nullopt, std::string("cannot open: ") + std::generic_category().message(errno)};
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  // fread returns 0 both at the end and on failure; ferror tells them apart.
  const bool failed = std::ferror(file) != 0;
  // Saved at once because fclose may change errno.
  const int readErrno = errno;
  std::fclose(file);
  if (failed)
    return {std::nullopt,
            std::string("cannot read: ") + std::generic_category().message(readErrno)};
  return parseScenario(text);
}

}  // namespace voice_input::replay
