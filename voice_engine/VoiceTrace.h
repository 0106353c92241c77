#pragma once
// The engine's trace: lines go to the process-wide TraceCallback when their
// level meets the filter, shaped "VOICE  (file:line): area;     text" so
// that the text starts 6 characters after the first ';' past the ')'.

#include <string>

#include <webrtc/common_types.h>

namespace norv::voice {

class VoiceTrace {
 public:
  static void SetCallback(webrtc::TraceCallback* callback);
  static void SetFilter(unsigned int filter);
  static bool Enabled(webrtc::TraceLevel level);
  static void Write(webrtc::TraceLevel level, const char* file, int line, const char* area, const std::string& text);
};

}  // namespace norv::voice

#define NORV_VOICE_TRACE(level, area, text)                                             \
  do {                                                                                  \
    if (::norv::voice::VoiceTrace::Enabled(level))                                      \
      ::norv::voice::VoiceTrace::Write(level, __FILE__, __LINE__, area, (text));        \
  } while (0)
