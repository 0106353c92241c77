#pragma once
// Engine set-up, channels and their start and stop. All calls return 0 on
// success or -1 with LastError set, unless stated.

namespace webrtc {

class AudioDeviceModule;
class AudioProcessing;
class VoiceEngine;

class VoiceEngineObserver {
 public:
  // On an engine thread; codes of 10001 and above are critical.
  virtual void CallbackOnError(int channel, int errCode) = 0;

 protected:
  virtual ~VoiceEngineObserver() = default;
};

class VoEBase {
 public:
  static VoEBase* GetInterface(VoiceEngine* engine);
  // The references to this sub-interface still held, or -1.
  virtual int Release() = 0;

  // External modules are not supported; both must be null.
  virtual int Init(AudioDeviceModule* external_adm = nullptr, AudioProcessing* audioproc = nullptr) = 0;
  virtual int Terminate() = 0;
  virtual int RegisterVoiceEngineObserver(VoiceEngineObserver& observer) = 0;
  virtual int DeRegisterVoiceEngineObserver() = 0;
  // Writes a NUL-terminated text into the caller's 1024 bytes.
  virtual int GetVersion(char version[1024]) = 0;
  virtual int LastError() = 0;

  // A new channel's id, or -1.
  virtual int CreateChannel() = 0;
  virtual int DeleteChannel(int channel) = 0;
  virtual int StartReceive(int channel) = 0;
  virtual int StopReceive(int channel) = 0;
  virtual int StartPlayout(int channel) = 0;
  virtual int StopPlayout(int channel) = 0;
  // Fails with 10028 when the recording device cannot start.
  virtual int StartSend(int channel) = 0;
  virtual int StopSend(int channel) = 0;

 protected:
  virtual ~VoEBase() = default;
};

}  // namespace webrtc
