// The decoder libraries' fatal paths, turned into the failure of the work on
// whose thread they happen.
//
// SphinxBase and PocketSphinx end the process when they give up: `exit(1)`
// after a fatal error (E_FATAL: a model file it cannot read or that fails its
// checksum), `exit(-1)` when an allocation fails (ckd_alloc), `abort()` from a
// failed `assert`. The executables are linked with `--wrap=exit`,
// `--wrap=__assert_fail` and `--wrap=fopen` (CMakeLists.txt), so every such
// call in the linked code comes here first. On a thread with a trap set, the
// trap is told what went wrong and the thread then stays parked for good: the
// library's state is half built and its caller's frames still wait above, so
// the thread must never go back into it. On any other thread the call goes on
// as it would.
//
// Faults too: a SIGSEGV, SIGBUS or SIGFPE on a thread with a trap set (a
// model file damaged in a way no check sees at a bearable cost: a table of a
// 27 MB language model, a text model) is taken on an alternate stack made
// with the trap, which writes the trap to a pipe made in advance and parks
// the thread in the handler; a watcher thread, made with the pipe, reads it
// and reports the fault to the trap as it reports a fatal path. The handler
// does nothing but that: no allocation, no lock, nothing the fault may have
// left half done. A fault on a thread without a trap ends the process as it
// would have (the handler that was there before is called).
//
// The trap's handler runs on the library's thread, mid-call, or on the
// watcher for a fault: it must not call the library. It hands the failure on (to the main queue,
// through the task's result handler) and returns; the process ends as the session decides, with the
// parked thread still in it. Whoever waits for such a thread to end must not join it.
//
// Two other ways in were passed over. The log callback (`err_set_callback`)
// sees E_FATAL's message, but the library calls exit() itself once the
// callback returns, and it never sees ckd_alloc's failure or an assertion.
// `ckd_set_jump` catches failed allocations, but its jump target is one
// pointer for the whole process, and decoding runs on a thread per task,
// several at once: one thread's failure would jump onto another's stack.
//
// Threading: a trap belongs to the thread that set it.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <string>

namespace voice_input::linux_backend {

// What went wrong, in words ("Checksum error; ...", "out of memory"), and
// the file the libraries last opened on the thread (`--wrap=fopen`), which a
// fatal error while loading is most likely about; empty when they opened
// none while the trap was set.
struct LibraryFatal {
  std::string reason;
  std::string lastFileOpened;
};

class FatalTrap {
 public:
  // Sets the trap on this thread until the trap is destroyed. On a fatal path
  // of the libraries on this thread, `onFatal` is called there, and the
  // thread never returns from that path. What `onFatal` throws is dropped.
  explicit FatalTrap(std::function<void(const LibraryFatal&)> onFatal);
  FatalTrap(const FatalTrap&) = delete;
  FatalTrap& operator=(const FatalTrap&) = delete;
  ~FatalTrap();

  // Any thread, before the threads that set traps start; once per process,
  // later calls do nothing: holds back the address space a report needs (2
  // MiB, not memory), since when the allocation that failed took the last of
  // it the report must still allocate (its message, the post to the main
  // queue, the line); and makes the pipe, the watcher and the fault handlers.
  // Without a thread for the watcher, faults end the process as before.
  static void prepare() noexcept;

  // The fatal path, for the linker's stand-ins in fatal_trap.cpp and for an
  // allocation of this thread's own code that failed: with a trap set on this
  // thread, reports `reason` to it, with the last file opened when `aboutFile`,
  // and parks; without one, returns.
  static void springIfSet(const char* reason, bool aboutFile = true) noexcept;
  // For the stand-in of fopen: notes `path` as the file last opened, when a
  // trap is set on this thread.
  static void noteOpened(const char* path) noexcept;

  // The watcher, for the trap of a thread parked by a fault.
  void reportFault(const char* reason) noexcept;

 private:
  const std::function<void(const LibraryFatal&)> onFatal_;
  FatalTrap* const previous_;
  // The file the trap's thread opened last, kept without allocating on every
  // open the libraries make. Here, not in every thread's storage: libpulse's
  // threads and the process's start would pay for it too.
  std::array<char, 4096> lastOpened_{};
  // The alternate stack the handler runs on; none when it could not be made.
  void* stack_ = nullptr;
  std::size_t stackSize_ = 0;
};

// While one lives on a thread, the libraries' fopen there is answered by
// `open` instead (a model's checked files, model_check.h), which returns the
// stream or nullptr with errno set. One at a time on a thread.
class OpenRedirect {
 public:
  explicit OpenRedirect(std::function<std::FILE*(const char* path, const char* mode)> open);
  OpenRedirect(const OpenRedirect&) = delete;
  OpenRedirect& operator=(const OpenRedirect&) = delete;
  ~OpenRedirect();

  // For the stand-in of fopen: the redirect set on this thread, or none.
  static const OpenRedirect* current() noexcept;
  std::FILE* open(const char* path, const char* mode) const { return open_(path, mode); }

 private:
  const std::function<std::FILE*(const char*, const char*)> open_;
};

}  // namespace voice_input::linux_backend
