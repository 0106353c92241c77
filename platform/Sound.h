#pragma once
// Sounds of the program's resources ("WAVE"), played without waiting.
// Where they go is a sink chosen once for the process: by default none
// (the client runs on machines without a sound device); tests record what
// was played. Any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace plat::sound {

class ISoundSink {
 public:
  virtual ~ISoundSink() = default;
  // Starts playing the WAVE bytes and returns at once; called on the
  // player's thread, never for two sounds at the same time.
  virtual void Play(int resourceId, const std::uint8_t* wave, std::size_t size) = 0;
};

// Makes sink the one PlayAsync uses (null: none); the previous one.
std::shared_ptr<ISoundSink> SetSink(std::shared_ptr<ISoundSink> sink);

// Plays the WAVE resource; false when there is no such resource or it is
// not a WAVE file.
bool PlayAsync(int resourceId);

// Remembers which sounds were played.
class RecordingSink : public ISoundSink {
 public:
  void Play(int resourceId, const std::uint8_t* wave, std::size_t size) override;
  std::vector<int> played() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> played_;
};

}  // namespace plat::sound
