#pragma once
// The one process-wide record of VoIP settings. The application core fills it
// from the ini file's "Audio" section once at start-up, before any call runs;
// the audio controller writes the transport-server and proxy fields before
// each call; the engine and the media side change a few fields while calls
// run (the SIP user, the no-echo-cancellation devices, the audio-processing
// flags and modes) and read it from their own threads.
// Once calls can run, every access goes through the lock: a call takes a
// Snapshot before it starts, or copies single fields out with Get, and
// writers use Set or Update. The engine class exposes it as its nested name
// (norv::impl::VoipEngine::Config is this type).

#include <memory>
#include <mutex>
#include <utility>

#include "voip/VoipEngineSettings.h"

namespace norv::impl {

class VoipEngineConfig : public VoipEngineSettings, public std::enable_shared_from_this<VoipEngineConfig> {
 public:
  VoipEngineConfig() = default;
  VoipEngineConfig(const VoipEngineConfig& other);
  VoipEngineConfig& operator=(const VoipEngineConfig& other);

  // The process-wide record, created with the defaults on the first call
  // (made by the main thread while it reads the ini file) and kept until the
  // process exits.
  static VoipEngineConfig& Instance();

  // A copy of every field, taken at one moment.
  VoipEngineSettings Snapshot() const;

  // One field copied out, e.g. Get(&VoipEngineSettings::qos_).
  template <typename T>
  T Get(T VoipEngineSettings::*field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return this->*field;
  }
  template <typename T, typename V>
  void Set(T VoipEngineSettings::*field, V&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    this->*field = std::forward<V>(value);
  }
  // Runs change on the fields under the lock, for a read-modify-write. The
  // change must not log or call out.
  template <typename Change>
  void Update(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(static_cast<VoipEngineSettings&>(*this));
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace norv::impl
