// A CMCP command and its reply through two CMCP stacks tunnelled over an
// in-memory SCIP session (delivered on the Sockets/Timers loop), against
// the same packet bytes as a bare request and response through two
// protocol stacks on the same kind of tunnel, with no coalescing and with
// the default 20 ms, same run. Counters: p50 and p99 in microseconds, and
// the bytes a client subscription (one dialog) and a membership (with its
// three subscriptions) hold in the stack's allocator.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "CmcpPair.h"
#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "conference/cmcp/CvlCmcpSubscription.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlTestAllocator.h"

namespace {

using bench::CmcpPair;
using bench::Dialog;
// Both kinds of tunnel use the same two addresses, indexed by side: 0 for the sender, 1 for the
// answering end.
constexpr const char* const* kUris = CmcpPair::kUris;

// Hands completions from the callback to the benchmark thread. Failures raise count as well, so a
// command that ends without a reply still wakes the waiter and is reported afterwards.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  long count = 0;
  long failures = 0;
  void Add(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    if (!ok) ++failures;
    changed.notify_all();
  }
  long Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  // The caller must read the count before it sends. Read afterwards, it could already include the
  // answer, and the wait would then be for one that never comes.
  void WaitAbove(long before) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return count > before; });
  }
};

// Sorts the caller's samples in place and picks by index. With 50 samples p50 is element 25 and
// p99 is element 49, the largest; with 200 they are elements 100 and 198.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Sends one command at a time and waits for its answer before the next, so the samples are
// round-trip latencies and not throughput. Each sample includes whatever send does, such as
// building a request.
template <typename Send>
void Measure(benchmark::State& state, Answers& answers, Send send) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const long before = answers.Count();
    if (!send()) state.SkipWithError("nothing was sent");
    answers.WaitAbove(before);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (answers.failures) state.SkipWithError("a command ended without a reply");
  Percentiles(state, micros);
}

// Deliberately empty: the reply is left as it was passed in, and the round trip contains no
// handler work.
void Reply200(CvlCmcpDialog*, const char*, const CvlCmcpCommand*, CvlCmcpReply*) {}
const CvlCmcpDialogHandler kAnswering = {Reply200};

void CmcpCommandRoundTrip(benchmark::State& state) {
  CmcpPair pair;
  CvlRemoteEntity* toB = pair.RemoteFrom(0);
  CvlRemoteEntity* toA = pair.RemoteFrom(1);
  Dialog a{}, b{};
  // The dialogs are local variables, so the callback given to the reference count has nothing to
  // free.
  for (Dialog* d : {&a, &b}) CvlReferenceCountConstruct(&d->refs, [](CvlReferenceCount*) {});
  CvlCmcpDialogConstruct(&a.dialog, CvlCmcpSignalingStackNextDialogId(&pair.stack[0]), &a.refs, toB, &pair.stack[0],
                         &kAnswering);
  CvlCmcpDialogConstruct(&b.dialog, CvlCmcpSignalingStackNextDialogId(&pair.stack[1]), &b.refs, toA, &pair.stack[1],
                         &kAnswering);
  // Each dialog is given the other's local id as its remote id, which links the two without an
  // opening exchange.
  CvlCmcpSignalingStackSetRemoteId(&pair.stack[0], &a.dialog, b.dialog.localId);
  CvlCmcpSignalingStackSetRemoteId(&pair.stack[1], &b.dialog, a.dialog.localId);
  // Only b takes commands in this benchmark, so only b is added to its stack. It has to be removed
  // again before it is destructed.
  CvlCmcpSignalingStackAddDialog(&pair.stack[1], &b.dialog);
  CvlCmcpConferenceShow show;
  CvlCmcpConferenceShowConstruct(&show, 7, 0, CvlAllocatorDefault());
  CvlCmcpCommandBody body;
  CvlCmcpCommandBodyConstructConferenceShow(&body, &show, CvlAllocatorDefault());
  Answers answers;
  // The same body is sent every time, so building it is not measured. A null reply counts as a
  // failure.
  Measure(state, answers, [&] {
    return CvlCmcpDialogSendCommand(
               &a.dialog, &body,
               [](CvlCmcpDialog*, const CvlCmcpReply* reply, CvlTransaction*, bool, void* self) {
                 static_cast<Answers*>(self)->Add(reply != nullptr);
               },
               &answers) != nullptr;
  });
  CvlCmcpCommandBodyDestruct(&body);
  CvlCmcpConferenceShowDestruct(&show);
  CvlCmcpSignalingStackRemoveDialog(&pair.stack[1], &b.dialog);
  // The dialogs were constructed with these remotes, so the references are given back only after
  // both dialogs are gone.
  CvlCmcpDialogDestruct(&a.dialog);
  CvlCmcpDialogDestruct(&b.dialog);
  CvlRemoteEntityRemoveReference(toA);
  CvlRemoteEntityRemoveReference(toB);
}

// ---------------------------------------------------------------------------
// The same bytes as bare requests and responses of two protocol stacks.

const char kCommands[] =
    "<commands version=\"5\"><from>scip:a@a.invalid</from><command><dialogId><local>1</local><remote>1</remote>"
    "</dialogId><cShow><sid>7</sid><state>on</state></cShow></command></commands>";
// Carries the same dialog ids, 1 and 1, as the command text above, and is sent unchanged for every
// request.
const char kReplies[] =
    "<replies version=\"5\"><from>scip:b@b.invalid</from><reply result=\"200\"><dialogId><local>1</local>"
    "<remote>1</remote></dialogId></reply></replies>";

struct BarePair;
// base must stay the first member, because Send and the delete function cast the base pointer back
// to BareTunnel. The field to is the index of the stack that receives what is sent here, while
// remote is the sending side's entity, which is told when a packet is done.
struct BareTunnel {
  CvlRemoteTunnel base;
  BarePair* pair;
  int to;
  CvlRemoteEntity* remote;
};
// One packet on its way across the loop. It owns a copy of the text, so delivery does not depend
// on the sender's buffer, and the posted function deletes it.
struct BareCarried {
  BarePair* pair;
  int to;
  std::string text;
  CvlRemoteEntity* from;
  CvlTunnelContext* context;
};

// Two protocol stacks on one loop, joined by tunnels that post each packet to the opposite stack.
// Stack 1 answers through Answer, which gets the pair as its context pointer.
struct BarePair {
  explicit BarePair(int64_t sendDelay) {
    CvlProtocolStackInitialize();
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    CvlProtocolStackParams params;
    CvlProtocolStackStreamParamsConstruct(&params);
    params.sendDelay = sendDelay;
    for (int i = 0; i < 2; ++i) {
      CvlProtocolStackConstruct(&stack[i], &loop, this, nullptr);
      // The tunnel factory is a plain function pointer and the target side is not among its
      // arguments, so it is a template parameter: stack 0 creates tunnels to 1, and stack 1
      // creates tunnels to 0.
      CvlProtocolStackAddTunnelHandler(&stack[i], kUris[i], &params, i == 0 ? MakeTunnel<1> : MakeTunnel<0>);
      CvlProtocolStackSetRequestCallback(&stack[i], Answer);
      CvlProtocolStackStart(&stack[i]);
    }
  }
  ~BarePair() {
    // Packets still on the loop reach stopped stacks, not destructed ones.
    for (CvlProtocolStack& s : stack) CvlProtocolStackStop(&s);
    // The order matters: with the stacks stopped, the posted deliveries are run off, then the
    // references kept by Answer are dropped, and only then are the stacks and their loop
    // destructed.
    bench::RunPosted(&loop);
    for (CvlRemoteEntity* r : kept) CvlRemoteEntityRemoveReference(r);
    for (CvlProtocolStack& s : stack) CvlProtocolStackDestruct(&s);
    CvlSocketTimerLoopDestruct(&loop);
    CvlProtocolStackUninitialize();
  }
  // The key must be the BarePair itself, since it is cast back here. The tunnel is allocated on
  // the heap and freed through the second entry of its ops.
  template <int To>
  static CvlRemoteTunnel* MakeTunnel(CvlRemoteEntity* remote, void* key, CvlAllocator*) {
    static const CvlRemoteTunnelOps ops = {Send, [](CvlRemoteTunnel* t) { delete reinterpret_cast<BareTunnel*>(t); }};
    return &(new BareTunnel{{&ops}, static_cast<BarePair*>(key), To, remote})->base;
  }
  static bool Send(CvlRemoteTunnel* base, const char* text, size_t length, CvlTunnelContext* context) {
    auto* t = reinterpret_cast<BareTunnel*>(base);
    auto* c = new BareCarried{t->pair, t->to, std::string(text, length), t->remote, context};
    // Delivery runs as a posted call on the loop, not inside the sender's call. The result tells
    // the sender only whether the packet was queued.
    return CvlSocketTimerLoopPost(
        &t->pair->loop,
        [](void* p) {
          auto* c = static_cast<BareCarried*>(p);
          // The receiving stack reads the text first, then the sender's entity gets its completion
          // with the original context; the packet can be deleted only after both.
          CvlProtocolStackProcessPacketFromTunnel(&c->pair->stack[c->to], c->text.data(), c->text.size(), c->pair);
          CvlRemoteEntityOnTunnelSendComplete(c->from, true, c->context);
          delete c;
        },
        c);
  }
  static void Answer(CvlProtocolStack*, CvlRemoteEntity* remote, CvlTransaction* t, const CvlRequest*, void* self) {
    auto* p = static_cast<BarePair*>(self);
    // Takes one reference per distinct remote, however many requests it sends. This matches the
    // destructor, which removes exactly one for each entry in kept.
    if (std::find(p->kept.begin(), p->kept.end(), remote) == p->kept.end()) {
      CvlRemoteEntityAddReference(remote);
      p->kept.push_back(remote);
    }
    CvlResponse response;
    CvlResponseConstructCStr(&response, kReplies, 0, CvlAllocatorDefault());
    CvlRemoteEntitySendResponse(remote, &response, t);
    CvlResponseDestruct(&response);
  }
  CvlSocketTimerLoop loop;
  CvlProtocolStack stack[2];
  std::vector<CvlRemoteEntity*> kept;  // touched on the loop only
};

void BareRoundTrip(benchmark::State& state) {
  // The argument is in milliseconds and the delay in nanoseconds: 20 becomes 20000000, and 0 means
  // no coalescing.
  BarePair pair(state.range(0) * 1000000);
  // The same pair pointer is used as the key here and when packets are handed to the receiving
  // stack. The reference obtained is given back before pair goes out of scope.
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(&pair.stack[0], kUris[1], &pair);
  Answers answers;
  Measure(state, answers, [&] {
    // A new request is built for every send and destructed right after it, without waiting for the
    // response, so its construction is part of each sample.
    CvlRequest request;
    CvlRequestConstructCStr(&request, kCommands, 0, CvlAllocatorDefault());
    const bool sent = CvlRemoteEntitySendRequest(
                          remote, &request,
                          [](CvlTransaction*, const CvlResponse* r, void* self) {
                            static_cast<Answers*>(self)->Add(r != nullptr);
                          },
                          &answers) != nullptr;
    CvlRequestDestruct(&request);
    return sent;
  });
  CvlRemoteEntityRemoveReference(remote);
}

// ---------------------------------------------------------------------------
// Bytes per dialog.

void BytesPerDialog(benchmark::State& state) {
  constexpr int kCount = 64;
  // The allocator must outlive everything taken from it, hence the inner scope: the pair is gone
  // before the allocator is destroyed.
  CvlAllocator* counting = CvlTestAllocatorCreate();
  {
    CmcpPair pair(counting);
    CvlRemoteEntity* remote = pair.RemoteFrom(0);
    CvlVector_CvlString resources;
    // The resource list uses the default allocator and the handle vectors use the ordinary heap,
    // so neither shows up in the counted bytes.
    CvlVector_CvlStringConstruct(&resources, CvlAllocatorDefault());
    CvlVector_CvlStringPushBackCStr(&resources, "scip:conf@b.invalid");
    std::vector<CvlCmcpSubscriptionHandle*> subscriptions;
    std::vector<CvlCmcpMembershipHandle*> memberships;
    double perSubscription = 0, perMembership = 0;
    for (auto _ : state) {
      // The figure is the growth in live bytes divided by 64: a rise of 65536 bytes would give
      // 1024 per subscription.
      size_t before = CvlTestAllocatorLiveBytes(counting);
      for (int i = 0; i < kCount; ++i)
        subscriptions.push_back(
            CvlCmcpSignalingStackCreateSubscription(&pair.stack[0], remote, "participant", &resources, nullptr));
      perSubscription = static_cast<double>(CvlTestAllocatorLiveBytes(counting) - before) / kCount;
      // Read anew because the subscriptions are still alive; the membership figure then covers
      // only what was added after them.
      before = CvlTestAllocatorLiveBytes(counting);
      for (int i = 0; i < kCount; ++i)
        memberships.push_back(CvlCmcpSignalingStackCreateMembership(&pair.stack[0], "scip:conf@b.invalid",
                                                                    &pair.session[0].face, nullptr, nullptr));
      perMembership = static_cast<double>(CvlTestAllocatorLiveBytes(counting) - before) / kCount;
    }
    state.counters["bytes_per_subscription_dialog"] = perSubscription;
    state.counters["bytes_per_membership_with_its_subscriptions"] = perMembership;
    // Each handle is terminated first and its reference released after that, while the stack that
    // created it still exists.
    for (CvlCmcpSubscriptionHandle* s : subscriptions) {
      CvlCmcpSubscriptionTerminate(s);
      CvlReferenceCountRelease(s->refs);
    }
    for (CvlCmcpMembershipHandle* m : memberships) {
      CvlCmcpMembershipTerminate(m);
      CvlReferenceCountRelease(m->refs);
    }
    CvlVector_CvlStringDestruct(&resources);
    CvlRemoteEntityRemoveReference(remote);
  }
  CvlTestAllocatorDestroy(counting);
}

}  // namespace

BENCHMARK(CmcpCommandRoundTrip)->UseRealTime();
BENCHMARK(BareRoundTrip)->Arg(0)->ArgName("coalescing_ms")->UseRealTime();
// A fixed count keeps the run short when each packet may be held back for 20 ms.
BENCHMARK(BareRoundTrip)->Arg(20)->ArgName("coalescing_ms")->UseRealTime()->Iterations(50);
// Handles are released only after the loop, so further iterations would just pile up more of them.
BENCHMARK(BytesPerDialog)->Iterations(1);

BENCHMARK_MAIN();
