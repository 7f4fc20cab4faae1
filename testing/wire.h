// The protocol as a host reads it, written from the protocol's own words and
// not from the tool's code, so that tests check the tool against it: the
// lines, the one ending every finished run has, and the user-perceived
// characters the cuts are counted in.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voice_input::test {

// ---- lines --------------------------------------------------------------

// Each line as the tool writes it, without the line feed. Texts must be
// valid UTF-8; they are escaped by nlohmann's writer, which matches the
// tool's byte for byte except for U+0085, U+2028 and U+2029, which the tool
// escapes too: compare lines with those parsed.
std::string readyLine();
std::string partialLine(std::string_view text);
std::string finalLine(std::string_view text);
std::string errorLine(std::string_view code, std::string_view message);
std::string statusLine(std::string_view authorization, std::string_view mode);

// ---- the ending ---------------------------------------------------------

// The exit status a terminal line of `type` and `code` calls for: 3 after an
// authorization refusal, 2 after any other "error", 0 after "final" and
// "status".
int exitStatusFor(std::string_view type, std::string_view code);

// What breaks the ending every finished run must have, read from a fake
// platform's journal ("write:BYTES" and "exit STATUS" entries; the rest is
// skipped): the output is whole lines, each a JSON object; exactly one line
// is terminal ("final", "error" or "status"), and it is the last; there is
// exactly one exit, with the status that line calls for; nothing is written
// after it. Empty when the ending is kept.
std::vector<std::string> endingViolations(std::span<const std::string> journal);

// ---- characters ---------------------------------------------------------

// The byte offset where each extended grapheme cluster of `s` starts, found
// with utf8proc's break rules alone; none when `s` is not valid UTF-8.
std::optional<std::vector<std::size_t>> clusterStarts(std::string_view s);

// How many user-perceived characters (extended grapheme clusters) `s` has;
// none when `s` is not valid UTF-8.
std::optional<std::size_t> clusterCount(std::string_view s);

// ---- texts --------------------------------------------------------------

// `s`, `times` times over.
std::string repeated(std::string_view s, std::size_t times);

// `s` shortened and on one line, for a failure message.
std::string shown(std::string_view s);

}  // namespace voice_input::test
