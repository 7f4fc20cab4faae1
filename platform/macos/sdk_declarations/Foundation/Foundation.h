// Stand-in for the syntax check on systems without the macOS SDK, not a file
// of the SDK: the Foundation API the backend uses, with the types,
// nullability and property attributes of Apple's headers (NSObjCRuntime.h,
// NSRange.h, NSString.h, NSError.h, NSException.h, NSLocale.h, NSDate.h,
// NSRunLoop.h, NSNotification.h). Its macros are written to mean what the SDK's mean.
#pragma once

#import <dispatch/dispatch.h>
#import <objc/NSObject.h>

#define FOUNDATION_EXPORT extern "C"
#define NS_INLINE static inline __attribute__((always_inline))
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
#define NS_UNAVAILABLE __attribute__((unavailable))

// NS_ENUM(type, name) names the enum; NS_ENUM(type) leaves it anonymous. In
// C++ both have a fixed underlying type, so a bare integer does not convert
// to a named one.
#define VOICE_INPUT_NS_ENUM_PICK(_1, _2, name, ...) name
#define VOICE_INPUT_NS_NAMED_ENUM(_type, _name) \
  enum _name : _type _name;                     \
  enum _name : _type
#define VOICE_INPUT_NS_ANONYMOUS_ENUM(_type) enum : _type
#define NS_ENUM(...)                                               \
  VOICE_INPUT_NS_ENUM_PICK(__VA_ARGS__, VOICE_INPUT_NS_NAMED_ENUM, \
                           VOICE_INPUT_NS_ANONYMOUS_ENUM, )        \
  (__VA_ARGS__)

NS_ASSUME_NONNULL_BEGIN

@class NSString, NSOperationQueue;

typedef NSString* NSExceptionName;
typedef NSString* NSRunLoopMode;
typedef double NSTimeInterval;

// ---- NSRange.h ---------------------------------------------------------

typedef struct _NSRange {
  NSUInteger location;
  NSUInteger length;
} NSRange;

NS_INLINE NSRange NSMakeRange(NSUInteger loc, NSUInteger len) {
  NSRange r;
  r.location = loc;
  r.length = len;
  return r;
}

// ---- NSString.h --------------------------------------------------------

typedef unsigned short unichar;
typedef NSUInteger NSStringEncoding;
NS_ENUM(NSStringEncoding){
    NSUTF8StringEncoding = 4,
};

@interface NSString : NSObject
@property(readonly) NSUInteger length;
- (void)getCharacters:(unichar*)buffer range:(NSRange)range;
- (nullable instancetype)initWithBytes:(const void*)bytes
                                length:(NSUInteger)len
                              encoding:(NSStringEncoding)encoding;
@end

// ---- NSError.h, NSException.h -------------------------------------------

@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription;
@end

@interface NSException : NSObject
@property(readonly, copy) NSExceptionName name;
@property(nullable, readonly, copy) NSString* reason;
@end

// ---- NSLocale.h ----------------------------------------------------------

@interface NSLocale : NSObject
- (instancetype)initWithLocaleIdentifier:(NSString*)string NS_DESIGNATED_INITIALIZER;
@end

// ---- NSDate.h, NSRunLoop.h -----------------------------------------------

@interface NSDate : NSObject
+ (instancetype)dateWithTimeIntervalSinceNow:(NSTimeInterval)secs;
@end

FOUNDATION_EXPORT NSRunLoopMode const NSDefaultRunLoopMode;

@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop* mainRunLoop;
- (void)run;
- (BOOL)runMode:(NSRunLoopMode)mode beforeDate:(NSDate*)limitDate;
@end

// ---- NSNotification.h ----------------------------------------------------

typedef NSString* NSNotificationName;

@interface NSNotification : NSObject
@property(readonly, copy) NSNotificationName name;
@property(nullable, readonly, retain) id object;
@end

@interface NSNotificationCenter : NSObject
@property(class, readonly, strong) NSNotificationCenter* defaultCenter;
- (void)removeObserver:(id)observer;
// A nil queue runs the block on the thread that posts the notification. The
// center keeps the returned observer until removeObserver: is called with it.
- (id<NSObject>)addObserverForName:(nullable NSNotificationName)name
                            object:(nullable id)obj
                             queue:(nullable NSOperationQueue*)queue
                        usingBlock:(void (^)(NSNotification* notification))block;
@end

NS_ASSUME_NONNULL_END
