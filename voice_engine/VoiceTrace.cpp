/*
 * Formats trace lines and hands them to one process-wide callback; Write does not check the
 * filter, so callers ask Enabled first, as the macro does, and skip building unwanted text.
 */
#include "voice_engine/VoiceTrace.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace norv::voice {
namespace {

// Prints hold the lock shared, so that removing the callback waits for them.
std::shared_mutex& CallbackLock() {
  static std::shared_mutex lock;
  return lock;
}
webrtc::TraceCallback* callback = nullptr;
std::atomic<unsigned int> filter{webrtc::kTraceDefault};

}  // namespace

void VoiceTrace::SetCallback(webrtc::TraceCallback* newCallback) {
  // Waits for running prints, so a callback must not call this from within Print.
  std::unique_lock<std::shared_mutex> lock(CallbackLock());
  callback = newCallback;
}

void VoiceTrace::SetFilter(unsigned int newFilter) { filter = newFilter; }

// One shared bit is enough; a zero filter turns every level off.
bool VoiceTrace::Enabled(webrtc::TraceLevel level) { return (filter.load() & level) != 0; }

void VoiceTrace::Write(webrtc::TraceLevel level, const char* file, int line, const char* area,
                       const std::string& text) {
  const char* base = std::strrchr(file, '/');
  std::string out = "VOICE  (";
  // A path without a slash is kept whole.
  out += base ? base + 1 : file;
  out += ':' + std::to_string(line) + "): " + area + ";     " + text;
  std::shared_lock<std::shared_mutex> lock(CallbackLock());
  if (callback) callback->Print(level, out.c_str(), static_cast<int>(out.size()));
}

}  // namespace norv::voice
