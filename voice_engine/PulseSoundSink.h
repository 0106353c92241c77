#pragma once
// The program's sounds on the default PulseAudio sink: played one after
// another on a thread of the sink's own, so that Play returns at once. A
// sound that finds no server is dropped: the client runs on machines
// without sound.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Sound.h"

namespace norv::voice {

class PulseSoundSink final : public plat::sound::ISoundSink {
 public:
  PulseSoundSink();
  // Ends after the sound playing now; sounds still waiting are dropped.
  ~PulseSoundSink() override;
  PulseSoundSink(const PulseSoundSink&) = delete;
  PulseSoundSink& operator=(const PulseSoundSink&) = delete;

  void Play(int resourceId, const std::uint8_t* wave, std::size_t size) override;
  // Until every sound handed over has been played (or dropped); false after
  // the limit.
  bool WaitIdle(std::chrono::milliseconds limit);
  // How many sounds were played whole.
  int played() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> waiting_;
  bool busy_ = false;
  bool stop_ = false;
  int played_ = 0;
  std::thread thread_;
};

}  // namespace norv::voice
