/*
 * Turns a transport's callbacks into state a test thread can wait for and read. The handler table
 * carries this object as its context; a callback takes the mutex, records the event, notes whether
 * it ran on the loop thread and wakes the waiters. Wait sleeps on the same mutex until a predicate
 * holds or the hang limit passes. The callbacks reach the recorder by pointer, so it must stay in
 * place as long as they can arrive.
 */
#pragma once
// A connection handler for tests: records what a kit transport reports, on
// whichever thread it reports it, and lets the test wait for it.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/HangLimit.h"

class KitTransportRecorder {
 public:
  explicit KitTransportRecorder(CvlSocketTimerLoop* loop) : loop_(loop) {
    // A refused connection is recorded too, so a test can wait for the attempt itself. Refusing
    // returns null where accepting returns the recorder.
    handler_.accepted = [](CvlSocket*, CvlConnection* c, CvlTransport*, void* self) -> void* {
      auto* r = static_cast<KitTransportRecorder*>(self);
      std::lock_guard<std::recursive_mutex> lock(r->mutex_);
      r->accepted_.push_back(c);
      r->CheckThread();
      r->changed_.notify_all();
      return r->refuse_ ? nullptr : self;
    };
    handler_.connectComplete = [](CvlConnection* c, void*, bool ok, void* self) {
      auto* r = static_cast<KitTransportRecorder*>(self);
      std::lock_guard<std::recursive_mutex> lock(r->mutex_);
      r->connects_.push_back({c, ok});
      r->CheckThread();
      r->changed_.notify_all();
    };
    handler_.closed = [](CvlConnection* c, void*, void* self) {
      auto* r = static_cast<KitTransportRecorder*>(self);
      std::lock_guard<std::recursive_mutex> lock(r->mutex_);
      ++r->closed_[c];
      r->CheckThread();
      r->changed_.notify_all();
    };
    handler_.data = [](CvlConnection* c, void*, const uint8_t* bytes, size_t count, bool, void* self) {
      auto* r = static_cast<KitTransportRecorder*>(self);
      // The hook is copied under the lock and run after its release, so a slow hook does not hold
      // up the accessors and OnData may replace it meanwhile. The bytes are stored first, so a
      // hook that calls Data sees the piece it runs for.
      std::function<void(CvlConnection*)> hook;
      {
        std::lock_guard<std::recursive_mutex> lock(r->mutex_);
        r->data_[c].append(reinterpret_cast<const char*>(bytes), count);
        ++r->pieces_[c];
        r->CheckThread();
        hook = r->onData_;
        r->changed_.notify_all();
      }
      if (hook) hook(c);
    };
    handler_.datagram = [](CvlSocket*, const uint8_t* bytes, size_t count, const CvlTransportAddress* from, void* self) {
      auto* r = static_cast<KitTransportRecorder*>(self);
      // The sender becomes text and the payload is copied, so the record keeps no pointer into the
      // callback's arguments.
      char text[80] = {};
      CvlTransportAddressToText(from, text, sizeof text);
      std::lock_guard<std::recursive_mutex> lock(r->mutex_);
      r->datagrams_.push_back({std::string(reinterpret_cast<const char*>(bytes), count), text});
      r->CheckThread();
      r->changed_.notify_all();
    };
    handler_.context = this;
  }

  const CvlConnectionHandler* handler() const { return &handler_; }
  void Refuse(bool refuse) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    refuse_ = refuse;
  }
  // Runs on the loop thread after each piece of data is recorded.
  void OnData(std::function<void(CvlConnection*)> hook) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    onData_ = std::move(hook);
  }

  // Drops what was recorded of a destroyed connection (its address may come back).
  void Forget(CvlConnection* c) {
    // Without this a new connection at the same address would inherit the old close count and
    // WaitClosed would return at once. accepted_ is left alone, so the indexes of WaitAccepted do
    // not shift.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closed_.erase(c);
    data_.erase(c);
    pieces_.erase(c);
  }

  bool Wait(const std::function<bool()>& condition) {
    // The wait gives up one level of the recursive lock, so Wait must not be called from inside a
    // predicate: the callbacks would stay locked out until the limit.
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, condition);
  }
  CvlConnection* WaitAccepted(size_t index = 0) {
    return Wait([&] { return accepted_.size() > index; }) ? accepted_[index] : nullptr;
  }
  // Counts the total over all pieces: 3 bytes and then 5 satisfy a wait for 8.
  bool WaitData(CvlConnection* c, size_t bytes) { return Wait([&] { return data_[c].size() >= bytes; }); }
  bool WaitClosed(CvlConnection* c) { return Wait([&] { return closed_[c] > 0; }); }
  bool WaitDatagrams(size_t n) { return Wait([&] { return datagrams_.size() >= n; }); }

  std::string Data(CvlConnection* c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return data_[c];
  }
  int Pieces(CvlConnection* c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pieces_[c];
  }
  int Closed(CvlConnection* c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return closed_[c];
  }
  size_t Accepted() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return accepted_.size();
  }
  std::vector<std::pair<CvlConnection*, bool>> Connects() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connects_;
  }
  std::vector<std::pair<std::string, std::string>> Datagrams() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return datagrams_;
  }
  bool AllOnLoopThread() {
    // Also true while nothing has been reported, so wait for an event first.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return offLoop_ == 0;
  }

 private:
  // Adds 1 for a report off the loop thread; call it with the mutex held.
  void CheckThread() { offLoop_ += !CvlSocketTimerLoopIsLoopThread(loop_); }

  CvlSocketTimerLoop* loop_;
  CvlConnectionHandler handler_{};
  std::recursive_mutex mutex_;  // predicates of Wait read through the accessors
  // The _any form, because std::condition_variable accepts only a lock on a plain std::mutex.
  std::condition_variable_any changed_;
  bool refuse_ = false;
  int offLoop_ = 0;
  std::function<void(CvlConnection*)> onData_;
  std::vector<CvlConnection*> accepted_;
  std::vector<std::pair<CvlConnection*, bool>> connects_;
  std::map<CvlConnection*, int> closed_;
  std::map<CvlConnection*, std::string> data_;
  std::map<CvlConnection*, int> pieces_;
  std::vector<std::pair<std::string, std::string>> datagrams_;
};
