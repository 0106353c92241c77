#pragma once
// The engine's error codes, read through VoEBase::LastError and reported to
// VoiceEngineObserver::CallbackOnError. Codes below 10001 are warnings.

namespace webrtc {

enum VoEError {
  kVoENoError = 0,
  kVoEChannelNotValid = 8001,
  kVoEInvalidArgument = 8002,
  kVoENotInitialized = 8003,
  kVoEAlreadyInitialized = 8004,
  kVoECodecNotSupported = 8005,
  kVoETransportMissing = 8006,
  kVoEAlreadyRegistered = 8007,
  kVoENotSupported = 8008,
  kVoEBadPacket = 8009,
  kVoENotSending = 8010,
  kVoEChannelLimit = 8011,
  kVoEFileError = 8012,
  kVoEPlayoutError = 10019,
  kVoERecordingError = 10020,
  kVoECannotStartRecording = 10028,
};

}  // namespace webrtc
