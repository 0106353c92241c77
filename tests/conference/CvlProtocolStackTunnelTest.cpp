// Two protocol stacks in tunnel mode, their tunnels wired in memory: a
// packet one side's tunnel takes is delivered to the other stack on the
// Sockets/Timers loop, then reported back as delivered.

#include "conference/CvlProtocolStack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conference/CmcpLoopFixture.h"
#include "conference/CvlPacket.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlTransaction.h"
#include "kit/KitAllocatorFixture.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

namespace {

// One millisecond in nanoseconds, the unit of both Advance and sendDelay: with sendDelay at 20 *
// kMs, Advance(20 * kMs - 1) leaves a packet waiting and one more nanosecond sends it.
constexpr int64_t kMs = 1000000;

class CvlProtocolStackTunnelTest;

struct Delivery;

// One end of the link: a stack, the switches that steer its tunnels, and a record of what passed.
// A pointer to it serves as the tunnel argument and as the request callback's user pointer. No
// lock guards the fields, so a test calls Settle before it reads what the loop thread wrote.
struct Side {
  CvlProtocolStackTunnelTest* test;
  CvlProtocolStack stack;
  const char* uri;
  // Null until Build has started both stacks. Send copies it into each Delivery.
  Side* peer;
  std::vector<std::string> packets = {};  // every packet its tunnels took
  // A refused packet is not added to packets, and no Delivery is made for it.
  bool refuse = false;                    // tunnels refuse to send
  // When false, packets are still recorded and still reported as delivered, so the sender sees a
  // success that is never answered. Send reads it, so a change does not affect deliveries already
  // queued.
  bool wired = true;                      // packets reach the peer
  bool answer = true;                     // its request callback responds
  // Each entry is a heap object that Deliver frees, so it must go to Deliver exactly once.
  std::vector<Delivery*> parked = {};     // set hold: deliveries wait here
  bool hold = false;
  std::vector<std::string> requests = {};  // bodies its owner received
  // Kept with the remote because a late answer needs both: CvlRemoteEntitySendResponse takes the
  // remote and the transaction.
  std::vector<std::pair<CvlRemoteEntity*, CvlTransaction*>> held = {};  // unanswered
};

// The tunnel callbacks cast a CvlRemoteTunnel pointer straight to this type, so base must stay the
// first member. The block comes from CvlAlloc and no constructor runs, so the members must stay
// plain data.
struct TestTunnel {
  CvlRemoteTunnel base;
  Side* side;
  CvlRemoteEntity* remote;
  CvlAllocator* allocator;
};

// One packet on its way. The text is an owned copy because the packet is processed after Send has
// returned. from and context go back to the sender's stack with the report; a null to means the
// packet is only reported, not processed.
struct Delivery {
  Side* to;
  std::string text;
  CvlRemoteEntity* from;
  CvlTunnelContext* context;
};

// Collects the outcome of requests. The mutex is needed because Record may run on the loop thread
// or inside a call the test makes; Results hands out a copy, so the caller compares it without the
// lock.
struct Completion {
  std::mutex mutex;
  std::vector<std::string> results;  // response bodies, "(null)" for none
  static void Record(CvlTransaction*, const CvlResponse* response, void* self) {
    auto* c = static_cast<Completion*>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->results.push_back(response != nullptr ? CvlStringCStr(&response->unparsed) : "(null)");
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
};

// Drives two stacks on one loop. A request passes from Request to the sender's Send, which posts a
// Delivery; Deliver feeds it to the peer's stack, whose OnRequest answers along the same path in
// reverse, and Completion::Record notes the result. Tests adjust params_ first, then call Build,
// then use Settle or Advance before they check anything that happens on the loop.
class CvlProtocolStackTunnelTest : public KitAllocatorTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CvlProtocolStackInitialize());
    // Time stands still at 1000 seconds until Advance moves it, so a send timer fires exactly when
    // a test says so.
    CvlClockSetSource(CvlManualClockInit(&clock_, 1000000 * kMs, 0));
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, alloc_), nullptr);
    CvlProtocolStackStreamParamsConstruct(&params_);
    // Without a delay a request leaves inside the call that makes it, so tests can look at packets
    // straight after Request. Those that study the send timer set 20 ms before Build.
    params_.sendDelay = 0;
  }
  void TearDown() override {
    // The stacks run on loop_, so they go before it. A test that destructs them itself clears
    // built_ to keep this from happening twice.
    if (built_) Destroy();
    CvlSocketTimerLoopDestruct(&loop_);
    CvlClockSetSource(nullptr);
    CvlProtocolStackUninitialize();
    KitAllocatorTest::TearDown();
  }

  void Build() {
    for (Side* side : {&a_, &b_}) {
      side->test = this;
      // side comes back as the user pointer of OnRequest.
      ASSERT_NE(CvlProtocolStackConstruct(&side->stack, &loop_, side, alloc_), nullptr);
      // The same params_ serve both sides, so a send delay holds back b's responses as well as a's
      // requests.
      ASSERT_TRUE(CvlProtocolStackAddTunnelHandler(&side->stack, side->uri, &params_, MakeTunnel));
      CvlProtocolStackSetRequestCallback(&side->stack, OnRequest);
      ASSERT_TRUE(CvlProtocolStackStart(&side->stack));
    }
    a_.peer = &b_;
    b_.peer = &a_;
    built_ = true;
  }
  void Destroy() {
    // Posted deliveries point at the stacks, so they must have run before the stacks are
    // destructed.
    Settle();
    CvlProtocolStackDestruct(&a_.stack);
    CvlProtocolStackDestruct(&b_.stack);
    built_ = false;
  }

  // argument is the pointer given to CvlProtocolStackGetRemoteByTunnel or
  // CvlProtocolStackProcessPacketFromTunnel, so it decides which Side records the remote's
  // packets, whatever stack the remote belongs to. Returns null when the allocation fails.
  static CvlRemoteTunnel* MakeTunnel(CvlRemoteEntity* remote, void* argument, CvlAllocator* allocator) {
    static const CvlRemoteTunnelOps ops = {Send, DestroyTunnel};
    auto* t = static_cast<TestTunnel*>(CvlAlloc(allocator, sizeof(TestTunnel)));
    if (t == nullptr) return nullptr;
    t->base.ops = &ops;
    t->side = static_cast<Side*>(argument);
    t->remote = remote;
    // Kept because DestroyTunnel must free the block to the allocator it came from and is given
    // only the tunnel.
    t->allocator = allocator;
    return &t->base;
  }
  static void DestroyTunnel(CvlRemoteTunnel* tunnel) {
    auto* t = reinterpret_cast<TestTunnel*>(tunnel);
    CvlFree(t->allocator, t, sizeof *t);
  }
  // True means the packet was taken and its context will be reported later through Deliver; false
  // means it was refused, and no report follows. With hold set it still returns true, but the
  // report waits until the test passes the parked entry to Deliver.
  static bool Send(CvlRemoteTunnel* tunnel, const char* text, size_t length, CvlTunnelContext* context) {
    auto* t = reinterpret_cast<TestTunnel*>(tunnel);
    Side* side = t->side;
    if (side->refuse) return false;
    side->packets.emplace_back(text, length);
    auto* d = new Delivery{side->wired ? side->peer : nullptr, std::string(text, length), t->remote, context};
    if (side->hold) {
      side->parked.push_back(d);
      return true;
    }
    return CvlSocketTimerLoopPost(&side->test->loop_, Deliver, d);
  }
  static void Deliver(void* arg) {
    auto* d = static_cast<Delivery*>(arg);
    // The last argument names the receiver's own side, the same pointer a test uses to get a
    // remote by tunnel, so the packet counts as coming through the receiver's tunnel. The peer
    // processes it before the sender hears of the delivery.
    if (d->to != nullptr) CvlProtocolStackProcessPacketFromTunnel(&d->to->stack, d->text.data(), d->text.size(), d->to);
    CvlRemoteEntityOnTunnelSendComplete(d->from, true, d->context);
    delete d;
  }
  static void OnRequest(CvlProtocolStack*, CvlRemoteEntity* remote, CvlTransaction* t, const CvlRequest* request,
                        void* user) {
    auto* side = static_cast<Side*>(user);
    // Recorded before the answer switch is looked at, so requests also counts those left
    // unanswered.
    side->requests.push_back(CvlStringCStr(&request->unparsed));
    if (!side->answer) {
      side->held.push_back({remote, t});
      return;
    }
    CvlResponse response;
    // The body repeats the request's transaction id, which lets a test tell from the result alone
    // which request was answered: request 2 yields <ok n="2"/>.
    CvlResponseConstructCStr(&response, ("<ok n=\"" + std::to_string(request->transactionId) + "\"/>").c_str(), 0,
                             CvlAllocatorDefault());
    CvlRemoteEntitySendResponse(remote, &response, t);
    CvlResponseDestruct(&response);
  }

  // Lets the loop deliver what is under way (and what that sends in turn).
  void Settle() {
    // Each round posts a marker and waits until the loop has run it, so what was queued before is
    // done. What that work posts in turn falls to the next round: a request takes one and its
    // response another, so eight leave room. It must not run on the loop thread, which would then
    // wait for itself.
    for (int i = 0; i < 8; ++i) {
      std::promise<void> done;
      ASSERT_TRUE(CvlSocketTimerLoopPost(
          &loop_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done));
      ASSERT_EQ(done.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
    }
  }
  void Advance(int64_t ns) {
    // Timers that came due have run when this returns, and the Settle that follows lets the
    // packets they sent arrive.
    cmcptest::AdvanceAndRunTimers(&clock_, &loop_, ns);
    Settle();
  }

  // The caller receives a reference and must give it back with CvlRemoteEntityRemoveReference.
  CvlRemoteEntity* RemoteOfA() { return CvlProtocolStackGetRemoteByTunnel(&a_.stack, "cmcp:b", &a_); }
  // Returns null when the request fails within the call; completion_ then gets no entry for it.
  // The request can be destructed at once, even when a send delay keeps its content waiting.
  CvlTransaction* Request(CvlRemoteEntity* remote, const char* body) {
    CvlRequest request;
    CvlRequestConstructCStr(&request, body, 0, CvlAllocatorDefault());
    CvlTransaction* t = CvlRemoteEntitySendRequest(remote, &request, Completion::Record, &completion_);
    CvlRequestDestruct(&request);
    return t;
  }
  // A packet from the peer, as its tunnel would bring it.
  void Inject(Side* to, const std::string& text) {
    // The packet is processed on the calling thread, not on the loop, so what it logs can be
    // checked right away. Answers still travel over the loop and need a Settle.
    CvlProtocolStackProcessPacketFromTunnel(&to->stack, text.data(), text.size(), to);
  }
  CvlTransactionStatistics StatsOf(CvlRemoteEntity* remote) {
    CvlTransactionStatistics s;
    CvlTransactionManagerGetStatistics(&remote->manager, &s);
    return s;
  }

  testsupport::LogCapture log_;
  CvlManualClock clock_;
  CvlSocketTimerLoop loop_;
  CvlProtocolStackParams params_;
  // Both sides start without test and peer; Build fills them in.
  Side a_{nullptr, {}, "cmcp:a", nullptr}, b_{nullptr, {}, "cmcp:b", nullptr};
  bool built_ = false;
  Completion completion_;
};

// Pins the exact text of a packet in both directions. Ids count up from 1, and a response carries
// the id of its request, which is how the sender finds the transaction to complete.
TEST_F(CvlProtocolStackTunnelTest, ARequestAndItsResponseCrossTheTunnels) {
  Build();
  CvlRemoteEntity* remote = RemoteOfA();
  ASSERT_NE(remote, nullptr);
  CvlTransaction* t = Request(remote, "<commands v=\"1\"/>");
  ASSERT_NE(t, nullptr);
  Settle();
  EXPECT_EQ(completion_.Results(), std::vector<std::string>{"<ok n=\"1\"/>"});
  EXPECT_EQ(b_.requests, std::vector<std::string>{"<commands v=\"1\"/>"});
  ASSERT_EQ(a_.packets.size(), 1u);
  EXPECT_EQ(a_.packets[0],
            "<packet srcUri=\"cmcp:a\" dstUri=\"cmcp:b\" version=\"2\">"
            "<request transactionId=\"1\"><commands v=\"1\"/></request></packet>");
  ASSERT_EQ(b_.packets.size(), 1u);
  EXPECT_EQ(b_.packets[0],
            "<packet srcUri=\"cmcp:b\" dstUri=\"cmcp:a\" version=\"2\">"
            "<response transactionId=\"1\"><ok n=\"1\"/></response></packet>");
  // The stream set acknowledges nothing; requests are numbered on.
  ASSERT_NE(Request(remote, "<commands v=\"2\"/>"), nullptr);
  Settle();
  EXPECT_EQ(a_.packets.back().find("<ack>"), std::string::npos);
  EXPECT_NE(a_.packets.back().find("<request transactionId=\"2\">"), std::string::npos);
  EXPECT_EQ(StatsOf(remote).responsesReceived, 2u);
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, WithRetransmissionsResponsesAreAcknowledgedInTheNextPacket) {
  CvlProtocolStackDatagramParamsConstruct(&params_);
  // The construct call above overwrote the zero from SetUp, so it has to be set again.
  params_.sendDelay = 0;
  Build();
  CvlRemoteEntity* remote = RemoteOfA();
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  Settle();
  ASSERT_EQ(completion_.Results().size(), 1u);
  ASSERT_NE(Request(remote, "<d/>"), nullptr);
  Settle();
  ASSERT_EQ(a_.packets.size(), 2u);
  // The ack for response 1 had no packet of its own; it travels ahead of request 2.
  EXPECT_EQ(a_.packets[1],
            "<packet srcUri=\"cmcp:a\" dstUri=\"cmcp:b\" version=\"2\"><ack>1</ack>"
            "<request transactionId=\"2\"><d/></request></packet>");
  // b made this remote itself when a's first packet arrived. The lookup adds a reference, which is
  // returned below.
  CvlRemoteEntity* back = CvlProtocolStackFindRemote(&b_.stack, "cmcp:a");
  ASSERT_NE(back, nullptr);
  // Through a tunnel, its report of delivery already acknowledges each response.
  EXPECT_EQ(StatsOf(back).responsesAcked, 2u);
  // A repeat of the acknowledged request is ignored.
  log_.Clear();
  Inject(&b_, "<packet srcUri=\"cmcp:a\" dstUri=\"cmcp:b\" version=\"2\"><request transactionId=\"1\"><c/></request></packet>");
  EXPECT_EQ(log_.Texts(norv::log::INFO),
            std::vector<std::string>{"CvlProtocolStack: Ignoring duplicate request 1 from cmcp:a. Response already acked."});
  // Still only the two real requests: the repeat did not reach the owner.
  EXPECT_EQ(b_.requests.size(), 2u);
  CvlRemoteEntityRemoveReference(back);
  CvlRemoteEntityRemoveReference(remote);
}

// A packet leaves for one of two reasons here: it holds 16 requests, or 20 ms have passed since
// its first one was queued.
TEST_F(CvlProtocolStackTunnelTest, SixteenRequestsShareAPacketAndTheSeventeenthStartsTheNext) {
  params_.sendDelay = 20 * kMs;
  Build();
  // b never sees the requests, so no responses mix into the exchange.
  a_.wired = false;
  CvlRemoteEntity* remote = RemoteOfA();
  for (int i = 1; i <= 15; ++i) ASSERT_NE(Request(remote, "<c/>"), nullptr);
  EXPECT_TRUE(a_.packets.empty());
  // This call sends the packet itself; the clock has not moved since the first request.
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  ASSERT_EQ(a_.packets.size(), 1u) << "the 16th fills the packet";
  size_t requests = 0;
  for (size_t at = a_.packets[0].find("<request"); at != std::string::npos; at = a_.packets[0].find("<request", at + 1))
    ++requests;
  EXPECT_EQ(requests, 16u);
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  EXPECT_EQ(a_.packets.size(), 1u);
  // One nanosecond short of the delay, to show that the timer does not fire early.
  Advance(20 * kMs - 1);
  EXPECT_EQ(a_.packets.size(), 1u);
  Advance(1);
  ASSERT_EQ(a_.packets.size(), 2u) << "the 17th leaves with its own timer";
  EXPECT_EQ(a_.packets[1],
            "<packet srcUri=\"cmcp:a\" dstUri=\"cmcp:b\" version=\"2\">"
            "<request transactionId=\"17\"><c/></request></packet>");
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, AContentThatDoesNotFitFlushesThePacketOrFails) {
  params_.sendDelay = 20 * kMs;
  // Leaves room for one of these requests but not two. The envelope is 61 characters and each
  // request 104 (67 of body, 37 of its element), so one makes 165 and two would make 269.
  params_.maxPacketSize = 200;
  Build();
  a_.wired = false;
  CvlRemoteEntity* remote = RemoteOfA();
  const std::string body(60, 'x');
  ASSERT_NE(Request(remote, ("<b>" + body + "</b>").c_str()), nullptr);
  ASSERT_NE(Request(remote, ("<b>" + body + "</b>").c_str()), nullptr);
  ASSERT_EQ(a_.packets.size(), 1u) << "the first went out to make room";
  EXPECT_NE(a_.packets[0].find("transactionId=\"1\""), std::string::npos);
  EXPECT_EQ(a_.packets[0].find("transactionId=\"2\""), std::string::npos);
  log_.Clear();
  // With 300 characters of filler it exceeds the limit even in an empty packet, so sending the
  // pending one first cannot help and the call fails at once.
  EXPECT_EQ(Request(remote, ("<b>" + std::string(300, 'y') + "</b>").c_str()), nullptr);
  EXPECT_EQ(log_.Texts(norv::log::ERROR), std::vector<std::string>{"CvlProtocolStack: Message exceeds maximum packet size"});
  Advance(20 * kMs);
  // The first two requests account for both packets; the oversized one produced none.
  EXPECT_EQ(a_.packets.size(), 2u);
  CvlRemoteEntityRemoveReference(remote);
  Settle();
  EXPECT_EQ(completion_.Results().size(), 0u) << "a synchronous failure has no callback";
}

// A content that flushes the pending packet is queued once the flushed
// packet's failures are reported. A completion that report runs may let the
// loop send the new content and end its transaction, whose block the next
// request then takes: the send path must not report to that one.
TEST_F(CvlProtocolStackTunnelTest, ATransactionThatEndedWhileThePacketBeforeItFailedIsLeftAlone) {
  params_.sendDelay = 20 * kMs;
  params_.maxPacketSize = 200;
  Build();
  a_.refuse = true;
  CvlRemoteEntity* remote = RemoteOfA();
  const std::string body = "<b>" + std::string(60, 'x') + "</b>";
  // The completion is a plain function pointer, so its lambda can capture nothing and gets its
  // state through the user pointer.
  struct Step {
    decltype(this) test;
    CvlRemoteEntity* remote;
    bool ran;
  } step{this, remote, false};
  CvlRequest request;
  CvlRequestConstructCStr(&request, body.c_str(), 0, CvlAllocatorDefault());
  // Only queued for now, as the 20 ms delay has not passed. It has its own callback, so
  // completion_ holds just the results of requests 2 and 3.
  ASSERT_NE(CvlRemoteEntitySendRequest(
                remote, &request,
                [](CvlTransaction*, const CvlResponse* response, void* user) {
                  auto* s = static_cast<Step*>(user);
                  EXPECT_EQ(response, nullptr);
                  s->ran = true;
                  // The second request leaves and is answered meanwhile.
                  s->test->a_.refuse = false;
                  // The first step sends request 2 and lets it reach b, whose response waits out a
                  // 20 ms delay of its own; the second step sends that response. The callback runs
                  // inside a call on the test's thread, so waiting for the loop here is possible.
                  s->test->Advance(20 * kMs);
                  s->test->Advance(20 * kMs);
                  EXPECT_EQ(s->test->completion_.Results(), std::vector<std::string>{"<ok n=\"2\"/>"});
                  // Request 3 is created while the call that sends request 2 is still on the
                  // stack, so it can take over the block request 2 has just given up.
                  EXPECT_NE(s->test->Request(s->remote, "<c/>"), nullptr);
                },
                &step),
            nullptr);
  CvlRequestDestruct(&request);
  log_.Clear();
  // Does not fit beside the first: the refused flush fails the first.
  ASSERT_NE(Request(remote, body.c_str()), nullptr);
  ASSERT_TRUE(step.ran);
  // A warning naming ID=3 would mean that the send path, once back from the callback, took the
  // reused block for request 2.
  EXPECT_EQ(log_.Count("ID=3", norv::log::WARN), 0) << log_.Dump();
  Advance(20 * kMs);
  Advance(20 * kMs);
  EXPECT_EQ(completion_.Results(), (std::vector<std::string>{"<ok n=\"2\"/>", "<ok n=\"3\"/>"}));
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, ARefusedSendFailsItsRequestsWithNull) {
  Build();
  a_.refuse = true;
  CvlRemoteEntity* remote = RemoteOfA();
  log_.Clear();
  // Without a send delay the refusal is known before the call returns, so the caller sees it as a
  // null transaction.
  EXPECT_EQ(Request(remote, "<c/>"), nullptr);
  EXPECT_EQ(log_.Texts(norv::log::ERROR), std::vector<std::string>{"CvlProtocolStack: Send to cmcp:b failed"});
  EXPECT_EQ(StatsOf(remote).requestSendFailures, 1u);
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, UnknownIdsAndBadPacketsAreLoggedAndDropped) {
  Build();
  // Held, the remote is not deleted (with its statistics logged) meanwhile.
  CvlRemoteEntity* remote = RemoteOfA();
  log_.Clear();
  // Neither id belongs to anything a has sent. The two contents are handled one by one, in packet
  // order, so the unknown response does not keep the ack from being looked at.
  Inject(&a_, "<packet srcUri=\"cmcp:b\" dstUri=\"cmcp:a\" version=\"2\"><response transactionId=\"99\"/><ack>5</ack></packet>");
  EXPECT_EQ(log_.Texts(norv::log::INFO),
            (std::vector<std::string>{"CvlProtocolStack: Received response to unknown request 99 from cmcp:b",
                                      "CvlProtocolStack: Received response ack for unknown response 5 from cmcp:b"}));
  log_.Clear();
  Inject(&a_, "<packet srcUri=\"cmcp:b\" dstUri=\"cmcp:a\" version=\"3\"><ack>5</ack></packet>");
  EXPECT_EQ(log_.Texts(norv::log::ERROR),
            std::vector<std::string>{"CvlProtocolStack: Received packet with incompatible version 3 from cmcp:b"});
  log_.Clear();
  // Cut off in the middle of the start tag, so it does not parse.
  Inject(&a_, "<packet srcUri=\"cmcp:b\"");
  EXPECT_EQ(log_.Count("CvlProtocolStack: Syntax Error", norv::log::ERROR), 1);
  EXPECT_TRUE(completion_.Results().empty());
  CvlRemoteEntityRemoveReference(remote);
}

// Each text with whether the loop thread logged it.
class LoopThreadLines : public norv::log::LogEventHandler {
 public:
  // Takes the finest level and all categories, because the test reads the reference count lines
  // among the rest.
  explicit LoopThreadLines(CvlSocketTimerLoop* loop)
      : LogEventHandler("loop-thread", norv::log::TRACE4, norv::log::ALL_CATEGORIES), loop_(loop) {}
  void Write(const norv::log::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop is asked about the current thread, so this must be called on the thread that logs.
    lines_.emplace_back(record.text, CvlSocketTimerLoopIsLoopThread(loop_));
  }
  std::vector<std::pair<std::string, bool>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  CvlSocketTimerLoop* loop_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> lines_;
};

TEST_F(CvlProtocolStackTunnelTest, TheSendTimerKeepsItsRemoteUntilItHasReportedTheSend) {
  params_.sendDelay = 20 * kMs;
  Build();
  a_.refuse = true;
  auto lines = std::make_shared<LoopThreadLines>(&loop_);
  log_.engine().AddHandler(lines);
  CvlRemoteEntity* remote = RemoteOfA();
  char destructing[64];
  // Formatted while the remote is still alive; afterwards the test recognises the deletion by this
  // text and does not touch the remote.
  std::snprintf(destructing, sizeof destructing, "Destructing remote = %p", static_cast<void*>(remote));
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  // Only its transaction holds the remote now; the refused send ends it.
  CvlRemoteEntityRemoveReference(remote);
  // The timer fires on the loop thread and the send is refused, so the request completes with null
  // and its transaction lets go of the remote.
  Advance(20 * kMs);
  EXPECT_EQ(completion_.Results(), std::vector<std::string>{"(null)"});
  ASSERT_TRUE(log_.WaitFor(destructing)) << log_.Dump();
  // Once the last reference is gone the deletion thread frees the remote at
  // any moment: the timer's thread must be done with it by then.
  bool queued = false;
  std::string after;
  for (const auto& [text, onLoop] : lines->Lines()) {
    // Lines from other threads do not show whether the timer's thread still uses the remote.
    if (!onLoop) continue;
    if (text.find("Remote <cmcp:b>: refs = 0. (-)") != std::string::npos) {
      queued = true;
    } else if (queued && text.find("Transaction ") != std::string::npos) {
      // Lines are kept in the order they were written, so one about a transaction that follows
      // refs = 0 on this thread shows work done after the remote was handed over for deletion.
      after += text + "\n";
    }
  }
  EXPECT_TRUE(queued) << "the timer's thread drops the last reference";
  EXPECT_EQ(after, "") << "the timer's thread went on with the remote after its deletion was queued";
}

TEST_F(CvlProtocolStackTunnelTest, ThePeersTagIsAdoptedEscapedAndAnotherBaseIsRefused) {
  Build();
  a_.wired = false;
  CvlRemoteEntity* remote = RemoteOfA();
  log_.Clear();
  // The quote arrives as an entity, is logged decoded, and has to be escaped again in the srcUri
  // of the next packet. Stored in escaped form it would come out escaped twice.
  Inject(&a_, "<packet srcUri=\"cmcp:b\" dstUri=\"cmcp:a;tag=x&quot;9\" version=\"2\"/>");
  EXPECT_EQ(log_.Texts(norv::log::INFO),
            std::vector<std::string>{"CvlProtocolStack: cmcp:b thinks my uri is cmcp:a;tag=x\"9"});
  // Only what follows the base may differ: cmcp:a;tag=... extends the stack's own URI, while
  // cmcp:evil replaces it.
  Inject(&a_, "<packet srcUri=\"cmcp:b\" dstUri=\"cmcp:evil\" version=\"2\"/>");
  EXPECT_EQ(log_.Count("cmcp:b sent packet for cmcp:evil. Keeping my uri.", norv::log::WARN), 1);
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  ASSERT_EQ(a_.packets.size(), 1u);
  EXPECT_EQ(a_.packets[0],
            "<packet srcUri=\"cmcp:a;tag=x&quot;9\" dstUri=\"cmcp:b\" version=\"2\">"
            "<request transactionId=\"1\"><c/></request></packet>");
  ASSERT_TRUE(CvlRemoteEntityAppendToLocalUri(remote, ";x=1"));
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  // The first 49 characters end right after the opening quote of dstUri, so they cover the whole
  // local URI: the adopted tag with the appended part behind it.
  EXPECT_EQ(a_.packets[1].substr(0, 49), "<packet srcUri=\"cmcp:a;tag=x&quot;9;x=1\" dstUri=\"");
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, APacketReachesTheRemoteItAddressesOnlyThroughThatRemotesTunnel) {
  Build();
  a_.wired = false;
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(&a_.stack, "cmcp:b;tag=1", &a_);
  ASSERT_NE(remote, nullptr);
  // Makes the local URI unique to this remote, so a packet's dstUri alone can point to it.
  ASSERT_TRUE(CvlRemoteEntityAppendToLocalUri(remote, ";tag=L"));
  // The peer answers under a name of its own choosing.
  const std::string request =
      "<packet srcUri=\"cmcp:b-as-it-names-itself\" dstUri=\"cmcp:a;tag=L\" version=\"2\">"
      "<request transactionId=\"7\"><c/></request></packet>";
  Inject(&a_, request);
  Settle();
  EXPECT_EQ(a_.requests.size(), 1u);
  EXPECT_EQ(CvlProtocolStackFindRemote(&a_.stack, "cmcp:b-as-it-names-itself"), nullptr)
      << "no second remote for the same peer";
  ASSERT_FALSE(a_.packets.empty());
  // The answer uses the name a chose for the remote, not the one the peer gave itself.
  EXPECT_NE(a_.packets.back().find("dstUri=\"cmcp:b;tag=1\""), std::string::npos) << a_.packets.back();
  // The same words on another tunnel are another peer's, answered there.
  b_.wired = false;
  const size_t before = a_.packets.size();
  // Still a's stack, but with &b_ as the tunnel. The remote made for it gets a tunnel on Side b_,
  // so a's answer turns up in b_.packets.
  CvlProtocolStackProcessPacketFromTunnel(&a_.stack, request.data(), request.size(), &b_);
  Settle();
  EXPECT_EQ(a_.requests.size(), 2u);
  EXPECT_EQ(a_.packets.size(), before) << "nothing went out through the first tunnel";
  ASSERT_FALSE(b_.packets.empty());
  EXPECT_NE(b_.packets.back().find("dstUri=\"cmcp:b-as-it-names-itself\""), std::string::npos) << b_.packets.back();
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, APeerNamingARemoteOfAnotherTunnelReachesNothingOfIt) {
  Build();
  a_.wired = false;
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(&a_.stack, "cmcp:b;tag=1", &a_);
  ASSERT_NE(remote, nullptr);
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  ASSERT_EQ(a_.packets.size(), 1u);
  // Another tunnel's peer takes that remote's name but addresses no local
  // URI of its own tunnel: neither its response nor its request may reach
  // the remote, nor may anything go back through the remote's tunnel.
  b_.wired = false;
  const std::string forged =
      "<packet srcUri=\"cmcp:b;tag=1\" dstUri=\"cmcp:a\" version=\"2\">"
      "<response transactionId=\"1\"><forged/></response><request transactionId=\"9\"><c/></request></packet>";
  // The srcUri matches the remote but the tunnel does not, so the packet is dropped whole: request
  // 1 stays pending and request 9 is not passed on.
  CvlProtocolStackProcessPacketFromTunnel(&a_.stack, forged.data(), forged.size(), &b_);
  Settle();
  EXPECT_TRUE(completion_.Results().empty()) << "the other tunnel's response completed the request";
  EXPECT_TRUE(a_.requests.empty());
  EXPECT_EQ(a_.packets.size(), 1u) << "something went out through the remote's tunnel";
  EXPECT_EQ(log_.Count("Dropping a packet from another tunnel for cmcp:b;tag=1", norv::log::WARN), 1);
  // Its own tunnel still reaches it.
  const std::string answer =
      "<packet srcUri=\"cmcp:b;tag=1\" dstUri=\"cmcp:a\" version=\"2\"><response transactionId=\"1\"><ok/></response>"
      "</packet>";
  // The same names through the right tunnel complete request 1, which also shows that the dropped
  // packet left the transaction as it was.
  Inject(&a_, answer);
  Settle();
  EXPECT_EQ(completion_.Results(), std::vector<std::string>{"<ok/>"});
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, AnUntaggedLocalUriSharedByRemotesLeavesThePacketToItsSender) {
  Build();
  a_.wired = false;
  // Both remotes have plain cmcp:a as their local URI, so dstUri cannot tell them apart and srcUri
  // has to decide.
  CvlRemoteEntity* first = CvlProtocolStackGetRemoteByTunnel(&a_.stack, "cmcp:one", &a_);
  CvlRemoteEntity* second = CvlProtocolStackGetRemoteByTunnel(&a_.stack, "cmcp:two", &a_);
  ASSERT_TRUE(first && second);
  for (const std::string sender : {"one", "two"}) {
    // Both senders use id 1. Ids count per remote, so the second is not taken for a repeat of the
    // first.
    Inject(&a_, "<packet srcUri=\"cmcp:" + sender + "\" dstUri=\"cmcp:a\" version=\"2\">"
                "<request transactionId=\"1\"><c/></request></packet>");
    Settle();
    ASSERT_FALSE(a_.packets.empty());
    EXPECT_NE(a_.packets.back().find("dstUri=\"cmcp:" + sender + "\""), std::string::npos) << a_.packets.back();
  }
  CvlRemoteEntityRemoveReference(first);
  CvlRemoteEntityRemoveReference(second);
}

TEST_F(CvlProtocolStackTunnelTest, TheStatisticsBlockIsExactAndBounded) {
  Build();
  CvlRemoteEntity* remote = RemoteOfA();
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  Settle();
  log_.Clear();
  CvlRemoteEntityLogStatistics(remote);
  // b's remote of a logs its own block when the deletion thread frees it,
  // which may fall after the clear.
  const auto blocksOf = [this](const std::string& uri) {
    std::vector<std::string> blocks;
    for (const std::string& text : log_.Texts(norv::log::INFO)) {
      // Compares at most 20 characters of the URI, since a long one is shortened in the block. For
      // a short one the caller adds the newline, so cmcp:b does not also match a longer name that
      // begins the same way.
      if (text.rfind("CvlProtocolStackStats: \nEntity: " + uri.substr(0, 20), 0) == 0) blocks.push_back(text);
    }
    return blocks;
  };
  // The response time is 0 because the manual clock does not move between request and response.
  EXPECT_EQ(blocksOf("cmcp:b\n"),
            std::vector<std::string>{"CvlProtocolStackStats: \n"
                                     "Entity: cmcp:b\n"
                                     "Connections/Failures                 0          0\n"
                                     "Requests Sent                        1\n"
                                     "    Resent/Total Resends             0          0\n"
                                     "    Send Failures                    0\n"
                                     "    Got Response/Timed Out           1          0\n"
                                     "    Response Time Avg/Dev            0          0 ms\n"
                                     "Requests Received                    0\n"
                                     "    Ignored/No App Response          0          0\n"
                                     "Responses Sent                       0\n"
                                     "    Resent/Total Resends             0          0\n"
                                     "    Send Failures                    0\n"
                                     "    Acked/Timed Out                  0          0\n"});
  // A peer's long URI is cut to fit.
  const std::string longUri = "cmcp:" + std::string(2000, 'u');
  CvlRemoteEntity* big = CvlProtocolStackGetRemoteByTunnel(&a_.stack, longUri.c_str(), &a_);
  ASSERT_NE(big, nullptr);
  log_.Clear();
  CvlRemoteEntityLogStatistics(big);
  const auto texts = blocksOf(longUri);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_LT(texts[0].size(), 700u + std::strlen("CvlProtocolStackStats: "));
  // The last row must survive: the 2005-character URI gives way, not the table after it.
  EXPECT_NE(texts[0].find("    Acked/Timed Out                  0          0\n"), std::string::npos);
  CvlRemoteEntityRemoveReference(big);
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackTunnelTest, TheLastReferenceQueuesTheRemoteForDeletion) {
  Build();
  CvlRemoteEntity* remote = RemoteOfA();
  char line[64];
  // The address is put into text before the reference goes, as the remote may be freed at any time
  // after that.
  std::snprintf(line, sizeof line, "CvlProtocolStack: Destructing remote = %p", static_cast<void*>(remote));
  log_.Clear();
  CvlRemoteEntityRemoveReference(remote);
  // Another thread does the deletion, so the line has to be waited for.
  EXPECT_TRUE(log_.WaitFor(line));
  EXPECT_EQ(log_.Count("CvlProtocolStack: Remote <cmcp:b>: refs = 0. (-)", norv::log::DEBUG), 1);
  EXPECT_EQ(CvlProtocolStackFindRemote(&a_.stack, "cmcp:b"), nullptr);
}

TEST_F(CvlProtocolStackTunnelTest, ARemoteStillHeldAtDestructionIsReported) {
  Build();
  CvlRemoteEntity* held = RemoteOfA();
  ASSERT_NE(held, nullptr);
  // The stack counts the remote that is still referenced and reports it, but does not free it.
  CvlProtocolStackDestruct(&a_.stack);
  EXPECT_EQ(log_.Count("CvlProtocolStack: Remotes not deleted: 1", norv::log::WARN), 1);
  CvlProtocolStackDestruct(&b_.stack);
  // Both stacks are gone already, so TearDown must not destruct them again.
  built_ = false;
  // The owner's remote outlived its stack: it is the owner's to free now.
  CvlRemoteEntityDestruct(held);
  // The stack was given alloc_, so a remote it made goes back there.
  CvlFree(alloc_, held, sizeof *held);
}

TEST_F(CvlProtocolStackTunnelTest, WithoutATunnelHandlerNoRemoteIsMade) {
  // A stack of its own instead of Build, which would add a tunnel handler; built_ stays false and
  // TearDown leaves the two sides alone.
  CvlProtocolStack stack;
  ASSERT_NE(CvlProtocolStackConstruct(&stack, &loop_, nullptr, alloc_), nullptr);
  EXPECT_TRUE(CvlProtocolStackStart(&stack));
  // A second start is refused.
  EXPECT_FALSE(CvlProtocolStackStart(&stack));
  EXPECT_EQ(CvlProtocolStackGetRemoteByTunnel(&stack, "cmcp:x", nullptr), nullptr);
  EXPECT_EQ(log_.Count("CvlProtocolStack: Cannot create remote: Tunnel mode not configured", norv::log::ERROR), 1);
  CvlProtocolStackDestruct(&stack);
}

TEST_F(CvlProtocolStackTunnelTest, ATunnelMayReportItsSendAfterTheRemoteWent) {
  Build();
  // The tunnel accepts the packet but its report stays parked, so the stack still waits for it
  // when the remote goes.
  a_.hold = true;
  CvlRemoteEntity* remote = RemoteOfA();
  char line[64];
  std::snprintf(line, sizeof line, "CvlProtocolStack: Destructing remote = %p", static_cast<void*>(remote));
  ASSERT_NE(Request(remote, "<c/>"), nullptr);
  CvlRemoteEntityRemoveReference(remote);
  // Ends the request with null. Its transaction was the last holder of the remote, which is now
  // queued for deletion.
  CvlProtocolStackStop(&a_.stack);
  EXPECT_EQ(completion_.Results(), std::vector<std::string>{"(null)"});
  ASSERT_TRUE(log_.WaitFor(line));
  // The packet's transactions come back to a remote that no longer exists.
  for (Delivery* d : a_.parked) {
    // Keeps the packet from b, so that only the late report is played.
    d->to = nullptr;
    Deliver(d);
  }
  // The late report does not complete the request a second time.
  EXPECT_EQ(completion_.Results().size(), 1u);
}

TEST_F(CvlProtocolStackTunnelTest, StoppingCompletesWhatIsStillPending) {
  params_.sendDelay = 20 * kMs;
  Build();
  b_.answer = false;
  CvlRemoteEntity* remote = RemoteOfA();
  // All three wait in one packet, since the clock does not move.
  for (int i = 0; i < 3; ++i) ASSERT_NE(Request(remote, "<c/>"), nullptr);
  CvlRemoteEntityRemoveReference(remote);
  CvlProtocolStackStop(&a_.stack);
  // The results are there as soon as Stop returns, without a Settle.
  EXPECT_EQ(completion_.Results(), (std::vector<std::string>{"(null)", "(null)", "(null)"}));
  EXPECT_EQ(a_.packets.size(), 1u) << "the pending packet left before the stop";
  Settle();
  // b did receive the three requests from the last packet. Answering each with null ends the
  // transactions b still holds open.
  for (auto& h : b_.held) CvlRemoteEntitySendResponse(h.first, nullptr, h.second);
}

}  // namespace
