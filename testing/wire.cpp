/*
 * Builds the expected JSON lines and judges a journal of writes and exits against them.
 * endingViolations joins the written bytes, splits them into lines, parses each, and checks the
 * last one against the recorded exit through exitStatusFor. The text helpers stand apart:
 * clusterCount relies on clusterStarts, while shown renders offending text for the violation
 * messages.
 */
#include "testing/wire.h"

#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_platform.h"

namespace voice_input::test {
namespace {

using Json = nlohmann::ordered_json;

// The words are the protocol's, spelled out here rather than taken from the
// tool's vocabulary, so a word changed there shows up as a failure.
bool isTerminal(std::string_view type) {
  return type == "final" || type == "error" || type == "status";
}

}  // namespace

// ordered_json keeps members in insertion order, so "type" comes first in each line built here.
std::string readyLine() { return Json{{"type", "ready"}}.dump(); }
std::string partialLine(std::string_view text) {
  return Json{{"type", "partial"}, {"text", text}}.dump();
}
std::string finalLine(std::string_view text) {
  return Json{{"type", "final"}, {"text", text}}.dump();
}
std::string errorLine(std::string_view code, std::string_view message) {
  return Json{{"type", "error"}, {"code", code}, {"message", message}}.dump();
}
std::string statusLine(std::string_view authorization, std::string_view mode) {
  return Json{{"type", "status"}, {"code", authorization}, {"message", mode}}.dump();
}

int exitStatusFor(std::string_view type, std::string_view code) {
  if (type != "error") return 0;
  const bool refused =
      code == "not-determined" || code == "denied" || code == "restricted" || code == "unknown";
  return refused ? 3 : 2;
}

std::vector<std::string> endingViolations(std::span<const std::string> journal) {
  std::vector<std::string> violations;
  std::string output;
  std::vector<std::string> exits;
  for (const std::string& entry : journal) {
    if (entry.starts_with("write:")) {
      if (!exits.empty()) violations.push_back("written after the exit: " + shown(entry));
      // Joined before splitting, because one line may arrive over several writes and one write may
      // hold several lines.
      output += std::string_view(entry).substr(6);
    } else if (entry.starts_with("exit ")) {
      exits.push_back(entry.substr(5));
    }
  }
  if (output.empty()) {
    violations.emplace_back("no line written");
  } else if (output.back() != '\n') {
    violations.emplace_back("the last line is unfinished");
  }

  std::size_t terminal = 0;
  Json last = Json::object();
  for (const std::string& line : fake::splitLines(output)) {
    last = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!last.is_object()) {
      violations.push_back("not a JSON object: " + shown(line));
      // Back to an empty object, since value() throws on anything else; a bad last line then
      // counts as having no type.
      last = Json::object();
    }
    terminal += isTerminal(last.value("type", "")) ? 1 : 0;
  }
  const std::string type = last.value("type", "");
  if (terminal != 1) violations.push_back(std::to_string(terminal) + " terminal lines");
  if (!output.empty() && !isTerminal(type)) {
    violations.push_back("the last line is not terminal: " + shown(last.dump()));
  }
  if (exits.size() != 1) {
    // The status is compared as text, and only when the last line is terminal, as otherwise there
    // is none to expect: an "error" with code "denied" needs exactly "3".
    violations.push_back(std::to_string(exits.size()) + " exits");
  } else if (isTerminal(type) &&
             exits.front() != std::to_string(exitStatusFor(type, last.value("code", "")))) {
    violations.push_back("exit " + exits.front() + " after " + shown(last.dump()));
  }
  return violations;
}

std::optional<std::vector<std::size_t>> clusterStarts(std::string_view s) {
  std::vector<std::size_t> starts;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  // Negative until a code point has been read, so the first one always starts a cluster. The state
  // carries over between calls for rules that look further back than one code point. For "e",
  // U+0301, "x" the starts are 0 and 3.
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(s.size() - i), &codePoint);
    // Ill-formed bytes give a negative length; zero would never advance the loop.
    if (n <= 0) return std::nullopt;
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codePoint, &state)) {
      starts.push_back(i);
    }
    previous = codePoint;
    i += static_cast<std::size_t>(n);
  }
  return starts;
}

std::optional<std::size_t> clusterCount(std::string_view s) {
  const auto starts = clusterStarts(s);
  if (!starts) return std::nullopt;
  return starts->size();
}

std::string repeated(std::string_view s, std::size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

std::string shown(std::string_view s) {
  constexpr std::size_t kShown = 120;
  std::string shortened(s.substr(0, kShown));
  if (s.size() > kShown) shortened += "...";
  // The cut at 120 bytes can split a UTF-8 sequence, and input may be ill-formed anyway; the
  // replace handler writes U+FFFD where the default would throw.
  std::string json = Json(shortened).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (s.size() > kShown) json += " (" + std::to_string(s.size()) + " bytes)";
  return json;
}

}  // namespace voice_input::test
