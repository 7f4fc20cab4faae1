#include "testing/fake_checks.h"

#include <gtest/gtest.h>

#include "testing/wire.h"

namespace voice_input::test {

std::vector<nlohmann::json> parsedLines(const fake::FakePlatform& fake) {
  std::vector<nlohmann::json> parsed;
  for (const auto& line : fake.output.lines()) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << "not JSON: " << line;
    parsed.push_back(json.is_discarded() ? nlohmann::json() : json);
  }
  return parsed;
}

std::vector<std::string> lineTypes(const fake::FakePlatform& fake) {
  std::vector<std::string> types;
  for (const auto& line : parsedLines(fake)) types.push_back(line.value("type", ""));
  return types;
}

void expectSingleEnding(const fake::FakePlatform& fake) {
  for (const std::string& violation : endingViolations(fake.journal.entries())) {
    ADD_FAILURE() << violation;
  }
}

void expectSingleEnding(const fake::FakePlatform& fake, int status) {
  EXPECT_EQ(fake.process.exitStatuses(), std::vector<int>{status});
  expectSingleEnding(fake);
}

}  // namespace voice_input::test
