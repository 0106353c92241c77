#pragma once
// Stands in for the remote entity a transaction manager calls: its
// references (counted; the count never goes below 0) and its send-again
// operation, which, as the remote's does, adds a reference to the
// transaction and hands it to the send path. What the send path then
// reports is the test's choice: sent at once, queued (the reference stays in
// the stand-in's list until the test reports), or failed.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

#include "conference/CvlTransaction.h"
#include "conference/CvlTransactionManager.h"
#include "platform/kit/CvlClock.h"

class RecordingRemote {
 public:
  enum Mode { kSent, kQueued, kHeld, kFails };

  static const CvlTransactionManagerRemote* Ops() {
    static const CvlTransactionManagerRemote ops{SendAgain, AddReference, RemoveReference};
    return &ops;
  }

  void SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
  }
  int refs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refs_;
  }
  bool underflow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return underflow_;
  }
  // Monotonic times of every send-again, per transaction id.
  std::vector<std::pair<uint32_t, int64_t>> resends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resends_;
  }
  // Transactions the stand-in's send path still holds (queued or held).
  std::vector<CvlTransaction*> TakeHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CvlTransaction*> held;
    held.swap(held_);
    return held;
  }
  // Times the manager called out while one of its locks, or the
  // transaction's, was held by the calling thread (a reference added under a
  // table's lock excepted).
  int callsUnderLock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callsUnderLock_;
  }
  // Whether another thread can take the locks this thread must not hold.
  static bool LocksFree(CvlTransactionManager* manager, CvlTransaction* t) {
    return std::async(std::launch::async, [manager, t] {
             bool free = true;
             CvlCriticalSection* locks[] = {&manager->requests.lock, &manager->responses.lock,
                                            t != nullptr ? &t->lock : nullptr};
             for (CvlCriticalSection* l : locks) {
               if (l == nullptr) continue;
               if (CvlCriticalSectionTryEnter(l)) {
                 CvlCriticalSectionLeave(l);
               } else {
                 free = false;
               }
             }
             return free;
           }).get();
  }
  void SetManager(CvlTransactionManager* manager) { manager_ = manager; }

  // Drops every reference the send path holds.
  void ReleaseHeld() {
    for (CvlTransaction* t : TakeHeld()) CvlTransactionRemoveReference(t);
  }

 private:
  static bool SendAgain(CvlTransaction* t, void* remote) {
    auto* self = static_cast<RecordingRemote*>(remote);
    self->Probe(t);
    CvlTransactionAddReference(t);
    Mode mode;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->resends_.emplace_back(t->id, CvlClockMonotonicNs());
      mode = self->mode_;
      if (mode == kQueued || mode == kHeld) self->held_.push_back(t);
    }
    switch (mode) {
      case kSent:
        CvlTransactionSent(t);
        CvlTransactionRemoveReference(t);
        return true;
      case kQueued:
        CvlTransactionQueued(t);
        return true;
      case kHeld:
        return true;
      case kFails:
        CvlTransactionSendFailed(t);
        CvlTransactionRemoveReference(t);
        return false;
    }
    return false;
  }
  static void AddReference(void* remote) {
    auto* self = static_cast<RecordingRemote*>(remote);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->refs_;
  }
  static void RemoveReference(void* remote) {
    auto* self = static_cast<RecordingRemote*>(remote);
    self->Probe(nullptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->refs_ == 0) {
      self->underflow_ = true;
      return;
    }
    --self->refs_;
  }

  void Probe(CvlTransaction* t) {
    if (manager_ == nullptr || LocksFree(manager_, t)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++callsUnderLock_;
  }

  std::mutex mutex_;
  CvlTransactionManager* manager_ = nullptr;
  int callsUnderLock_ = 0;
  Mode mode_ = kSent;
  int refs_ = 0;
  bool underflow_ = false;
  std::vector<std::pair<uint32_t, int64_t>> resends_;
  std::vector<CvlTransaction*> held_;
};
