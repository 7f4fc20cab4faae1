// libm for the code linked into the executables, opened on first use. The
// link redirects each call to a function below (--wrap, see CMakeLists.txt),
// so libm is not among the libraries the loader maps at start: only the
// decoder calls these, and a process that never decodes, the status probe
// above all, does not pay for one more library.
#include <gnu/lib-names.h>

#include <cstdlib>
#include <string>

#include "platform/linux/dynamic_library.h"

namespace voice_input::linux_backend {
namespace {

struct MathLibrary {
  double (*cos)(double) = nullptr;
  double (*log)(double) = nullptr;
  double (*log10)(double) = nullptr;
  long (*lrintf)(float) = nullptr;
  double (*pow)(double, double) = nullptr;
  double (*sin)(double) = nullptr;
  void (*sincos)(double, double*, double*) = nullptr;
  double (*sqrt)(double) = nullptr;
};

std::string bindAll(void* handle, MathLibrary& m) {
  if (!bindSymbol(handle, "cos", m.cos)) return "cos";
  if (!bindSymbol(handle, "log", m.log)) return "log";
  if (!bindSymbol(handle, "log10", m.log10)) return "log10";
  if (!bindSymbol(handle, "lrintf", m.lrintf)) return "lrintf";
  if (!bindSymbol(handle, "pow", m.pow)) return "pow";
  if (!bindSymbol(handle, "sin", m.sin)) return "sin";
  if (!bindSymbol(handle, "sincos", m.sincos)) return "sincos";
  if (!bindSymbol(handle, "sqrt", m.sqrt)) return "sqrt";
  return {};
}

const MathLibrary& math() {
  // Bound once, by whichever thread gets here first: decoding runs on
  // threads of its own.
  static const MathLibrary library = [] {
    auto loaded = loadLibrary<MathLibrary>(LIBM_SO, bindAll);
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
extern "C" {
using voice_input::linux_backend::math;
double __wrap_cos(double x) { return math().cos(x); }
double __wrap_log(double x) { return math().log(x); }
double __wrap_log10(double x) { return math().log10(x); }
long __wrap_lrintf(float x) { return math().lrintf(x); }
double __wrap_pow(double x, double y) { return math().pow(x, y); }
double __wrap_sin(double x) { return math().sin(x); }
void __wrap_sincos(double x, double* s, double* c) { math().sincos(x, s, c); }
double __wrap_sqrt(double x) { return math().sqrt(x); }
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
