/*
 * Lets tests drive a reflector without a network, a capture or the real viewer protocol. Output
 * ends up in FakePeer, which keeps the completions until the test calls RunCompletions; outgoing
 * callbacks become strings in FakeCallbacks and FakeInput. ViewerFactory plugs in a FakeViewers as
 * the ClientIO part, so accepting and feeding viewers leaves lists of slot ids and rectangles to
 * compare. The peer, owner and callback doubles record under their own mutex; the input and viewer
 * doubles have no lock, so access to their lists must be serialised elsewhere.
 */
#pragma once
// Doubles of the reflector's neighbours: a peer that records every Send and
// releases completions on demand (from any thread, as the transport would),
// an owner, a callback handler, an input handler, and a viewer side that
// records what the feed tells each viewer.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "reflector/AsyncIO.h"
#include "reflector/FbRect.h"
#include "reflector/ICallbackHandler.h"
#include "reflector/Reflector.h"
#include "reflector/SessionParts.h"
#include "vnc_server/IInputHandler.h"
#include "vnc_server/IParticipant.h"
#include "vnc_server/IParticipantManager.h"

namespace reflector_test {

class FakePeer : public IParticipant {
 public:
  struct Sent {
    std::vector<std::uint8_t> bytes;
    bool withCompletion;
  };

  explicit FakePeer(std::string token = "Fake Peer") : token_(std::move(token)) {}

  // Copies the bytes, since the pointer is the caller's and may be reused as soon as this returns.
  // The completion is only stored: running it here would execute it inside the caller's own write.
  void Send(const void* bytes, std::size_t length, Completion completion) override {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({std::vector<std::uint8_t>(p, p + length), static_cast<bool>(completion)});
    if (completion) completions_.push_back(std::move(completion));
    changed_.notify_all();
  }
  void Run(std::function<void()> function) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++runs_;
    }
    // Runs on the calling thread with mutex_ already released, so the function may call Send or
    // any other method of this peer without blocking on the non-recursive mutex.
    function();
  }
  std::string GetToken() override { return token_; }
  void UpdateRequested() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++updateRequests_;
  }

  std::vector<Sent> SentCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::uint8_t> AllBytes() const {
    std::vector<std::uint8_t> all;
    for (const auto& s : SentCalls()) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
    return all;
  }
  // Runs the completions received so far on the calling thread, as the
  // transport does when its sends are done.
  int RunCompletions() {
    // The callbacks are swapped out under the lock and run outside it, because a completion may
    // write again and so re-enter Send. One stored meanwhile waits for the next call and is not in
    // this count.
    std::vector<Completion> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(completions_);
    }
    for (auto& c : taken) c();
    return static_cast<int>(taken.size());
  }
  std::size_t PendingCompletions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_.size();
  }
  int Runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  const std::string token_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
  std::vector<Completion> completions_;
  int runs_ = 0;
  int updateRequests_ = 0;
};

class FakeOwner : public IParticipantManager {
 public:
  void ParticipantRemoved(const std::shared_ptr<IParticipant>& participant) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The strong reference keeps a removed participant alive as long as the owner. Nothing is
    // filtered, so a participant reported twice counts as two.
    removed.push_back(participant);
  }
  std::string GetSessionName() override { return name; }
  std::size_t Removed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed.size();
  }

  std::string name = "demo";
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<IParticipant>> removed;
};

// Each callback becomes a string of its name and two numbers, with 0 for an argument it lacks:
// UpdateSent(4) gives "UpdateSent 4 0". The sender and the message bytes are not kept.
class FakeCallbacks : public ICallbackHandler {
 public:
  void UpdateRequested(int incremental, int slotId, OpaqueSender) override { Record("UpdateRequested", incremental, slotId); }
  void UpdateSent(int slotId) override { Record("UpdateSent", slotId, 0); }
  void RemoveClient(int slotId) override { Record("RemoveClient", slotId, 0); }
  void HostUpdateRequested(int incremental) override { Record("HostUpdateRequested", incremental, 0); }
  void ExtensionMessage(int type, int length, const void*) override { Record("ExtensionMessage", type, length); }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> Removed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
  }

 private:
  void Record(const char* what, int a, int b) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::string(what) + " " + std::to_string(a) + " " + std::to_string(b));
    if (std::string(what) == "RemoveClient") removed_.push_back(a);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<int> removed_;
};

class FakeInput : public IInputHandler {
 public:
  void PtrEvent(std::uint8_t mask, std::uint16_t x, std::uint16_t y) override {
    events.push_back("ptr " + std::to_string(mask) + " " + std::to_string(x) + " " + std::to_string(y));
  }
  void KeyEvent(std::uint8_t down, std::uint16_t padding, std::uint32_t key) override {
    events.push_back("key " + std::to_string(down) + " " + std::to_string(padding) + " " + std::to_string(key));
  }
  std::vector<std::string> events;
};

// The viewer side as the feed and the slots see it. Accept marks the slot a
// viewer and runs onAccept (which typically arms a read).
class FakeViewers : public SessionPart, public IViewerProtocol {
 public:
  explicit FakeViewers(Reflector& reflector) : reflector_(reflector) {}

  std::unique_ptr<AIO_SLOT> NewViewerSlot() override { return nullptr; }
  void Accept() override {
    // The slot being accepted must already be current. Its id is recorded before onAccept runs, so
    // the acceptance shows even if arming a read there closes the slot.
    AIO_SLOT* slot = reflector_.GetAsyncIO().Current();
    slot->type = 1;
    accepted.push_back(slot->slotId);
    if (onAccept) onAccept(reflector_.GetAsyncIO());
  }
  void AddRect(AIO_SLOT& viewer, const FB_RECT& r) override {
    rects.push_back({viewer.slotId, r.x, r.y, r.w, r.h, r.enc});
  }
  void SendUpdateIfRequested(AIO_SLOT& viewer, bool) override { updates.push_back(viewer.slotId); }
  void ForceUpdate() override { forced.push_back(reflector_.GetAsyncIO().CurrentId()); }
  void SetCursorShapePending(AIO_SLOT& viewer) override { shapes.push_back(viewer.slotId); }
  void SetCursorPosPending(AIO_SLOT& viewer) override { positions.push_back(viewer.slotId); }

  // Carries the slot id beside the geometry, so one list shows both what was added and for whom.
  // GoogleTest finds PrintTo and uses it to show a readable Rect when a comparison fails.
  struct Rect {
    int slot, x, y, w, h, enc;
    bool operator==(const Rect& o) const {
      return slot == o.slot && x == o.x && y == o.y && w == o.w && h == o.h && enc == o.enc;
    }
    friend void PrintTo(const Rect& r, std::ostream* out) {
      *out << "{slot " << r.slot << ": " << r.x << "," << r.y << " " << r.w << "x" << r.h << " enc " << r.enc << "}";
    }
  };
  std::function<void(AsyncIO&)> onAccept;
  std::vector<int> accepted, updates, forced, shapes, positions;
  std::vector<Rect> rects;

 private:
  Reflector& reflector_;
};

// A factory whose ClientIO is a FakeViewers; the test reaches it through
// viewers (valid while the reflector lives).
struct ViewerFactory {
  FakeViewers* viewers = nullptr;
  // Copied into the part while the reflector is being created, so it must be set before
  // Reflector::Create; a later change reaches only the next reflector.
  std::function<void(AsyncIO&)> onAccept;

  SessionPartFactory Make() {
    // The function captures this, so the factory must stay where it is for as long as the function
    // may be called. The other kinds get a plain SessionPart because a null part can make the
    // set-up fail.
    return [this](PartKind kind, Reflector& r) -> std::unique_ptr<SessionPart> {
      if (kind != PartKind::ClientIO) return std::make_unique<SessionPart>();
      auto part = std::make_unique<FakeViewers>(r);
      part->onAccept = onAccept;
      viewers = part.get();
      return part;
    };
  }
};

// Closes every slot, which ends the slots' hold on the reflector.
inline void CloseAll(Reflector& reflector) {
  auto lock = reflector.Enter();
  reflector.GetAsyncIO().CloseAll();
}

}  // namespace reflector_test
