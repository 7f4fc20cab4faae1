// Stand-in for the syntax check on systems without the macOS SDK, not a file
// of the SDK: the part of libdispatch the backend uses, declared after
// Apple's dispatch/object.h, queue.h, source.h and time.h. With Objective-C
// and ARC, dispatch objects are Objective-C objects (OS_OBJECT_USE_OBJC), and
// the main queue has its own type, a subtype of the serial queue's.
#pragma once

#import <objc/NSObject.h>
#include <stdint.h>

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_serial <OS_dispatch_queue>
@end
@protocol OS_dispatch_queue_main <OS_dispatch_queue_serial>
@end
@protocol OS_dispatch_source <OS_dispatch_object>
@end

typedef NSObject<OS_dispatch_object>* __attribute__((objc_independent_class)) dispatch_object_t;

typedef NSObject<OS_dispatch_queue>* __attribute__((objc_independent_class)) dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_main>* __attribute__((objc_independent_class))
dispatch_queue_main_t;
typedef NSObject<OS_dispatch_source>* __attribute__((objc_independent_class)) dispatch_source_t;

typedef void (^dispatch_block_t)(void);

// Nanoseconds from now on the default clock (mach_absolute_time), or an
// opaque encoding; 0 means now.
typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

// The handle of a signal source is the signal number; the mask is unused.
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)
// A timer source's mask holds dispatch_source_timer_flags_t; STRICT asks the
// system to keep to the leeway given, without coalescing the timer with
// others for power.
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)
typedef unsigned long dispatch_source_timer_flags_t;
#define DISPATCH_TIMER_STRICT 0x1

extern "C" {

#pragma clang assume_nonnull begin

__attribute__((__warn_unused_result__)) __attribute__((__nothrow__)) dispatch_time_t dispatch_time(
    dispatch_time_t when, int64_t delta);

__attribute__((__nonnull__)) __attribute__((__nothrow__)) void dispatch_async(
    dispatch_queue_t queue, dispatch_block_t block);

__attribute__((__nonnull__(2))) __attribute__((__nonnull__(3))) __attribute__((__nothrow__)) void
dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

__attribute__((__nonnull__)) __attribute__((__nothrow__)) void dispatch_resume(
    dispatch_object_t object);

extern __attribute__((visibility("default")))
const struct dispatch_source_type_s _dispatch_source_type_signal;
extern __attribute__((visibility("default")))
const struct dispatch_source_type_s _dispatch_source_type_timer;

__attribute__((__malloc__)) __attribute__((__ns_returns_retained__))
__attribute__((__warn_unused_result__)) __attribute__((__nothrow__)) dispatch_source_t
dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                       dispatch_queue_t _Nullable queue);

__attribute__((__nonnull__(1))) __attribute__((__nothrow__)) void dispatch_source_set_event_handler(
    dispatch_source_t source, dispatch_block_t _Nullable handler);

// Submitted to the source's target queue once its kevent is registered,
// after the first dispatch_resume.
__attribute__((__nonnull__(1))) __attribute__((__nothrow__)) void
dispatch_source_set_registration_handler(dispatch_source_t source,
                                         dispatch_block_t _Nullable handler);

__attribute__((__nonnull__)) __attribute__((__nothrow__)) void dispatch_source_cancel(
    dispatch_source_t source);

// Start, interval and leeway in nanoseconds; an interval of
// DISPATCH_TIME_FOREVER fires once.
__attribute__((__nonnull__)) __attribute__((__nothrow__)) void dispatch_source_set_timer(
    dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway);

extern struct dispatch_queue_s _dispatch_main_q;

// An inline function in the SDK as well.
static inline __attribute__((__always_inline__)) __attribute__((__const__))
__attribute__((__nothrow__)) dispatch_queue_main_t
dispatch_get_main_queue(void) {
  return (__bridge dispatch_queue_main_t)(&_dispatch_main_q);
}

#pragma clang assume_nonnull end

}  // extern "C"
