// SCIP session set-ups and tear-downs per second between two signalling
// stacks on 127.0.0.1 over TCP (initiate, answer, accept, terminate, each
// with its reply), against the same documents exchanged over a plain
// blocking socket pair, in the same run; and the bytes one idle session
// takes.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockingSocketPair.h"
#include "ScipTcpPair.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlScipCapabilities.h"
#include "conference/CvlSignalingSession.h"
#include "conference/CvlSignalingStack.h"

namespace {

// Counts what a side is told; B's side answers and accepts inside Initiated.
struct Side {
  // Must stay the first member: Of() casts a listener pointer straight back to Side, which only
  // works while base sits at offset 0.
  CvlSignalingSessionListener base;
  std::mutex mutex;
  std::condition_variable changed;
  long accepted = 0, completed = 0;
  CvlSessionCapabilities* caps = nullptr;

  static Side* Of(CvlSignalingSessionListener* l) { return reinterpret_cast<Side*>(l); }
  // Runs on B's side for an incoming session. The capabilities are set before Accept so that the
  // answer has something to offer. They come from the Side behind the listener, so only
  // callee.caps has to be filled in.
  static int32_t Initiated(CvlSignalingSessionListener* l, CvlSignalingSession* s, bool, const CvlVector_CvlString*) {
    s->ops->SetLocalCapabilities(s, Of(l)->caps);
    s->ops->Accept(s);
    return 0;
  }
  static void Accepted(CvlSignalingSessionListener* l, CvlSignalingSession*) { Of(l)->Count(&Side::accepted); }
  static void Completed(CvlSignalingSessionListener* l, CvlSignalingSession*) { Of(l)->Count(&Side::completed); }
  // The pointer to member picks the counter, so one function serves both events. The increment
  // happens under the same mutex that Wait holds while it tests the counter, so no wake-up is lost
  // between the test and the sleep.
  void Count(long Side::*field) {
    std::lock_guard<std::mutex> lock(mutex);
    ++(this->*field);
    changed.notify_all();
  }
  // Counters only grow and are not reset, so count is a running total, not a number of new events.
  // An event that came before the call satisfies it at once. Returns false if the total is not
  // reached within 60 seconds.
  bool Wait(long Side::*field, long count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return this->*field >= count; });
  }
  static const CvlSignalingSessionListenerOps kOps;
};
const CvlSignalingSessionListenerOps Side::kOps = {Side::Initiated, Side::Accepted, nullptr, Side::Completed,
                                                   nullptr,         nullptr,        nullptr, nullptr, nullptr};

// A's sessions to B, whose handler answers and accepts each.
struct TwoStacks {
  TwoStacks() {
    // Both listeners need their table before either can be handed to a stack, which happens at the
    // end of this constructor for B and in Create for A.
    callee.base.ops = caller.base.ops = &Side::kOps;
    // The two sides offer different values, 2000 here and 1000 for A; the hand-written documents
    // of the socket pair benchmark carry the same numbers in their bw elements.
    callee.caps = CvlScipCapabilitiesCreate(2000, false, nullptr);
    caps = CvlScipCapabilitiesCreate(1000, false, nullptr);
    CvlSignalingStack* face = pair.FaceB();
    face->ops->SetSessionHandler(face, &callee.base, nullptr);
  }
  ~TwoStacks() {
    // Initiated hands callee.caps to each new session, so the pair is stopped before the
    // capabilities are deleted.
    pair.Stop();
    CvlScipCapabilitiesDelete(callee.caps);
    CvlScipCapabilitiesDelete(caps);
  }
  // Returns null if the stack gives no session. Otherwise the caller owns a reference and gives it
  // back with CvlReferenceCountRelease. The session is not yet initiated, which lets the memory
  // benchmark use it idle.
  CvlSignalingSession* Create() {
    CvlSignalingStack* face = pair.FaceA();
    CvlSignalingSession* s = face->ops->CreateSession(face, &pair.target, &caller.base);
    if (s) s->ops->SetLocalCapabilities(s, caps);
    return s;
  }

  // Declared before the two sides, so it is destroyed after them; the explicit Stop in the
  // destructor is what ends the traffic while they still exist.
  bench::ScipTcpPair pair;
  Side caller, callee;
  CvlSessionCapabilities* caps;
};

void BM_ScipSessionSetUpAndTearDown(benchmark::State& state) {
  TwoStacks stacks;
  // One session kept open: B keeps A's connection, as a running peer does.
  CvlSignalingSession* anchor = stacks.Create();
  if (!anchor || !anchor->ops->Initiate(anchor, nullptr) || !stacks.caller.Wait(&Side::accepted, 1))
    state.SkipWithError("no session");
  // Counts finished sessions. The anchor was accepted but not terminated, so accepted runs one
  // ahead of completed: the first pass waits for accepted 2 and completed 1, the second for 3 and
  // 2.
  long done = 0;
  for (auto _ : state) {
    CvlSignalingSession* s = stacks.Create();
    // The order of the tests is the order of the protocol, and the first failure stops the chain.
    // done is raised only in the last test, so the accepted wait before it still sees the old
    // value.
    if (!s || !s->ops->Initiate(s, nullptr) || !stacks.caller.Wait(&Side::accepted, done + 2) ||
        !s->ops->Terminate(s) || !stacks.caller.Wait(&Side::completed, ++done)) {
      state.SkipWithError("no set-up");
      if (s) CvlReferenceCountRelease(s->refs);
      break;
    }
    CvlReferenceCountRelease(s->refs);
  }
  state.SetItemsProcessed(state.iterations());
  if (anchor) CvlReferenceCountRelease(anchor->refs);
}
// Much of the work is done on threads other than the one that runs the loop, so the rate is taken
// from wall-clock time.
BENCHMARK(BM_ScipSessionSetUpAndTearDown)->UseRealTime();

// The floor: the documents of one set-up and tear-down, each written by its
// sender and read by the other side, over a blocking socket pair.
void BM_SameDocumentsOverASocketPair(benchmark::State& state) {
  const std::string a = "scip:a@127.0.0.1;transport=TCP", b = "scip:b@127.0.0.1:40000;transport=TCP";
  auto request = [&](const std::string& from, const std::string& to, int id, const std::string& command) {
    return "<packet srcUri=\"" + from + "\" dstUri=\"" + to + "\" version=\"2\"><request transactionId=\"" +
           std::to_string(id) + "\"><commands version=\"1\"><from>" + from + "</from><command>" + command +
           "</command></commands></request></packet>";
  };
  auto reply = [&](const std::string& from, const std::string& to, int id) {
    return "<packet srcUri=\"" + from + "\" dstUri=\"" + to + "\" version=\"2\"><response transactionId=\"" +
           std::to_string(id) + "\"><replies version=\"1\"><from>" + from +
           "</from><reply result=\"200\"><dialogId><local>2</local><remote>2</remote></dialogId></reply></replies>"
           "</response></packet>";
  };
  // Used by the requests that follow the opening one, which can name only its sender's local id
  // because the other side has not yet given its own.
  const std::string ids = "<dialogId><local>2</local><remote>2</remote></dialogId>";
  // true: the client (A) sends it.
  const std::vector<std::pair<bool, std::string>> documents = {
      {true, request(a, b, 3, "<dialogId><local>2</local></dialogId><sInit><dt></dt><caps><bw>1000</bw></caps>"
                              "<ff>false</ff><to>" + b + "</to><epId></epId></sInit>")},
      {false, request(b, a, 3, ids + "<sAns><dt></dt><caps><bw>2000</bw></caps></sAns>")},
      {true, reply(a, b, 3)},
      {false, request(b, a, 4, ids + "<sAcc></sAcc>")},
      {true, reply(a, b, 4)},
      {false, reply(b, a, 3)},
      {true, request(a, b, 4, ids + "<sTerm></sTerm>")},
      {false, reply(b, a, 4)},
  };
  BlockingSocketPair pair;
  // Walks the same list as the client with the roles swapped, so each write meets a read of the
  // same length and no framing is needed. The endless loop ends only when a read or write fails.
  std::thread peer([&] {
    std::string in;
    for (;;) {
      for (const auto& [fromClient, text] : documents) {
        if (fromClient) {
          in.resize(text.size());
          if (!ReadAll(pair.server, &in[0], in.size())) return;
        } else if (!WriteAll(pair.server, text.data(), text.size())) {
          return;
        }
      }
    }
  });
  std::string in;
  for (auto _ : state) {
    // One iteration is the whole list of eight documents: four requests and four replies.
    for (const auto& [fromClient, text] : documents) {
      if (fromClient) {
        WriteAll(pair.client, text.data(), text.size());
      } else {
        in.resize(text.size());
        ReadAll(pair.client, &in[0], in.size());
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The peer leaves its loop only on a failed read or write, so the pair is shut down before the
  // join, which would otherwise wait forever.
  pair.Shutdown();
  peer.join();
}
BENCHMARK(BM_SameDocumentsOverASocketPair)->UseRealTime();

// Heap bytes of one idle outgoing session (its dialog, refresher, timers
// and table entry).
void BM_BytesPerLiveSession(benchmark::State& state) {
  TwoStacks stacks;
  constexpr int kSessions = 1000;
  for (auto _ : state) {
    std::vector<CvlSignalingSession*> sessions;
    // The two readings bracket only the creation of the sessions. Whatever the heap gains between
    // them is shared out, the vector's own array included: a growth of 4,000,000 bytes reports
    // 4000 per session.
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(stacks.Create());
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_session"] = static_cast<double>(after - before) / kSessions;
    for (CvlSignalingSession* s : sessions) {
      // Each session is stopped and released inside the iteration, so the next one starts its
      // first reading without them.
      s->ops->Stop(s);
      CvlReferenceCountRelease(s->refs);
    }
  }
}
BENCHMARK(BM_BytesPerLiveSession)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
