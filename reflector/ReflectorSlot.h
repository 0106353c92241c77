#pragma once
// ReflectorSlot: one peer of a reflector (the hub connection, a viewer, or a
// host). Queues the peer's input for the armed reads of its AIO_SLOT and
// coalesces output into one buffer of OUT_BUFF_SIZE bytes per send.
//
// The IReflectorSlot operations take the session lock. Write, Flush, Pump,
// Post and the peer queries run inside locked entries. Send completions
// arrive on the transport's thread: they take the session lock, and run
// only while the slot still has its AIO_SLOT (made current first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "reflector/IReflectorSlot.h"
#include "reflector/ThroughputStatistics.h"

class IParticipant;
class Reflector;
class ScreenSharingStats;
struct AIO_SLOT;

class ReflectorSlot : public IReflectorSlot, public std::enable_shared_from_this<ReflectorSlot> {
 public:
  using Completion = std::function<void()>;

  ReflectorSlot(std::shared_ptr<Reflector> reflector, const std::shared_ptr<IParticipant>& peer);
  ~ReflectorSlot() override;

  void OnData(const void* bytes, std::size_t length) override;
  void Close() override;
  void ForceUpdate() override;
  int GetThroughput() override { return applicationStats_.GetThroughput(); }
  int GetLatency() override { return applicationStats_.GetLatency(); }

  // Output: bytes of consecutive writes share one send until the buffer
  // fills or a write with a completion ends; a write that finds the buffer
  // empty and is at least one buffer long is sent directly. A write with a
  // completion runs it exactly once (unless the peer is gone).
  void Write(const void* bytes, std::size_t length, Completion completion);
  // Sends what the buffer holds; with nothing buffered the completion is
  // posted instead.
  void Flush(Completion completion);
  // Flush, then consume queued input.
  void Pump();
  // Runs the function through the peer with this slot current.
  void Post(Completion function);
  void Remove();
  std::shared_ptr<IParticipant> GetPeer() const { return peer_.lock(); }
  bool PeerAcceptsInput() const;
  void NotifyUpdateRequested() const;
  void ProcessInput();

  // Per-viewer update timing, driven by the viewer protocol.
  void UpdateStarted();
  void UpdateFlushed();
  void NextUpdateRequested();

  AIO_SLOT* GetAioSlot() const { return aioSlot_; }
  void SetAioSlot(AIO_SLOT* slot) { aioSlot_ = slot; }
  int ReflectorId() const { return reflectorId_; }
  int OutBuffSize() const { return outBuffSize_; }
  int OutLength() const { return outLength_; }
  std::size_t QueuedInput() const { return inputQueue_.size() - inputHead_; }
  const ThroughputStatistics& NetworkStats() const { return networkStats_; }
  const ThroughputStatistics& ApplicationStats() const { return applicationStats_; }

 private:
  // The completion, run later under the session lock with this slot as the
  // layer's current slot; nothing once the slot is closed or gone.
  Completion MakeCurrentAndRun(Completion completion);
  void SendBuffered(IParticipant& peer, Completion completion);
  int CurrentId() const;

  std::weak_ptr<IParticipant> peer_;
  const std::shared_ptr<Reflector> reflector_;
  AIO_SLOT* aioSlot_ = nullptr;
  // Received bytes not yet read: inputQueue_[inputHead_..].
  std::vector<std::uint8_t> inputQueue_;
  std::size_t inputHead_ = 0;
  bool busy_ = false;
  bool rejected_ = false;
  std::vector<std::uint8_t> outBuffer_;
  int outBuffSize_;
  int outLength_ = 0;
  ScreenSharingStats& stats_;
  std::uint64_t handlerTime_ = 0;
  const int reflectorId_;
  ThroughputStatistics networkStats_;
  ThroughputStatistics applicationStats_;
  std::chrono::steady_clock::time_point updateStart_{};
  bool updateTimerRunning_ = false;
};
