// Shared checks for tests that drive the program on the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/text.h"
#include "platform/fake/fake_platform.h"

namespace voice_input::fake {

// User-perceived characters in `s`.
inline std::size_t characterCount(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(text::firstCharacters(s, 1).size());
  return n;
}

// The lines written so far, each parsed as JSON (a line that is not JSON
// fails the test and yields null).
inline std::vector<nlohmann::json> parsedLines(const FakePlatform& fake) {
  std::vector<nlohmann::json> parsed;
  for (const auto& line : fake.output.lines()) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << "not JSON: " << line;
    parsed.push_back(json.is_discarded() ? nlohmann::json() : json);
  }
  return parsed;
}

// The ending every terminal path must have: exactly one exit, with `status`;
// exactly one terminal line ("final", "error" or "status"), and it is the
// last line; every line complete; nothing written after the exit.
inline void expectSingleEnding(const FakePlatform& fake, int status) {
  ASSERT_EQ(fake.process.exitStatuses(), std::vector<int>{status});

  const auto entries = fake.journal.entries();
  bool exited = false;
  for (const auto& entry : entries) {
    if (exited) {
      EXPECT_NE(entry.rfind("write:", 0), 0U) << "written after exit: " << entry;
    }
    if (entry.rfind("exit ", 0) == 0) exited = true;
  }

  std::string all;
  for (const auto& w : fake.output.writes()) all += w;
  ASSERT_FALSE(all.empty()) << "no line written";
  EXPECT_EQ(all.back(), '\n') << "last line incomplete";

  const auto lines = parsedLines(fake);
  int terminal = 0;
  for (const auto& line : lines) {
    const std::string type = line.value("type", "");
    if (type == "final" || type == "error" || type == "status") ++terminal;
  }
  EXPECT_EQ(terminal, 1) << all;
  const std::string last = lines.back().value("type", "");
  EXPECT_TRUE(last == "final" || last == "error" || last == "status") << all;
}

// The "type" of each line, in order.
inline std::vector<std::string> lineTypes(const FakePlatform& fake) {
  std::vector<std::string> types;
  for (const auto& line : parsedLines(fake)) types.push_back(line.value("type", ""));
  return types;
}

}  // namespace voice_input::fake
