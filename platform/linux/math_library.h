// The libm functions that code linked into the executables calls, the one
// list of them: math_library.cpp makes its table and the stand-ins the
// linker redirects those calls to (--wrap) from it, and CMakeLists.txt reads
// the names here for the --wrap options, so keep one entry a line. One
// missing brings libm back among the executable's libraries, which the test
// LinuxExecutable.ProbeLoadsOnlyTheCLibrary reports.
//
// X(name, result, (parameters), (arguments)): libm's own signature, which
// math_library.cpp checks against <math.h>, and the parameters' names.
#pragma once

#define VOICE_INPUT_MATH_FUNCTIONS(X)                                          \
  X(cos, double, (double x), (x))                                              \
  X(log, double, (double x), (x))                                              \
  X(log10, double, (double x), (x))                                            \
  X(lrintf, long, (float x), (x))                                              \
  X(pow, double, (double x, double y), (x, y))                                 \
  X(sin, double, (double x), (x))                                              \
  X(sincos, void, (double x, double* sine, double* cosine), (x, sine, cosine)) \
  X(sqrt, double, (double x), (x))
