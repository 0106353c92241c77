// SCIP sessions between two signalling stacks on 127.0.0.1 over the kit's
// TCP transport, with scripted listeners and the kit's manual clock: set-up
// in both directions, the handler's verdicts, ends, updates, show and hide,
// generic commands, what a peer may not send, and the keep-alive.

#include "conference/CvlScipSessionDialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipCapabilities.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipDialogRefresher.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingSession.h"
#include "conference/CvlSignalingSubscription.h"
#include "conference/CvlSignalingStack.h"
#include "conference/ScipListener.h"
#include "conference/CmcpRecorder.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpConferenceHandler.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpServerMember.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "kit/KitWait.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTimer.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"
#include "support/CapabilitiesDump.h"
#include "support/FullSessionCapabilities.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

namespace {

// Nanoseconds per second, the unit the manual clock is advanced in.
constexpr int64_t kSecond = 1000000000;

// A listener that writes down what it is told and answers Initiated as
// scripted.
struct Script {
  // Must remain the first member: Of turns the listener pointer the session hands back into the
  // Script by a plain cast, which works only while both have the same address.
  CvlSignalingSessionListener base;
  // Guards events and session. The scripted fields verdict, inside, block and keep are read
  // without it on the calling thread, so a test sets them before it starts the initiate they are
  // meant for.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  // Returned from Initiated as it stands. 0 takes the session; the other values used here become
  // error replies to the initiate.
  int32_t verdict = 0;
  std::function<void(CvlSignalingSession*)> inside;  // run inside Initiated
  std::function<void()> block;                        // likewise, first
  // Each Initiated overwrites this pointer without releasing the former one. A test that expects
  // another session on the same listener first releases the old one and sets the pointer to null.
  CvlSignalingSession* session = nullptr;              // taken in Initiated, with a reference
  bool keep = true;                                    // false: sessions are not taken

  Script() : base{&kOps} {}
  ~Script() {
    // The fixture's teardown releases the session and clears the pointer while the stacks still
    // exist, so after a fixture test there is nothing left to release here.
    if (session) CvlReferenceCountRelease(session->refs);
  }
  static Script* Of(CvlSignalingSessionListener* l) { return reinterpret_cast<Script*>(l); }
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // Searches the whole history, so an event recorded earlier satisfies it at once. To wait for a
  // second "RemoteUpdated 0", a test has to count the events instead.
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testsupport::kHangLimit, [&] {
      for (const auto& e : events)
        if (e == event) return true;
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  CvlSignalingSession* Session() {
    std::lock_guard<std::mutex> lock(mutex);
    return session;
  }

  static int32_t Initiated(CvlSignalingSessionListener* l, CvlSignalingSession* s, bool focus,
                           const CvlVector_CvlString* conferences) {
    // The order is part of the contract with the tests: block runs before the session can be seen,
    // inside runs without the mutex so it may call back into the session, and the event is added
    // last. Whoever has waited for the event therefore finds the session set and inside finished.
    // The verdict is returned only afterwards, so the session's state may still change after the
    // event.
    Script* me = Of(l);
    if (me->block) me->block();
    if (me->keep) {
      std::lock_guard<std::mutex> lock(me->mutex);
      // The reference lets the test thread use the session after this call has returned and even
      // after the session has ended.
      CvlReferenceCountAdd(s->refs);
      me->session = s;
    }
    if (me->inside) me->inside(s);
    me->Add("Initiated focus=" + std::to_string(focus) +
            " conferences=" + std::to_string(conferences ? CvlVector_CvlStringSize(conferences) : 0));
    return me->verdict;
  }
  static void Accepted(CvlSignalingSessionListener* l, CvlSignalingSession*) { Of(l)->Add("Accepted"); }
  static void Terminated(CvlSignalingSessionListener* l, CvlSignalingSession*, uint32_t reason) {
    Of(l)->Add(std::string("Terminated ") + CvlSignalingTerminationReasonName(reason));
  }
  static void TerminateCompleted(CvlSignalingSessionListener* l, CvlSignalingSession*) {
    Of(l)->Add("TerminateCompleted");
  }
  static void RemoteUpdated(CvlSignalingSessionListener* l, CvlSignalingSession*, bool offer) {
    Of(l)->Add("RemoteUpdated " + std::to_string(offer));
  }
  static void UpdateAccepted(CvlSignalingSessionListener* l, CvlSignalingSession*, bool accepted) {
    Of(l)->Add("UpdateAccepted " + std::to_string(accepted));
  }
  static void ShowSource(CvlSignalingSessionListener* l, CvlSignalingSession*, uint32_t id,
                         const CvlProtocolShowParameters* params) {
    // A missing parameter set and a set without a frame rate both show as "-", for example "Show 6
    // fps=-".
    const uint32_t* fps = params ? CvlProtocolShowParametersGetFramesPerSec(params) : nullptr;
    Of(l)->Add("Show " + std::to_string(id) + " fps=" + (fps ? std::to_string(*fps) : "-"));
  }
  static void HideSource(CvlSignalingSessionListener* l, CvlSignalingSession*, uint32_t id) {
    Of(l)->Add("Hide " + std::to_string(id));
  }
  static void Generic(CvlSignalingSessionListener* l, CvlSignalingSession*, const char* protocol,
                      const char* content, size_t length) {
    // The content is taken with its length, so the recorded text does not depend on a terminating
    // zero.
    Of(l)->Add(std::string("Generic ") + protocol + " " + std::string(content, length));
  }
  static const CvlSignalingSessionListenerOps kOps;
};
// The table is filled by position, so the entries must stay in the order in which the operations
// struct declares them.
const CvlSignalingSessionListenerOps Script::kOps = {Initiated,     Accepted,       Terminated,
                                                     TerminateCompleted, RemoteUpdated, UpdateAccepted,
                                                     ShowSource,    HideSource,     Generic};

// The result code of one command sent outside the session's own operations.
struct RawReply {
  std::mutex mutex;
  std::condition_variable changed;
  // Starts at -1, which means that nothing has come yet and is what Wait tests for. Completed
  // below reuses the field with 1 for success and 0 for failure.
  int32_t code = -1;  // 0: no reply
  static void Record(CvlScipDialog*, const CvlScipReply* reply, CvlTransaction*, bool, void* self) {
    auto* r = static_cast<RawReply*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->code = reply ? reply->result : 0;
    r->changed.notify_all();
  }
  // After the hang limit it returns the untouched -1, so a lost reply shows up as a wrong code
  // rather than as a test that hangs.
  int32_t Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testsupport::kHangLimit, [&] { return code != -1; });
    return code;
  }
};

// Two stacks share one loop and one TCP transport: a_ is the calling side and b_ the called one,
// with handler_ registered for incoming sessions. Because the loop is shared, a listener that
// blocks in a callback holds up both sides, which some tests use on purpose. Sessions and
// listeners belong to the fixture, so tests may leave early without cleaning up.
class CvlScipSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock becomes the source before the loop and the stacks are created, so no timer
    // is ever started from real time.
    CvlClockSetSource(CvlManualClockInit(&clock_, 1000 * kSecond, 0));
    ASSERT_TRUE(CvlScipSignalingStackInitialize());
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr), nullptr);
    tcp_ = CvlTcpTransportCreate(&loop_, nullptr);
    ASSERT_TRUE(CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), tcp_));
    for (auto [stack, user] : {std::pair<CvlScipSignalingStack*, const char*>{&a_, "a"}, {&b_, "b"}}) {
      ASSERT_NE(CvlScipSignalingStackConstruct(stack, &loop_, nullptr), nullptr);
      ASSERT_TRUE(ListenScip(stack, tcp_, user));
    }
    bPort_ = ScipPort(&b_);
    // The handler is registered before B starts, so no initiate can arrive while there is none.
    Face(&b_)->ops->SetSessionHandler(Face(&b_), &handler_.base, nullptr);
    ASSERT_TRUE(CvlScipSignalingStackStart(&a_));
    ASSERT_TRUE(CvlScipSignalingStackStart(&b_));
  }
  void TearDown() override {
    // The order is strict. The stacks stop first, then the session references go while the stacks
    // still exist, then the loop ends so that no callback can run, and only after that are the
    // stacks, the transport and the clock source taken away.
    CvlScipSignalingStackStop(&a_);
    CvlScipSignalingStackStop(&b_);
    for (CvlSignalingSession* s : held_) CvlReferenceCountRelease(s->refs);
    // Sessions go while their stacks (and remotes) exist.
    for (Script* script : Scripts()) {
      if (script->session) CvlReferenceCountRelease(script->session->refs);
      script->session = nullptr;
    }
    if (anchor_) CvlReferenceCountRelease(anchor_->refs);
    CvlSocketTimerLoopDestruct(&loop_);
    CvlScipSignalingStackDestruct(&a_);
    CvlScipSignalingStackDestruct(&b_);
    CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), tcp_);
    CvlTcpTransportDestroy(tcp_);
    CvlScipSignalingStackUninitialize();
    // Deleted after the loop has ended, because handler_.inside may hold this pointer and run
    // until then.
    CvlScipCapabilitiesDelete(peerCaps_);
    CvlClockSetSource(nullptr);
  }

  std::vector<Script*> Scripts() {
    // The scripts that may hold a session: B's handler, the anchor's caller and whatever a test
    // has added.
    std::vector<Script*> all{&handler_, &anchorCaller_};
    for (Script& s : callers_) all.push_back(&s);
    return all;
  }
  static CvlSignalingStack* Face(CvlScipSignalingStack* s) { return CvlScipSignalingStackGetSignalingStack(s); }
  static void SetCaps(CvlSignalingSession* s, uint32_t bandwidth, bool expect = true, bool focus = false) {
    // The capabilities are deleted straight after the call, so ownership stays here. The parameter
    // expect is what the session must return: false on an idle session, which has nothing to send
    // them with yet, and true once they go out.
    CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(bandwidth, focus, nullptr);
    EXPECT_EQ(s->ops->SetLocalCapabilities(s, caps), expect);
    CvlScipCapabilitiesDelete(caps);
  }
  // The full sample of that variant as the local capabilities.
  void SetFull(CvlSignalingSession* s, uint32_t variant, bool focus, bool expect = true) {
    // Unlike SetCaps, which sets a bandwidth and the focus flag, this fills every part, with
    // variant choosing between samples that can be told apart.
    CvlSessionCapabilities* caps = testsupport::NewFullSessionCapabilities(tcp_, variant, focus, nullptr);
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(s->ops->SetLocalCapabilities(s, caps), expect);
    CvlScipCapabilitiesDelete(caps);
  }
  std::string SampleDump(uint32_t variant, bool focus) {
    // Builds the sample anew and dumps it, which gives the expected text independently of any
    // session. The text for a failed construction equals no real dump.
    CvlSessionCapabilities* caps = testsupport::NewFullSessionCapabilities(tcp_, variant, focus, nullptr);
    const std::string text = caps ? testsupport::DumpCapabilities(caps) : "(no memory)";
    CvlScipCapabilitiesDelete(caps);
    return text;
  }
  static std::string LocalDump(CvlSignalingSession* s) {
    // The empty capabilities only serve as the target that the getter fills. A refusal gives
    // "(refused)", so comparing it with a sample fails with a readable message.
    CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(0, false, nullptr);
    const bool got = caps && CvlScipSessionDialogGetLocalCapabilities(s, caps);
    const std::string text = got ? testsupport::DumpCapabilities(caps) : "(refused)";
    CvlScipCapabilitiesDelete(caps);
    return text;
  }
  static std::string RemoteDump(CvlSignalingSession* s) {
    CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(0, false, nullptr);
    const bool got = caps && s->ops->GetRemoteCapabilities(s, caps);
    const std::string text = got ? testsupport::DumpCapabilities(caps) : "(refused)";
    CvlScipCapabilitiesDelete(caps);
    return text;
  }
  static uint32_t RemoteBandwidth(CvlSignalingSession* s) {
    CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(0, false, nullptr);
    // A refused query counts as bandwidth 0. Tests use values above 0, so a polling wait simply
    // goes on until the real value is there.
    const bool got = s->ops->GetRemoteCapabilities(s, caps);
    const uint32_t bandwidth = got ? CvlScipCapabilitiesBandwidth(caps) : 0;
    CvlScipCapabilitiesDelete(caps);
    return bandwidth;
  }
  static std::string Text(bool (*get)(CvlSignalingSession*, CvlString*), CvlSignalingSession* s) {
    // Takes the getter as a function pointer, so the URI, display text and endpoint id queries
    // share one way of reporting a refusal.
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    const std::string text = get(s, &out) ? CvlStringCStr(&out) : "(refused)";
    CvlStringDestruct(&out);
    return text;
  }
  static bool WaitState(CvlSignalingSession* s, CvlScipSessionState state) {
    // Polls, because several state changes have no event of their own. One example is B's step to
    // waiting for a local answer, which comes after Initiated has been recorded.
    return KitWaitUntil([&] { return CvlScipSessionDialogGetState(s) == state; });
  }

  // A's session towards B, its capabilities, text and endpoint set.
  CvlSignalingSession* Call(Script* listener, uint32_t bandwidth = 1000) {
    CvlUri uri;
    CvlUriConstructScip(&uri, "b", "127.0.0.1", bPort_, "TCP", nullptr);
    CvlSignalingSession* s = Face(&a_)->ops->CreateSession(Face(&a_), &uri, &listener->base);
    CvlUriDestruct(&uri);
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    {
      // Locked because one test creates sessions from four threads. The reference that came with
      // the new session is kept in held_ until the teardown, so tests do not release what Call
      // returns.
      std::lock_guard<std::mutex> lock(heldMutex_);
      held_.push_back(s);
    }
    // The session has not been initiated, so the call returns false, but the capabilities are kept
    // and travel with the initiate.
    SetCaps(s, bandwidth, false);  // nothing to send yet
    s->ops->SetDisplayText(s, "Alice");
    s->ops->SetEndpointId(s, "ep-a");
    return s;
  }
  // A session both sides hold as "active"; B's is handler_.session.
  CvlSignalingSession* Established(Script* caller) {
    // Walks the whole set-up: initiate, B's answer with bandwidth 2000, then B's accept. The
    // handler must have neither an earlier Initiated event nor an earlier session, or the wait
    // below is satisfied by the old one and theirs points to the wrong session.
    CvlSignalingSession* s = Call(caller);
    EXPECT_TRUE(s->ops->Initiate(s, nullptr));
    EXPECT_TRUE(handler_.WaitFor("Initiated focus=0 conferences=0"));
    CvlSignalingSession* theirs = handler_.Session();
    // The event is recorded before the handler returns its verdict, so the answer has to wait
    // until B's session has reached the state that takes one.
    EXPECT_TRUE(WaitState(theirs, CVLSCIPSESSION_WAIT_LOCAL_ANSWER));
    theirs->ops->SetEndpointId(theirs, "ep-b");
    SetCaps(theirs, 2000);
    EXPECT_TRUE(caller->WaitFor("RemoteUpdated 0"));
    EXPECT_TRUE(theirs->ops->Accept(theirs));
    EXPECT_TRUE(caller->WaitFor("Accepted"));
    EXPECT_TRUE(WaitState(theirs, CVLSCIPSESSION_ACTIVE));
    return s;
  }
  // A session kept running, as a real peer has: B keeps A's remote, and
  // with it the connection later requests arrive on.
  void Anchor() {
    // Afterwards both stacks hold exactly one dialog, and tests that use the anchor wait for a
    // count of 1, not 0. The handler's reference moves to anchor_ and its events are cleared, so
    // the next Established starts afresh.
    Established(&anchorCaller_);
    std::lock_guard<std::mutex> lock(handler_.mutex);
    anchor_ = handler_.session;
    handler_.session = nullptr;
    handler_.events.clear();
  }
  // A command of A's session that its own operations would not send.
  static int32_t Raw(CvlSignalingSession* from, CvlScipCommandBody* body) {
    // Sends the body on the session's own dialog, past the checks of the session's operations, and
    // blocks until the answer is there. The body is consumed in either case. The result is the
    // reply's code, 0 for no reply, -1 after the hang limit and -2 when nothing could be sent.
    RawReply reply;
    const bool sent =
        CvlScipDialogSendCommand(CvlScipSessionDialogHead(from), body, RawReply::Record, &reply) != nullptr;
    CvlScipCommandBodyDestruct(body);
    return sent ? reply.Wait() : -2;
  }
  // With a component type no reader knows, the capabilities do not translate.
  static CvlScipCommandBody Initiate(const uint32_t* bandwidth, const char* componentType = nullptr) {
    CvlScipSessionInitiate x;
    CvlScipSessionInitiateConstructCStr(&x, "A", nullptr);
    // Three shapes come from this pointer: null gives an initiate without capabilities, which an
    // active session takes as a refresh; a pointer to 0 gives an empty capabilities element; any
    // other value sets the bandwidth.
    if (bandwidth) {
      CvlScelCapabilities caps;
      CvlScelCapabilitiesConstruct(&caps, nullptr);
      if (*bandwidth) CvlScelCapabilitiesSetBandwidth(&caps, *bandwidth);
      if (componentType) {
        // One component in one connection, built from the inside out and then destructed in the
        // opposite order once the capabilities have been given the connection list.
        CvlScelComponent component;
        CvlScelComponentConstructCStr(&component, componentType, nullptr);
        CvlVector_CvlScelComponent components;
        CvlVector_CvlScelComponentConstruct(&components, nullptr);
        CvlVector_CvlScelComponentPushBack(&components, &component);
        CvlScelConnection connection;
        CvlScelConnectionConstructCStr(&connection, 1, "audio", 1, nullptr);
        CvlScelConnectionSetComponent(&connection, &components);
        CvlVector_CvlScelConnection connections;
        CvlVector_CvlScelConnectionConstruct(&connections, nullptr);
        CvlVector_CvlScelConnectionPushBack(&connections, &connection);
        CvlScelCapabilitiesSetConnections(&caps, &connections);
        CvlVector_CvlScelConnectionDestruct(&connections);
        CvlScelConnectionDestruct(&connection);
        CvlVector_CvlScelComponentDestruct(&components);
        CvlScelComponentDestruct(&component);
      }
      CvlScipSessionInitiateSetCapabilities(&x, &caps);
      CvlScelCapabilitiesDestruct(&caps);
    }
    // Returned to the caller, who has to hand it to Raw or destruct it. Raw destructs it, so a
    // second send needs a newly built body.
    CvlScipCommandBody body;
    CvlScipCommandBodyConstructSessionInitiate(&body, &x, nullptr);
    CvlScipSessionInitiateDestruct(&x);
    return body;
  }
  // Moves the clock and lets the loop fire what fell due.
  void Advance(int64_t ns) {
    // Jumps in one step, so all timers due within ns are overdue together and there is no moment
    // between them. The poke makes the loop look at the changed clock, and the barrier waits for
    // the timers to have run. Answers that travel over TCP are not covered by this.
    CvlManualClockAdvance(&clock_, ns);
    CvlSocketTimerLoopPoke(&loop_);
    Barrier();
  }
  void Barrier() {
    // Starts a timer that is due at the current time and waits until it has fired on the loop.
    // Timers that fell due earlier are expected to have fired by then.
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    // The callback is a plain function pointer and cannot capture, so the three locals travel
    // through this struct.
    struct Ctx {
      std::mutex* m;
      std::condition_variable* cv;
      bool* fired;
    } ctx{&m, &cv, &fired};
    CvlTimer* timer = CvlTimerCreate(
        &loop_,
        [](CvlTimer*, void* p) {
          auto* c = static_cast<Ctx*>(p);
          std::lock_guard<std::mutex> lock(*c->m);
          *c->fired = true;
          c->cv->notify_all();
        },
        &ctx, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(CvlTimerStartAt(timer, CvlClockMonotonicNs()));
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, testsupport::kHangLimit, [&] { return fired; });
    }
    // Destroyed before the check below: had the wait run out, a timer left behind would still
    // point at the locals of this function.
    CvlTimerDestroy(timer);
    ASSERT_TRUE(fired);
  }

  // Declared first and therefore destroyed last, so it can still take log lines while the other
  // members go.
  testsupport::LogCapture log_;
  CvlManualClock clock_;
  CvlSocketTimerLoop loop_;
  // Created on the loop and shared by both stacks. The full samples are also built with it.
  CvlTransport* tcp_ = nullptr;
  CvlScipSignalingStack a_, b_;
  uint16_t bPort_ = 0;
  // Listeners outlive the sessions: the loop has ended before they go.
  std::deque<Script> callers_;
  Script handler_;  // B's default session handler
  Script anchorCaller_;
  CvlSignalingSession* anchor_ = nullptr;  // B's side, with a reference
  std::mutex heldMutex_;
  // One reference for each session that Call made, released at teardown.
  std::vector<CvlSignalingSession*> held_;
  CvlSessionCapabilities* peerCaps_ = nullptr;  // what B's handler answers with, until the end
};

TEST_F(CvlScipSessionTest, ASessionIsSetUpThroughTheGenericStackAndBothSidesLearnTheOther) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Call(&caller);
  // An idle session refuses the query instead of naming the address it was created for.
  EXPECT_EQ(Text(mine->ops->GetRemoteUri, mine), "(refused)") << "nothing known while idle";
  ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
  EXPECT_FALSE(mine->ops->Initiate(mine, nullptr)) << "only once";
  ASSERT_TRUE(handler_.WaitFor("Initiated focus=0 conferences=0"));
  CvlSignalingSession* theirs = handler_.Session();
  // The event alone is not enough here, because it is recorded while B's handler is still running.
  ASSERT_TRUE(WaitState(theirs, CVLSCIPSESSION_WAIT_LOCAL_ANSWER));
  EXPECT_EQ(RemoteBandwidth(theirs), 1000u);
  EXPECT_EQ(Text(theirs->ops->GetRemoteEndpointId, theirs), "ep-a");
  EXPECT_EQ(Text(theirs->ops->GetRemoteDisplayText, theirs), "Alice");
  // The address A called includes B's listening port. The remote URI that B sees for A in the next
  // line carries no port.
  EXPECT_EQ(Text(theirs->ops->GetToUri, theirs), "scip:b@127.0.0.1:" + std::to_string(bPort_) + ";transport=TCP");
  EXPECT_EQ(Text(theirs->ops->GetRemoteUri, theirs), "scip:a@127.0.0.1;transport=TCP");
  EXPECT_FALSE(theirs->ops->AcceptUpdate(theirs, true)) << "no update to accept";

  // Setting capabilities while the call waits for a local answer sends that answer, which A
  // reports as "RemoteUpdated 0". A then waits for the accept.
  SetCaps(theirs, 2000);
  ASSERT_TRUE(caller.WaitFor("RemoteUpdated 0"));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_WAIT_REMOTE_ACCEPT);
  EXPECT_EQ(RemoteBandwidth(mine), 2000u);
  EXPECT_EQ(Text(mine->ops->GetRemoteEndpointId, mine), Text(mine->ops->GetRemoteUri, mine))
      << "no endpoint id yet: the remote URI stands in";
  // Set after the answer has gone, so A learns it only with the accept. Until then A reports the
  // remote URI as the endpoint id.
  theirs->ops->SetEndpointId(theirs, "ep-b");
  ASSERT_TRUE(theirs->ops->Accept(theirs));
  ASSERT_TRUE(caller.WaitFor("Accepted"));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_ACTIVE);
  EXPECT_EQ(CvlScipSessionDialogGetState(theirs), CVLSCIPSESSION_ACTIVE);
  EXPECT_EQ(Text(mine->ops->GetRemoteEndpointId, mine), "ep-b");
  EXPECT_FALSE(theirs->ops->Accept(theirs)) << "accepted already";
  // The exact list shows that A heard of the answer and the accept once each and of nothing else.
  EXPECT_EQ(caller.Events(), (std::vector<std::string>{"RemoteUpdated 0", "Accepted"}));
  const std::string ack = "CvlScipSessionDialog: Received an accept-ack from scip:a@127.0.0.1;transport=TCP";
  // B receives the acknowledgement after A has reported the accept, so the log line is waited for
  // rather than looked up at once.
  ASSERT_TRUE(log_.handler().WaitFor(ack)) << log_.handler().Dump();
  EXPECT_TRUE(log_.handler().Contains(ack, norv::log::INFO));
  EXPECT_TRUE(log_.handler().Contains("CvlScipSessionDialog: Received accept for the initiate from scip:b@127.0.0.1:" +
                                          std::to_string(bPort_) + ";transport=TCP",
                                      norv::log::INFO))
      << log_.handler().Dump();
}

TEST_F(CvlScipSessionTest, TheHandlersVerdictIsTheReplyAndARefusedSessionLeavesNothing) {
  const struct {
    int32_t verdict;
    const char* reason;
  } cases[] = {
      {1, "Terminated remote rejected"},    {2, "Terminated remote busy"},
      {5, "Terminated misc remote error"},  {6, "Terminated misc remote error"},
      {7, "Terminated misc remote error"},
  };
  // Runs parallel to cases: verdict 1 is answered 403 and seen as rejected, 2 is answered 520 and
  // seen as busy, while 5, 6 and 7 give 521, 504 and 500 and are all reported as a misc remote
  // error.
  const std::vector<int32_t> codes = {403, 520, 521, 504, 500};
  Anchor();
  for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
    handler_.verdict = cases[i].verdict;
    Script& caller = callers_.emplace_back();
    CvlSignalingSession* mine = Call(&caller);
    // Cleared so that the line searched for below can only come from this round.
    log_.handler().Clear();
    ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
    EXPECT_TRUE(caller.WaitFor(cases[i].reason)) << cases[i].verdict;
    EXPECT_TRUE(log_.handler().Contains(std::string(": ") + CvlScipReplyCodeToString(codes[i]), norv::log::ERROR))
        << log_.handler().Dump();
    EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_TERMINATED);
    // Both stacks must come back to the anchor's single dialog although the handler and the test
    // still hold references to the refused session: the count follows the stack's own list, not
    // the object's life.
    EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&b_) == 1; })) << cases[i].verdict;
    EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&a_) == 1; })) << "the anchor's only";
    std::lock_guard<std::mutex> lock(handler_.mutex);
    // The reference must go before the next round, since Initiated would overwrite the pointer.
    CvlReferenceCountRelease(handler_.session->refs);
    handler_.session = nullptr;
  }
}

TEST_F(CvlScipSessionTest, AnAcceptInsideInitiatedWaitsForTheCapabilities) {
  // Accept succeeds inside the callback although no answer exists yet. The session remembers it
  // and moves to the delayed state.
  handler_.inside = [](CvlSignalingSession* s) { EXPECT_TRUE(s->ops->Accept(s)); };
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Call(&caller);
  ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
  ASSERT_TRUE(handler_.WaitFor("Initiated focus=0 conferences=0"));
  CvlSignalingSession* theirs = handler_.Session();
  ASSERT_TRUE(WaitState(theirs, CVLSCIPSESSION_DELAY_ACCEPT));
  EXPECT_TRUE(caller.Events().empty()) << "nothing goes before the capabilities";
  // These capabilities send the answer and the remembered accept together, so B is active as soon
  // as the call returns. A still hears them in order, first the answer and then the accept.
  SetCaps(theirs, 3000);
  EXPECT_EQ(CvlScipSessionDialogGetState(theirs), CVLSCIPSESSION_ACTIVE);
  ASSERT_TRUE(caller.WaitFor("Accepted"));
  EXPECT_EQ(caller.Events(), (std::vector<std::string>{"RemoteUpdated 0", "Accepted"}));
  EXPECT_EQ(RemoteBandwidth(mine), 3000u);
}

TEST_F(CvlScipSessionTest, ATerminateWhileInitiatingWaitsForTheReplyAndSendsNothing) {
  std::mutex gate;
  // The test thread holds the mutex, so B's handler stops in block with the initiate received but
  // not answered. The flag inside tells the test that this point has been reached.
  gate.lock();
  std::atomic<bool> inside{false};
  handler_.block = [&] {
    inside = true;
    std::lock_guard<std::mutex> wait(gate);
  };
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Call(&caller);
  ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
  ASSERT_TRUE(KitWaitUntil([&] { return inside.load(); }));
  // The end cannot be sent before the initiate's reply has come, so it is only noted. The call
  // returns true, the state becomes terminating and a second call is refused.
  EXPECT_TRUE(mine->ops->Terminate(mine));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_TERMINATING);
  EXPECT_FALSE(mine->ops->Terminate(mine)) << "once";
  // B's handler goes on and the reply reaches A, which now completes the noted end.
  gate.unlock();
  ASSERT_TRUE(caller.WaitFor("TerminateCompleted"));
  EXPECT_EQ(caller.Events(), std::vector<std::string>{"TerminateCompleted"});
  EXPECT_TRUE(WaitState(mine, CVLSCIPSESSION_TERMINATED));
  EXPECT_TRUE(log_.handler().Contains("CvlScipSessionDialog: Terminate() deferred for session [1/0/outgoing] towards "
                                      "scip:b@127.0.0.1:" + std::to_string(bPort_) + ";transport=TCP",
                                      norv::log::INFO))
      << log_.handler().Dump();
  EXPECT_FALSE(log_.handler().Contains("<sTerm")) << "no terminate on the wire";
  // B was told nothing, so its session still waits for a local answer while A's has terminated.
  EXPECT_EQ(CvlScipSessionDialogGetState(handler_.Session()), CVLSCIPSESSION_WAIT_LOCAL_ANSWER);
}

TEST_F(CvlScipSessionTest, AnActiveSessionEndsWithATerminateAndASecondOneFindsNoSession) {
  Anchor();
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Established(&caller);
  // Cleared because the anchor and the set-up have already logged lines of their own.
  log_.handler().Clear();
  ASSERT_TRUE(mine->ops->Terminate(mine));
  ASSERT_TRUE(caller.WaitFor("TerminateCompleted"));
  ASSERT_TRUE(handler_.WaitFor("Terminated remote terminated"));
  EXPECT_EQ(CvlScipSessionDialogGetState(handler_.Session()), CVLSCIPSESSION_TERMINATED);
  // The count returns to the anchor's dialog on both sides, which shows that the ended session has
  // left both lists.
  EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&a_) == 1; }));
  EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&b_) == 1; }));
  // The numbers are 2/2 because the anchor already took the first dialog on each side.
  EXPECT_TRUE(log_.handler().Contains(
      "CvlScipSessionDialog: Terminating session [2/2/incoming] towards scip:a@127.0.0.1;transport=TCP for the "
      "reason remote terminated, reporting to SDK [terminated]",
      norv::log::INFO))
      << log_.handler().Dump();
  EXPECT_FALSE(mine->ops->Terminate(mine));
  EXPECT_FALSE(mine->ops->SendGenericCommand(mine, "X", "y")) << "nothing after the end";
  // The session's own Terminate refuses a second call, so a raw terminate is sent on the same
  // dialog. B has removed its end and answers that it does not know the dialog.
  CvlScipSessionTerminate t;
  CvlScipSessionTerminateConstruct(&t, nullptr);
  CvlScipCommandBody body;
  CvlScipCommandBodyConstructSessionTerminate(&body, &t, nullptr);
  CvlScipSessionTerminateDestruct(&t);
  EXPECT_EQ(Raw(mine, &body), CVLSCIP_UNKNOWN_DIALOG);
}

TEST_F(CvlScipSessionTest, WhatAPeerMayNotSendIsAnsweredAndChangesNothing) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Established(&caller);
  CvlSignalingSession* theirs = handler_.Session();
  const uint32_t bandwidth = 5000;
  // A re-initiate whose capabilities do not translate.
  CvlScipCommandBody body = Initiate(&bandwidth, "rtcp");
  // The refused body asked for 5000, and B still holds the 1000 from the set-up: nothing of a
  // refused re-initiate is taken over.
  EXPECT_EQ(Raw(mine, &body), CVLSCIP_PROTOCOL_VIOLATION);
  EXPECT_EQ(RemoteBandwidth(theirs), 1000u);
  // An update while active.
  CvlScipSessionUpdate update;
  // An update belongs to the time before the accept, so an active session refuses it with the code
  // checked below.
  CvlScipSessionUpdateConstruct(&update, nullptr);
  CvlScipCommandBodyConstructSessionUpdate(&body, &update, nullptr);
  CvlScipSessionUpdateDestruct(&update);
  EXPECT_EQ(Raw(mine, &body), CVLSCIP_DIALOG_TERMINATING);
  // A body a session does not take.
  CvlScipCommandBodyConstructUnparsedCStr(&body, "<x/>", nullptr);
  const int32_t unparsed = Raw(mine, &body);
  // Two results are accepted: the receiver refuses the body, or the sending side does not send it
  // at all and Raw gives -2.
  EXPECT_TRUE(unparsed == CVLSCIP_MISC_CLIENT_ERROR || unparsed == -2) << unparsed;
  // A second re-initiate before the first was answered.
  body = Initiate(&bandwidth);
  // Left unanswered on purpose, so B's side has an open update when the next re-initiate arrives.
  EXPECT_EQ(Raw(mine, &body), CVLSCIP_OK);
  ASSERT_TRUE(handler_.WaitFor("RemoteUpdated 1"));
  const uint32_t other = 6000;
  body = Initiate(&other);
  EXPECT_EQ(Raw(mine, &body), CVLSCIP_UPDATE_IN_PROGRESS);
  // The first re-initiate's 5000 stays in force; the 6000 of the second was refused together with
  // its command.
  EXPECT_EQ(RemoteBandwidth(theirs), 5000u) << "the refused one changed nothing";
  EXPECT_EQ(CvlScipSessionDialogGetState(theirs), CVLSCIPSESSION_ACTIVE);
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_ACTIVE);
  EXPECT_EQ(handler_.Events().back(), "RemoteUpdated 1");
}

TEST_F(CvlScipSessionTest, AReinitiateDuringAnOutgoingOneIsPostponedUntilThePeerAccepts) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Established(&caller);
  CvlSignalingSession* theirs = handler_.Session();
  // On an active session new capabilities start a re-initiate, which B reports as an offer with
  // "RemoteUpdated 1".
  SetCaps(mine, 4000);  // starts a re-initiate
  ASSERT_TRUE(handler_.WaitFor("RemoteUpdated 1"));
  SetCaps(mine, 4500);  // postponed
  EXPECT_TRUE(log_.handler().Contains(
      "CvlScipSessionDialog: SetLocalCapabilities called while outgoing update pending;Postponing re-initiate towards",
      norv::log::DEBUG))
      << log_.handler().Dump();
  // B still has 4000: the 4500 is held back on A's side until the update that is out has been
  // completed.
  EXPECT_EQ(RemoteBandwidth(theirs), 4000u);
  SetCaps(theirs, 2100);  // the answer
  ASSERT_TRUE(caller.WaitFor("RemoteUpdated 0"));
  // The answer by itself does not complete the update. B's accept does, and it releases the
  // postponed 4500 as a re-initiate of its own.
  EXPECT_TRUE(theirs->ops->AcceptUpdate(theirs, true));
  ASSERT_TRUE(caller.WaitFor("UpdateAccepted 1"));
  // The postponed one follows the accept.
  ASSERT_TRUE(KitWaitUntil([&] { return RemoteBandwidth(theirs) == 4500u; }));
  // The wait is on the number of events, since the text "RemoteUpdated 1" is in the history
  // already and a wait for it would return at once.
  ASSERT_TRUE(KitWaitUntil([&] { return handler_.Events().size() >= 3; }));
  EXPECT_EQ(handler_.Events(), (std::vector<std::string>{"Initiated focus=0 conferences=0", "RemoteUpdated 1",
                                                         "RemoteUpdated 1"}));
  SetCaps(theirs, 2200);
  ASSERT_TRUE(KitWaitUntil([&] { return RemoteBandwidth(mine) == 2200u; }));
  // This time B declines. A is told so with "UpdateAccepted 0" and the session stays active.
  EXPECT_TRUE(theirs->ops->AcceptUpdate(theirs, false));
  ASSERT_TRUE(caller.WaitFor("UpdateAccepted 0"));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_ACTIVE);
}

// Glare: both sides re-initiate before either hears the other. Each answers
// the other's offer and accepts it, and both end active with the other's
// capabilities and no update left open.
TEST_F(CvlScipSessionTest, ReinitiatesThatCrossAreBothAnsweredAndAccepted) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Established(&caller);
  CvlSignalingSession* theirs = handler_.Session();
  // One task on the loop, so that neither side reads the other's between.
  std::pair<CvlSignalingSession*, CvlSignalingSession*> both{mine, theirs};
  // The task runs on the loop that also reads the sockets, so both re-initiates are out before
  // either side can read the other's. The pair it works on is a local of the test, which the waits
  // below keep alive until the task has run.
  ASSERT_TRUE(CvlSocketTimerLoopPost(
      &loop_,
      [](void* p) {
        auto* c = static_cast<std::pair<CvlSignalingSession*, CvlSignalingSession*>*>(p);
        SetCaps(c->first, 4000);
        SetCaps(c->second, 3000);
      },
      &both));
  ASSERT_TRUE(caller.WaitFor("RemoteUpdated 1"));
  ASSERT_TRUE(handler_.WaitFor("RemoteUpdated 1"));
  // Each side now answers the offer it received: A follows its offer of 4000 with 4100, B its 3000
  // with 3100.
  SetCaps(mine, 4100);  // the answers
  SetCaps(theirs, 3100);
  ASSERT_TRUE(caller.WaitFor("RemoteUpdated 0"));
  ASSERT_TRUE(handler_.WaitFor("RemoteUpdated 0"));
  EXPECT_TRUE(mine->ops->AcceptUpdate(mine, true));
  EXPECT_TRUE(theirs->ops->AcceptUpdate(theirs, true));
  ASSERT_TRUE(caller.WaitFor("UpdateAccepted 1"));
  ASSERT_TRUE(handler_.WaitFor("UpdateAccepted 1"));
  // The answers have replaced the offers on both sides, so A sees 3100 and not 3000, and B sees
  // 4100 and not 4000.
  EXPECT_EQ(RemoteBandwidth(mine), 3100u);
  EXPECT_EQ(RemoteBandwidth(theirs), 4100u);
  // Neither side is left with an update open: a new re-initiate goes out.
  SetCaps(mine, 4200);
  ASSERT_TRUE(KitWaitUntil([&] { return RemoteBandwidth(theirs) == 4200u; }));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_ACTIVE);
  EXPECT_EQ(CvlScipSessionDialogGetState(theirs), CVLSCIPSESSION_ACTIVE);
}

// Holds the thread that calls Wait until Open (or the hang limit); shared,
// so that a listener still holding it after the test finds it alive.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Once set it stays set, so a gate holds back one stretch of a test and is not used again.
  bool open = false;
  std::atomic<bool> armed{false};  // only the next Wait holds
  std::atomic<bool> waiting{false};
  void Wait() {
    // Taking the flag and clearing it is one step, so a single call holds for each arming and the
    // others pass through at once.
    if (!armed.exchange(false)) return;
    // Tells the test that the listener is held, so it can go on knowing that the reply has not
    // been sent.
    waiting = true;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testsupport::kHangLimit, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST_F(CvlScipSessionTest, CapabilitiesSetWhileAnUpdateIsOutGoAfterItsReply) {
  // A's listener can hold the loop inside a RemoteUpdated, so that A's reply
  // to what it reports waits.
  static CvlSignalingSessionListenerOps ops = Script::kOps;
  // The table is static because the listener keeps a pointer to it until the teardown. The
  // replacement cannot capture, so it reaches the gate through the block member of its script.
  ops.RemoteUpdated = [](CvlSignalingSessionListener* l, CvlSignalingSession*, bool offer) {
    Script* me = Script::Of(l);
    if (me->block) me->block();
    me->Add("RemoteUpdated " + std::to_string(offer));
  };
  auto gate = std::make_shared<Gate>();
  // Opens the gate on every way out of the test. Without it a failed assertion would leave the
  // loop held in the listener while the teardown waits for it.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->Open(); }
  } opener{gate};
  Script& caller = callers_.emplace_back();
  // Swapped before the session exists, so no call can go through the former table.
  caller.base.ops = &ops;
  caller.block = [gate] { gate->Wait(); };
  CvlSignalingSession* mine = Call(&caller);
  ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
  ASSERT_TRUE(handler_.WaitFor("Initiated focus=0 conferences=0"));
  CvlSignalingSession* theirs = handler_.Session();
  ASSERT_TRUE(WaitState(theirs, CVLSCIPSESSION_WAIT_LOCAL_ANSWER));
  SetCaps(theirs, 2000);  // the answer
  ASSERT_TRUE(caller.WaitFor("RemoteUpdated 0"));
  // New capabilities before B's accept go as an update; A holds its reply.
  gate->armed = true;
  // B has answered but not accepted, so this goes as an update and not as a re-initiate. A reports
  // it from the held listener, and its reply cannot leave until the gate opens.
  SetCaps(theirs, 2500);
  ASSERT_TRUE(KitWaitUntil([&] { return gate->waiting.load(); }));
  // Called from the test thread, so it works although the loop is held: B becomes active with its
  // update still unanswered.
  ASSERT_TRUE(theirs->ops->Accept(theirs));
  // Active now, the update still out: a change (a mute, say) waits for its reply.
  SetCaps(theirs, 2600);
  EXPECT_TRUE(log_.handler().Contains(
      "CvlScipSessionDialog: SetLocalCapabilities called while outgoing update pending;Postponing re-initiate towards",
      norv::log::DEBUG))
      << log_.handler().Dump();
  // A's reply goes out, and with it the reason for holding back the 2600 is gone.
  gate->Open();
  ASSERT_TRUE(caller.WaitFor("RemoteUpdated 1")) << "the change never went: " << log_.handler().Dump();
  EXPECT_EQ(RemoteBandwidth(mine), 2600u);
  // The two "RemoteUpdated 0" are the answer with 2000 and the update with 2500. The change to
  // 2600 comes after the accept and as an offer, so it ends in 1.
  EXPECT_EQ(caller.Events(),
            (std::vector<std::string>{"RemoteUpdated 0", "RemoteUpdated 0", "Accepted", "RemoteUpdated 1"}));
  // It is an ordinary re-initiate: answered and accepted.
  SetCaps(mine, 1100);
  ASSERT_TRUE(mine->ops->AcceptUpdate(mine, true));
  ASSERT_TRUE(handler_.WaitFor("UpdateAccepted 1"));
  EXPECT_EQ(RemoteBandwidth(theirs), 1100u);
  EXPECT_EQ(CvlScipSessionDialogGetState(theirs), CVLSCIPSESSION_ACTIVE);
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_ACTIVE);
}

TEST_F(CvlScipSessionTest, ShowHideAndRefreshInitiatesReachTheListenerAsTheyShould) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Established(&caller);
  CvlProtocolShowParameters params;
  CvlProtocolShowParametersConstruct(&params, nullptr);
  CvlProtocolShowParametersSetFramesPerSec(&params, 15);
  // The frame rate travels with the show, while the show of source 6 has no parameters and must
  // arrive without any.
  EXPECT_TRUE(mine->ops->ShowSource(mine, 5, &params));
  CvlProtocolShowParametersDestruct(&params);
  EXPECT_TRUE(mine->ops->ShowSource(mine, 6, nullptr));
  EXPECT_TRUE(mine->ops->HideSource(mine, 7));
  // The hide was sent last, so once it has arrived the two shows before it are expected in the
  // list as well.
  ASSERT_TRUE(handler_.WaitFor("Hide 7"));
  // An initiate without capabilities on an active session only refreshes it. It is answered 200
  // and leaves no event, which the exact list below proves.
  CvlScipCommandBody refresh = Initiate(nullptr);
  EXPECT_EQ(Raw(mine, &refresh), CVLSCIP_OK);
  EXPECT_EQ(handler_.Events(),
            (std::vector<std::string>{"Initiated focus=0 conferences=0", "Show 5 fps=15", "Show 6 fps=-", "Hide 7"}));
  EXPECT_TRUE(log_.handler().Contains("CvlScipSessionDialog: Received a refresh initiate from", norv::log::INFO));
}

// Makes RawReply usable for generic commands: 1 when the command was completed well, 0 otherwise.
void Completed(CvlSignalingSession*, void* data, bool ok) {
  auto* r = static_cast<RawReply*>(data);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->code = ok ? 1 : 0;
  r->changed.notify_all();
}

TEST_F(CvlScipSessionTest, GenericCommandsOfCmcpGoToTheCmcpStackAndOthersToTheListener) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* idle = Call(&caller);
  EXPECT_FALSE(idle->ops->SendGenericCommand(idle, "X", "y")) << "not while idle";
  // The idle session of the same caller stays as it was; this makes a second session of its own.
  CvlSignalingSession* mine = Established(&caller);
  RawReply done;
  // The length 14 covers the whole text: 6 characters for the opening tag, 1 for the digit and 7
  // for the closing tag.
  ASSERT_TRUE(mine->ops->SendGenericCommandWithCompletion(mine, "CMCP", "<cmcp>1</cmcp>", 14, Completed, &done));
  // The command completes well although its content is no valid packet. Delivery is what the
  // completion reports; the syntax error shows up only in the log of B's protocol stack.
  EXPECT_EQ(done.Wait(), 1);
  // The CMCP stack's protocol stack read it (and found no packet in it).
  EXPECT_TRUE(log_.handler().Contains("CvlProtocolStack: Syntax Error", norv::log::ERROR)) << log_.handler().Dump();
  // A search that may match at position 0 only, so it tests for the prefix: nothing of the CMCP
  // protocol may reach the listener.
  for (const std::string& e : handler_.Events()) EXPECT_NE(e.rfind("Generic CMCP", 0), 0u) << e;
  ASSERT_TRUE(mine->ops->SendGenericCommand(mine, "X-Chat", "hello"));
  ASSERT_TRUE(handler_.WaitFor("Generic X-Chat hello"));
  // Longer than one text of the SCIP document, as a full roster's packet.
  std::string big;
  while (big.size() < 150000) big += "<p>participant &amp; \"source\"</p>";
  // The text is over 150000 characters and full of markup, so every piece has to be escaped and
  // put together again. The wait below compares all of it, and one lost character would let it run
  // out.
  ASSERT_TRUE(mine->ops->SendGenericCommand(mine, "X-Big", big.c_str()));
  ASSERT_TRUE(handler_.WaitFor("Generic X-Big " + big));
}

// The answer to one CMCP request: "none" when it got no response, else
// the replies' from and "result:local/remote" per reply.
struct CmcpAnswer {
  std::mutex mutex;
  std::condition_variable changed;
  // Separate from text so that an answer that came as "none" differs from one that did not come.
  bool done = false;
  std::string text;
  static void Record(CvlTransaction*, const CvlResponse* response, void* self) {
    auto* a = static_cast<CmcpAnswer*>(self);
    // The text is put together in a local without the lock, which is taken only to publish it. Two
    // replies to local ids 7 and 8, for example, give the sender followed by " 501:7/- 501:8/-",
    // where "-" stands for a missing remote id.
    std::string text = "none";
    if (response) {
      CvlCmcpReplies* d = CvlCmcpRepliesParse(CvlStringCStr(&response->unparsed),
                                              CvlStringLength(&response->unparsed), CvlAllocatorDefault());
      text = d ? std::string(CvlStringCStr(&d->from)) : "unparsable";
      const CvlVector_CvlCmcpReply* list = d ? CvlCmcpRepliesContentGetReply(&d->content) : nullptr;
      // A document without replies leaves list null. The loop is then not entered and only the
      // sender remains in the text.
      for (const CvlCmcpReply* r = list ? list->begin : nullptr; list && r != list->end; ++r) {
        const CvlProtocolDialogId* id = CvlProtocolHeaderInfoGetDialogId(&r->base);
        const uint32_t* remote = CvlProtocolDialogIdGetRemote(id);
        text += " " + std::to_string(r->result) + ":" + std::to_string(*CvlProtocolDialogIdGetLocal(id)) + "/" +
                (remote ? std::to_string(*remote) : "-");
      }
      if (d) CvlCmcpRepliesDelete(d);
    }
    std::lock_guard<std::mutex> lock(a->mutex);
    a->text = text;
    a->done = true;
    a->changed.notify_all();
  }
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testsupport::kHangLimit, [&] { return done; });
    // Returns "hung" after the hang limit, which matches no expected text.
    return done ? text : "hung";
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
};

// Each of these commands has a local id of its own: 7 for the join, 8 for the subscribe, 9 for the
// leave and 3 for the show. The replies repeat the id, so an expected text tells which command was
// answered.
const char kCmcpJoin[] = "<command><dialogId><local>7</local></dialogId><cJoin><c>conf@focus</c></cJoin></command>";
const char kCmcpSubscribe[] =
    "<command><dialogId><local>8</local></dialogId><sub><rsrc>r:1</rsrc><pkg>participants</pkg>"
    "<dur>3600</dur></sub></command>";
const char kCmcpLeave[] = "<command><dialogId><local>9</local></dialogId><cLeave><c>sip:c@f</c></cLeave></command>";
const char kCmcpShowUnknown[] =
    "<command><dialogId><local>3</local><remote>99</remote></dialogId><cShow><sid>7</sid><state>on</state></cShow>"
    "</command>";

std::string CmcpDocument(const std::string& attributes, const std::string& commands) {
  // The attributes are put straight behind the element name, so a non-empty value has to begin
  // with a space.
  return "<commands" + attributes + "><from>scip:a</from>" + commands + "</commands>";
}

// Puts CMCP requests through an established SCIP session. A request goes from A's CMCP protocol
// stack into peer, travels as a generic command of the session mine, and is handled by B's CMCP
// stack, whose response comes back the same way into a CmcpAnswer.
class CvlCmcpOverScipTest : public CvlScipSessionTest {
 protected:
  // A's CMCP protocol stack's remote for B's CMCP stack, through session.
  CvlRemoteEntity* Peer(CvlSignalingSession* session) {
    // The first tunnel name of B's stack is the address requests are sent to. The session passed
    // along is the way they take, so the same address through another session would be another
    // remote.
    const std::vector<std::string> tunnels = CvlCmcpSignalingStackTunnels(&b_.cmcp);
    if (tunnels.empty()) return nullptr;
    return CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&a_.cmcp), tunnels[0].c_str(),
                                             session);
  }
  static bool Send(CvlRemoteEntity* remote, const std::string& body, CmcpAnswer* answer) {
    CvlRequest request;
    if (!CvlRequestConstructCStr(&request, body.c_str(), 0, nullptr)) return false;
    // The request is destructed whether or not it could be sent. The answer must stay alive until
    // the response or the end of the stacks, which is why tests take it from answers_.
    const bool sent = CvlRemoteEntitySendRequest(remote, &request, CmcpAnswer::Record, answer) != nullptr;
    CvlRequestDestruct(&request);
    return sent;
  }
  // A's session to B and A's CMCP remote through it, released at the end.
  bool Connect() {
    Script& caller = callers_.emplace_back();
    // Established records a failure by itself, but peer remains null only when there is no session
    // or no remote, which the caller asserts on.
    mine = Established(&caller);
    peer = mine ? Peer(mine) : nullptr;
    return peer != nullptr;
  }
  void TearDown() override {
    // The remote works through a session of the fixture, so its reference goes before the base
    // teardown releases sessions and stacks.
    if (peer) CvlRemoteEntityRemoveReference(peer);
    CvlScipSessionTest::TearDown();
  }
  CvlSignalingSession* mine = nullptr;
  CvlRemoteEntity* peer = nullptr;
  // B writes its first tunnel name as the sender of its replies, so expected texts start with it.
  std::string BFrom() { return CvlCmcpSignalingStackTunnels(&b_.cmcp).at(0); }
  // Requests left without a response complete when the stacks stop, after
  // the test body: their answers live until then.
  std::deque<CmcpAnswer> answers_;
};

TEST_F(CvlCmcpOverScipTest, CommandsWithoutADialogOfTheReceiverAreAnsweredByTheRules) {
  ASSERT_TRUE(Connect());
  // B has no handlers, so a join or a subscribe is answered 501, and a command that names no
  // dialog of B gets 404. The atomic cases send join, leave and subscribe: absent or 1 gives all
  // three replies, while 2 stops after " 501:7/-" because the join already failed.
  const struct {
    const char* name;
    std::string document;
    std::string replies;  // after the from
  } cases[] = {
      {"join and subscribe without handlers", CmcpDocument(" version=\"5\"", std::string(kCmcpJoin) + kCmcpSubscribe),
       " 501:7/- 501:8/-"},
      {"a leave for no dialog carries its own id", CmcpDocument(" version=\"5\"", kCmcpLeave), " 404:9/-"},
      {"an unknown dialog of this side", CmcpDocument(" version=\"5\"", kCmcpShowUnknown), " 404:3/99"},
      {"a command without a body", CmcpDocument(" version=\"5\"", "<command><dialogId><local>5</local></dialogId></command>"),
       " 404:5/-"},
      {"atomic absent: all", CmcpDocument(" version=\"5\"", std::string(kCmcpJoin) + kCmcpLeave + kCmcpSubscribe),
       " 501:7/- 404:9/- 501:8/-"},
      {"atomic 1: all",
       CmcpDocument(" atomic=\"1\" version=\"5\"", std::string(kCmcpJoin) + kCmcpLeave + kCmcpSubscribe),
       " 501:7/- 404:9/- 501:8/-"},
      {"atomic 2: up to the first failure",
       CmcpDocument(" atomic=\"2\" version=\"5\"", std::string(kCmcpJoin) + kCmcpLeave + kCmcpSubscribe),
       " 501:7/-"},
      {"atomic 3: up to the first failure",
       CmcpDocument(" atomic=\"3\" version=\"5\"", std::string(kCmcpLeave) + kCmcpJoin), " 404:9/-"},
  };
  for (const auto& c : cases) {
    // A deque keeps its elements in place when it grows, so the reference stays valid while later
    // cases add theirs.
    CmcpAnswer& answer = answers_.emplace_back();
    ASSERT_TRUE(Send(peer, c.document, &answer)) << c.name;
    EXPECT_EQ(answer.Wait(), BFrom() + c.replies) << c.name;
  }
  EXPECT_TRUE(log_.handler().Contains("CvlCmcpSignaling: <--- Request", norv::log::INFO)) << log_.handler().Dump();
  EXPECT_TRUE(log_.handler().Contains("---> Response ", norv::log::ERROR)) << log_.handler().Dump();
  // A body-less command's kind has no prefix to drop: its text stays whole.
  EXPECT_TRUE(log_.handler().Contains("<Unknown enum>", norv::log::INFO)) << log_.handler().Dump();
}

TEST_F(CvlCmcpOverScipTest, BadDocumentsGetNoResponseAndTheirLine) {
  ASSERT_TRUE(Connect());
  // The three ways a document is unusable as a whole: a version the stack does not accept, another
  // kind of document, and no text at all.
  const struct {
    const char* name;
    std::string document;
    std::string line;
  } cases[] = {
      {"version 4", CmcpDocument(" version=\"4\"", kCmcpJoin), "CvlCmcpSignaling: Invalid CMCP version used by " + CvlCmcpSignalingStackTunnels(&a_.cmcp).at(0)},
      {"not a commands document", "<replies version=\"5\"/>", "CvlCmcpSignaling: Could not parse request "},
      {"empty", "", "CvlCmcpSignaling: Could not parse request "},
  };
  for (const auto& c : cases) {
    CmcpAnswer& bad = answers_.emplace_back();
    CmcpAnswer& good = answers_.emplace_back();
    ASSERT_TRUE(Send(peer, c.document, &bad)) << c.name;
    // Requests of one remote are answered in order: once the next one is,
    // the bad one has been dealt with.
    ASSERT_TRUE(Send(peer, CmcpDocument(" version=\"5\"", kCmcpLeave), &good)) << c.name;
    EXPECT_EQ(good.Wait(), BFrom() + " 404:9/-") << c.name;
    // The good request sent after it has been answered, so an answer to the bad one would have
    // been recorded by now.
    EXPECT_FALSE(bad.Done()) << c.name << ": no response";
    EXPECT_TRUE(log_.handler().Contains(c.line, norv::log::ERROR)) << c.name << "\n" << log_.handler().Dump();
  }
}

// A dialog of B's CMCP stack that counts the commands routed to it.
struct CountingDialog {
  // First member, since Destroy casts the header's address to the whole object. The dialog comes
  // second, so Process has to subtract its offset instead.
  CvlReferenceCount refs;
  CvlCmcpDialog dialog;
  std::atomic<int> commands{0};
  std::atomic<bool> destroyed{false};
  // Only destructs the dialog and sets the flag. The object is a local of the test and is not
  // freed here.
  static void Destroy(CvlReferenceCount* header) {
    auto* d = reinterpret_cast<CountingDialog*>(header);
    CvlCmcpDialogDestruct(&d->dialog);
    d->destroyed = true;
  }
  static void Process(CvlCmcpDialog* dialog, const char*, const CvlCmcpCommand*, CvlCmcpReply*) {
    reinterpret_cast<CountingDialog*>(reinterpret_cast<char*>(dialog) - offsetof(CountingDialog, dialog))
        ->commands++;
  }
};
const CvlCmcpDialogHandler kCountingHandler = {CountingDialog::Process};

TEST_F(CvlCmcpOverScipTest, ADialogTakesItsFirstSendersIdAndOnlyItsOwnSession) {
  ASSERT_TRUE(Connect());
  const std::string aUri = CvlCmcpSignalingStackTunnels(&a_.cmcp).at(0);
  // B's remote for A, reached through B's own end of the session. The dialog is tied to it, so
  // packets from another session do not belong to the dialog.
  CvlRemoteEntity* back = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&b_.cmcp),
                                                            aUri.c_str(), handler_.Session());
  ASSERT_NE(back, nullptr);
  CountingDialog counted;
  CvlReferenceCountConstruct(&counted.refs, CountingDialog::Destroy);
  const uint32_t id = CvlCmcpSignalingStackNextDialogId(&b_.cmcp);
  CvlCmcpDialogConstruct(&counted.dialog, id, &counted.refs, back, &b_.cmcp, &kCountingHandler);
  // The test's own reference to the remote goes as soon as the dialog has been constructed with
  // it.
  CvlRemoteEntityRemoveReference(back);
  ASSERT_TRUE(CvlCmcpSignalingStackAddDialog(&b_.cmcp, &counted.dialog));
  const std::string mineId = std::to_string(id);
  auto show = [&](uint32_t sender) {
    return CmcpDocument(" version=\"5\"", "<command><dialogId><local>" + std::to_string(sender) + "</local><remote>" +
                                              mineId + "</remote></dialogId><cShow><sid>7</sid><state>on</state>"
                                              "</cShow></command>");
  };
  // The dialog starts without a remote id. Sender 3 is taken as that id by the first command, its
  // second command passes, and sender 4 is answered 404 without reaching the dialog, so two
  // commands are counted.
  const struct {
    uint32_t sender;
    std::string replies;
  } steps[] = {
      {3, " 200:3/" + mineId},  // the first sender binds the dialog
      {3, " 200:3/" + mineId},
      {4, " 404:4/" + mineId},
  };
  for (const auto& step : steps) {
    CmcpAnswer& answer = answers_.emplace_back();
    ASSERT_TRUE(Send(peer, show(step.sender), &answer));
    EXPECT_EQ(answer.Wait(), BFrom() + step.replies) << step.sender;
  }
  EXPECT_EQ(counted.commands, 2);
  EXPECT_EQ(counted.dialog.remoteId, 3u);

  // The same command arriving through another session is not the dialog's.
  // Any session other than the dialog's: here A's end of it, which B's
  // stack never tunnels through.
  CvlSignalingSession* otherAtB = mine;
  // Written by hand with transaction 900, a number that can be searched for in the log. It repeats
  // the accepted command of sender 3, so the session is the only thing that differs.
  const std::string packet = "<packet srcUri=\"" + aUri + "\" dstUri=\"" + BFrom() +
                             "\" version=\"2\"><request transactionId=\"900\">" + show(3) + "</request></packet>";
  CvlCmcpSignalingStackProcessTunnelPacket(&b_.cmcp, otherAtB, packet.data(), packet.size());
  // Nothing answers it either: an answer would leave through the dialog's session.
  EXPECT_TRUE(log_.handler().Contains("Dropping a packet from another tunnel for " + aUri, norv::log::WARN))
      << log_.handler().Dump();
  EXPECT_FALSE(log_.handler().Contains("Response 900")) << log_.handler().Dump();
  EXPECT_EQ(counted.commands, 2);

  // Removing works once; the second call finds nothing and returns false. The release after it
  // drops the last reference, so destroyed is set at once.
  EXPECT_TRUE(CvlCmcpSignalingStackRemoveDialog(&b_.cmcp, &counted.dialog));
  EXPECT_FALSE(CvlCmcpSignalingStackRemoveDialog(&b_.cmcp, &counted.dialog));
  CvlReferenceCountRelease(&counted.refs);
  EXPECT_TRUE(counted.destroyed);
}

// What a dialog's completion was given: "reply <result>:<local>/<remote>"
// or "null noResponse=<flag>".
struct DialogOutcome {
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until the completion has run, and Wait goes by that. Both recorded forms are non-empty,
  // so an empty result means that the hang limit was reached.
  std::string text;
  static void Record(CvlCmcpDialog*, const CvlCmcpReply* reply, CvlTransaction*, bool noResponse, void* self) {
    auto* o = static_cast<DialogOutcome*>(self);
    std::string text = "null noResponse=" + std::to_string(noResponse);
    if (reply) {
      const CvlProtocolDialogId* id = CvlProtocolHeaderInfoGetDialogId(&reply->base);
      const uint32_t* remote = CvlProtocolDialogIdGetRemote(id);
      text = "reply " + std::to_string(reply->result) + ":" + std::to_string(*CvlProtocolDialogIdGetLocal(id)) + "/" +
             (remote ? std::to_string(*remote) : "-");
    }
    std::lock_guard<std::mutex> lock(o->mutex);
    o->text = text;
    o->changed.notify_all();
  }
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testsupport::kHangLimit, [&] { return !text.empty(); });
    return text;
  }
};

TEST_F(CvlCmcpOverScipTest, ADialogOpensOnlyWithAJoinOrSubscribeAndGetsTheFirstReply) {
  ASSERT_TRUE(Connect());
  CountingDialog counted;
  CvlReferenceCountConstruct(&counted.refs, CountingDialog::Destroy);
  CvlCmcpDialogConstruct(&counted.dialog, CvlCmcpSignalingStackNextDialogId(&a_.cmcp), &counted.refs, peer, &a_.cmcp,
                         &kCountingHandler);
  const std::string local = std::to_string(counted.dialog.localId);
  // The whole document is parsed only to get at a command body. The dialog ids in the text are not
  // used, because the dialog sends the body under its own.
  auto first = [](const std::string& command) {
    return CvlCmcpCommandsParseCStr(CmcpDocument(" version=\"5\"", command).c_str(), CvlAllocatorDefault());
  };
  CvlCmcpCommands* show = first(kCmcpShowUnknown);
  CvlCmcpCommands* join = first(kCmcpJoin);
  ASSERT_TRUE(show && join);
  DialogOutcome refused;
  // A dialog that has no remote id yet can only begin with a join or a subscribe. The show is
  // refused before sending, and its completion is not waited for.
  EXPECT_EQ(CvlCmcpDialogSendCommand(&counted.dialog, &show->command.begin->body, DialogOutcome::Record, &refused),
            nullptr);
  EXPECT_TRUE(log_.handler().Contains("CvlCmcpSignaling: conferenceShow missing remote dialog ID", norv::log::ERROR))
      << log_.handler().Dump();
  EXPECT_FALSE(log_.handler().Contains("CvlCmcpSignaling: <--- Request")) << "nothing went on the wire";

  DialogOutcome joined;
  ASSERT_NE(CvlCmcpDialogSendCommand(&counted.dialog, &join->command.begin->body, DialogOutcome::Record, &joined),
            nullptr);
  // B has no conference handler: its error reply carries the join's own id.
  EXPECT_EQ(joined.Wait(), "reply 501:" + local + "/-");
  EXPECT_TRUE(log_.handler().Contains("CvlCmcpSignaling: <--- Response ", norv::log::ERROR)) << log_.handler().Dump();
  CvlCmcpCommandsDelete(show);
  CvlCmcpCommandsDelete(join);
  // The request's reference goes right after its completion returned, on
  // the stack's thread: the object lives until whichever release is last.
  CvlReferenceCountRelease(&counted.refs);
  EXPECT_TRUE(KitWaitUntil([&] { return counted.destroyed.load(); }));
}

// Both operations are null, so the handler takes no subscription itself. The membership test still
// gets its list of selected members, which comes from the conference handler below.
const CvlSignalingSubscriptionHandlerOps kNoSubscriptionOps = {nullptr, nullptr};

// A focus's conference handler that admits and accepts at once.
struct AcceptingFocus {
  // Must stay first, since Of casts the handler pointer back to the whole object.
  CvlCmcpConferenceHandler face{&kOps};
  std::atomic<int> admitted{0};
  // Starts at -1 so that a test can tell "not ended" from every reason number.
  std::atomic<int> ended{-1};
  static AcceptingFocus* Of(CvlCmcpConferenceHandler* h) { return reinterpret_cast<AcceptingFocus*>(h); }
  static const CvlCmcpConferenceHandlerOps kOps;
};
const CvlCmcpConferenceHandlerOps AcceptingFocus::kOps = [] {
  // Started from an empty table, so each operation not set below is null. The lambda is called at
  // once and its result becomes the constant.
  CvlCmcpConferenceHandlerOps o{};
  o.admit = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle* m, CvlSignalingSession*, const char*,
               const char*) {
    ++Of(h)->admitted;
    // Accepts the member from inside the admit call, so the join needs no further step on the
    // focus's side.
    return CvlCmcpServerMemberAccept(m);
  };
  o.terminated = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t reason) {
    Of(h)->ended = static_cast<int>(reason);
  };
  // Appends to the list the caller passed and returns true. The local URI is destructed after it
  // has been added.
  o.initialSelected = [](CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, CvlVector_CvlUri* out) {
    CvlUri u;
    CvlUriParse("scip:bob@b.invalid", &u, nullptr);
    CvlVector_CvlUriPushBack(out, &u);
    CvlUriDestruct(&u);
    return true;
  };
  return o;
}();

// The membership's remote is named after the session's remote URI, which
// is not the URI the focus's CMCP stack answers from: replies and the
// focus's commands still reach it, through the session they came on.
TEST_F(CvlCmcpOverScipTest, AMembershipJoinsFollowsAndLeavesOverARealSession) {
  ASSERT_TRUE(Connect());
  AcceptingFocus focus;
  CvlSignalingSubscriptionHandler builtInOnly{&kNoSubscriptionOps};
  // Registered after the session is up but before the join, which is the first command that needs
  // them.
  Face(&b_)->ops->SetConferenceHandler(Face(&b_), &focus.face, nullptr);
  Face(&b_)->ops->SetSubscriptionHandler(Face(&b_), &builtInOnly, nullptr);
  cmcptest::Recorder rec;
  CvlCmcpMembershipHandle* m = Face(&a_)->ops->CreateMembership(Face(&a_), "scip:conf@b.invalid", mine, &rec.face,
                                                                nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(Text(mine->ops->GetRemoteUri, mine), BFrom()) << "the case this test is about";
  ASSERT_TRUE(CvlCmcpMembershipJoin(m));
  // Two events are expected, the join's result and the first list of selected members, so waiting
  // for the first alone would let the comparison run too early.
  ASSERT_TRUE(KitWaitUntil([&] { return rec.Events().size() >= 2; })) << log_.handler().Dump();
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"join 0", "selected [scip:bob@b.invalid]"}));
  EXPECT_EQ(focus.admitted.load(), 1);
  ASSERT_TRUE(CvlCmcpMembershipLeave(m));
  // The leave ends with the last of its steps (its reply and the
  // subscriptions' ends, in any order), which the focus's end may precede;
  // until "left" the membership still reports to rec.
  ASSERT_TRUE(KitWaitUntil([&] {
    const std::vector<std::string> events = rec.Events();
    const bool left =
        std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.rfind("left", 0) == 0; });
    return left && focus.ended.load() >= 0;
  })) << log_.handler().Dump();
  EXPECT_EQ(rec.Events().back(), "left clean");
  EXPECT_EQ(focus.ended.load(), 3);
  // The membership came with a reference for the test, which is given back after the last event
  // has been checked.
  CvlReferenceCountRelease(m->refs);
}

TEST_F(CvlScipSessionTest, SessionHandlersAreChosenByTheAddressedUriAndMayChangeThemFromInside) {
  Script& special = callers_.emplace_back();
  CvlUri to;
  CvlUriConstructScip(&to, "b", "127.0.0.1", bPort_, "TCP", nullptr);
  // Registered for B's exact address next to the default handler. The first initiate goes to this
  // more specific entry.
  Face(&b_)->ops->SetSessionHandler(Face(&b_), &special.base, &to);
  // From inside: the registrations change without a deadlock.
  special.inside = [&](CvlSignalingSession*) { Face(&b_)->ops->SetSessionHandler(Face(&b_), nullptr, &to); };
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* first = Call(&caller);
  ASSERT_TRUE(first->ops->Initiate(first, nullptr));
  ASSERT_TRUE(special.WaitFor("Initiated focus=0 conferences=0"));
  // The first call removed the entry from inside, so the same address now leads to the default
  // handler. The lambda uses the local URI, which is therefore destructed only after both calls
  // have arrived.
  CvlSignalingSession* second = Call(&caller);
  ASSERT_TRUE(second->ops->Initiate(second, nullptr));
  ASSERT_TRUE(handler_.WaitFor("Initiated focus=0 conferences=0")) << "the entry went: the default takes it";
  CvlUriDestruct(&to);
  CvlVector_CvlUri uris;
  CvlVector_CvlUriConstruct(&uris, nullptr);
  ASSERT_TRUE(Face(&b_)->ops->GetListenerUris(Face(&b_), &uris));
  ASSERT_EQ(CvlVector_CvlUriSize(&uris), 1u);
  CvlVector_CvlUriDestruct(&uris);
}

TEST_F(CvlScipSessionTest, StopFromInsideAListenerCallReturns) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Established(&caller);
  CvlSignalingSession* theirs = handler_.Session();
  // B's listener stops its session from inside the terminate report.
  static CvlSignalingSessionListenerOps ops = Script::kOps;
  // The report comes on the thread that also carries out the session's work. Stop must notice this
  // and return, since waiting for the running call to end would block for ever; the event is added
  // only if it does.
  ops.Terminated = [](CvlSignalingSessionListener* l, CvlSignalingSession* s, uint32_t) {
    s->ops->Stop(s);
    Script::Of(l)->Add("stopped inside");
  };
  handler_.base.ops = &ops;
  ASSERT_TRUE(mine->ops->Terminate(mine));
  ASSERT_TRUE(handler_.WaitFor("stopped inside"));
  EXPECT_EQ(CvlScipSessionDialogGetState(theirs), CVLSCIPSESSION_TERMINATED);
  EXPECT_FALSE(theirs->ops->SendGenericCommand(theirs, "X", "y"));
  // The script's own table is put back before the teardown goes on to use the handler.
  handler_.base.ops = &Script::kOps;
}

TEST_F(CvlScipSessionTest, ASessionStoppedInsideInitiatedSendsNoRefreshes) {
  // B's handler takes the session, with a reference, and stops it at once.
  handler_.inside = [](CvlSignalingSession* s) { s->ops->Stop(s); };
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Call(&caller);
  ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
  // A still gets its reply, and only after that can refreshes be expected from either side.
  ASSERT_TRUE(log_.handler().WaitFor("CvlScipSessionDialog: Received an initiate-ack for session"))
      << log_.handler().Dump();
  CvlSignalingSession* theirs = handler_.Session();
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(CvlScipSessionDialogGetState(theirs), CVLSCIPSESSION_TERMINATED);
  // B would be the one to keep refreshing a session nobody uses, so its refresher is looked at
  // directly as well as through the log below.
  EXPECT_FALSE(CvlScipDialogRefresherIsRunning(CvlScipSessionDialogHead(theirs)->refresher));
  // A stops too, so that any refresh on the wire is B's.
  mine->ops->Stop(mine);
  // Twelve steps of 7.5 s make 90 s, longer than the 60 s within which a silent session ends, so a
  // refresher still running would have sent something.
  for (int step = 0; step < 12; ++step) Advance(kSecond * 15 / 2);
  EXPECT_FALSE(log_.handler().Contains("<sInit><dt></dt><exp>0</exp></sInit>")) << log_.handler().Dump();
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&b_), 0u);
  EXPECT_EQ(handler_.Events(), std::vector<std::string>{"Initiated focus=0 conferences=0"});
}

// A peer's dialog that is no session: it answers the first command 200 and
// every later one with `later`, and sends nothing itself.
struct PlainPeer {
  CvlReferenceCount refs;  // first: the header's address is the dialog's
  CvlScipDialog head;
  // Atomic because the test thread changes it while the loop may be reading it.
  std::atomic<int32_t> later{CVLSCIP_OK};
  std::atomic<int> commands{0};

  // Frees the object, which Make in the keep-alive fixture allocates with new.
  static void Destroy(CvlReferenceCount* refs) {
    auto* d = reinterpret_cast<PlainPeer*>(refs);
    CvlScipDialogDestruct(&d->head);
    delete d;
  }
  static void Process(CvlScipDialog* head, const char*, const CvlScipCommand*, CvlScipReply* reply) {
    auto* d = reinterpret_cast<PlainPeer*>(reinterpret_cast<char*>(head) - offsetof(PlainPeer, head));
    // The counter is read before it is raised, so the first command, the initiate, sees 0 and
    // keeps the reply's preset result. Every later one gets the scripted code.
    if (d->commands++ > 0) CvlScipReplySetResult(reply, d->later);
  }
  static const CvlScipDialogOps kOps;
};
const CvlScipDialogOps PlainPeer::kOps = {PlainPeer::Process, nullptr};

TEST_F(CvlScipSessionTest, SessionsEndWhateverTheOrderOfCallsCommandsAndReplies) {
  Anchor();
  // B answers and accepts at once, racing the ends A's threads ask for.
  handler_.keep = false;
  // Owned by the fixture and not by the test, since B's handler may still be called after the test
  // body has returned.
  CvlSessionCapabilities* caps = peerCaps_ = CvlScipCapabilitiesCreate(2000, false, nullptr);
  handler_.inside = [caps](CvlSignalingSession* s) {
    s->ops->SetLocalCapabilities(s, caps);
    s->ops->Accept(s);
  };
  constexpr int kThreads = 4, kEach = 10;
  // One list per thread, so the threads need no lock for it; the lists are read after all threads
  // have been joined.
  std::vector<std::vector<CvlSignalingSession*>> made(kThreads);
  // All scripts are added before the first thread starts, so no thread looks into the deque while
  // it grows.
  for (int t = 0; t < kThreads; ++t) callers_.emplace_back();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    Script* caller = &callers_[callers_.size() - kThreads + t];
    threads.emplace_back([&, t, caller] {
      // Initiate, an optional command and the end follow each other without waiting. With i % 3 ==
      // 0 the command goes for rounds 0, 3, 6 and 9. Results are not checked, as they depend on
      // how far B's replies have come; only the final state must be the same for all 40 sessions.
      for (int i = 0; i < kEach; ++i) {
        CvlSignalingSession* s = Call(caller);
        s->ops->Initiate(s, nullptr);
        if (i % 3 == 0) s->ops->SendGenericCommand(s, "X", "racing");
        s->ops->Terminate(s);
        made[t].push_back(s);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& list : made)
    for (CvlSignalingSession* s : list) EXPECT_TRUE(WaitState(s, CVLSCIPSESSION_TERMINATED));
  EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&a_) == 1; })) << "the anchor's only";
}

TEST_F(CvlScipSessionTest, AnInitiateNoHandlerTakesIsRefusedAndLeavesNoSession) {
  Anchor();
  // A null listener without a URI removes the default handler, so nobody is left to take an
  // initiate.
  Face(&b_)->ops->SetSessionHandler(Face(&b_), nullptr, nullptr);
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Call(&caller);
  ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
  ASSERT_TRUE(caller.WaitFor("Terminated misc local error"));
  EXPECT_TRUE(log_.handler().Contains(": Misc. Client Error", norv::log::ERROR)) << log_.handler().Dump();
  EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&b_) == 1; })) << "the anchor's only";
  // An initiate without capabilities opens nothing either.
  CvlSignalingSession* bare = Call(&caller);
  CvlScipCommandBody body = Initiate(nullptr);
  EXPECT_EQ(Raw(bare, &body), CVLSCIP_INVALID_STATE);
  EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&b_) == 1; }));
}

// For events that occur more than once, where waiting for the text would be satisfied by the
// first.
size_t Count(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

TEST_F(CvlScipSessionTest, TheWholeCapabilitiesCrossBothWaysAndAgainOnAReinitiate) {
  const std::string sample = SampleDump(0, false);
  // The sample holds every part, so an equal dump on the other side means
  // each crossed.
  for (const char* line : {"connections.count=2\n", "sources.count=2\n", "extensions.count=2\n",
                           "connections[001].components[001].addresses.count=3\n",
                           "connections[001].mediaKeys.count=2\n", "connections[000].mediaKeys[000].hasMki=true\n",
                           "connections[000].receiveMedia[001].hasApt=true\n",
                           "connections[000].extensionHeaders.count=4\n"})
    EXPECT_NE(sample.find(line), std::string::npos) << line;
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Call(&caller);
  // The call returns false since the session is idle, but the sample replaces the bandwidth-only
  // capabilities that Call had set.
  SetFull(mine, 0, false, false);  // kept until the initiate
  ASSERT_TRUE(mine->ops->Initiate(mine, nullptr));
  ASSERT_TRUE(handler_.WaitFor("Initiated focus=0 conferences=0"));
  CvlSignalingSession* theirs = handler_.Session();
  ASSERT_TRUE(WaitState(theirs, CVLSCIPSESSION_WAIT_LOCAL_ANSWER));
  // A different variant and a set focus flag, so a side that got its own capabilities back, or
  // lost the flag, would show a different dump.
  SetFull(theirs, 1, true);
  ASSERT_TRUE(caller.WaitFor("RemoteUpdated 0"));
  ASSERT_TRUE(theirs->ops->Accept(theirs));
  ASSERT_TRUE(caller.WaitFor("Accepted"));
  EXPECT_EQ(LocalDump(mine), sample);
  // Compared with the sender's local dump, which the line before has checked against the sample. A
  // part lost on the sending side and one lost on the way can thus be told apart.
  EXPECT_EQ(RemoteDump(theirs), LocalDump(mine));
  EXPECT_EQ(LocalDump(theirs), SampleDump(1, true));
  EXPECT_EQ(RemoteDump(mine), LocalDump(theirs)) << "the focus flag included";

  // A re-initiate with other capabilities, answered with others again.
  SetFull(mine, 2, false);
  ASSERT_TRUE(handler_.WaitFor("RemoteUpdated 1"));
  EXPECT_EQ(RemoteDump(theirs), SampleDump(2, false));
  SetFull(theirs, 3, true);
  // The answer to the first initiate already left one such event, so the second is the answer to
  // this re-initiate.
  ASSERT_TRUE(KitWaitUntil([&] { return Count(caller.Events(), "RemoteUpdated 0") == 2; }));
  ASSERT_TRUE(theirs->ops->AcceptUpdate(theirs, true));
  ASSERT_TRUE(caller.WaitFor("UpdateAccepted 1"));
  EXPECT_EQ(RemoteDump(mine), SampleDump(3, true));
  EXPECT_EQ(RemoteDump(mine), LocalDump(theirs));
  // After the accept both sides have the same view of both descriptions, with variant 2 from A and
  // variant 3 from B.
  EXPECT_EQ(RemoteDump(theirs), LocalDump(mine));
}

// The full sample in SCEL with one part spoilt the way a peer could.
struct Spoilt {
  const char* what;
  // Changes the capabilities in place. It indexes straight into the lists, so the sample must have
  // at least two connections with the components and keys used below.
  void (*spoil)(CvlScelCapabilities* x);
  int32_t code;  // what the receiver answers
};

// Returns nothing, which the assertion inside it requires.
void SetText(CvlString* s, const char* text) { ASSERT_NE(CvlStringAssignCStr(s, text), nullptr); }

// Each entry spoils one part of the full sample. "QUJ" has three characters where a Base64 group
// needs four, and "QQ==QQ==" goes on after the padding that ends the text. The last entry names an
// unregistered transport, which drops that candidate but not the description.
const Spoilt kSpoilt[] = {
    {"a component type in other letter case",
     [](CvlScelCapabilities* x) { SetText(&x->connections.begin[1].component.begin[1].type, "rtcp/avpf"); },
     CVLSCIP_PROTOCOL_VIOLATION},
    {"a salt that is not Base64",
     [](CvlScelCapabilities* x) { SetText(&x->connections.begin[0].srtp.keys.begin[0].salt, "not*base64"); },
     CVLSCIP_PROTOCOL_VIOLATION},
    {"a key with text after the padding",
     [](CvlScelCapabilities* x) { SetText(&x->connections.begin[1].srtp.keys.begin[1].key, "QQ==QQ=="); },
     CVLSCIP_PROTOCOL_VIOLATION},
    {"an incomplete Base64 group in a salt of the second connection",
     [](CvlScelCapabilities* x) { SetText(&x->connections.begin[1].srtp.keys.begin[0].salt, "QUJ"); },
     CVLSCIP_PROTOCOL_VIOLATION},
    // Candidates alone are skipped, not refused.
    {"a candidate of a transport no one registered",
     [](CvlScelCapabilities* x) { SetText(&x->connections.begin[0].component.begin[0].address.begin[1].transport, "SCTP"); },
     CVLSCIP_OK},
};

TEST_F(CvlScipSessionTest, CapabilitiesWithAPartThatDoesNotTranslateAreRefusedWhole) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Established(&caller);
  CvlSignalingSession* theirs = handler_.Session();
  // Puts a full description in place first, so an unchanged dump later proves that no part of a
  // refused one was mixed in.
  SetFull(mine, 0, false);
  ASSERT_TRUE(handler_.WaitFor("RemoteUpdated 1"));
  SetFull(theirs, 1, false);
  ASSERT_TRUE(KitWaitUntil([&] { return Count(caller.Events(), "RemoteUpdated 0") == 2; }));
  // The update has to be completed, or the re-initiates below would be refused for an open update
  // instead of for their content.
  ASSERT_TRUE(theirs->ops->AcceptUpdate(theirs, true));
  ASSERT_TRUE(caller.WaitFor("UpdateAccepted 1"));
  const std::string before = RemoteDump(theirs);
  ASSERT_EQ(before, SampleDump(0, false));
  CvlSessionCapabilities* caps = testsupport::NewFullSessionCapabilities(tcp_, 2, false, nullptr);
  ASSERT_NE(caps, nullptr);
  // The accepted case has to stay last: it replaces what B holds, so the dump taken before would
  // no longer match, and it leaves an update open that would refuse the next re-initiate.
  for (const Spoilt& c : kSpoilt) {
    SCOPED_TRACE(c.what);
    CvlScelCapabilities scel;
    // Translated anew for each case, so one spoilt part does not carry over into the next.
    ASSERT_TRUE(CvlScipCapabilitiesToScel(caps, &scel, nullptr));
    c.spoil(&scel);
    // Builds a new body on each call, because Raw destructs the one it sends and most cases send
    // two.
    auto initiate = [&] {
      CvlScipSessionInitiate x;
      CvlScipSessionInitiateConstructCStr(&x, "A", nullptr);
      CvlScipSessionInitiateSetCapabilities(&x, &scel);
      CvlScipCommandBody body;
      CvlScipCommandBodyConstructSessionInitiate(&body, &x, nullptr);
      CvlScipSessionInitiateDestruct(&x);
      return body;
    };
    CvlScipCommandBody body;
    if (c.code != CVLSCIP_OK) {
      // As a new session: refused before any handler hears of it.
      const size_t initiated = handler_.Events().size();
      CvlSignalingSession* bare = Call(&caller);
      body = initiate();
      EXPECT_EQ(Raw(bare, &body), c.code);
      EXPECT_EQ(handler_.Events().size(), initiated);
      // One dialog is left, that of the established session, so the refused initiate opened none.
      EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&b_) == 1; }));
    }
    // As a re-initiate: the stored capabilities change whole or not at all.
    body = initiate();
    EXPECT_EQ(Raw(mine, &body), c.code);
    CvlScelCapabilitiesDestruct(&scel);
    if (c.code != CVLSCIP_OK) {
      EXPECT_EQ(RemoteDump(theirs), before);
      continue;
    }
    // The first offer came from the full sample sent before the loop, so the second event belongs
    // to this case.
    ASSERT_TRUE(KitWaitUntil([&] { return Count(handler_.Events(), "RemoteUpdated 1") == 2; }));
    const std::string got = RemoteDump(theirs);
    // The candidate with the unknown transport is gone and two others of that component remain,
    // while the second connection still has both of its keys.
    EXPECT_NE(got.find("connections[000].components[000].addresses.count=2\n"), std::string::npos) << got;
    EXPECT_NE(got.find("connections[001].mediaKeys.count=2\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("SCTP"), std::string::npos);
  }

  // In an answer: refused, and the initiating side waits on as it was.
  {
    std::lock_guard<std::mutex> lock(handler_.mutex);
    // The handler's session is released here so that the next initiate can fill the pointer again.
    CvlReferenceCountRelease(handler_.session->refs);
    handler_.session = nullptr;
  }
  Script& second = callers_.emplace_back();
  CvlSignalingSession* pending = Call(&second);
  ASSERT_TRUE(pending->ops->Initiate(pending, nullptr));
  // Waits for the pointer and not for the Initiated event, which is already in the history from
  // the first session.
  ASSERT_TRUE(KitWaitUntil([&] { return handler_.Session() != nullptr; }));
  CvlSignalingSession* answering = handler_.Session();
  ASSERT_TRUE(WaitState(answering, CVLSCIPSESSION_WAIT_LOCAL_ANSWER));
  CvlScelCapabilities scel;
  ASSERT_TRUE(CvlScipCapabilitiesToScel(caps, &scel, nullptr));
  kSpoilt[0].spoil(&scel);
  CvlScipSessionAnswer answer;
  CvlScipSessionAnswerConstructCStr(&answer, "B", nullptr);
  CvlScipSessionAnswerSetCapabilities(&answer, &scel);
  CvlScelCapabilitiesDestruct(&scel);
  CvlScipCommandBody body;
  CvlScipCommandBodyConstructSessionAnswer(&body, &answer, nullptr);
  CvlScipSessionAnswerDestruct(&answer);
  // Sent from B's end this time, so A is the side that has to translate and refuse it.
  EXPECT_EQ(Raw(answering, &body), CVLSCIP_PROTOCOL_VIOLATION);
  EXPECT_TRUE(log_.handler().Contains("CvlScipSessionDialog: SessionCapabilities failed to construct: [",
                                      norv::log::ERROR))
      << log_.handler().Dump();
  // The refusal neither ends nor advances the call: A still waits for a usable answer and its
  // listener has heard nothing.
  EXPECT_EQ(CvlScipSessionDialogGetState(pending), CVLSCIPSESSION_INITIATING);
  EXPECT_TRUE(second.Events().empty());
  CvlScipCapabilitiesDelete(caps);
}

struct Made {
  std::string what;
  static void* Subscription(CvlScipSignalingStack*, CvlRemoteEntity* remote, const char* target, const char* package,
                            const CvlVector_CvlString* resources, void*, void* user) {
    // Returns the recorder itself as the created object, so the test can check by its address that
    // the face passes on what the factory returned. The arguments are kept as one text.
    auto* m = static_cast<Made*>(user);
    m->what = std::string("subscription ") + target + " " + package + " " +
              std::to_string(CvlVector_CvlStringSize(resources)) + " " + CvlStringCStr(&remote->uri);
    return m;
  }
  static void* Publication(CvlScipSignalingStack*, CvlRemoteEntity*, const char* target, void*, void* user) {
    auto* m = static_cast<Made*>(user);
    m->what = std::string("publication ") + target;
    return m;
  }
};

TEST_F(CvlScipSessionTest, TheGenericStackHandsMembershipsSubscriptionsAndHandlersToTheirOwners) {
  CvlSignalingStack* face = Face(&a_);
  CvlUri target, notScip;
  CvlUriConstructScip(&target, "conf", "127.0.0.1", bPort_, "TCP", nullptr);
  ASSERT_TRUE(CvlUriParse("sip:conf@127.0.0.1;transport=TCP", &notScip, nullptr));
  CvlVector_CvlString resources;
  CvlVector_CvlStringConstruct(&resources, nullptr);
  // The stack's own kind, until another is set.
  auto* own = static_cast<CvlSignalingSubscription*>(
      face->ops->CreateSubscription(face, &target, "pkg", &resources, nullptr));
  ASSERT_NE(own, nullptr);
  // Stopped first and then released, as the test holds the only use it makes of this subscription.
  own->ops->Stop(own);
  CvlReferenceCountRelease(own->refs);
  Made made;
  CvlScipDialogFactories factories{};
  // The factories are handed over as one struct, so the session entry is filled in too, with the
  // ordinary incoming session.
  factories.session = CvlScipSessionDialogCreateIncoming;
  factories.createSubscription = Made::Subscription;
  factories.createPublication = Made::Publication;
  factories.user = &made;
  CvlScipSignalingStackSetDialogFactories(&a_, &factories);
  // The sip address is refused before the factory is asked, so made is still empty here. A session
  // for it is refused in the same way.
  EXPECT_EQ(face->ops->CreateSubscription(face, &notScip, "pkg", &resources, nullptr), nullptr);
  EXPECT_TRUE(log_.handler().Contains("CvlScipSignaling: Invalid URI. Not SCIP", norv::log::ERROR));
  EXPECT_EQ(face->ops->CreateSession(face, &notScip, nullptr), nullptr);
  EXPECT_EQ(face->ops->CreateSubscription(face, &target, "pkg", &resources, nullptr), &made);
  const std::string port = std::to_string(bPort_);
  // The target keeps its user part, while the remote is named by host, port and transport alone.
  EXPECT_EQ(made.what, "subscription scip:conf@127.0.0.1:" + port + ";transport=TCP pkg 0 scip:127.0.0.1:" + port +
                           ";transport=TCP");
  EXPECT_EQ(face->ops->CreatePublication(face, &target, nullptr), &made);
  EXPECT_EQ(made.what, "publication scip:conf@127.0.0.1:" + port + ";transport=TCP");
  EXPECT_EQ(face->ops->CreateMembership(face, "scip:conf@127.0.0.1", nullptr, nullptr, nullptr), nullptr)
      << "a membership needs a session";
  // The setters take opaque pointers, so the addresses of three integers are enough to see where
  // each handler ends up.
  int conference = 0, subscription = 0, publication = 0;
  face->ops->SetConferenceHandler(face, &conference, nullptr);
  face->ops->SetSubscriptionHandler(face, &subscription, nullptr);
  face->ops->SetPublicationHandler(face, &publication);
  // The conference handler goes to the CMCP stack, the publication handler to the SCIP stack, and
  // the subscription handler to both.
  EXPECT_EQ(CvlCmcpSignalingStackConferenceHandler(&a_.cmcp), &conference);
  EXPECT_EQ(CvlCmcpSignalingStackSubscriptionHandler(&a_.cmcp), &subscription);
  EXPECT_EQ(a_.subscriptionHandler, &subscription);
  EXPECT_EQ(a_.publicationHandler, &publication);
  CvlVector_CvlStringDestruct(&resources);
  CvlUriDestruct(&target);
  CvlUriDestruct(&notScip);
}

// B's sessions are replaced by PlainPeer dialogs, which answer but send nothing themselves. Every
// refresh in the log is then A's, and the answers it gets are under the test's control. Time moves
// only through Step and Advance, so the refresher's rounds can be placed exactly.
class CvlScipKeepAliveTest : public CvlScipSessionTest {
 protected:
  void SetUp() override {
    CvlScipSessionTest::SetUp();
    CvlScipDialogFactories factories{};
    factories.session = Make;
    factories.user = this;
    // Set after the base has started the stacks but before any session exists, so every dialog B
    // opens in these tests is a plain one.
    CvlScipSignalingStackSetDialogFactories(&b_, &factories);
  }
  void TearDown() override {
    // B stops before the peers are released, so no command can reach a dialog whose reference is
    // being given back.
    CvlScipSignalingStackStop(&b_);
    for (PlainPeer* p : peers_) CvlScipDialogRelease(&p->head);
    CvlScipSessionTest::TearDown();
  }
  static CvlScipDialog* Make(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const CvlScipCommand*,
                            void* user) {
    auto* self = static_cast<CvlScipKeepAliveTest*>(user);
    auto* d = new PlainPeer;
    CvlReferenceCountConstruct(&d->refs, PlainPeer::Destroy);
    CvlScipDialogConstruct(&d->head, stack, CvlScipSignalingStackNextDialogNumber(stack), remote, &d->refs,
                           &PlainPeer::kOps);
    // A dialog that cannot be entered is released at once, which frees it through Destroy, and
    // null tells the stack that there is none.
    if (!CvlScipSignalingStackInsertDialog(stack, &d->head)) {
      CvlScipDialogRelease(&d->head);
      return nullptr;
    }
    // A second reference for the list of peers, so a test can read the counters even when the
    // stack has dropped the dialog.
    CvlScipDialogAddReference(&d->head);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->peers_.push_back(d);
    return &d->head;
  }
  PlainPeer* Peer() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The newest dialog, or null while no initiate has arrived.
    return peers_.empty() ? nullptr : peers_.back();
  }
  // A's session, its initiate answered 200: the refresher runs.
  CvlSignalingSession* Running(Script* caller) {
    CvlSignalingSession* s = Call(caller);
    EXPECT_TRUE(s->ops->Initiate(s, nullptr));
    // The log line tells that the reply has been handled. Advancing the clock earlier would move
    // it before the refresher has been started.
    EXPECT_TRUE(log_.handler().WaitFor("CvlScipSessionDialog: Received an initiate-ack for session"))
        << log_.handler().Dump();
    return s;
  }
  // 7.5 s on; with answers, until every request sent has its reply.
  void Step(bool answered) {
    Advance(kSecond * 15 / 2);
    if (!answered) return;
    // Counts all requests logged so far and waits for as many responses. The next step would
    // otherwise move the clock while an answer was still on its way, and the round would wrongly
    // count as silent.
    const int sent = log_.handler().Count("CvlScipSignaling: ---> Request");
    ASSERT_TRUE(log_.handler().WaitFor("CvlScipSignaling: <--- Response", sent));
  }
  // Seconds, in steps of 7.5, until the caller was told the session ended; 0 when not within `limit`.
  double SecondsUntilEnd(Script* caller, double limit, bool answered) {
    // The end is noticed only after a step, so the result is up to 7.5 s later than the real end.
    // With a limit of 90 the loop makes twelve steps.
    for (double t = 7.5; t <= limit; t += 7.5) {
      Step(answered);
      if (!caller->Events().empty()) return t;
    }
    return 0;
  }

  std::mutex mutex_;
  std::vector<PlainPeer*> peers_;  // one reference each
};

TEST_F(CvlScipKeepAliveTest, RepliesAloneKeepASessionAliveAndRefreshesGoEveryHalfInterval) {
  Script& caller = callers_.emplace_back();
  Running(&caller);
  PlainPeer* peer = Peer();
  ASSERT_NE(peer, nullptr);
  // Sixteen steps of 7.5 s make 120 s, which is four rounds of 30 s.
  for (int step = 0; step < 16; ++step) Step(true);
  EXPECT_TRUE(caller.Events().empty()) << caller.Events().front();
  // The first round was kept by the initiate's reply; every later one holds one refresh.
  EXPECT_GE(peer->commands.load(), 4);
  EXPECT_TRUE(log_.handler().Contains("<sInit><dt></dt><exp>0</exp></sInit>")) << log_.handler().Dump();
}

TEST_F(CvlScipKeepAliveTest, ARefusedRefreshEndsTheSessionAsExpired) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Running(&caller);
  // Changed after the initiate has been answered, so the session is up and its refreshes alone are
  // refused.
  Peer()->later = CVLSCIP_PERMISSION_DENIED;
  const double seconds = SecondsUntilEnd(&caller, 90, true);
  EXPECT_GT(seconds, 0) << log_.handler().Dump();
  ASSERT_TRUE(caller.WaitFor("Terminated session expired"));
  // The reason reported to the listener is the same as for a silent peer; only this line tells a
  // refusal from silence.
  EXPECT_TRUE(log_.handler().Contains("CvlScipSignaling: Terminating session on Refresh NACK (Permission denied)",
                                      norv::log::ERROR));
  EXPECT_TRUE(log_.handler().Contains("CvlScipSessionDialog: Session refresh failed for session [1/1/outgoing]",
                                      norv::log::WARN));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_TERMINATED);
}

// The client stopped for two minutes (a debugger, a frozen cgroup; the
// monotonic clock runs on) in a round that had heard nothing yet: on resume
// the refresh and the watchdog are both overdue and fire together, the
// refresh's answer still on its way. The round the stop swallowed judges
// nothing; the answer keeps the session.
TEST_F(CvlScipKeepAliveTest, AStopOfMinutesDoesNotEndASessionWhosePeerStillAnswers) {
  Script& caller = callers_.emplace_back();
  Running(&caller);
  for (int step = 0; step < 4; ++step) Step(true);  // 30 s: a round begins with an answered refresh
  // Two stops of the client's own, each of which skips a refresh the last
  // answer made unneeded: the next round begins at 60 s, its refresh at 67.5 s.
  Advance(kSecond * 10);
  Advance(kSecond * 20);
  // The clock goes from 60 s to 180 s in one jump, past the refresh at 67.5 s and the end of that
  // round.
  Advance(kSecond * 120);
  // Another 90 s of ordinary steps, more than the 60 s a silent peer is given, so an expiry that
  // was merely put off would still show.
  for (int step = 0; step < 12; ++step) Step(true);
  EXPECT_TRUE(caller.Events().empty()) << caller.Events().front() << log_.handler().Dump();
  EXPECT_FALSE(log_.handler().Contains("Terminating session on watchdog expiry"));
}

// The same stop while the peer went away: the round after the resume
// judges, and the session ends within the usual 30 to 60 seconds.
TEST_F(CvlScipKeepAliveTest, AfterAStopASilentPeerStillEndsTheSessionWithinARoundOrTwo) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Running(&caller);
  for (int step = 0; step < 4; ++step) Step(true);
  Advance(kSecond * 10);
  Advance(kSecond * 20);
  // B stops at the 60 s mark, just before the jump, so the refresh that is overdue on resume finds
  // nobody to answer it.
  CvlScipSignalingStackStop(&b_);
  Advance(kSecond * 120);
  // The jump alone must not end the session, even though the peer really is gone. The time until
  // the end is counted from here.
  ASSERT_TRUE(caller.Events().empty()) << caller.Events().front();
  // Nothing is answered any more, so the steps must not wait for responses.
  const double seconds = SecondsUntilEnd(&caller, 90, false);
  EXPECT_GT(seconds, 0) << log_.handler().Dump();
  EXPECT_LE(seconds, 60);
  ASSERT_TRUE(caller.WaitFor("Terminated session expired"));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_TERMINATED);
}

TEST_F(CvlScipKeepAliveTest, ASilentPeerEndsTheSessionAfterThirtyToSixtySeconds) {
  Script& caller = callers_.emplace_back();
  CvlSignalingSession* mine = Running(&caller);
  // B stops answering anything.
  CvlScipSignalingStackStop(&b_);
  const double seconds = SecondsUntilEnd(&caller, 90, false);
  // The initiate's reply keeps the first round, so the session cannot end at the 30 s mark. The
  // following round hears nothing and ends it by 60 s.
  EXPECT_GT(seconds, 30) << log_.handler().Dump();
  EXPECT_LE(seconds, 60);
  ASSERT_TRUE(caller.WaitFor("Terminated session expired"));
  EXPECT_EQ(CvlScipSessionDialogGetState(mine), CVLSCIPSESSION_TERMINATED);
}

}  // namespace
