// Notify handling of a joined membership with 1, 2, 4 and 8 injecting
// threads and a listener that takes 1 ms per event, against a std::mutex and
// std::deque queue with one consumer thread feeding the same listener (the
// producers reading the same package first), same run. Counters: the
// wall time per notify and what each notify costs its injecting thread
// outside the listener, in microseconds.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CmcpPair.h"
#include "conference/CvlCmcp.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpSubscription.h"
#include "conference/cmcp/CvlSelectedParticipantPackageDocument.h"

namespace {

using Clock = std::chrono::steady_clock;
// Divisible by 1, 2, 4 and 8, so every thread gets an equal share: 240, 120, 60 or 30 notifies.
constexpr int kNotifies = 240;
constexpr auto kListenerTime = std::chrono::milliseconds(1);

const char kSelected[] = "<content><c>c</c><sp generation=\"0\">scip:p@x.invalid</sp></content>";
const char kRoster[] =
    "<content status=\"full\"><p><uri>scip:p@x.invalid</uri><dt>P</dt><c>c</c><dur>0</dur><evt>join</evt></p>"
    "</content>";

// Time the listener has spent on the current thread. An injecting thread can thus tell the
// listener's share of its own time from the cost of the notify itself.
thread_local double t_listenerMicros = 0;

// Measures the sleep instead of assuming 1 ms, because sleep_for may last longer than asked and
// the excess would otherwise be charged to the code under test.
void SlowSlot() {
  const auto start = Clock::now();
  std::this_thread::sleep_for(kListenerTime);
  t_listenerMicros += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The entries are positional and must follow the field order of the ops struct. Only the roster
// and the selected participant slots are filled, one for each package the injecting threads send,
// and both take the same slow path.
const CvlCmcpMembershipListenerOps kListenerOps = {
    nullptr,
    nullptr,
    nullptr,
    [](CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpParticipantInfo*) { SlowSlot(); },
    nullptr,
    [](CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, const CvlUri*, size_t) { SlowSlot(); },
    nullptr,
    nullptr,
    nullptr,
};

// A command of this body as the stack hands it to a dialog.
void Hand(CvlCmcpDialog* dialog, void (*process)(CvlCmcpDialog*, const char*, const CvlCmcpCommand*, CvlCmcpReply*),
          const CvlCmcpCommandBody* body) {
  // One id serves both the command and its reply. The handler runs directly on the calling thread,
  // and the reply, prepared with 200, is dropped afterwards without being looked at. Everything is
  // destructed in reverse order once the handler has returned.
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, 1, CvlAllocatorDefault());
  CvlCmcpCommand command;
  CvlCmcpReply reply;
  CvlCmcpCommandConstruct(&command, &id, body, CvlAllocatorDefault());
  CvlCmcpReplyConstruct(&reply, &id, 200, CvlAllocatorDefault());
  process(dialog, "scip:f", &command, &reply);
  CvlCmcpReplyDestruct(&reply);
  CvlCmcpCommandDestruct(&command);
  CvlProtocolDialogIdDestruct(&id);
}

// injectMicros is a sum over all injecting threads, whereas wallMicros is elapsed time. For
// example, 264000 us of wall time gives 1100 us per notify, and 300000 us of injecting with 252000
// us of it in the listener gives 200 us outside the listener.
void Report(benchmark::State& state, double wallMicros, double injectMicros, double listenerMicrosOnInjectors) {
  state.counters["wall_us_per_notify"] = wallMicros / kNotifies;
  state.counters["outside_listener_us_per_notify"] = (injectMicros - listenerMicrosOnInjectors) / kNotifies;
}

void MembershipNotifies(benchmark::State& state) {
  // Each iteration builds a fresh pair and membership, brings it to JOINED by hand, and then lets
  // the threads push notifies straight into the subscriptions' command handlers, with no transport
  // in between.
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::CmcpPair pair;
    pair.park = true;  // the focus never answers: nothing leaves JOINED
    CvlCmcpMembershipListener listener{&kListenerOps};
    CvlCmcpMembershipHandle* m =
        CvlCmcpSignalingStackCreateMembership(&pair.stack[0], "scip:c@x.invalid", &pair.session[0].face, &listener,
                                              nullptr);
    // The join has to come first; the accept is then handed to the membership's dialog directly,
    // standing in for the focus that stays silent. The state check below guards against timing a
    // membership that never joined.
    CvlCmcpMembershipJoin(m);
    CvlCmcpConferenceAccept accept;
    CvlCmcpConferenceAcceptConstruct(&accept, CvlAllocatorDefault());
    CvlCmcpCommandBody acceptBody;
    CvlCmcpCommandBodyConstructConferenceAccept(&acceptBody, &accept, CvlAllocatorDefault());
    Hand(CvlCmcpMembershipGetDialog(m), m->ops->ProcessCommand, &acceptBody);
    CvlCmcpCommandBodyDestruct(&acceptBody);
    CvlCmcpConferenceAcceptDestruct(&accept);
    if (CvlCmcpMembershipGetState(m) != CVL_CMCPMEMBERSHIPSTATE_JOINED) state.SkipWithError("not joined");

    std::atomic<double> inject{0}, listenerOnInjectors{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        // Notifies of one subscription reach the membership one at a time;
        // the threads alternate between two.
        const bool roster = t % 2;
        // With one thread only "selectedparticipant" is used; from two threads on, even ones use
        // it and odd ones use "participant".
        CvlCmcpSubscriptionHandle* s = CvlCmcpMembershipGetSubscription(m, roster ? "participant" : "selectedparticipant");
        CvlCmcpNotify notify;
        CvlCmcpNotifyConstructCStr(&notify, "scip:c@x.invalid", roster ? "participant" : "selectedparticipant",
                                   roster ? kRoster : kSelected, "e", CvlAllocatorDefault());
        CvlCmcpCommandBody body;
        CvlCmcpCommandBodyConstructNotify(&body, &notify, CvlAllocatorDefault());
        // The command body is built before the clock starts and reused for the thread's whole
        // share, so its construction is not in the figure.
        t_listenerMicros = 0;
        const auto mine = Clock::now();
        // Striding splits the work without a shared counter: with 4 threads, thread 1 takes 1, 5,
        // 9 up to 237, which is 60 notifies.
        for (int i = t; i < kNotifies; i += threads) Hand(CvlCmcpSubscriptionGetDialog(s), s->ops->ProcessCommand, &body);
        inject = inject + std::chrono::duration<double, std::micro>(Clock::now() - mine).count();
        listenerOnInjectors = listenerOnInjectors + t_listenerMicros;
        CvlCmcpCommandBodyDestruct(&body);
        CvlCmcpNotifyDestruct(&notify);
      });
    for (auto& w : workers) w.join();
    Report(state, std::chrono::duration<double, std::micro>(Clock::now() - start).count(), inject, listenerOnInjectors);
    // The membership is ended and released while the listener and the pair it was created with are
    // still in scope.
    CvlCmcpMembershipTerminate(m);
    CvlReferenceCountRelease(m->refs);
  }
}

void MutexDequeNotifies(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    int done = 0;
    std::thread consumer([&] {
      // The consumer stops by count and needs no stop signal, so the producers must push exactly
      // kNotifies events between them; fewer would leave it waiting and the join below would hang.
      for (int taken = 0; taken < kNotifies; ++taken) {
        std::string event;
        {
          std::unique_lock<std::mutex> lock(mutex);
          // The predicate covers events pushed before the consumer began to wait as well as
          // spurious wakeups.
          ready.wait(lock, [&] { return !queue.empty(); });
          event = std::move(queue.front());
          queue.pop_front();
        }
        // Runs after the lock's scope has closed, so producers can keep queueing during the slow
        // listener call.
        SlowSlot();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done = 1;
    });
    std::atomic<double> inject{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        const auto mine = Clock::now();
        for (int i = t; i < kNotifies; i += threads) {
          // Reading the package before taking the lock lets producers parse in parallel. The value
          // is copied into a std::string because the package is deleted before the event is
          // queued.
          CvlSelPartPkgSelectedParticipantPackage* pkg =
              CvlSelPartPkgSelectedParticipantPackageParseCStr(kSelected, CvlAllocatorDefault());
          std::string uri = pkg ? CvlSelPartPkgSelectedParticipantGetValueCStr(
                                      CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipants(pkg)->begin)
                                : "";
          CvlSelPartPkgSelectedParticipantPackageDelete(pkg);
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(std::move(uri));
          ready.notify_one();
        }
        inject = inject + std::chrono::duration<double, std::micro>(Clock::now() - mine).count();
      });
    for (auto& w : workers) w.join();
    // The wall time is taken after the consumer has drained the queue, so it includes the listener
    // calls for all 240 events.
    consumer.join();
    // The listener runs on the consumer thread here, so there is no listener time to subtract from
    // the producers.
    Report(state, std::chrono::duration<double, std::micro>(Clock::now() - start).count(), inject, 0);
    benchmark::DoNotOptimize(done);
  }
}

}  // namespace

// One iteration already covers all 240 notifies. Real time is used because the work is done, and
// slept through, on other threads than the one running the benchmark.
BENCHMARK(MembershipNotifies)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->Iterations(1)->UseRealTime();
BENCHMARK(MutexDequeNotifies)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
