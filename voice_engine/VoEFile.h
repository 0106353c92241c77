#pragma once
// Files played to the speaker or in place of the microphone, and the
// playout and the microphone recorded. Files are 16-bit PCM: WAV (format 1,
// 8, 16 or 48 kHz, mono or stereo) or headerless (format 7 at 16 kHz,
// format 8 at 8 kHz). Recordings are WAV files of the L16 codec's rate
// (8, 16 or 48 kHz) or, without a codec, headerless 16 kHz (format 7).

#include <webrtc/common_types.h>

namespace webrtc {

class VoiceEngine;

class VoEFile {
 public:
  static VoEFile* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  // Mixed into the channel's playout, scaled; stopPointMs 0 plays to the end.
  virtual int StartPlayingFileLocally(int channel, const char* fileNameUTF8, bool loop = false,
                                      FileFormats format = kFileFormatPcm16kHzFile, float volumeScaling = 1.0,
                                      int startPointMs = 0, int stopPointMs = 0) = 0;
  virtual int StopPlayingFileLocally(int channel) = 0;
  // 1 while a file plays, 0 when none does (or it ended), -1 for a bad channel.
  virtual int IsPlayingFileLocally(int channel) = 0;
  // Sent in place of the microphone, or mixed with it.
  virtual int StartPlayingFileAsMicrophone(int channel, const char* fileNameUTF8, bool loop = false,
                                           bool mixWithMicrophone = false,
                                           FileFormats format = kFileFormatPcm16kHzFile,
                                           float volumeScaling = 1.0) = 0;
  virtual int StopPlayingFileAsMicrophone(int channel) = 0;
  virtual int IsPlayingFileAsMicrophone(int channel) = 0;
  // Channel -1: the mixed playout. maxSizeBytes <= 0: no limit.
  virtual int StartRecordingPlayout(int channel, const char* fileNameUTF8, CodecInst* compression = nullptr,
                                    int maxSizeBytes = -1) = 0;
  virtual int StopRecordingPlayout(int channel) = 0;
  virtual int StartRecordingMicrophone(const char* fileNameUTF8, CodecInst* compression = nullptr,
                                       int maxSizeBytes = -1) = 0;
  virtual int StopRecordingMicrophone() = 0;

 protected:
  virtual ~VoEFile() = default;
};

}  // namespace webrtc
