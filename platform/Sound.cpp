/*
 * Looks up a WAVE resource, checks its header and hands the bytes to the current sink. One lock
 * guards the sink pointer and another the playing, so SetSink needn't wait for a sound being
 * started.
 */
#include "platform/Sound.h"

#include <cstring>

#include "platform/Resources.h"

namespace plat::sound {
namespace {

std::mutex g_sinkMutex;
std::shared_ptr<ISoundSink> g_sink;
// Sinks are called one at a time.
std::mutex g_playMutex;

}  // namespace

std::shared_ptr<ISoundSink> SetSink(std::shared_ptr<ISoundSink> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  std::swap(g_sink, sink);
  return sink;
}

bool PlayAsync(int resourceId) {
  const plat::res::Bytes wave = plat::res::Get("WAVE", resourceId);
  if (!wave || wave.size < 12 || std::memcmp(wave.data, "RIFF", 4) != 0 ||
      std::memcmp(wave.data + 8, "WAVE", 4) != 0) {
    return false;
  }
  std::shared_ptr<ISoundSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // The copy keeps the sink alive if SetSink replaces it meanwhile.
    sink = g_sink;
  }
  if (sink) {
    // Held during Play, so a sink that called PlayAsync from there would deadlock.
    std::lock_guard<std::mutex> lock(g_playMutex);
    try {
      sink->Play(resourceId, wave.data, wave.size);
    } catch (...) {
      // A failing device costs the sound, not the caller.
    }
  }
  // Also true without a sink or after a failed Play.
  return true;
}

void RecordingSink::Play(int resourceId, const std::uint8_t*, std::size_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  played_.push_back(resourceId);
}

std::vector<int> RecordingSink::played() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return played_;
}

}  // namespace plat::sound
