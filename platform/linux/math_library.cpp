// libm for the code linked into the executables, opened on first use. The
// link redirects each call to a function below (--wrap, see CMakeLists.txt),
// so libm is not among the libraries the loader maps at start: only the
// decoder calls these, and a process that never decodes, the status probe
// above all, does not pay for one more library.
#include "platform/linux/math_library.h"

#include <gnu/lib-names.h>
#include <math.h>  // libm's own declarations, sincos's included, for the check below

#include <cstdlib>

#include "platform/linux/dynamic_library.h"

// Each signature in the list is libm's own: the cast picks the declaration of
// exactly that type, and fails to compile without one. A parameter list
// cannot be parenthesized.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VOICE_INPUT_MATH_SIGNATURE(name, result, parameters, arguments) \
  static_assert(sizeof(static_cast<result(*) parameters>(&::name)) != 0);
// NOLINTEND(bugprone-macro-parentheses)
VOICE_INPUT_MATH_FUNCTIONS(VOICE_INPUT_MATH_SIGNATURE)
#undef VOICE_INPUT_MATH_SIGNATURE

namespace voice_input::linux_backend {
namespace {

struct MathLibrary {
// A type cannot be parenthesized.
#define VOICE_INPUT_MATH_MEMBER(name, result, parameters, arguments) \
  result(*name) parameters = nullptr;  // NOLINT(bugprone-macro-parentheses)
  VOICE_INPUT_FUNCTION_TABLE(VOICE_INPUT_MATH_FUNCTIONS, VOICE_INPUT_MATH_MEMBER)
#undef VOICE_INPUT_MATH_MEMBER
};

const MathLibrary& math() {
  // Bound once, by whichever thread gets here first: decoding runs on
  // threads of its own.
  static const MathLibrary library = [] {
    auto loaded = loadLibrary<MathLibrary>(LIBM_SO);
    if (!loaded.library) {
      // libm is part of the C library: without it, no arithmetic below can
      // be done at all. The tool writes nothing to standard error, so it
      // just stops.
      std::abort();
    }
    return *loaded.library;
  }();
  return library;
}

}  // namespace
}  // namespace voice_input::linux_backend

// The names the linker gives the redirected calls.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define VOICE_INPUT_MATH_STAND_IN(name, result, parameters, arguments) \
  result __wrap_##name parameters { return voice_input::linux_backend::math().name arguments; }
extern "C" {
VOICE_INPUT_MATH_FUNCTIONS(VOICE_INPUT_MATH_STAND_IN)
}
#undef VOICE_INPUT_MATH_STAND_IN
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
