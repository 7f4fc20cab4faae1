// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a member, which functions need it held, which take or let go
// of it. clang checks every access against them; other compilers, GCC among
// them, see nothing. Mutex types that carry them: platform/mutex.h.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define VOICE_INPUT_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VOICE_INPUT_THREAD_ANNOTATION
#define VOICE_INPUT_THREAD_ANNOTATION(x)
#endif

// A type that is a lock: a mutex, or one taken elsewhere (`name` for the
// messages, "mutex" for all of ours).
#define CAPABILITY(name) VOICE_INPUT_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY VOICE_INPUT_THREAD_ANNOTATION(scoped_lockable)

// The member is read or written only with the lock held.
#define GUARDED_BY(lock) VOICE_INPUT_THREAD_ANNOTATION(guarded_by(lock))
// What the member points to is, while the pointer itself is not.
#define PT_GUARDED_BY(lock) VOICE_INPUT_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller holds these locks, before and after.
#define REQUIRES(...) VOICE_INPUT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold these: the function takes them itself.
#define EXCLUDES(...) VOICE_INPUT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes these locks (none named: the object itself) and returns
// holding them.
#define ACQUIRE(...) VOICE_INPUT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of these locks, which the caller held.
#define RELEASE(...) VOICE_INPUT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Tells the analysis the lock is held where it cannot see that: in a callback
// that a library runs with it held, say.
#define ASSERT_CAPABILITY(lock) VOICE_INPUT_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to this lock.
#define RETURN_CAPABILITY(lock) VOICE_INPUT_THREAD_ANNOTATION(lock_returned(lock))

// The function is not checked. A last resort: say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VOICE_INPUT_THREAD_ANNOTATION(no_thread_safety_analysis)
