// What PocketSphinx and SphinxBase log: kept from standard error, and the
// first error of each thread kept for the message of the call that failed,
// which itself returns only a null pointer or -1; the fatal error that comes
// before the libraries end the process is kept too (fatal_trap.h).
//
// Threading: `silenceLibraryLogs` from any thread; the rest on the thread
// whose library calls they are about.
#pragma once

#include <string>
#include <string_view>

namespace voice_input::linux_backend {

// Sends every message the libraries log to the capture, none to standard
// error or a log file. Process-wide and idempotent; call it before any other
// library call.
void silenceLibraryLogs();

// Forgets this thread's captured error, before the call it is to explain.
void clearErrors();

// "`what`: <first error logged on this thread since clearErrors>", or
// "`what`." when none was.
std::string withReason(const std::string& what);

// The last fatal error logged on this thread since clearErrors, without its
// location; empty when none was. Kept without allocating: memory may be what
// ran out.
std::string_view fatalError();

}  // namespace voice_input::linux_backend
