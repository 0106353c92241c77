#pragma once
// The media engine as the VoIP engine uses it: it makes media sessions (one
// voice channel each) and lists the audio devices. The media subsystem
// implements it; CreateInstance builds whichever engine was installed with
// SetMaker. The engine class exposes these as its nested names
// (norv::impl::VoipEngine::Rtp is VoipEngineRtp, VoipEngine::Rtp::RtpSession
// is VoipEngineRtp::RtpSession, VoipEngine::AudioDeviceModuleError is
// AudioDeviceModuleError).
//
// Failures are thrown: norv::ExceptionBase<VoipEngineRtp> from the engine
// (its text names the failing voice-engine call),
// norv::ExceptionBase<VoipEngineRtp::RtpSession> from a session, and
// norv::ExceptionBase<AudioDeviceModuleError> when the audio device fails.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace norv {
class Timestamp;
namespace transport {
class TransportServerConfig;
}
}  // namespace norv

namespace norv::impl {

class VoipEngine;
// The SIP call that owns a media session and receives its notifications.
class SipSession;
// Tag of the audio-device failure a session throws.
struct AudioDeviceModuleError;

class VoipEngineRtp {
 public:
  // One codec as the voice engine lists it.
  struct Codec {
    // The voice engine's codec index, not the payload type.
    int handle = 0;
    // The RTP payload type.
    int id = 0;
    std::string name;
    int hz = 0;
    int channels = 0;

    // "handle id name/rate[/channels]", without the handle or the id when
    // asked; with both left out, the name the SDP knows it by (G722/8000).
    std::string ToString(bool withoutHandle = false, bool withoutId = false) const;
    // The RTP clock rate: 8000 for G.722 (id 9), 48000 for id 120, else hz.
    int RtpRate() const;
  };
  // The log form of a codec list, one "\n   handle=..." entry per codec.
  static void WriteCodecs(std::ostream& out, const std::vector<Codec>& codecs);

  // One entry of a device list.
  struct Device {
    // Index in the voice engine's recording or playout list.
    int handle = 0;
    std::string name;
    std::string uuid;
  };
  using DeviceList = std::vector<Device>;

  // One call's media: a voice channel and its RTP/RTCP path, either UDP or
  // two connections of the multiplexed transport. Driven by its SIP call from
  // the SIP event thread and by the engine's facade; the implementation
  // guards its own state. Repeated starts, stops and closes are harmless.
  // The int results of the device, codec and volume operations carry no
  // meaning for the caller.
  class RtpSession {
   public:
    virtual ~RtpSession() = default;

    // "0.0.0.0" when bound to every interface; unchanged before the UDP path
    // exists.
    virtual void GetLocalReceiver(std::string& ip, uint16_t& rtpPort, uint16_t& rtcpPort) = 0;
    // -9: no microphone, the session only receives.
    virtual int SetInputDevice(int micHandle) = 0;
    virtual int SetOutputDevice(int speakerHandle) = 0;
    virtual int SetAecBasedOnDevice() = 0;
    virtual int ToggleSpeakerphone() = 0;
    virtual void StopPlayback() = 0;
    virtual void StartPlaybackAndMisc() = 0;
    // Replaces out by the codecs in the voice engine's order.
    virtual void EnumCodecs(std::vector<Codec>& out) = 0;
    // Throws norv::ExceptionBase<AudioDeviceModuleError> when recording
    // cannot start.
    virtual void StartSend() = 0;
    virtual void StopSend() = 0;
    virtual void StartReceive() = 0;
    virtual void FinishCallReport(bool skipReport) = 0;
    virtual int SetCodec(int codecHandle) = 0;
    // The send codec's name, a blank and its rate.
    virtual int GetSendCodecName(std::string& out) = 0;
    virtual void SetAec(bool enable) = 0;
    virtual int SetNs(bool enable) = 0;
    // gainDb -1 keeps the current digital compression gain.
    virtual int SetAgc(bool enable, int gainDb) = 0;
    virtual void StartDebugRecording(const std::string& fileName) = 0;
    virtual void StopDebugRecording() = 0;
    virtual void SetRecordingPath(const std::string& folder) = 0;
    virtual int SetPlaybackPath(const std::string& file, bool loop, bool mixWithMic, int fileFormat,
                                float volumeScaling) = 0;
    // On the UDP path only after the first StartReceive or StartSend.
    virtual void SetSendDestination(std::string ip, uint16_t rtpPort, uint16_t rtcpPort) = 0;
    // Each throws when no codec matches.
    virtual int GetCodecHandleFromId(int payloadType) = 0;
    virtual int GetCodecIdFromHandle(int codecHandle) = 0;
    // codec: "name/rate" as the SDP knows it, e.g. "PCMU/8000".
    virtual int GetCodecIdFromName(const std::string& codec) = 0;
    virtual void DialDtmf(const std::string& digits) = 0;
    // The payload type (96-127) the far end takes telephone events on.
    virtual void SetDtmfPayloadType(int payloadType) = 0;
    virtual void MuteMic(bool mute) = 0;
    virtual int SetMicGain(int percent) = 0;
    virtual int SetSpeakerVolume(unsigned percent) = 0;
    virtual int StartPlayingFileLocally(const std::string& file) = 0;
    virtual int StopPlayingFileLocally() = 0;
    // Each 0 to 90.
    virtual int GetAudioLevels(int& speakerLevel, int& micLevel) = 0;
    // True exactly when the microphone handle is -9.
    virtual bool IsReceiveOnly() = 0;
    virtual void SetCallStartTime(const Timestamp& start) = 0;
    // Set -1 and 50 first, then look up the default device.
    virtual void GetDefaultMicrophone(int& handle, int& gainPercent) = 0;
    virtual void GetDefaultSpeaker(int& handle, int& volumePercent) = 0;
    virtual int ReportQuality() = 0;
    // A second close only logs "Already closed".
    virtual void Close() = 0;
    virtual void OnCallIsActive(const std::string& callId) = 0;
    // Replaces any earlier MUX path and opens RTP and RTCP through the
    // transport library; done gets the outcome later, on the transport's
    // thread. finalHost may be empty: SetSendDestination then names it.
    virtual void ConnectTroughMux(const transport::TransportServerConfig& server,
                                  const std::string& finalHost, uint16_t rtpPort, uint16_t rtcpPort,
                                  const std::string& callId, std::function<void(bool)> done) = 0;
    // The relay's address for RTP and its two ports, once the MUX path is
    // open; false (outputs untouched) otherwise.
    virtual bool ParseIpPort(std::string& ip, int& rtpPort, int& rtcpPort) = 0;
    virtual int ResetAudioAfterFailure() = 0;
  };

  // Builds a media engine for its owning VoIP engine.
  using Maker = std::function<std::shared_ptr<VoipEngineRtp>(const std::shared_ptr<VoipEngine>& owner)>;

  virtual ~VoipEngineRtp() = default;

  // A new session on a new voice channel bound to that address (empty: any)
  // and those ports; the owner may be empty.
  virtual std::shared_ptr<RtpSession> CreateSession(const std::weak_ptr<SipSession>& owner,
                                                    const std::string& localIp, uint16_t rtpPort,
                                                    uint16_t rtcpPort) = 0;
  // Append one entry per usable device; the list is never cleared.
  virtual void EnumRecordingDevices(DeviceList& devices) = 0;
  virtual void EnumPlayoutDevices(DeviceList& devices) = 0;

  // The installed maker's engine; its failures reach the caller.
  static std::shared_ptr<VoipEngineRtp> CreateInstance(const std::shared_ptr<VoipEngine>& owner);
  // Installs the maker (the media subsystem's, or a test's); an empty one
  // makes CreateInstance fail.
  static void SetMaker(Maker maker);
};

}  // namespace norv::impl
