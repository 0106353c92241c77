/*
 * Runs two timers for a dialog: one sends a copied refresh command every half interval, the other
 * checks every 30 seconds whether the peer was heard from. Recorded activity sets two flags, which
 * the watchdog clears at the end of its round; until then due refreshes are skipped. A refused
 * refresh, a failed send or a silent round stops both timers and then calls the failure callback.
 * Timer callbacks first take a dialog reference, and the lock is never held while sending,
 * stopping timers or calling back.
 */
#include "conference/CvlScipDialogRefresher.h"

#include <mutex>
#include <new>

#include "conference/CvlReferenceCount.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSignalingStack.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTimer.h"

namespace {

// 64-bit, so that multiplying a 32-bit count of seconds by it is done in 64 bits.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kWatchdog = 30 * kSecond;

}  // namespace

struct CvlScipDialogRefresher {
  std::mutex lock;  // the flags and the interval
  uint32_t interval = 0;
  bool running = false;
  bool activity = false;
  bool skipRefresh = false;
  // When the current watchdog round should end; compared with the actual time to detect a late
  // callback.
  int64_t watchdogDue = 0;  // the kit's monotonic clock
  CvlTimer* refreshTimer = nullptr;
  CvlTimer* watchdogTimer = nullptr;
  // Held without a reference: one here would keep the dialog from ever reaching its last release.
  CvlScipDialog* dialog = nullptr;
  CvlScipRefreshFailed failed = nullptr;
  CvlScipCommandBody refresh;
};

namespace {

void Fail(CvlScipDialogRefresher* r) {
  // Stopped first, so that the refresh callback finds running false afterwards and does not rearm
  // its timer.
  CvlScipDialogRefresherStop(r);
  if (r->failed) r->failed(r->dialog);
}

void RefresherProcessResponse_(CvlScipDialog*, const CvlScipReply* reply, CvlTransaction*, bool, void* data) {
  auto* r = static_cast<CvlScipDialogRefresher*>(data);
  // No reply at all: the watchdog decides.
  if (!reply || reply->result == CVLSCIP_OK) return;
  CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Terminating session on Refresh NACK (%s)",
               CvlScipReplyCodeToString(reply->result));
  Fail(r);
}

void CvlScipDialogRefresherRefresh_(CvlTimer*, void* user) {
  auto* r = static_cast<CvlScipDialogRefresher*>(user);
  // A dialog whose last reference is going stops its timers itself.
  if (!CvlReferenceCountTryAdd(r->dialog->refs)) return;
  CvlScipDialog* dialog = r->dialog;
  bool skip;
  uint32_t interval;
  {
    // Released before the send: handling a reply records activity under this same lock, which is
    // not recursive.
    std::lock_guard<std::mutex> hold(r->lock);
    skip = !r->running || r->skipRefresh;
    interval = r->interval;
  }
  if (!skip && !CvlScipDialogSendCommand(dialog, &r->refresh, RefresherProcessResponse_, r)) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Terminating session on Refresh send failure");
    Fail(r);
  } else if (CvlScipDialogRefresherIsRunning(r)) {
    // A skipped refresh rearms too. With an interval of 20 the timer fires at 10, 20 and so on: a
    // reply to the refresh at 10 makes the one at 20 skip, and the watchdog at 30 lets later ones
    // through. Multiplying before halving keeps odd intervals exact: 5 gives 2.5 seconds.
    CvlTimerStartAfter(r->refreshTimer, interval * kSecond / 2);
  }
  // Through the local copy and as the last step: this release may destroy the dialog and the
  // refresher with it.
  CvlScipDialogRelease(dialog);
}

void SessionWatchDogTimerExpiryCallback(CvlTimer*, void* user) {
  auto* r = static_cast<CvlScipDialogRefresher*>(user);
  if (!CvlReferenceCountTryAdd(r->dialog->refs)) return;
  CvlScipDialog* dialog = r->dialog;
  bool heard;
  bool running;
  bool stopped;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    running = r->running;
    heard = r->activity;
    r->activity = false;
    r->skipRefresh = false;
    // A round that ends more than a refresh period after its time is one
    // the process spent stopped (a debugger, a frozen cgroup): nothing
    // could be heard in it, and the refresh that fell due with it is only
    // now on its way. It judges nothing; the next round does.
    const int64_t now = CvlClockMonotonicNs();
    // With an interval of 20 the tolerance is 10 seconds: a round due at 30 that ends at 45 is
    // excused, one that ends at 35 is judged.
    stopped = now - r->watchdogDue > int64_t(r->interval) * kSecond / 2;
    // Counted from now rather than from the missed time, so the next round has its full 30
    // seconds.
    r->watchdogDue = now + kWatchdog;
  }
  if (running && (heard || stopped)) {
    if (!heard) {
      CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_WARNING,
                   "Session watchdog expired late: the process was stopped; waiting another round");
    }
    CvlTimerStartAfter(r->watchdogTimer, kWatchdog);
  } else if (running) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Terminating session on watchdog expiry");
    Fail(r);
  }
  CvlScipDialogRelease(dialog);
}

}  // namespace

CvlScipDialogRefresher* CvlScipDialogRefresherCreate(CvlScipDialog* dialog, const CvlScipCommandBody* refresh,
                                                     CvlScipRefreshFailed failed) {
  auto* r = new (std::nothrow) CvlScipDialogRefresher;
  if (!r) return nullptr;
  r->dialog = dialog;
  r->failed = failed;
  CvlSocketTimerLoop* loop = dialog->stack->timerLoop;
  r->refreshTimer = CvlTimerCreate(loop, CvlScipDialogRefresherRefresh_, r, nullptr);
  r->watchdogTimer = CvlTimerCreate(loop, SessionWatchDogTimerExpiryCallback, r, nullptr);
  const bool copied = CvlScipCommandBodyConstructCopy(&r->refresh, refresh) != nullptr;
  // Any of the three may have failed, so only what was made is undone.
  if (!r->refreshTimer || !r->watchdogTimer || !copied) {
    if (r->refreshTimer) CvlTimerDestroy(r->refreshTimer);
    if (r->watchdogTimer) CvlTimerDestroy(r->watchdogTimer);
    if (copied) CvlScipCommandBodyDestruct(&r->refresh);
    delete r;
    return nullptr;
  }
  return r;
}

void CvlScipDialogRefresherDestroy(CvlScipDialogRefresher* r) {
  // Timers go before the body and the object, because their callbacks use both.
  CvlTimerDestroy(r->refreshTimer);
  CvlTimerDestroy(r->watchdogTimer);
  CvlScipCommandBodyDestruct(&r->refresh);
  delete r;
}

void CvlScipDialogRefresherStart(CvlScipDialogRefresher* r, uint32_t intervalSeconds) {
  {
    std::lock_guard<std::mutex> hold(r->lock);
    // Testing and setting running under one lock lets only one of two concurrent starts arm the
    // timers. The activity flags are not reset, so what was recorded before the start counts in
    // the first round.
    if (r->running) return;
    r->running = true;
    r->interval = intervalSeconds;
    r->watchdogDue = CvlClockMonotonicNs() + kWatchdog;
  }
  CvlTimerStartAfter(r->refreshTimer, intervalSeconds * kSecond / 2);
  CvlTimerStartAfter(r->watchdogTimer, kWatchdog);
}

void CvlScipDialogRefresherStop(CvlScipDialogRefresher* r) {
  {
    std::lock_guard<std::mutex> hold(r->lock);
    // Cleared before the timers are stopped, so a callback already under way sees it and does not
    // rearm.
    r->running = false;
    r->interval = 0;
  }
  // Outside the lock: stopping waits for a callback that may want it.
  CvlTimerStop(r->refreshTimer);
  CvlTimerStop(r->watchdogTimer);
}

bool CvlScipDialogRefresherIsRunning(CvlScipDialogRefresher* r) {
  std::lock_guard<std::mutex> hold(r->lock);
  return r->running;
}

void CvlScipDialogRefresherRecordActivity(CvlScipDialogRefresher* r) {
  std::lock_guard<std::mutex> hold(r->lock);
  r->activity = true;
  r->skipRefresh = true;
}
