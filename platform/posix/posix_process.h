// The process on POSIX: what both backends' roots (platform/linux/os.cpp,
// platform/macos/os.mm) hand out for the process parts of platform/os.h,
// which says what each does.
#pragma once

#include <memory>

#include "platform/process.h"

namespace voice_input::posix {

void prepareProcess();
void discardStandardError();
[[noreturn]] void waitForExit();

// Exits through standard output's writer (posix_output.h), once it has
// written the last line.
std::unique_ptr<Process> makeProcess();

}  // namespace voice_input::posix
