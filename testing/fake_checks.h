// Checks for tests that drive the program on the fake platform.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace voice_input::test {

// The lines written so far, each parsed as JSON (a line that is not JSON
// fails the test and yields null).
std::vector<nlohmann::json> parsedLines(const fake::FakePlatform& fake);

// The "type" of each line, in order.
std::vector<std::string> lineTypes(const fake::FakePlatform& fake);

// The ending every terminal path must have (`endingViolations`); each
// violation fails the test. The second form also wants `status` as the exit.
void expectSingleEnding(const fake::FakePlatform& fake);
void expectSingleEnding(const fake::FakePlatform& fake, int status);

}  // namespace voice_input::test
