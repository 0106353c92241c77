/*
 * Plays WAV sounds one at a time on a worker thread, through PulseAudio's blocking simple API.
 * Play copies the bytes into a queue under the mutex; Run takes them out in order and lets go of
 * the mutex while a sound plays, so callers don't wait for the server. One condition variable
 * announces queued work, a finished sound and the stop.
 */
#include "voice_engine/PulseSoundSink.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "voice_engine/WavFileReader.h"

namespace norv::voice {

namespace {

// One sound, whole, on the server's default sink; false when it could not
// be played.
bool PlayWave(const std::vector<std::uint8_t>& wave) {
  WavFileReader reader;
  if (!reader.Parse(wave.data(), wave.size()) || reader.samples().empty()) return false;
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = static_cast<uint32_t>(reader.sampleRate());
  spec.channels = 1;
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "Norv Zederid", PA_STREAM_PLAYBACK, nullptr, "sound", &spec, nullptr, nullptr, &error);
  if (stream == nullptr) return false;
  const auto& samples = reader.samples();
  // The write can return while samples are still buffered; the drain waits until they have been
  // played, so that the free doesn't cut off the end.
  const bool played = pa_simple_write(stream, samples.data(), samples.size() * sizeof(int16_t), &error) == 0 &&
                      pa_simple_drain(stream, &error) == 0;
  pa_simple_free(stream);
  return played;
}

}  // namespace

PulseSoundSink::PulseSoundSink() : thread_([this] { Run(); }) {}

PulseSoundSink::~PulseSoundSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void PulseSoundSink::Play(int /*resourceId*/, const std::uint8_t* wave, std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace_back(wave, wave + size);
  }
  changed_.notify_all();
}

bool PulseSoundSink::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return waiting_.empty() && !busy_; });
}

int PulseSoundSink::played() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return played_;
}

void PulseSoundSink::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    std::vector<std::uint8_t> wave = std::move(waiting_.front());
    waiting_.pop_front();
    // Set under the same lock as the pop, so WaitIdle cannot find the queue empty and take a sound
    // still in hand for finished.
    busy_ = true;
    lock.unlock();
    const bool played = PlayWave(wave);
    lock.lock();
    busy_ = false;
    if (played) ++played_;
    changed_.notify_all();
  }
}

}  // namespace norv::voice
