// The SCIP signalling stack on 127.0.0.1 over the kit's TCP transport: its
// listeners (and the CMCP tunnel on the first), a port already taken, and
// the remotes that SCIP URIs resolve to.

#include "conference/CvlScipSignalingStack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conference/CvlPacket.h"
#include "conference/CuttingRelay.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/SocketPort.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipIncomingPublication.h"
#include "conference/CvlScipIncomingSubscription.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlSignalingPublication.h"
#include "conference/CvlSignalingPublicationHandler.h"
#include "conference/CvlSignalingSubscription.h"
#include "conference/CvlSignalingStack.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/media/CvlPresence.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "kit/KitWait.h"
#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"
#include "support/LogCapture.h"

namespace {

// Gives each test one stack on its own socket and timer loop, with the TCP transport registered in
// the default manager. The stack is constructed but not started, because listeners can be added
// only while it is stopped: a test calls Listen first and CvlScipSignalingStackStart afterwards.
// The fixtures derived from this one use stack_ as the receiving peer B and add sending peers on
// the same loop.
class CvlScipSignalingStackTest : public ::testing::Test {
 protected:
  // The order matters: the transport is made on the loop, and it must be registered before any URI
  // is resolved, since "transport=TCP" is looked up by name among the registered transports. The
  // ASSERTs return from SetUp at the first failure, so that no later step builds on one that
  // failed.
  void SetUp() override {
    ASSERT_TRUE(CvlScipSignalingStackInitialize());
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr), nullptr);
    tcp_ = CvlTcpTransportCreate(&loop_, nullptr);
    ASSERT_TRUE(CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), tcp_));
    ASSERT_NE(CvlScipSignalingStackConstruct(&stack_, &loop_, nullptr), nullptr);
  }
  void TearDown() override {
    // The stack goes while its loop runs, as in the client: a remote whose
    // last reference went may still be being destroyed on the stack's own
    // thread, which unwatches its sockets; the stack's end waits for that.
    CvlScipSignalingStackDestruct(&stack_);
    CvlSocketTimerLoopDestruct(&loop_);
    // The transport leaves the default manager before it is destroyed. Otherwise the manager would
    // still hand out a pointer to freed memory when the next test resolves a TCP URI.
    CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), tcp_);
    CvlTcpTransportDestroy(tcp_);
    CvlScipSignalingStackUninitialize();
  }

  // Listens on 127.0.0.1:port for "scip:[user@]127.0.0.1[:port];transport=TCP".
  bool Listen(CvlScipSignalingStack* stack, uint16_t port, const char* user = nullptr, const char* token = nullptr) {
    CvlUri uri;
    CvlUriConstructScip(&uri, user, "127.0.0.1", port, "TCP", nullptr);
    if (token) CvlUriAddParameter(&uri, "norv-token", token);
    CvlTransportAddress local;
    CvlTransportAddressConstructFromText(&local, tcp_, ("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
    const bool ok = CvlScipSignalingStackAddListener(stack, &uri, &local);
    // Both arguments stay the property of this method and are destructed whether or not the
    // listener was added.
    CvlTransportAddressDestruct(&local);
    CvlUriDestruct(&uri);
    return ok;
  }
  // Reads the bound port back from the socket of the engine at the front of the list. At least one
  // Listen on stack_ must have succeeded before: the macro only turns a list node into the engine
  // around it, and an empty list has no such node.
  uint16_t FirstPort() {
    CvlStackEngine* engine = CVL_LIST_ENTRY(CvlListFront(&stack_.protocolStack.engines), CvlStackEngine, node);
    return PortOf(engine->socket);
  }

  // Before the loop's thread: the log engine is made while nothing logs.
  testsupport::LogCapture log_;
  CvlSocketTimerLoop loop_;
  // Owned by the fixture, from SetUp to TearDown. Listen passes it for each stack it is given, so
  // the further stacks that tests construct share this one transport.
  CvlTransport* tcp_ = nullptr;
  CvlScipSignalingStack stack_;
};

// Two listeners on ports of the system's choice give two listener URIs but one CMCP tunnel. A
// second stack then tries the first one's port, and the last part follows the CMCP side through a
// start and a stop of the stack.
TEST_F(CvlScipSignalingStackTest, TheFirstListenerIsTheTunnelAndATakenPortIsRefused) {
  testsupport::LogCapture& log = log_;
  log.handler().Clear();
  ASSERT_TRUE(Listen(&stack_, 0));
  const uint16_t port = FirstPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(Listen(&stack_, 0));
  EXPECT_TRUE(log.handler().Contains("CvlScipSignaling: Added listener: scip:127.0.0.1;transport=TCP", norv::log::INFO))
      << log.handler().Dump();
  EXPECT_EQ(CvlCmcpSignalingStackTunnels(&stack_.cmcp), std::vector<std::string>{"scip:127.0.0.1;transport=TCP"});
  EXPECT_EQ(CvlVector_CvlUriSize(&stack_.listenerUris), 2u);

  // A separate stack on the same loop, so that the refusal comes from the port being taken on the
  // machine and not from anything stack_ keeps about its own listeners.
  CvlScipSignalingStack other;
  ASSERT_NE(CvlScipSignalingStackConstruct(&other, &loop_, nullptr), nullptr);
  EXPECT_FALSE(Listen(&other, port));
  EXPECT_TRUE(log.handler().Contains("CvlScipSignaling: Could not bind to SCIP signaling address 127.0.0.1:" +
                                         std::to_string(port) + ". (Port in use?)",
                                     norv::log::ERROR))
      << log.handler().Dump();
  // The tunnel comes with the first listener that is really added; a failed bind must not leave
  // one behind.
  EXPECT_TRUE(CvlCmcpSignalingStackTunnels(&other.cmcp).empty());
  CvlScipSignalingStackDestruct(&other);

  ASSERT_TRUE(CvlScipSignalingStackStart(&stack_));
  EXPECT_TRUE(CvlCmcpSignalingStackIsStarted(&stack_.cmcp));
  // Start reports false on a stack that already runs, and the CMCP side stays as the first start
  // left it until the stop below.
  EXPECT_FALSE(CvlScipSignalingStackStart(&stack_));
  EXPECT_FALSE(Listen(&stack_, 0)) << "no listener while started";
  CvlScipSignalingStackStop(&stack_);
  EXPECT_FALSE(CvlCmcpSignalingStackIsStarted(&stack_.cmcp));
}

// Each refused URI must give a null remote, its own error line and no entry in the remotes table.
// After that, two users at the same host and port must give one and the same remote.
TEST_F(CvlScipSignalingStackTest, OnlySipUrisWithAKnownTransportResolveAndTheUserPartIsNoPartOfTheKey) {
  ASSERT_TRUE(Listen(&stack_, 0));
  ASSERT_TRUE(CvlScipSignalingStackStart(&stack_));
  // Each row breaks one condition: the scheme, a missing transport, an unregistered one, and one
  // that differs only in case. The last shows that names are compared exactly, as "tcp" is refused
  // while "TCP" is registered.
  const struct {
    const char* uri;
    const char* logged;
  } refused[] = {
      {"sip:bob@127.0.0.1:5060;transport=TCP", "CvlScipSignaling: Invalid URI. Not SCIP"},
      {"scip:bob@127.0.0.1:5060", "CvlScipSignaling: URI does not specify a transport"},
      {"scip:bob@127.0.0.1:5060;transport=SCTP", "CvlScipSignaling: No transport registered for SCTP"},
      {"scip:bob@127.0.0.1:5060;transport=tcp", "CvlScipSignaling: No transport registered for tcp"},
  };
  for (const auto& r : refused) {
    testsupport::LogCapture& log = log_;
  // Cleared for each URI, so that a matching line can only come from the lookup that follows.
  log.handler().Clear();
    CvlUri uri;
    ASSERT_TRUE(CvlUriParse(r.uri, &uri, nullptr)) << r.uri;
    EXPECT_EQ(CvlScipSignalingStackGetRemoteByUri(&stack_, &uri), nullptr) << r.uri;
    EXPECT_TRUE(log.handler().Contains(r.logged, norv::log::ERROR)) << log.handler().Dump();
    CvlUriDestruct(&uri);
  }
  EXPECT_EQ(CvlHashMapSize(&stack_.protocolStack.remotes), 0u);

  CvlUri bob, carol;
  ASSERT_TRUE(CvlUriParse("scip:bob@127.0.0.1:5060;transport=TCP", &bob, nullptr));
  ASSERT_TRUE(CvlUriParse("scip:carol@127.0.0.1:5060;transport=TCP", &carol, nullptr));
  CvlRemoteEntity* first = CvlScipSignalingStackGetRemoteByUri(&stack_, &bob);
  CvlRemoteEntity* second = CvlScipSignalingStackGetRemoteByUri(&stack_, &carol);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(CvlStringCStr(&first->uri), "scip:127.0.0.1:5060;transport=TCP");
  // Each successful lookup gave a reference of its own, so two are dropped although both pointers
  // are equal.
  CvlRemoteEntityRemoveReference(first);
  CvlRemoteEntityRemoveReference(second);
  CvlUriDestruct(&bob);
  CvlUriDestruct(&carol);
  CvlScipSignalingStackStop(&stack_);
}

// Calls the logging function directly with parsed documents, so no connection is needed. The codes
// 299 and 300 sit on both sides of the border: a 2xx is logged as INFO, a higher one as ERROR,
// even where the code itself has no known text and reads "Unknown error".
TEST_F(CvlScipSignalingStackTest, RepliesAreLoggedByTheirCodesClassAndAMismatchByBothVersions) {
  CvlScipReplies* replies = CvlScipRepliesParseCStr(
      "<replies version=\"1\"><from>f</from><reply result=\"299\"><dialogId><local>1</local></dialogId></reply>"
      "<reply result=\"300\"><dialogId><local>1</local></dialogId></reply><reply result=\"404\"><dialogId>"
      "<local>1</local></dialogId></reply></replies>",
      CvlAllocatorDefault());
  ASSERT_NE(replies, nullptr);
  log_.handler().Clear();
  // One document with three replies gives three lines, in document order, each with the request
  // number 9 and the command name passed in here.
  CvlScipSignalingStackLogReplies_(replies, "<---", 9, "sessionTerminate");
  CvlScipRepliesDelete(replies);
  EXPECT_EQ(log_.handler().TakeLines(),
            (std::vector<std::string>{"INFO CvlScipSignaling: <--- Response 9 <sessionTerminate>: Unknown error",
                                      "ERROR CvlScipSignaling: <--- Response 9 <sessionTerminate>: Unknown error",
                                      "ERROR CvlScipSignaling: <--- Response 9 <sessionTerminate>: Unknown dialog"}));
  // A document that carries a version mismatch gives a single line naming this side's version, 1,
  // and the peer's, 3, and no response line. The comparison below also counts on TakeLines having
  // emptied the capture after the first document.
  replies = CvlScipRepliesParseCStr(
      "<replies version=\"1\"><from>scip:b@h</from><verMis id=\"scip\" currentVersion=\"3\"/></replies>",
      CvlAllocatorDefault());
  ASSERT_NE(replies, nullptr);
  CvlScipSignalingStackLogReplies_(replies, "<---", 9, "sessionInitiate");
  CvlScipRepliesDelete(replies);
  EXPECT_EQ(log_.handler().TakeLines(),
            std::vector<std::string>{"ERROR CvlScipSignaling: Version mismatch: Local = 1, scip:b@h = 3"});
}

// A dialog kind of the tests: it answers each command with `answer` and
// keeps what it was sent and the replies its own commands got.
struct TestDialog {
  CvlReferenceCount refs;  // first: the header's address is the dialog's
  // The part the stack knows: its table, its factories and its callbacks pass this address around.
  // It is not the first member, so getting back to the dialog takes Of and not a plain cast.
  CvlScipDialog head;
  // Guards received and replies, which the stack's callbacks append to while the test's thread
  // reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> received;     // body kinds of the commands it took
  std::vector<std::string> replies;   // "result local remote", "none" or "bogus"
  // The result that Process puts in each reply. The tests leave it at its default, so a command
  // that reaches a TestDialog with Process is answered 200.
  int32_t answer = CVLSCIP_OK;

  // Runs when the last reference goes, whoever held it: the test, the stack's table or a pending
  // request. The cast is valid only while refs is the first member. The head is destructed by hand
  // because it is a C structure that delete would not clean up.
  static void Destroy(CvlReferenceCount* refs) {
    auto* d = reinterpret_cast<TestDialog*>(refs);
    CvlScipDialogDestruct(&d->head);
    delete d;
  }
  // Records the body kind of a command and fills in the reply the stack handed over. It is called
  // for the command that opens a dialog as well as for later ones, so after an initiate and an
  // update received holds both kinds in that order.
  static void Process(CvlScipDialog* head, const char*, const CvlScipCommand* command, CvlScipReply* reply) {
    TestDialog* d = Of(head);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->received.push_back(CvlScipCommandBodyGetType(CvlScipCommandGetBody(command)));
    CvlScipReplySetResult(reply, d->answer);
    d->changed.notify_all();
  }
  // Turns the end of a request into one string. A reply from local dialog 5 and remote dialog 2
  // gives "200 5 2", and one without a remote number gives "501 5 -". Without a reply it is "none"
  // when the flag says no response came, and "bogus" when the flag is missing, a state no test
  // expects.
  static void Completed(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*, bool noResponse, void*) {
    TestDialog* d = Of(head);
    std::string what = noResponse ? "none" : "bogus";
    if (reply) {
      const CvlProtocolDialogId* id = CvlScipReplyGetDialogId(reply);
      const uint32_t* remote = CvlProtocolDialogIdGetRemote(id);
      what = std::to_string(reply->result) + " " + std::to_string(id->local) + " " +
             (remote ? std::to_string(*remote) : "-");
      // Only a 200 teaches the peer's number; a 404 repeats a number that leads nowhere. It is
      // learned before the reply is recorded below, so a test woken by WaitForReply can at once
      // send a command that needs the number.
      if (reply->result == CVLSCIP_OK && remote) CvlScipDialogLearnRemoteId(head, *remote);
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    d->replies.push_back(what);
    d->changed.notify_all();
  }
  // Steps back from the head to the start of the dialog by the head's offset. It holds only for
  // heads that lie inside a TestDialog.
  static TestDialog* Of(CvlScipDialog* head) {
    return reinterpret_cast<TestDialog*>(reinterpret_cast<char*>(head) - offsetof(TestDialog, head));
  }

  // A new dialog of stack in its table, with one reference for the caller.
  static TestDialog* Create(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const CvlScipDialogOps* ops) {
    auto* d = new TestDialog;
    CvlReferenceCountConstruct(&d->refs, Destroy);
    // The local number is drawn from the stack and is what the peer sends back as the remote one.
    // The dialog takes its own hold on the remote, so callers drop theirs right after Create.
    CvlScipDialogConstruct(&d->head, stack, CvlScipSignalingStackNextDialogNumber(stack), remote, &d->refs, ops);
    // The table takes a reference besides the caller's, so a fresh dialog counts two. When the
    // insertion fails, the release drops the only one and destroys the dialog, and the caller gets
    // NULL.
    if (!CvlScipSignalingStackInsertDialog(stack, &d->head)) {
      CvlScipDialogRelease(&d->head);
      return nullptr;
    }
    return d;
  }

  // Waits until at least count replies have come since the dialog was made and returns the one at
  // that place, counted from 1. A test that has read the first reply therefore asks for 2 next.
  // "hung" is returned instead of blocking for good, so the comparison in the test fails with a
  // readable text.
  std::string WaitForReply(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, testsupport::kHangLimit, [&] { return replies.size() >= count; })) return "hung";
    return replies[count - 1];
  }
  // Returns a copy, because a callback may append while the caller compares. It does not wait: the
  // test first waits for the reply, or polls.
  std::vector<uint32_t> Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

// Answers commands through Process, with nothing in the second slot.
const CvlScipDialogOps kAnswering = {TestDialog::Process, nullptr};
// Without Process, a dialog takes only the command that opened it. The stack refuses a later one
// by itself, with 402 for a second publish.
const CvlScipDialogOps kSilent = {nullptr, nullptr};

// The dialogs a peer made for incoming commands.
struct Incoming {
  // Guards dialogs: the factories run for incoming commands while the test's thread looks dialogs
  // up or releases them.
  std::mutex mutex;
  std::vector<TestDialog*> dialogs;  // one reference each
  // Called by the stack for an incoming command that opens a session. The user pointer is the
  // Incoming given with the factories, and a NULL result passes a failed insertion on to the
  // stack.
  static CvlScipDialog* Session(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const CvlScipCommand*,
                                void* user) {
    return static_cast<Incoming*>(user)->Keep(TestDialog::Create(stack, remote, &kAnswering));
  }
  static CvlScipDialog* Publication(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const CvlScipCommand*,
                                    void* user) {
    return static_cast<Incoming*>(user)->Keep(TestDialog::Create(stack, remote, &kSilent));
  }
  // Two references are in play besides the table's: the one from Create goes to the stack with the
  // returned head, and the one added here belongs to the vector. Without the second, the pointers
  // that At returns could dangle once the stack lets a dialog go.
  CvlScipDialog* Keep(TestDialog* d) {
    if (!d) return nullptr;
    CvlScipDialogAddReference(&d->head);
    std::lock_guard<std::mutex> lock(mutex);
    dialogs.push_back(d);
    return &d->head;
  }
  // Gives NULL for a dialog that has not been made yet. In the exchange tests index 0 is the
  // session that SetUp opened, so a test finds its own first dialog at index 1.
  TestDialog* At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return i < dialogs.size() ? dialogs[i] : nullptr;
  }
  void ReleaseAll() {
    std::vector<TestDialog*> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The list is emptied under the lock but the dialogs are released outside it, as a release
      // may destroy a dialog and that should not run while the factories' mutex is held.
      taken.swap(dialogs);
    }
    for (TestDialog* d : taken) CvlScipDialogRelease(&d->head);
  }
};

// Sends an initiate to a port that refuses connections and expects the completion callback to run
// with the no-response flag and without a reply. It also checks that the failed request gives its
// reference on the dialog back.
TEST_F(CvlScipSignalingStackTest, ACommandNobodyReceivesCompletesWithTheNoResponseFlag) {
  ASSERT_TRUE(Listen(&stack_, 0, "a"));
  ASSERT_TRUE(CvlScipSignalingStackStart(&stack_));
  // A port nothing listens on: the connection is refused.
  CvlTransportAddress probe;
  ASSERT_TRUE(CvlTransportAddressConstructFromText(&probe, tcp_, "127.0.0.1:0", nullptr));
  // Opening a socket on port 0 makes the system pick a free number. The socket is closed again
  // once the number is read, which leaves a port without a listener.
  CvlSocket* closed = tcp_->ops->createSocket(tcp_, &probe);
  CvlTransportAddressDestruct(&probe);
  ASSERT_NE(closed, nullptr);
  const uint16_t port = PortOf(closed);
  tcp_->ops->destroySocket(tcp_, closed);
  CvlUri uri;
  CvlUriConstructScip(&uri, "nobody", "127.0.0.1", port, "TCP", nullptr);
  CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(&stack_, &uri);
  CvlUriDestruct(&uri);
  ASSERT_NE(remote, nullptr);
  TestDialog* d = TestDialog::Create(&stack_, remote, &kAnswering);
  // The dialog keeps its own reference on the remote, so the one from the lookup can go before the
  // command is sent.
  CvlRemoteEntityRemoveReference(remote);
  CvlScipSessionInitiate init;
  CvlScipSessionInitiateConstructCStr(&init, "A", nullptr);
  CvlScipCommandBody body;
  CvlScipCommandBodyConstructSessionInitiate(&body, &init, nullptr);
  CvlScipSessionInitiateDestruct(&init);
  ASSERT_NE(CvlScipDialogSendCommand(&d->head, &body, TestDialog::Completed, nullptr), nullptr);
  // The body belongs to the test, also after a successful send, and is destructed while the
  // request is still under way.
  CvlScipCommandBodyDestruct(&body);
  EXPECT_EQ(d->WaitForReply(1), "none");
  EXPECT_TRUE(log_.handler().WaitFor("CvlScipSignaling: No response received for sessionInitiate. (Request 1)"))
      << log_.handler().Dump();
  // Only the caller's and the table's references are left: the request's went.
  EXPECT_TRUE(KitWaitUntil([&] { return CvlReferenceCountGet(&d->refs) == 2; }));
  // Drops the table's reference and leaves the test's own, which the next line gives up. That one
  // is the last, so the dialog is destroyed while the stack and the remote it points to still
  // exist.
  CvlScipSignalingStackRemoveDialog(&stack_, &d->head);
  CvlScipDialogRelease(&d->head);
  CvlScipSignalingStackStop(&stack_);
}

// Raw request bodies from A's protocol stack to B.
struct RawAnswer {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::string body;  // "(none)" when no response came
  // The completion callback of a raw request. A null response means the request ended without an
  // answer, for instance because the stack was stopped. It may run that late, so the RawAnswer
  // must live until the sending stack has stopped.
  static void Record(CvlTransaction*, const CvlResponse* response, void* self) {
    auto* r = static_cast<RawAnswer*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->body = response ? CvlStringCStr(&response->unparsed) : "(none)";
    r->done = true;
    r->changed.notify_all();
  }
  // Returns the body once Record has run, or "hung" when the limit passes first. It is meant for
  // requests that get an answer, as a declined one ends only with its time-out or a stop.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testsupport::kHangLimit, [&] { return done; }) ? body : "hung";
  }
};

// Three stacks on 127.0.0.1: A and C send to B.
class CvlScipExchangeTest : public CvlScipSignalingStackTest {
 protected:
  // Builds on the base fixture, whose stack_ becomes B. The listeners come before the starts
  // because a started stack takes none, and B's port is read before any dialog, since Dialog
  // builds its URI from it.
  void SetUp() override {
    CvlScipSignalingStackTest::SetUp();
    ASSERT_TRUE(Listen(&stack_, 0, "b"));
    bPort_ = FirstPort();
    for (auto [peer, user] : {std::pair<CvlScipSignalingStack*, const char*>{&a_, "a"}, {&c_, "c"}}) {
      ASSERT_NE(CvlScipSignalingStackConstruct(peer, &loop_, nullptr), nullptr);
      // Only A's URI carries a token. That gives the logging test a secret to search for, while C
      // stays a plain second peer.
      ASSERT_TRUE(Listen(peer, 0, user, peer == &a_ ? "s3cr3t" : nullptr));
    }
    // The slots are session, subscription and publication, then the pointer handed to each of
    // them. Subscriptions have no factory here, so a subscribe is answered 501 until a derived
    // fixture sets one.
    CvlScipDialogFactories factories{Incoming::Session, nullptr, Incoming::Publication, &incoming_, nullptr, nullptr};
    CvlScipSignalingStackSetDialogFactories(&stack_, &factories);
    for (CvlScipSignalingStack* peer : {&a_, &stack_, &c_}) ASSERT_TRUE(CvlScipSignalingStackStart(peer));
    // A running session, as a real peer has: B keeps A's remote, and with it
    // the connection later requests arrive on.
    TestDialog* anchor = Dialog(&a_);
    // This session uses up the first numbers: it is B's dialog 1, entry 0 of incoming_ and A's
    // request 1. Tests therefore expect 2 for their first dialog on B and their first request, and
    // a dialog count on B that starts at 1.
    ASSERT_TRUE(Send(anchor, CVLSCIPCOMMANDBODY_sessionInitiate));
    ASSERT_EQ(anchor->WaitForReply(1).substr(0, 3), "200");
  }
  void TearDown() override {
    // The dialogs go before the stacks whose remotes they hold.
    for (CvlScipSignalingStack* peer : {&a_, &c_}) CvlScipSignalingStackStop(peer);
    // All three stacks are stopped before any dialog is released. A stop ends pending requests,
    // and their completions still record into the dialogs, publishers and raw answers, which must
    // exist until then.
    CvlScipSignalingStackStop(&stack_);
    for (TestDialog* d : mine_) CvlScipDialogRelease(&d->head);
    incoming_.ReleaseAll();
    for (CvlScipSignalingStack* peer : {&a_, &c_}) CvlScipSignalingStackDestruct(peer);
    // Comes last because it ends the loop on which A and C also run, so both must be destructed
    // before it.
    CvlScipSignalingStackTest::TearDown();
  }

  // A dialog of `from` towards B.
  TestDialog* Dialog(CvlScipSignalingStack* from) {
    CvlUri uri;
    CvlUriConstructScip(&uri, "bob", "127.0.0.1", bPort_, "TCP", nullptr);
    CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(from, &uri);
    CvlUriDestruct(&uri);
    // An EXPECT, because an ASSERT returns without a value and cannot be used in a function that
    // returns a pointer.
    EXPECT_NE(remote, nullptr);
    TestDialog* d = TestDialog::Create(from, remote, &kAnswering);
    CvlRemoteEntityRemoveReference(remote);
    CvlScipSignalingStackRemoveDialog(from, &d->head);  // outgoing only: nothing reaches it by number
    // Keeps the reference that Create gave, now the only one left, as the table's went with the
    // removal above. Tests use the pointer freely and do not release it; TearDown does.
    mine_.push_back(d);
    return d;
  }
  // Builds a small valid body of the given kind and sends it with TestDialog::Completed, so the
  // result shows up in WaitForReply. It returns false when the dialog refuses to send, in which
  // case no reply follows. The inner structures are destructed as soon as the body has been built
  // from them.
  static bool Send(TestDialog* d, uint32_t kind) {
    CvlScipCommandBody body;
    bool built = false;
    switch (kind) {
      case CVLSCIPCOMMANDBODY_sessionInitiate: {
        CvlScipSessionInitiate x;
        CvlScipSessionInitiateConstructCStr(&x, "A", nullptr);
        built = CvlScipCommandBodyConstructSessionInitiate(&body, &x, nullptr);
        CvlScipSessionInitiateDestruct(&x);
        break;
      }
      case CVLSCIPCOMMANDBODY_publish: {
        CvlScipPublish x;
        CvlScipPublishConstruct(&x, nullptr);
        built = CvlScipCommandBodyConstructPublish(&body, &x, nullptr);
        CvlScipPublishDestruct(&x);
        break;
      }
      case CVLSCIPCOMMANDBODY_subscribe: {
        const char* const resources[] = {"r:1"};
        CvlScipSubscribe x;
        // The same resource and package as in the Unsubscribe helper further down; a handler that
        // records its calls shows them as "subscribed a pkg r:1" for A.
        CvlScipSubscribeConstructCStr(&x, resources, 1, "pkg", 60, nullptr);
        built = CvlScipCommandBodyConstructSubscribe(&body, &x, nullptr);
        CvlScipSubscribeDestruct(&x);
        break;
      }
      // Any kind that is not listed above is sent as a sessionUpdate, not only the update itself.
      // A new kind needs its own case, or tests would send the wrong command without noticing.
      default: {
        CvlScipSessionUpdate x;
        CvlScipSessionUpdateConstruct(&x, nullptr);
        built = CvlScipCommandBodyConstructSessionUpdate(&body, &x, nullptr);
        CvlScipSessionUpdateDestruct(&x);
      }
    }
    EXPECT_TRUE(built);
    CvlTransaction* sent = CvlScipDialogSendCommand(&d->head, &body, TestDialog::Completed, nullptr);
    // Needed on both paths: the body stays with the caller whether the command was sent or
    // refused.
    CvlScipCommandBodyDestruct(&body);
    return sent != nullptr;
  }

  // A and C, the sending peers; B is the inherited stack_. C exists so that a test can speak to
  // B's dialogs from a peer they do not belong to.
  CvlScipSignalingStack a_, c_;
  uint16_t bPort_ = 0;
  std::deque<RawAnswer> raw_;  // outlive the stacks: a stop ends what is pending
  // Handed to B's factories by address, so it must stay in place until B has stopped.
  Incoming incoming_;
  // One reference for each dialog, released in TearDown. A test that creates a dialog without the
  // Dialog helper adds it here to have it released too.
  std::vector<TestDialog*> mine_;
};

// Follows the dialog numbers through an initiate and an update. A's local number goes out, B's 2
// comes back and is learned, and the update then carries both and reaches the same dialog on B.
TEST_F(CvlScipExchangeTest, AnInitiateOpensADialogWhoseNumbersLaterCommandsCarry) {
  testsupport::LogCapture& log = log_;
  log.handler().Clear();
  TestDialog* d = Dialog(&a_);
  const std::string local = std::to_string(d->head.localId);
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_sessionInitiate));
  // B's number is 2 because the session from SetUp already took 1.
  EXPECT_EQ(d->WaitForReply(1), "200 " + local + " 2");
  EXPECT_EQ(CvlScipDialogGetRemoteId(&d->head), 2u);
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_sessionUpdate));
  EXPECT_EQ(d->WaitForReply(2), "200 " + local + " 2");
  // Entry 0 is the session from SetUp, so this is the dialog that B made for the initiate above.
  TestDialog* theirs = incoming_.At(1);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->Received(), (std::vector<uint32_t>{CVLSCIPCOMMANDBODY_sessionInitiate,
                                                       CVLSCIPCOMMANDBODY_sessionUpdate}));
  // The link works both ways: B's dialog has taken A's local number as its remote one.
  EXPECT_EQ(CvlScipDialogGetRemoteId(&theirs->head), d->head.localId);
  EXPECT_TRUE(log.handler().Contains("CvlScipSignaling: ---> Request 2 <sessionInitiate>", norv::log::INFO))
      << log.handler().Dump();
  EXPECT_TRUE(log.handler().Contains("<dialogId><local>" + local + "</local><remote>2</remote></dialogId><sUpd>"))
      << log.handler().Dump();
  EXPECT_TRUE(log.handler().Contains("CvlScipSignaling: <--- Response 3 <sessionUpdate>: OK", norv::log::INFO))
      << log.handler().Dump();
  // A's URI carries its token in every document both sides log.
  EXPECT_TRUE(log.handler().Contains("<from>scip:a@127.0.0.1;transport=TCP;norv-token=***</from>", norv::log::TRACE1))
      << log.handler().Dump();
  // Looks through everything captured since the start of the test, at any level, so a token that
  // slips into just one line of either side makes it fail.
  EXPECT_FALSE(log.handler().Contains("s3cr3t")) << log.handler().Dump();
}

// Three commands with a remote number that B must not accept: one that no dialog has, one used by
// A's wrong dialog and one used by another peer. Each must get a 404 that repeats the numbers it
// came with, so the sender can match it.
TEST_F(CvlScipExchangeTest, CommandsForUnknownOrForeignDialogsAreAnswered404WithTheirOwnNumbers) {
  TestDialog* d = Dialog(&a_);
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_sessionInitiate));
  ASSERT_EQ(d->WaitForReply(1).substr(0, 3), "200");
  const uint32_t theirs = CvlScipDialogGetRemoteId(&d->head);

  // No dialog of that number.
  TestDialog* unknown = Dialog(&a_);
  // Plants a number that B never gave out. Without any remote number the dialog would refuse to
  // send an update, and the command would not get as far as B.
  CvlScipDialogLearnRemoteId(&unknown->head, 999);
  ASSERT_TRUE(Send(unknown, CVLSCIPCOMMANDBODY_sessionUpdate));
  EXPECT_EQ(unknown->WaitForReply(1), "404 " + std::to_string(unknown->head.localId) + " 999");
  // The dialog exists but talks to A's other dialog, or to another peer.
  TestDialog* sibling = Dialog(&a_);
  CvlScipDialogLearnRemoteId(&sibling->head, theirs);
  TestDialog* stranger = Dialog(&c_);
  CvlScipDialogLearnRemoteId(&stranger->head, theirs);
  // For a match B has to check the peer and the sender's local number besides its own number. The
  // sibling shares the peer and fails on the local number, while the stranger comes from another
  // peer altogether.
  for (TestDialog* intruder : {sibling, stranger}) {
    ASSERT_TRUE(Send(intruder, CVLSCIPCOMMANDBODY_sessionUpdate));
    EXPECT_EQ(intruder->WaitForReply(1),
              "404 " + std::to_string(intruder->head.localId) + " " + std::to_string(theirs));
  }
  EXPECT_EQ(incoming_.At(1)->Received().size(), 1u) << "only the initiate reached the dialog";
}

// The first two refusals come from different gaps: the subscription has no factory, while the
// publication has one but no handler is set. Both give 501 without a remote number, shown as "-",
// and leave no dialog on B.
TEST_F(CvlScipExchangeTest, SubscribesWithoutAHandlerAndCommandsToAPublicationAreRefused) {
  TestDialog* subscriber = Dialog(&a_);
  ASSERT_TRUE(Send(subscriber, CVLSCIPCOMMANDBODY_subscribe));
  EXPECT_EQ(subscriber->WaitForReply(1), "501 " + std::to_string(subscriber->head.localId) + " -");
  TestDialog* publisher = Dialog(&a_);
  ASSERT_TRUE(Send(publisher, CVLSCIPCOMMANDBODY_publish));
  EXPECT_EQ(publisher->WaitForReply(1), "501 " + std::to_string(publisher->head.localId) + " -");
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 1u) << "the running session's only";

  // Only the address counts. The factory used here does not look at the handler, so a plain int
  // can stand for one.
  int handler = 0;
  CvlScipSignalingStackSetPublicationHandler(&stack_, &handler);
  ASSERT_TRUE(Send(publisher, CVLSCIPCOMMANDBODY_publish));
  EXPECT_EQ(publisher->WaitForReply(2).substr(0, 3), "200");
  // The 200 before this taught the dialog its remote number, so this publish goes to the existing
  // publication, which has no Process. After the 501 the number was still unknown, which is why
  // the same dialog could open anew.
  ASSERT_TRUE(Send(publisher, CVLSCIPCOMMANDBODY_publish));
  EXPECT_EQ(publisher->WaitForReply(3).substr(0, 3), "402") << "a publication takes no later commands";
  // The session and the publication: a refused later command does not end the dialog it was sent
  // to.
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 2u);
}

// An initiate, a subscribe or a publish may leave without the peer's number, as it opens the
// dialog. An unsubscribe cannot: the send returns NULL at once, logs why and must give back any
// reference it took for the request.
TEST_F(CvlScipExchangeTest, ADialogWithoutThePeersNumberSendsOnlyWhatOpensADialog) {
  testsupport::LogCapture& log = log_;
  log.handler().Clear();
  TestDialog* d = Dialog(&a_);
  CvlScipCommandBody body;
  const char* const resources[] = {"r:1"};
  CvlScipUnsubscribe u;
  ASSERT_TRUE(CvlScipUnsubscribeConstructCStr(&u, resources, 1, "pkg", nullptr));
  ASSERT_TRUE(CvlScipCommandBodyConstructUnsubscribe(&body, &u, nullptr));
  CvlScipUnsubscribeDestruct(&u);
  EXPECT_EQ(CvlScipDialogSendCommand(&d->head, &body, TestDialog::Completed, nullptr), nullptr);
  CvlScipCommandBodyDestruct(&body);
  EXPECT_TRUE(log.handler().Contains("CvlScipSignaling: unsubscribe missing remote dialog ID", norv::log::ERROR))
      << log.handler().Dump();
  EXPECT_EQ(CvlReferenceCountGet(&d->refs), 1) << "a refused command holds no reference";
}

// Sends handwritten request bodies past the dialog layer, directly through A's remote, because the
// normal send path would not build such documents. After each case B must still hold only the
// session from SetUp.
TEST_F(CvlScipExchangeTest, BadRequestsAreDeclinedOrStoppedAndLeaveNoDialog) {
  CvlUri uri;
  CvlUriConstructScip(&uri, nullptr, "127.0.0.1", bPort_, "TCP", nullptr);
  CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(&a_, &uri);
  CvlUriDestruct(&uri);
  ASSERT_NE(remote, nullptr);
  // A complete initiate that would open a session by itself. Placed in the version 2 document, it
  // leaves the version as the only thing wrong there.
  const std::string command = "<command><dialogId><local>4</local></dialogId><sInit><dt>x</dt></sInit></command>";
  // The requests are numbered on from SetUp's 1, so these are 2, 3 and 4, which explains the
  // numbers in the logged lines. In the last one the first command names dialog 77, which does not
  // exist. It gets a 404, and the good initiate behind it, in the same atomic group, is neither
  // run nor answered.
  const struct {
    std::string body;
    const char* answer;  // NULL: declined, no response
    std::string logged;
  } cases[] = {
      {"<commands version=\"2\"><from>a</from>" + command + "</commands>", nullptr,
       "CvlScipSignaling: Invalid SCIP version used by scip:a@127.0.0.1;transport=TCP"},
      {"<commands version=\"1\"><command></command></commands>", nullptr,
       "CvlScipSignaling: Could not parse request 3"},
      {"<commands atomic=\"2\" version=\"1\"><from>a</from><command><dialogId><local>4</local><remote>77</remote>"
       "</dialogId></command>" + command + "</commands>",
       "<replies version=\"1\"><from>scip:b@127.0.0.1;transport=TCP</from><reply result=\"404\"><dialogId><local>4"
       "</local><remote>77</remote></dialogId></reply></replies>",
       "CvlScipSignaling: <--- Request 4 <Unknown enum>"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture& log = log_;
  log.handler().Clear();
    // A deque does not move its elements when it grows at the end, so the address handed to the
    // request stays valid while later cases add theirs.
    RawAnswer& answer = raw_.emplace_back();
    CvlRequest request;
    CvlRequestConstructCStr(&request, c.body.c_str(), 0, nullptr);
    ASSERT_NE(CvlRemoteEntitySendRequest(remote, &request, RawAnswer::Record, &answer), nullptr);
    CvlRequestDestruct(&request);
    // A declined request is never answered: B's line says it was handled.
    EXPECT_TRUE(log.handler().WaitFor(c.logged)) << log.handler().Dump();
    // Waiting on a declined request would only run into the limit. Its answer stays open and is
    // completed when A stops in TearDown.
    if (c.answer) { EXPECT_EQ(answer.Wait(), c.answer) << c.body; }
    EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 1u) << c.body;
  }
  CvlRemoteEntityRemoveReference(remote);
}

// B's subscription handler: answers with `verdict`, keeps what it was told
// and a reference to each subscription it took.
struct RecordingSubscriptionHandler {
  CvlSignalingSubscriptionHandler base;  // first: the handler's address is this
  std::mutex mutex;
  std::condition_variable changed;
  // Read in Subscribed after any wait, so the value that counts is the one set when the answer is
  // released. 0 accepts the subscription; any other value refuses it.
  int32_t verdict = 0;
  bool held = false;               // Subscribed waits while it is set
  std::vector<std::string> calls;  // "subscribed|ended <user> <package> <resources...>"
  // One reference for each entry, added in Subscribed and released by the fixture's TearDown. It
  // keeps an entry valid even after B's table has dropped the subscription.
  std::vector<CvlSignalingIncomingSubscription*> taken;

  RecordingSubscriptionHandler() : base{&kOps} {}
  static std::string Describe(const char* what, const CvlUri* subscriber, const char* package,
                              const CvlVector_CvlString* resources) {
    std::string out = std::string(what) + " " + CvlStringCStr(&subscriber->user) + " " + package;
    for (const CvlString* r = resources->begin; r != resources->end; ++r) out += std::string(" ") + CvlStringCStr(r);
    return out;
  }
  // Records the call, waits while held is set, and only then decides. B's reply waits for this
  // return value, so a test can hold the answer back and look at what both sides do in the
  // meantime.
  static int32_t Subscribed(CvlSignalingSubscriptionHandler* base, CvlSignalingIncomingSubscription* sub,
                            const CvlUri* subscriber, const char* package, const CvlVector_CvlString* resources) {
    auto* h = reinterpret_cast<RecordingSubscriptionHandler*>(base);
    std::unique_lock<std::mutex> lock(h->mutex);
    h->calls.push_back(Describe("subscribed", subscriber, package, resources));
    h->changed.notify_all();
    // The wait gives up the mutex, so the test can read the calls and clear held meanwhile. After
    // the limit it goes on even if held is still set, which keeps a failing test from blocking B
    // for good.
    h->changed.wait_for(lock, testsupport::kHangLimit, [&] { return !h->held; });
    if (h->verdict == 0) {
      // Taken for accepted subscriptions only. A refused one is not kept here, so it ends with its
      // dialog.
      CvlReferenceCountAdd(sub->refs);
      h->taken.push_back(sub);
    }
    return h->verdict;
  }
  static void Ended(CvlSignalingSubscriptionHandler* base, CvlSignalingIncomingSubscription*,
                    const CvlUri* subscriber, const char* package, const CvlVector_CvlString* resources) {
    auto* h = reinterpret_cast<RecordingSubscriptionHandler*>(base);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->calls.push_back(Describe("ended", subscriber, package, resources));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // NULL until the handler has accepted that many subscriptions. The pointer is covered by the
  // reference in taken; the caller gets none of its own.
  CvlSignalingIncomingSubscription* Taken(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return i < taken.size() ? taken[i] : nullptr;
  }
  static const CvlSignalingSubscriptionHandlerOps kOps;
};
const CvlSignalingSubscriptionHandlerOps RecordingSubscriptionHandler::kOps = {RecordingSubscriptionHandler::Subscribed,
                                                                              RecordingSubscriptionHandler::Ended};

// B makes real incoming subscriptions and hands them to its handler.
class CvlScipIncomingSubscriptionTest : public CvlScipExchangeTest {
 protected:
  void SetUp() override {
    CvlScipExchangeTest::SetUp();
    // Replaces the factories on a running B, after the base SetUp has opened its session. The
    // session and publication slots stay as before, and the subscription slot now makes the real
    // object that is under test.
    CvlScipDialogFactories factories{Incoming::Session, CvlScipIncomingSubscriptionCreate, Incoming::Publication,
                                     &incoming_, nullptr, nullptr};
    CvlScipSignalingStackSetDialogFactories(&stack_, &factories);
    CvlScipSignalingStackSetSubscriptionHandler(&stack_, &handler_.base, nullptr);
  }
  void TearDown() override {
    // Before the stacks whose remotes they hold; B's table keeps its own.
    for (CvlSignalingIncomingSubscription* s : handler_.taken) CvlReferenceCountRelease(s->refs);
    handler_.taken.clear();
    CvlScipExchangeTest::TearDown();
  }
  // Names the same resource and package as the subscribe from Send. It returns false when the
  // dialog does not know the peer's number. The body is destructed only if it was built, as
  // otherwise there is nothing in it to clean up.
  static bool Unsubscribe(TestDialog* d) {
    const char* const resources[] = {"r:1"};
    CvlScipUnsubscribe u;
    CvlScipCommandBody body;
    CvlScipUnsubscribeConstructCStr(&u, resources, 1, "pkg", nullptr);
    const bool built = CvlScipCommandBodyConstructUnsubscribe(&body, &u, nullptr) != nullptr;
    CvlScipUnsubscribeDestruct(&u);
    const bool sent = built && CvlScipDialogSendCommand(&d->head, &body, TestDialog::Completed, nullptr) != nullptr;
    if (built) CvlScipCommandBodyDestruct(&body);
    return sent;
  }

  RecordingSubscriptionHandler handler_;
};

// Runs each verdict through a new dialog of A. The handler must be asked once each time, and B may
// keep a dialog only for the verdict that gives 200.
TEST_F(CvlScipIncomingSubscriptionTest, TheHandlersVerdictGivesTheReplyAndOnlyATakenSubscriptionStays) {
  // Verdicts 0 to 5 each have their reply code. The 9 stands for any value outside that range and
  // must fall back to 500, the same as 4.
  const struct {
    int32_t verdict;
    int32_t code;
  } cases[] = {{0, 200}, {1, 403}, {2, 470}, {3, 472}, {4, 500}, {5, 400}, {9, 500}};
  size_t calls = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(handler_.mutex);
      handler_.verdict = c.verdict;
    }
    // Measured anew in each round because the accepted subscription of the first round stays: the
    // count goes from 1 to 2 there and remains 2 through the refusals.
    const size_t before = CvlScipSignalingStackDialogCount(&stack_);
    TestDialog* d = Dialog(&a_);
    ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_subscribe));
    EXPECT_EQ(d->WaitForReply(1).substr(0, 3), std::to_string(c.code)) << c.verdict;
    ASSERT_EQ(handler_.Calls().size(), ++calls);
    EXPECT_EQ(handler_.Calls().back(), "subscribed a pkg r:1");
    EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), before + (c.code == 200 ? 1 : 0)) << c.verdict;
  }
  EXPECT_EQ(handler_.Calls().size(), calls) << "a refused subscription is never reported ended";
}

// The first 200 teaches the number, so the second subscribe reaches the existing subscription: it
// is answered 200, but the handler is not called and no dialog is added. The unsubscribe then
// reports the end once and takes the subscription out of B's table.
TEST_F(CvlScipIncomingSubscriptionTest, ARepeatedSubscribeIsAcceptedQuietlyAndAnUnsubscribeEndsIt) {
  TestDialog* d = Dialog(&a_);
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_subscribe));
  ASSERT_EQ(d->WaitForReply(1).substr(0, 3), "200");
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_subscribe));
  EXPECT_EQ(d->WaitForReply(2).substr(0, 3), "200");
  EXPECT_EQ(handler_.Calls(), std::vector<std::string>{"subscribed a pkg r:1"});
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 2u);

  ASSERT_TRUE(Unsubscribe(d));
  EXPECT_EQ(d->WaitForReply(3).substr(0, 3), "200");
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"subscribed a pkg r:1", "ended a pkg r:1"}));
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 1u);
  // Gone from the table: a later command no longer reaches it.
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_subscribe));
  EXPECT_EQ(d->WaitForReply(4).substr(0, 3), "404");
  CvlSignalingIncomingSubscription* sub = handler_.Taken(0);
  ASSERT_NE(sub, nullptr);
  // The handler's reference keeps the object alive after it has left the table, so this call is
  // allowed. It must find the subscription already ended and report nothing.
  sub->ops->Terminate(sub);
  EXPECT_EQ(handler_.Calls().size(), 2u) << "an ended subscription ends once";
}

// Drives B's side by hand through the object the handler took: a notify that must reach A's
// dialog, then an end that the handler hears of but the subscriber does not.
TEST_F(CvlScipIncomingSubscriptionTest, TheApplicationNotifiesWithAPlaceholderTagAndEndsIt) {
  testsupport::LogCapture& log = log_;
  // A's side stays in A's table, so that B's notify reaches it.
  CvlUri uri;
  CvlUriConstructScip(&uri, "bob", "127.0.0.1", bPort_, "TCP", nullptr);
  CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(&a_, &uri);
  CvlUriDestruct(&uri);
  ASSERT_NE(remote, nullptr);
  TestDialog* d = TestDialog::Create(&a_, remote, &kAnswering);
  CvlRemoteEntityRemoveReference(remote);
  // Hands over the reference from Create, as the Dialog helper would have done. That helper is not
  // used here because it takes the dialog out of A's table.
  mine_.push_back(d);
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_subscribe));
  ASSERT_EQ(d->WaitForReply(1).substr(0, 3), "200");
  CvlSignalingIncomingSubscription* sub = handler_.Taken(0);
  ASSERT_NE(sub, nullptr);

  log.handler().Clear();
  ASSERT_TRUE(sub->ops->Notify(sub, "r:1", "<state>on</state>"));
  // Notify returns once the command is sent, so its arrival on A is polled for. A's dialog has
  // then received exactly one command.
  EXPECT_TRUE(KitWaitUntil([&] { return d->Received() == std::vector<uint32_t>{CVLSCIPCOMMANDBODY_notify}; }));
  EXPECT_TRUE(log.handler().Contains("dummyEtag")) << log.handler().Dump();
  EXPECT_TRUE(log.handler().Contains("pkg")) << log.handler().Dump();

  sub->ops->Terminate(sub);
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"subscribed a pkg r:1", "ended a pkg r:1"}));
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 1u);
  EXPECT_EQ(d->Received().size(), 1u) << "the subscriber is not told";
}

// The subscriber's address comes from the command's sender field. When it does not parse, B must
// answer 400 before its handler is asked, as it could not name the subscriber, and must drop the
// dialog it had begun.
TEST_F(CvlScipIncomingSubscriptionTest, ASubscriberWhoseUriDoesNotParseIsRefusedAndLeavesNoDialog) {
  TestDialog* d = Dialog(&a_);
  // Overwrites the sender of this one dialog. The rest of the subscribe stays valid, so the 400
  // can only come from this text.
  CvlStringAssignCStr(&d->head.from, "not a uri");
  ASSERT_TRUE(Send(d, CVLSCIPCOMMANDBODY_subscribe));
  EXPECT_EQ(d->WaitForReply(1).substr(0, 3), "400");
  EXPECT_TRUE(handler_.Calls().empty());
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 1u);
}

// Tests the pure rule without any stack. A presence alone is a first publish and a presence with a
// tag modifies; a tag alone refreshes, or removes when the expiry is 0. Neither of the two is
// invalid, and so is a presence with an expiry of 0.
TEST(CvlScipIncomingPublicationRules, APublishIsClassifiedByWhatItCarries) {
  // The expiry is passed by pointer, so that "not given" (NULL) and "given as 0" stay apart. For a
  // publish with only a tag that is the difference between a refresh and a removal.
  const uint32_t zero = 0, some = 1000;
  const struct {
    bool presence, ifMatch;
    const uint32_t* expire;
    CvlScipPublishKind kind;
  } cases[] = {
      {true, false, nullptr, CVLSCIPPUBLISH_INITIAL},  {true, false, &some, CVLSCIPPUBLISH_INITIAL},
      {true, false, &zero, CVLSCIPPUBLISH_INVALID},    {true, true, nullptr, CVLSCIPPUBLISH_MODIFY},
      {true, true, &zero, CVLSCIPPUBLISH_INVALID},     {false, true, nullptr, CVLSCIPPUBLISH_REFRESH},
      {false, true, &some, CVLSCIPPUBLISH_REFRESH},    {false, true, &zero, CVLSCIPPUBLISH_REMOVE},
      {false, false, nullptr, CVLSCIPPUBLISH_INVALID}, {false, false, &zero, CVLSCIPPUBLISH_INVALID},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CvlScipIncomingPublicationClassify(c.presence, c.ifMatch, c.expire), c.kind)
        << c.presence << c.ifMatch << (c.expire ? std::to_string(*c.expire) : "-");
}

TEST(CvlScipIncomingPublicationRules, TheGrantedExpiryHasADefaultAFloorAndACeiling) {
  // An expiry that is not given becomes 1800. Anything under 900 is too brief and gives 0, as 899
  // does, while 900 itself is granted. Above 7200 the grant is cut, so 10000 becomes 7200.
  const struct {
    bool present;
    uint32_t asked, granted;  // 0: too brief
  } cases[] = {{false, 0, 1800}, {true, 0, 0},       {true, 300, 0},     {true, 899, 0},
               {true, 900, 900}, {true, 7200, 7200}, {true, 10000, 7200}};
  for (const auto& c : cases)
    EXPECT_EQ(CvlScipIncomingPublicationGrant(c.present ? &c.asked : nullptr), c.granted) << c.asked;
}

// B's publication handler: answers with `verdict` and keeps what it was told.
struct RecordingPublicationHandler {
  CvlSignalingPublicationHandler base;  // first: the handler's address is this
  std::mutex mutex;
  std::condition_variable changed;
  int32_t verdict = 0;
  std::vector<std::string> calls;  // "published|modified|removed <entity>"

  RecordingPublicationHandler() : base{&kOps} {}
  // The one place where calls are recorded, for all three callbacks. It returns the verdict read
  // under the same lock; Removed ignores it, since a removal cannot be refused.
  int32_t Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
    changed.notify_all();
    return verdict;
  }
  static RecordingPublicationHandler* Of(CvlSignalingPublicationHandler* b) {
    return reinterpret_cast<RecordingPublicationHandler*>(b);
  }
  static int32_t Published(CvlSignalingPublicationHandler* b, const CvlPresence* p) {
    return Of(b)->Record(std::string("published ") + CvlPresenceGetEntityCStr(p));
  }
  static int32_t Modified(CvlSignalingPublicationHandler* b, const CvlPresence* p) {
    return Of(b)->Record(std::string("modified ") + CvlPresenceGetEntityCStr(p));
  }
  static void Removed(CvlSignalingPublicationHandler* b, const char* entity) {
    Of(b)->Record(std::string("removed ") + entity);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool WaitForCalls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testsupport::kHangLimit, [&] { return calls.size() >= count; });
  }
  static const CvlSignalingPublicationHandlerOps kOps;
};
const CvlSignalingPublicationHandlerOps RecordingPublicationHandler::kOps = {
    RecordingPublicationHandler::Published, RecordingPublicationHandler::Modified,
    RecordingPublicationHandler::Removed};

// A publisher on A: each reply as "code etag expire minExpire" ("-" for
// what the ack lacks).
struct Publisher {
  TestDialog* dialog;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> acks;

  // Writes each ack in four fields, such as "200 cvl-7 1800 -" for a grant or "408 - - 900" for an
  // expiry that is too brief. A request that ends without a reply gives "none" alone.
  static void Completed(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction* t, bool noResponse,
                        void* self) {
    auto* p = static_cast<Publisher*>(self);
    std::string what = "none";
    if (reply) {
      what = std::to_string(reply->result);
      const CvlScipReplyBody* body = CvlScipReplyGetBody(reply);
      const CvlScipPublishAck* ack = body ? CvlScipReplyBodyGetPublishAck(body) : nullptr;
      const char* etag = ack ? CvlScipPublishAckGetEtagCStr(ack) : nullptr;
      const uint32_t* expire = ack ? CvlScipPublishAckGetExpire(ack) : nullptr;
      const uint32_t* minExpire = ack ? CvlScipPublishAckGetMinExpire(ack) : nullptr;
      what += std::string(" ") + (etag ? etag : "-") + " " + (expire ? std::to_string(*expire) : "-") + " " +
              (minExpire ? std::to_string(*minExpire) : "-");
    }
    // Comes before the ack is recorded, because it teaches the dialog the peer's number. A test
    // woken by the ack may publish again at once, and that publish must go to the same
    // publication.
    TestDialog::Completed(head, reply, t, noResponse, nullptr);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->acks.push_back(what);
    p->changed.notify_all();
  }
  // entity NULL: no presence; ifMatch NULL: none; expire < 0: none.
  std::string Publish(const char* entity, const char* ifMatch, int64_t expire) {
    // Sends one publish and blocks until its own ack is in. It expects no other publish of this
    // publisher under way, since it takes the next ack as its own. It returns "unsent" when the
    // dialog refused to send and "hung" when the limit passed.
    CvlScipPublish x;
    CvlScipPublishConstruct(&x, nullptr);
    if (entity) {
      CvlPresencePackagePresence presence;
      CvlString text;
      CvlStringConstruct(&text, nullptr);
      CvlStringAssignCStr(&text, entity);
      CvlPresencePackagePresenceConstruct(&presence, &text, nullptr);
      CvlScipPublishSetPresence(&x, &presence);
      CvlPresencePackagePresenceDestruct(&presence);
      CvlStringDestruct(&text);
    }
    if (ifMatch) CvlScipPublishSetIfMatchCStr(&x, ifMatch);
    // A negative value leaves the field out, while 0 is sent as a real 0, which asks for a removal
    // when only a tag comes with it.
    if (expire >= 0) CvlScipPublishSetExpire(&x, static_cast<uint32_t>(expire));
    CvlScipCommandBody body;
    EXPECT_TRUE(CvlScipCommandBodyConstructPublish(&body, &x, nullptr));
    CvlScipPublishDestruct(&x);
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted before the send, since the ack may arrive before this thread reaches the wait
      // below. Counted afterwards, it could wait for an ack too many.
      count = acks.size() + 1;
    }
    const bool sent = CvlScipDialogSendCommand(&dialog->head, &body, Completed, this) != nullptr;
    CvlScipCommandBodyDestruct(&body);
    if (!sent) return "unsent";
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, testsupport::kHangLimit, [&] { return acks.size() >= count; })) return "hung";
    return acks[count - 1];
  }
};

// B makes real incoming publications, on a clock the test moves.
class CvlScipIncomingPublicationTest : public CvlScipExchangeTest {
 protected:
  void SetUp() override {
    // The manual clock goes in before the base SetUp, so the loop and the stacks start on it and
    // do not see the time jump from one source to another. It starts at 1000 seconds and stands
    // still unless a test advances it.
    CvlClockSetSource(CvlManualClockInit(&clock_, 1000 * kNs, 0));
    CvlScipExchangeTest::SetUp();
    CvlScipDialogFactories factories{Incoming::Session, nullptr, CvlScipIncomingPublicationCreate,
                                     &incoming_,        nullptr, nullptr};
    CvlScipSignalingStackSetDialogFactories(&stack_, &factories);
    CvlScipSignalingStackSetPublicationHandler(&stack_, &handler_.base);
  }
  // The real clock returns only when the stacks and the loop are gone, as they read clock_ until
  // then and it is a member of this fixture.
  void TearDown() override {
    CvlScipExchangeTest::TearDown();
    CvlClockSetSource(nullptr);
  }
  // The publishers live in a deque so that their addresses stay fixed: each send passes the
  // publisher's address to its completion. The dialog is one of A's, and TearDown releases it.
  Publisher* NewPublisher() {
    publishers_.emplace_back();
    publishers_.back().dialog = Dialog(&a_);
    return &publishers_.back();
  }
  // Finds the number behind " cvl-" in an ack: "200 cvl-7 1800 -" gives 7, as stoi stops at the
  // space. An ack without a tag gives -1.
  static int TagNumber(const std::string& ack) {
    const size_t at = ack.find(" cvl-");
    return at == std::string::npos ? -1 : std::stoi(ack.substr(at + 5));
  }
  static std::string Tag(const std::string& ack) { return "cvl-" + std::to_string(TagNumber(ack)); }

  static constexpr int64_t kNs = 1000000000;
  CvlManualClock clock_;
  RecordingPublicationHandler handler_;
  std::deque<Publisher> publishers_;
};

// Takes one publication through its whole life. Each accepted change gives it a new tag and makes
// the old one useless. The refused attempts in between must neither change the tag nor reach the
// handler.
TEST_F(CvlScipIncomingPublicationTest, APublicationIsGrantedModifiedRefreshedAndWithdrawnByItsTag) {
  Publisher* p = NewPublisher();
  const std::string first = p->Publish("pres:a", nullptr, -1);
  EXPECT_EQ(first.substr(0, 4), "200 ");
  EXPECT_EQ(first.substr(first.size() - 7), " 1800 -") << first;
  const int tag = TagNumber(first);
  ASSERT_GT(tag, 0) << first;
  // Another publisher's tag is the next one.
  Publisher* other = NewPublisher();
  // Tags are counted for B as a whole, not per publication, so the other publisher's grant takes
  // the next number and the modification below gets tag + 2.
  EXPECT_EQ(TagNumber(other->Publish("pres:o", nullptr, -1)), tag + 1);
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 3u);

  // Asks for 10000 and is granted the ceiling of 7200, under a new tag.
  const std::string modified = p->Publish("pres:a", Tag(first).c_str(), 10000);
  EXPECT_EQ(modified, "200 cvl-" + std::to_string(tag + 2) + " 7200 -");
  // A too brief refresh keeps the tag; a wrong tag is refused.
  EXPECT_EQ(p->Publish(nullptr, Tag(modified).c_str(), 300), "408 - - 900");
  EXPECT_EQ(p->Publish(nullptr, Tag(first).c_str(), 1000), "402 - - -");
  EXPECT_EQ(p->Publish(nullptr, nullptr, 1000), "402 - - -") << "neither presence nor tag";
  const std::string refreshed = p->Publish(nullptr, Tag(modified).c_str(), 1000);
  // The number is tag + 3, which shows that the three refused publishes used up none. The ack of
  // this refresh carries no expiry, hence the two dashes.
  EXPECT_EQ(refreshed, "200 cvl-" + std::to_string(tag + 3) + " - -");
  EXPECT_EQ(p->Publish(nullptr, Tag(modified).c_str(), 0), "402 - - -") << "the old tag no longer removes";
  EXPECT_EQ(p->Publish(nullptr, Tag(refreshed).c_str(), 0).substr(0, 3), "200");
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"published pres:a", "published pres:o",
                                                        "modified pres:a", "removed pres:a"}));
  // The session from SetUp and the other publisher's publication, which the removal must not
  // touch.
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 2u);
}

// The handler's verdicts 1, 2 and 3 become 403, 500 and 400. An expiry of 300 is under the floor
// and gives 408 with the least accepted value, 900. In each case B must be back at its one
// session.
TEST_F(CvlScipIncomingPublicationTest, ARefusedOrTooBriefFirstPresenceEndsThePublication) {
  const struct {
    int32_t verdict;
    int64_t expire;
    std::string reply;
  } cases[] = {{1, -1, "403 - - -"}, {2, -1, "500 - - -"}, {3, -1, "400 - - -"}, {0, 300, "408 - - 900"}};
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(handler_.mutex);
      handler_.verdict = c.verdict;
    }
    Publisher* p = NewPublisher();
    EXPECT_EQ(p->Publish("pres:r", nullptr, c.expire), c.reply);
    EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 1u) << c.reply;
  }
  EXPECT_EQ(handler_.Calls().size(), 3u)
      << "a too brief one never reaches the handler, a refused one is not removed";
}

TEST_F(CvlScipIncomingPublicationTest, AFirstPublishThatIsNotGrantedLeavesNoPublication) {
  // Nothing could end such a dialog later: its publisher holds no tag and
  // no grant runs out. It would also keep the remote's allowance.
  CvlScipSignalingStackSetIncomingLimit(&stack_, 1);
  // With a limit of 1, any case that left its dialog behind would make the next one fail with 503
  // and not 402. The grant after the loop proves once more that the allowance is still free.
  const struct {
    const char* entity;
    const char* ifMatch;
    int64_t expire;
  } cases[] = {
      {nullptr, nullptr, 0},     // a withdrawal of nothing
      {nullptr, nullptr, -1},    // neither presence nor tag
      {nullptr, "cvl-0", 1000},  // a refresh by a tag it never had
      {nullptr, "cvl-0", 0},     // a removal likewise
      {"pres:m", "cvl-0", -1},   // a modification likewise
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewPublisher()->Publish(c.entity, c.ifMatch, c.expire), "402 - - -") << c.expire;
    EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 1u) << c.expire;
  }
  EXPECT_EQ(NewPublisher()->Publish("pres:a", nullptr, -1).substr(0, 4), "200 ");
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"published pres:a"}));
}

// In seconds from the first grant: it would end at 1000, but the refresh at 900 moves the end to
// 1900. At 1800 the publication must therefore still be there, and 101 more make 1901, when it
// must be gone. A poke follows each advance, so that the loop checks its timers against the moved
// clock.
TEST_F(CvlScipIncomingPublicationTest, AnUnrefreshedPublicationIsRemovedWhenItsGrantRunsOut) {
  Publisher* p = NewPublisher();
  const std::string first = p->Publish("pres:a", nullptr, 1000);
  ASSERT_EQ(first.substr(0, 4), "200 ");
  // A refresh restarts the grant.
  CvlManualClockAdvance(&clock_, 900 * kNs);
  CvlSocketTimerLoopPoke(&loop_);
  ASSERT_EQ(p->Publish(nullptr, Tag(first).c_str(), 1000).substr(0, 4), "200 ");
  CvlManualClockAdvance(&clock_, 900 * kNs);
  CvlSocketTimerLoopPoke(&loop_);
  Publisher* probe = NewPublisher();  // a round trip through B's loop, after any due timer
  ASSERT_EQ(probe->Publish("pres:p", nullptr, -1).substr(0, 4), "200 ");
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"published pres:a", "published pres:p"}));

  CvlManualClockAdvance(&clock_, 101 * kNs);
  CvlSocketTimerLoopPoke(&loop_);
  ASSERT_TRUE(handler_.WaitForCalls(3));
  EXPECT_EQ(handler_.Calls().back(), "removed pres:a");
  // Left are the session and the probe's publication, granted 1800 seconds much later. The count
  // is polled because the handler may hear of the removal before the table has dropped the dialog.
  EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&stack_) == 2u; }));
}


// The limit counts publications for each remote. A's third is refused with 503 while C's first is
// accepted, and withdrawing one of A's makes room for another.
TEST_F(CvlScipIncomingPublicationTest, ARemotePastItsLimitOfPublicationsIsRefusedUntilOneEnds) {
  CvlScipSignalingStackSetIncomingLimit(&stack_, 2);
  Publisher* first = NewPublisher();
  const std::string granted = first->Publish("pres:1", nullptr, -1);
  ASSERT_EQ(granted.substr(0, 4), "200 ");
  ASSERT_EQ(NewPublisher()->Publish("pres:2", nullptr, -1).substr(0, 4), "200 ");
  EXPECT_EQ(NewPublisher()->Publish("pres:3", nullptr, -1), "503 - - -");
  EXPECT_TRUE(log_.handler().Contains("CvlScipSignaling: Refusing a new dialog of", norv::log::ERROR))
      << log_.handler().Dump();
  // Another peer has its own allowance, and A's session is no publication.
  Publisher* fromC = &publishers_.emplace_back();
  fromC->dialog = Dialog(&c_);
  EXPECT_EQ(fromC->Publish("pres:c", nullptr, -1).substr(0, 4), "200 ");
  // SetUp's session, two publications of A and one of C; the refused third left nothing.
  EXPECT_EQ(CvlScipSignalingStackDialogCount(&stack_), 4u);

  ASSERT_EQ(first->Publish(nullptr, Tag(granted).c_str(), 0).substr(0, 4), "200 ");
  EXPECT_EQ(NewPublisher()->Publish("pres:4", nullptr, -1).substr(0, 4), "200 ");
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"published pres:1", "published pres:2", "published pres:c",
                                                        "removed pres:1", "published pres:4"}));
}


// A's publication listener: the reasons it was told.
struct RecordingPublicationListener {
  CvlSignalingPublicationListener base;  // first: the listener's address is this
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> reasons;
  RecordingPublicationListener() : base{&kOps} {}
  // Keeps only the reason. The publication is not stored, so the listener holds no reference to
  // it.
  static void Failed(CvlSignalingPublicationListener* b, CvlSignalingPublication*, uint32_t reason) {
    auto* l = reinterpret_cast<RecordingPublicationListener*>(b);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->reasons.push_back(reason);
    l->changed.notify_all();
  }
  // Returns all reasons so far once there are at least count. With 0 it does not wait at all. When
  // the limit passes it returns what there is, and the comparison in the test fails on that.
  std::vector<uint32_t> WaitForReasons(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testsupport::kHangLimit, [&] { return reasons.size() >= count; });
    return reasons;
  }
  static const CvlSignalingPublicationListenerOps kOps;
};
const CvlSignalingPublicationListenerOps RecordingPublicationListener::kOps = {RecordingPublicationListener::Failed};

// A publishes on B through its generic face.
class CvlScipPublicationTest : public CvlScipIncomingPublicationTest {
 protected:
  // A is stopped while the test still holds its references, so whatever is pending ends on
  // publications that exist. The base TearDown stops A a second time, which a stack that is
  // already stopped has to accept.
  void TearDown() override {
    CvlScipSignalingStackStop(&a_);
    for (CvlSignalingPublication* p : made_) CvlReferenceCountRelease(p->refs);
    CvlScipIncomingPublicationTest::TearDown();
  }
  // Towards B, or through a relay on port.
  CvlSignalingPublication* Create(CvlSignalingPublicationListener* listener = nullptr, uint16_t port = 0) {
    // Port 0 means B's own port; any other is taken as a relay in front of B. Without a listener
    // of its own, the publication reports to listener_.
    CvlUri uri;
    CvlUriConstructScip(&uri, "bob", "127.0.0.1", port != 0 ? port : bPort_, "TCP", nullptr);
    CvlSignalingStack* face = CvlScipSignalingStackGetSignalingStack(&a_);
    auto* p = static_cast<CvlSignalingPublication*>(
        face->ops->CreatePublication(face, &uri, listener ? listener : &listener_.base));
    CvlUriDestruct(&uri);
    // Keeps the reference that came with the creation. A failed creation adds nothing, so TearDown
    // can release each entry without a check.
    if (p) made_.push_back(p);
    return p;
  }
  // An entity of NULL withdraws the publication. The method is static so that a listener can call
  // it from inside a callback, where it has no fixture at hand.
  static bool Publish(CvlSignalingPublication* p, const char* entity) {
    if (!entity) return p->ops->Publish(p, nullptr);
    CvlPresence presence;
    CvlPresenceConstruct(&presence, nullptr);
    CvlStringAssignCStr(&presence.entity, entity);
    const bool sent = p->ops->Publish(p, &presence);
    CvlPresenceDestruct(&presence);
    return sent;
  }
  RecordingPublicationListener listener_;
  std::vector<CvlSignalingPublication*> made_;
};

// Uses the reference count to see when an answer has been handled: a request holds a third
// reference besides those of the test and A's table, so a count of 2 means it is finished. Without
// these waits the next publish could start before the tag of the last grant is known.
TEST_F(CvlScipPublicationTest, APublicationPublishesModifiesByItsTagAndWithdraws) {
  CvlSignalingPublication* p = Create();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Publish(p, "pres:a"));
  ASSERT_TRUE(handler_.WaitForCalls(1));
  // The grant has come back once B holds it: the next publish modifies.
  ASSERT_TRUE(KitWaitUntil([&] { return CvlReferenceCountGet(p->refs) == 2; }));
  ASSERT_TRUE(Publish(p, "pres:b"));
  ASSERT_TRUE(handler_.WaitForCalls(2));
  ASSERT_TRUE(KitWaitUntil([&] { return CvlReferenceCountGet(p->refs) == 2; }));
  ASSERT_TRUE(Publish(p, nullptr));
  ASSERT_TRUE(handler_.WaitForCalls(3));
  // The removal names "pres:b", the entity from the modification, not the one first published.
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"published pres:a", "modified pres:b", "removed pres:b"}));
  ASSERT_TRUE(KitWaitUntil([&] { return CvlReferenceCountGet(p->refs) == 2; }));
  EXPECT_TRUE(listener_.WaitForReasons(0).empty()) << "a withdrawal's plain 200 is no failure";
}

// The verdicts 1, 2 and 3 reach A as the replies 403, 500 and 400 and are reported as the reasons
// 3, 5 and 4. After each one the publication must have left A's table and must refuse to publish
// again.
TEST_F(CvlScipPublicationTest, ARefusedPublishIsReportedOnceWithItsReasonAndEndsThePublication) {
  const struct {
    int32_t verdict;
    uint32_t reason;
  } cases[] = {{1, 3}, {2, 5}, {3, 4}};
  size_t reports = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(handler_.mutex);
      handler_.verdict = c.verdict;
    }
    CvlSignalingPublication* p = Create();
    ASSERT_NE(p, nullptr);
    // Taken after the creation, so it includes the new publication, and the failure has to bring
    // the count down by one.
    const size_t held = CvlScipSignalingStackDialogCount(&a_);
    ASSERT_TRUE(Publish(p, "pres:r"));
    EXPECT_EQ(listener_.WaitForReasons(++reports).back(), c.reason) << c.verdict;
    EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&a_) == held - 1; }));
    EXPECT_FALSE(Publish(p, "pres:r")) << "a failed publication publishes no more";
  }
  EXPECT_EQ(listener_.WaitForReasons(reports).size(), reports);
}

// A send on a stopped stack fails inside the publishing call, so the listener runs on the same
// thread while that call is still active. If a lock were held across the report, the retry would
// wait for itself.
TEST_F(CvlScipPublicationTest, AListenerMayPublishAgainFromInsideTheReportOfAFailedSend) {
  // It answers the first failure by publishing once more.
  struct Retrying {
    // First, since Failed casts the listener's address back to this structure.
    CvlSignalingPublicationListener base;
    std::vector<uint32_t> reasons;
    bool retried = false;
    bool again = true;  // what the retry returned
    static void Failed(CvlSignalingPublicationListener* b, CvlSignalingPublication* p, uint32_t reason) {
      auto* l = reinterpret_cast<Retrying*>(b);
      l->reasons.push_back(reason);
      // Ends the chain after one retry. The retry fails as well and reports from within the first
      // report, so without this the calls would nest without end.
      if (l->retried) return;
      l->retried = true;
      l->again = Publish(p, "pres:again");
    }
  };
  static const CvlSignalingPublicationListenerOps ops = {Retrying::Failed};
  auto listener = std::make_shared<Retrying>();
  listener->base.ops = &ops;
  CvlSignalingPublication* p = Create(&listener->base);
  ASSERT_NE(p, nullptr);
  // A stopped: every send fails at once, inside the publishing call.
  CvlScipSignalingStackStop(&a_);
  // Starts as true so that only a real return value can make it false. The result and the listener
  // are shared with the work by copies of their pointers, which keep both alive if the call hangs
  // and the test goes on without it.
  auto sent = std::make_shared<bool>(true);
  ASSERT_TRUE(testsupport::FinishesInTime([p, sent, listener] { *sent = Publish(p, "pres:a"); }))
      << "the retry from inside the report never returned";
  EXPECT_FALSE(*sent);
  EXPECT_FALSE(listener->again);
  // One report for the first send and one for the retry, both with reason 0, the one for a send
  // that fails at once.
  EXPECT_EQ(listener->reasons, (std::vector<uint32_t>{0, 0}));
}

// The presence server drops the connection as a publish reaches it, right
// after it answered the withdrawal before it. Time stands still here: a
// publish ended only by its time-out would never end. It fails at once,
// with no response as its reason, and a new publication reaches the
// server on a new connection.
TEST_F(CvlScipPublicationTest, APublishInFlightWhenTheServerDropsTheConnectionFailsAtOnce) {
  // The relay passes traffic on to B and cuts the connection when "pres:again" comes through. The
  // other entities in this test must not contain that text.
  CuttingRelay relay(bPort_, "pres:again");
  ASSERT_NE(relay.port(), 0);
  CvlSignalingPublication* p = Create(nullptr, relay.port());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Publish(p, "pres:a"));
  ASSERT_TRUE(handler_.WaitForCalls(1));
  ASSERT_TRUE(KitWaitUntil([&] { return CvlReferenceCountGet(p->refs) == 2; }));
  ASSERT_TRUE(Publish(p, nullptr));
  ASSERT_TRUE(handler_.WaitForCalls(2));
  ASSERT_TRUE(KitWaitUntil([&] { return CvlReferenceCountGet(p->refs) == 2; }));
  ASSERT_TRUE(Publish(p, "pres:again"));
  // Reason 1 means that no response came, unlike the 0 of a publish that could not be sent at all.
  EXPECT_EQ(listener_.WaitForReasons(1), std::vector<uint32_t>{1}) << "the publish waits for its time-out";
  EXPECT_EQ(relay.cuts(), 1);
  EXPECT_FALSE(Publish(p, "pres:again")) << "a failed publication publishes no more";

  CvlSignalingPublication* retry = Create(nullptr, relay.port());
  ASSERT_NE(retry, nullptr);
  // Uses an entity the relay lets through, on a publication of its own, since the failed one takes
  // no more publishes.
  ASSERT_TRUE(Publish(retry, "pres:retry"));
  ASSERT_TRUE(handler_.WaitForCalls(3));
  EXPECT_EQ(handler_.Calls(), (std::vector<std::string>{"published pres:a", "removed pres:a", "published pres:retry"}));
  ASSERT_TRUE(KitWaitUntil([&] { return CvlReferenceCountGet(retry->refs) == 2; }));
  // Still the one reason from the cut connection: the count of 1 is reached already, so this
  // returns at once and shows that the retry added none.
  EXPECT_EQ(listener_.WaitForReasons(1).size(), 1u) << "the retry is granted";
}

// A's subscription listener: what it was told, and its answer to notifies.
struct RecordingSubscriptionListener {
  CvlSignalingSubscriptionListener base;  // first: the listener's address is this
  std::mutex mutex;
  std::condition_variable changed;
  int32_t verdict = 0;
  std::vector<std::string> calls;  // "notified <resource> <event>", "unsubscribed 0|1", "terminated <reason>"
  RecordingSubscriptionListener() : base{&kOps} {}
  static RecordingSubscriptionListener* Of(CvlSignalingSubscriptionListener* b) {
    return reinterpret_cast<RecordingSubscriptionListener*>(b);
  }
  // Records the text for all three callbacks and returns the verdict under the same lock. Only
  // Notified passes the verdict on; the other two report something that has already happened.
  int32_t Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
    changed.notify_all();
    return verdict;
  }
  static int32_t Notified(CvlSignalingSubscriptionListener* b, CvlSignalingSubscription*, const char* resource,
                          const char* event) {
    return Of(b)->Record(std::string("notified ") + resource + " " + event);
  }
  static void Unsubscribed(CvlSignalingSubscriptionListener* b, CvlSignalingSubscription*, bool acknowledged) {
    // The flag is written as a number: "unsubscribed 1" when the peer acknowledged it,
    // "unsubscribed 0" when it did not.
    Of(b)->Record("unsubscribed " + std::to_string(acknowledged));
  }
  static void Terminated(CvlSignalingSubscriptionListener* b, CvlSignalingSubscription*, uint32_t reason) {
    Of(b)->Record("terminated " + std::to_string(reason));
  }
  // Returns all calls so far, also when the limit passed before count was reached. With 0 it is a
  // plain snapshot.
  std::vector<std::string> WaitForCalls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, testsupport::kHangLimit, [&] { return calls.size() >= count; });
    return calls;
  }
  static const CvlSignalingSubscriptionListenerOps kOps;
};
const CvlSignalingSubscriptionListenerOps RecordingSubscriptionListener::kOps = {
    RecordingSubscriptionListener::Notified, RecordingSubscriptionListener::Unsubscribed,
    RecordingSubscriptionListener::Terminated};

// A subscribes to B's "pkg" through its generic face.
class CvlScipSubscriptionTest : public CvlScipIncomingSubscriptionTest {
 protected:
  // A test that failed half way may have left held set, with B still waiting inside its handler.
  // Letting it go first keeps the stops below from waiting until the limit. Then A stops before
  // its subscriptions are released, so that pending requests end on objects that still exist.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(handler_.mutex);
      handler_.held = false;
    }
    handler_.changed.notify_all();
    CvlScipSignalingStackStop(&a_);
    for (CvlSignalingSubscription* s : made_) CvlReferenceCountRelease(s->refs);
    CvlScipIncomingSubscriptionTest::TearDown();
  }
  // Subscribes to "r:1" in "pkg" at B, from A, and reports to listener_. The subscription is only
  // created here; nothing is sent until the test calls Subscribe. TearDown releases the reference
  // kept in made_.
  CvlSignalingSubscription* Create() {
    CvlUri uri;
    CvlUriConstructScip(&uri, "bob", "127.0.0.1", bPort_, "TCP", nullptr);
    CvlVector_CvlString resources;
    CvlVector_CvlStringConstruct(&resources, nullptr);
    CvlVector_CvlStringPushBackCStr(&resources, "r:1");
    CvlSignalingStack* face = CvlScipSignalingStackGetSignalingStack(&a_);
    auto* s = static_cast<CvlSignalingSubscription*>(
        face->ops->CreateSubscription(face, &uri, "pkg", &resources, &listener_.base));
    CvlVector_CvlStringDestruct(&resources);
    CvlUriDestruct(&uri);
    if (s) made_.push_back(s);
    return s;
  }
  void SetVerdict(int32_t verdict) {
    std::lock_guard<std::mutex> lock(handler_.mutex);
    handler_.verdict = verdict;
  }
  bool WaitForHandlerCalls(size_t count) {
    std::unique_lock<std::mutex> lock(handler_.mutex);
    return handler_.changed.wait_for(lock, testsupport::kHangLimit, [&] { return handler_.calls.size() >= count; });
  }
  // The flag is cleared under the mutex, so a handler between its check and its wait cannot miss
  // the change. The wake-up comes after the lock is given up.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(handler_.mutex);
      handler_.held = false;
    }
    handler_.changed.notify_all();
  }
  RecordingSubscriptionListener listener_;
  std::vector<CvlSignalingSubscription*> made_;
};

// The handler's verdict becomes a reply code on B and a reason on A: 1 gives 403 and then 3, 2
// gives 470 and then 4, 3 gives 472 and then 5, 4 gives 500 and then 8, 5 gives 400 and then 7.
TEST_F(CvlScipSubscriptionTest, ARefusedSubscribeTerminatesWithTheReasonOfItsReply) {
  const struct {
    int32_t verdict;  // B's handler
    std::string reported;
  } cases[] = {{1, "terminated 3"}, {2, "terminated 4"}, {3, "terminated 5"}, {4, "terminated 8"},
               {5, "terminated 7"}};
  size_t calls = 0;
  for (const auto& c : cases) {
    SetVerdict(c.verdict);
    CvlSignalingSubscription* s = Create();
    ASSERT_NE(s, nullptr);
    // Includes the subscription just made. The refusal has to take it out of A's table again,
    // which may happen a little after the listener was told.
    const size_t held = CvlScipSignalingStackDialogCount(&a_);
    ASSERT_TRUE(s->ops->Subscribe(s));
    EXPECT_EQ(listener_.WaitForCalls(++calls).back(), c.reported) << c.verdict;
    EXPECT_TRUE(KitWaitUntil([&] { return CvlScipSignalingStackDialogCount(&a_) == held - 1; }));
    EXPECT_FALSE(s->ops->Subscribe(s)) << "once only";
    EXPECT_FALSE(s->ops->Unsubscribe(s)) << "nothing left to end";
  }
}

// The listener on A answers four notifies with different verdicts, and B logs each reply. A
// refused notify does not end the subscription, as the next one uses the same object. The
// unsubscribe closes it on both sides.
TEST_F(CvlScipSubscriptionTest, NotifiesReachTheListenerWhoseVerdictIsTheReplyAndUnsubscribeIsAcknowledged) {
  CvlSignalingSubscription* s = Create();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->ops->Subscribe(s));
  ASSERT_TRUE(WaitForHandlerCalls(1));
  CvlSignalingIncomingSubscription* theirs = nullptr;
  // Taken gives NULL until the handler has kept the subscription, hence the poll.
  ASSERT_TRUE(KitWaitUntil([&] { return (theirs = handler_.Taken(0)) != nullptr; }));
  const struct {
    int32_t verdict;
    int32_t code;
  } cases[] = {{0, CVLSCIP_OK}, {1, CVLSCIP_UNKNOWN_PACKAGE}, {2, CVLSCIP_PACKAGE_SYNTAX_ERROR},
               {3, CVLSCIP_MISC_SERVER_ERROR}};
  size_t calls = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(listener_.mutex);
      listener_.verdict = c.verdict;
    }
    // Cleared before each notify, so the reply line found below belongs to this verdict and not to
    // an earlier round.
    log_.handler().Clear();
    ASSERT_TRUE(theirs->ops->Notify(theirs, "r:1", "ev"));
    EXPECT_EQ(listener_.WaitForCalls(++calls).back(), "notified r:1 ev");
    EXPECT_TRUE(log_.handler().WaitFor(std::string("<notify>: ") + CvlScipReplyCodeToString(c.code)))
        << log_.handler().Dump();
  }
  ASSERT_TRUE(s->ops->Unsubscribe(s));
  // The fifth call after the four notifies. Nothing else may have been reported in between, or the
  // last entry would not be this one.
  EXPECT_EQ(listener_.WaitForCalls(++calls).back(), "unsubscribed 1");
  ASSERT_TRUE(WaitForHandlerCalls(2));
  EXPECT_EQ(handler_.Calls().back(), "ended a pkg r:1");
  EXPECT_FALSE(s->ops->Unsubscribe(s));
}

// Holds B's answer back while A unsubscribes, once for a subscribe that is then accepted and once
// for one that is refused. Unsubscribe must return true at once in both cases and report its
// outcome later.
TEST_F(CvlScipSubscriptionTest, AnUnsubscribeDuringTheSubscribeWaitsForItsAnswer) {
  for (int32_t verdict : {0, 1}) {
    SetVerdict(verdict);
    {
      std::lock_guard<std::mutex> lock(handler_.mutex);
      handler_.held = true;
    }
    const size_t before = handler_.Calls().size();
    CvlSignalingSubscription* s = Create();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->ops->Subscribe(s));
    ASSERT_TRUE(WaitForHandlerCalls(before + 1));  // B holds the subscribe's answer
    ASSERT_TRUE(s->ops->Unsubscribe(s));
    // A snapshot taken while B is still held, so the one call that follows Release can be told
    // from those of the previous round.
    const size_t calls = listener_.WaitForCalls(0).size();
    Release();
    // Once accepted, the subscription is really ended at B and the end is acknowledged, giving 1.
    // After a refusal there is nothing to end, and the listener gets 0.
    EXPECT_EQ(listener_.WaitForCalls(calls + 1).back(), verdict == 0 ? "unsubscribed 1" : "unsubscribed 0");
    if (verdict == 0) {
      ASSERT_TRUE(WaitForHandlerCalls(before + 2));
      EXPECT_EQ(handler_.Calls().back(), "ended a pkg r:1");
    }
    // The refusal must not be reported a second time as "terminated 3": the listener was already
    // told through the answer to its unsubscribe.
    EXPECT_EQ(listener_.WaitForCalls(0).size(), calls + 1) << "no termination besides";
  }
}

}  // namespace
