// Stand-in for the syntax check on systems without the macOS SDK, not a file
// of the SDK: the AVFAudio API the backend uses (AVFoundation.h brings it in
// on macOS), with the types, nullability, property attributes and block
// signatures of Apple's headers (CoreAudioBaseTypes.h, AVAudioTypes.h,
// AVAudioFormat.h, AVAudioBuffer.h, AVAudioTime.h, AVAudioNode.h,
// AVAudioIONode.h, AVAudioEngine.h), and from AVFoundation itself the
// microphone's authorization (AVMediaFormat.h, AVCaptureDevice.h).
#pragma once

#import <Foundation/Foundation.h>
#include <stdint.h>

#define AVF_EXPORT extern "C"

// ---- MacTypes.h, CoreAudioBaseTypes.h ------------------------------------

typedef unsigned int UInt32;

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* __nullable mData;
};
typedef struct AudioBuffer AudioBuffer;

// mBuffers holds mNumberBuffers elements.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
typedef struct AudioBufferList AudioBufferList;

NS_ASSUME_NONNULL_BEGIN

// ---- AVAudioTypes.h ------------------------------------------------------

typedef int64_t AVAudioFramePosition;
typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioChannelCount;
typedef NSUInteger AVAudioNodeBus;

// ---- AVAudioFormat.h -----------------------------------------------------

typedef NS_ENUM(NSUInteger, AVAudioCommonFormat) {
  AVAudioOtherFormat = 0,
  AVAudioPCMFormatFloat32 = 1,
  AVAudioPCMFormatFloat64 = 2,
  AVAudioPCMFormatInt16 = 3,
  AVAudioPCMFormatInt32 = 4,
};

@interface AVAudioFormat : NSObject
- (nullable instancetype)initWithCommonFormat:(AVAudioCommonFormat)format
                                   sampleRate:(double)sampleRate
                                     channels:(AVAudioChannelCount)channels
                                  interleaved:(BOOL)interleaved;
@property(nonatomic, readonly) AVAudioCommonFormat commonFormat;
@property(nonatomic, readonly) AVAudioChannelCount channelCount;
@property(nonatomic, readonly) double sampleRate;
@property(nonatomic, readonly, getter=isInterleaved) BOOL interleaved;
@end

// ---- AVAudioBuffer.h -----------------------------------------------------

@interface AVAudioBuffer : NSObject
@property(nonatomic, readonly) AVAudioFormat* format;
// The mDataByteSize fields give the buffer's current frameLength.
@property(nonatomic, readonly) const AudioBufferList* audioBufferList;
@end

@interface AVAudioPCMBuffer : AVAudioBuffer
- (nullable instancetype)initWithPCMFormat:(AVAudioFormat*)format
                             frameCapacity:(AVAudioFrameCount)frameCapacity
    NS_DESIGNATED_INITIALIZER;
@property(nonatomic, readonly) AVAudioFrameCount frameCapacity;
@property(nonatomic) AVAudioFrameCount frameLength;
@property(nonatomic, readonly) float* _Nonnull const* _Nullable floatChannelData;  // the SDK: __nonnull, __nullable
@end

// ---- AVAudioTime.h -------------------------------------------------------

@interface AVAudioTime : NSObject
@property(nonatomic, readonly, getter=isHostTimeValid) BOOL hostTimeValid;
@property(nonatomic, readonly) uint64_t hostTime;
@property(nonatomic, readonly, getter=isSampleTimeValid) BOOL sampleTimeValid;
@property(nonatomic, readonly) AVAudioFramePosition sampleTime;
@end

// ---- AVAudioNode.h, AVAudioIONode.h --------------------------------------

// May be called on a thread other than the main thread.
typedef void (^AVAudioNodeTapBlock)(AVAudioPCMBuffer* buffer, AVAudioTime* when);

@interface AVAudioNode : NSObject
- (AVAudioFormat*)inputFormatForBus:(AVAudioNodeBus)bus;
- (AVAudioFormat*)outputFormatForBus:(AVAudioNodeBus)bus;
// bufferSize is a request, in frames; a non-nil format is applied to the bus.
- (void)installTapOnBus:(AVAudioNodeBus)bus
             bufferSize:(AVAudioFrameCount)bufferSize
                 format:(AVAudioFormat* __nullable)format
                  block:(AVAudioNodeTapBlock)tapBlock;
- (void)removeTapOnBus:(AVAudioNodeBus)bus;
@end

@interface AVAudioIONode : AVAudioNode
@end

@interface AVAudioInputNode : AVAudioIONode
- (instancetype)init NS_UNAVAILABLE;
@end

// ---- AVAudioEngine.h -----------------------------------------------------

// Posted, on a thread of the engine's choosing, when the engine has stopped
// and uninitialised itself after a change of the input or output hardware.
AVF_EXPORT NSString* const AVAudioEngineConfigurationChangeNotification;

@interface AVAudioEngine : NSObject
- (instancetype)init;
- (void)prepare;
- (BOOL)startAndReturnError:(NSError**)outError;
- (void)stop;
// Created on first access; raises when there is no input to perform.
@property(readonly, nonatomic) AVAudioInputNode* inputNode;
@property(readonly, nonatomic, getter=isRunning) BOOL running;
@end

// ---- AVMediaFormat.h, AVCaptureDevice.h ---------------------------------

typedef NSString* AVMediaType;
AVF_EXPORT AVMediaType const AVMediaTypeAudio;

typedef NS_ENUM(NSInteger, AVAuthorizationStatus) {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

@interface AVCaptureDevice : NSObject
- (instancetype)init NS_UNAVAILABLE;
+ (AVAuthorizationStatus)authorizationStatusForMediaType:(AVMediaType)mediaType;
// The handler is called on an arbitrary queue, once the user has answered
// the prompt or at once when the answer is already known.
+ (void)requestAccessForMediaType:(AVMediaType)mediaType
                completionHandler:(void (^)(BOOL granted))handler;
@end

NS_ASSUME_NONNULL_END
