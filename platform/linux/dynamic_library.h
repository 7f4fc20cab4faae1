// Libraries opened at run time with dlopen, their functions bound by name.
//
// Each library lists the functions it is used for once, as an X-macro LIST(X)
// that expands to X(name, ...) per function (pulse_library.h, soxr_library.h,
// math_library.h); VOICE_INPUT_FUNCTION_TABLE makes the library's table from
// that list, and `loadLibrary` fills the table.
#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>

// In a struct: a member per function of LIST, declared by MEMBER(name, ...)
// as a pointer that is null until bound, and `bool bindEach(bind)`, which
// calls `bind(name, member)` for each in the list's order until one returns
// false, and returns whether none did.
#define VOICE_INPUT_FUNCTION_TABLE(LIST, MEMBER)          \
  LIST(MEMBER)                                            \
  template <typename Bind>                                \
  bool bindEach(Bind&& bind) {                            \
    return LIST(VOICE_INPUT_FUNCTION_TABLE_BINDING) true; \
  }
#define VOICE_INPUT_FUNCTION_TABLE_BINDING(name, ...) bind(#name, name)&&

// A MEMBER for functions the library's own header declares: the member takes
// the declared type, so a mismatch fails to compile.
// A member's name cannot be parenthesized.
#define VOICE_INPUT_DECLARED_FUNCTION(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)

namespace voice_input::linux_backend {

// Sets `function` to `symbol` in `handle`; false, and null, when it is not
// there.
template <typename Function>
bool bindSymbol(void* handle, const char* symbol, Function& function) {
  void* address = dlsym(handle, symbol);
  // POSIX guarantees that a function's address survives the trip through
  // void*.
  function = reinterpret_cast<Function>(address);
  return address != nullptr;
}

// A table of functions, or why there is none.
template <typename Library>
struct LoadedLibrary {
  std::optional<Library> library;
  std::string error;
};

// Opens `name` and binds every function of the table `Library`. A library
// that lacks one is closed again (none of it has run), and the error names
// the first missing; one that has them all stays open for the life of the
// process.
template <typename Library>
LoadedLibrary<Library> loadLibrary(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
    return {std::nullopt, why != nullptr ? why : name + ": cannot be loaded"};
  }
  Library library;
  const char* missing = nullptr;
  const bool bound = library.bindEach([&](const char* symbol, auto& function) {
    if (bindSymbol(handle, symbol, function)) return true;
    missing = symbol;
    return false;
  });
  if (!bound) {
    dlclose(handle);
    return {std::nullopt, name + ": no " + missing};
  }
  return {library, {}};
}

}  // namespace voice_input::linux_backend
