// ProxyController over real loopback sockets: listening, the protocol on the
// wire, connection bookkeeping, sending, and the end of the session.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "controller/ActionRequest.h"
#include "app/EnvironmentFunctions.h"
#include "controller/ProxyController.h"
#include "log/Log.h"
#include "net/IOThread.h"
#include "support/TempDir.h"
#include "controller/ControllerFixture.h"
#include "controller/UiTestSupport.h"

namespace {

using namespace std::chrono_literals;
using uitest::CallLog;
using uitest::kKeepAlive;
using uitest::kPong;
using uitest::UiClient;

const std::string kInvalid = "<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>\n";
const std::string kPolicyRequest = "<policy-file-request/>";

// A keep-alive whose element and NUL take exactly total bytes.
std::string KeepAliveOfSize(size_t total) {
  const std::string open = "<norv><req><type>KEEP_ALIVE</type><id>PING</id><param>";
  const std::string close = "</param></req></norv>";
  return open + std::string(total - open.size() - close.size() - 1, 'x') + close;
}

using ProxyControllerTest = uitest::ControllerTest;

TEST_F(ProxyControllerTest, AnswersKeepAliveAndSaysItIsReady) {
  auto controller = Start(false);
  EXPECT_EQ(ready_, "NorvZederid Plugin is ready\n");
  EXPECT_TRUE(log_.Contains("Controlling socket opened", norv::log::INFO));
  EXPECT_TRUE(log_.Contains("Flash policy server socket opened", norv::log::INFO));
  EXPECT_TRUE(log_.Contains("no screen-sharing host yet; running without it"));

  UiClient client(controller->GetUiPort());
  SendKeepAlive(client);
  EXPECT_TRUE(log_.Contains(" connection id 0, Command from NORVWeb <req><type>KEEP_ALIVE</type>"));
  EXPECT_TRUE(log_.Contains("connection id = 0, Send Meswsage to NORV Web " + kPong, norv::log::INFO));
}

TEST_F(ProxyControllerTest, PolicyRequestOnEitherPortGetsTheAnswerAndTheConnectionIsClosed) {
  auto controller = Start(false);
  const std::string answer =
      "<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM \"/xml/dtds/cross-domain-policy.dtd\">"
      "<cross-domain-policy><site-control permitted-cross-domain-policies=\"master-only\"/>"
      "<allow-access-from domain=\"meet.example.com\" to-ports=\"" +
      std::to_string(controller->GetUiPort()) + "-" + std::to_string(controller->GetUiPort() + 20) +
      "\" /></cross-domain-policy>\n";
  for (int port : {controller->GetUiPort(), policyPort_}) {
    UiClient client(port);
    client.Send(kPolicyRequest);
    EXPECT_EQ(client.Read(), answer) << port;
    EXPECT_TRUE(client.ReadsEndOfStream()) << port;
  }
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 1", 1));
  EXPECT_FALSE(log_.Contains("ProxyController::OnClose()"));
}

TEST_F(ProxyControllerTest, MessageSplitOverTwoReadsIsDeliveredOnce) {
  auto controller = Start(false);
  UiClient client(controller->GetUiPort());
  client.SendRaw(kKeepAlive.substr(0, 17));
  ASSERT_TRUE(log_.WaitFor("Message From Flash"));
  client.SendRaw(kKeepAlive.substr(17) + std::string(1, '\0'));
  EXPECT_EQ(client.Read(), kPong);
  // A duplicate would answer before this second keep-alive's PONG... and
  // leave one more behind it.
  client.Send(kKeepAlive);
  EXPECT_EQ(client.Read(), kPong);
  EXPECT_EQ(log_.Count("Command from NORVWeb"), 2);
}

// A read may end anywhere, also inside a secret's tag, where no mask can tell
// what follows is a secret: no part of it may reach the log.
TEST_F(ProxyControllerTest, SecretSplitOverTwoReadsNeverReachesTheLog) {
  const std::string message =
      "<norv><req><type>KEEP_ALIVE</type><id>PING</id><param><accessKey>K3yPart1K3yPart2</accessKey>"
      "</param></req></norv>";
  auto controller = Start(false);
  UiClient client(controller->GetUiPort());
  // Inside the opening tag, then inside the value.
  for (const std::string& cut : {std::string("<acce"), std::string("<accessKey>K3yPart1")}) {
    SCOPED_TRACE(cut);
    const std::size_t at = message.find(cut) + cut.size();
    const int reads = log_.Count("Message From Flash");
    client.SendRaw(message.substr(0, at));
    ASSERT_TRUE(log_.WaitFor("Message From Flash", reads + 1));
    client.SendRaw(message.substr(at) + std::string(1, '\0'));
    EXPECT_EQ(client.Read(), kPong);
  }
  EXPECT_FALSE(log_.Contains("K3yPart1") || log_.Contains("K3yPart2")) << log_.Dump();
}

TEST_F(ProxyControllerTest, TwoMessagesInOneChunkAreAnsweredInOrder) {
  auto controller = Start(false);
  UiClient client(controller->GetUiPort());
  client.SendRaw(kKeepAlive + std::string(1, '\0') + "<norv><req><type>BOGUS</type><id>X</id></req></norv>" +
                 std::string(1, '\0'));
  EXPECT_EQ(client.Read(), kPong);
  EXPECT_EQ(client.Read(), kInvalid);
  EXPECT_TRUE(log_.Contains("This message was not processed: BOGUS/X"));
}

TEST_F(ProxyControllerTest, OversizedMessageGetsOneInvalidAnswerAndTheConnectionGoesOn) {
  auto controller = Start(false);
  UiClient client(controller->GetUiPort());
  client.Send(KeepAliveOfSize(8193));
  EXPECT_EQ(client.Read(), kInvalid);
  client.Send(KeepAliveOfSize(8192));  // exactly the limit
  EXPECT_EQ(client.Read(), kPong);
  EXPECT_EQ(log_.Count("Buffer overflow"), 1);
  EXPECT_EQ(log_.Count("Command from NORVWeb"), 1);
}

TEST_F(ProxyControllerTest, UnparseableMessageIsAnsweredInvalidOnItsOwnConnection) {
  auto controller = Start(false);
  UiClient other(controller->GetUiPort());
  SendKeepAlive(other);
  UiClient client(controller->GetUiPort());
  client.Send("<norv><req><type>KEEP_ALIVE</type></req></norv>");
  EXPECT_EQ(client.Read(), kInvalid);
  EXPECT_TRUE(log_.Contains("missing tag: id", norv::log::ERROR));
  other.Send(kKeepAlive);
  EXPECT_EQ(other.Read(), kPong);  // nothing else arrived on the other one
}

TEST_F(ProxyControllerTest, TakenCommandPortMovesToTheNextOne) {
  uitest::PortBlock ports(2);
  ports.Release(1);
  ProxyController::Options options;
  options.firstUiPort = static_cast<unsigned short>(ports.first());
  auto controller = Start(false, options);
  EXPECT_EQ(controller->GetUiPort(), ports.first() + 1);
  EXPECT_EQ(GetPluginPortString(), std::to_string(ports.first() + 1));
  EXPECT_TRUE(log_.Contains("Can not open controlling socket"));
  UiClient client(ports.first() + 1);
  SendKeepAlive(client);
}

TEST_F(ProxyControllerTest, NoFreeCommandPortFailsInit) {
  uitest::PortBlock ports(3);
  ProxyController::Options options;
  options.firstUiPort = static_cast<unsigned short>(ports.first());
  options.uiPortTries = 3;
  auto controller = std::make_shared<ProxyController>("1", options);
  try {
    controller->Init();
    ADD_FAILURE() << "Init succeeded";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "Can not initialize proxy controler");
  }
  EXPECT_TRUE(log_.Contains("Can not initialize proxy controler", norv::log::ERROR));
  EXPECT_EQ(log_.Count("ProxyController::Init() opening Flash listen address"), 3);
}

TEST_F(ProxyControllerTest, ListenersBindLoopbackOnly) {
  uitest::PortBlock ports(1);
  ports.Release(0);
  ProxyController::Options options;
  options.firstUiPort = static_cast<unsigned short>(ports.first());
  options.uiPortTries = 1;
  options.listenHost = "0.0.0.0";
  auto controller = std::make_shared<ProxyController>("1", options);
  EXPECT_THROW(controller->Init(), std::string);
  EXPECT_FALSE(controller->Run("192.0.2.1:" + std::to_string(ports.first())));
  EXPECT_TRUE(controller->Run("127.0.0.1:" + std::to_string(ports.first())));
}

TEST_F(ProxyControllerTest, PolicyPortThatCannotBeBoundIsLoggedAndTheClientRunsOn) {
  uitest::PortBlock policy(1);
  ProxyController::Options options;
  options.policyPort = static_cast<unsigned short>(policy.first());
  auto controller = Start(false, options);
  EXPECT_TRUE(log_.Contains("Flash policy server socket failed opened", norv::log::INFO));
  UiClient client(controller->GetUiPort());
  SendKeepAlive(client);
  client.Send(kPolicyRequest);  // still answered on the command port
  EXPECT_NE(client.Read().find("<cross-domain-policy>"), std::string::npos);
}

TEST_F(ProxyControllerTest, IdsGrowOverBothPortsAndBroadcastReachesEveryConnection) {
  auto controller = Start(false);
  UiClient a(controller->GetUiPort());
  ASSERT_TRUE(log_.WaitFor("New controlling connection id = 0"));
  UiClient b(policyPort_);
  ASSERT_TRUE(log_.WaitFor("New controlling connection id = 1"));
  UiClient c(controller->GetUiPort());
  ASSERT_TRUE(log_.WaitFor("New controlling connection id = 2"));

  controller->SendToUi("hello", -1);
  EXPECT_EQ(a.Read(), "hello");
  EXPECT_EQ(b.Read(), "hello");
  EXPECT_EQ(c.Read(), "hello");
  for (int id : {0, 1, 2}) {
    EXPECT_EQ(log_.Count("connection id = " + std::to_string(id) + ", Send Meswsage to NORV Web hello", norv::log::INFO), 1);
  }

  controller->SendToUi("to b", 1);
  EXPECT_EQ(b.Read(), "to b");
  controller->SendToUi("nobody", 42);
  EXPECT_TRUE(log_.Contains("I have no connection with id 42", norv::log::ERROR));
  // That error goes to the web UI like any other.
  const std::string forwarded =
      "<norv><req><type>PL_LOG</type><id>ERROR</id><param>I have no connection with id 42</param></req></norv>\n";
  EXPECT_EQ(a.ReadForwardedError(), forwarded);
  EXPECT_EQ(b.ReadForwardedError(), forwarded);
  EXPECT_EQ(c.ReadForwardedError(), forwarded);

  b.Close();
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 1"));
  UiClient d(policyPort_);
  ASSERT_TRUE(log_.WaitFor("New controlling connection id = 3"));  // 1 is not reused
  controller->SendToUi("again", -1);
  EXPECT_EQ(a.Read(), "again");
  EXPECT_EQ(d.Read(), "again");
  EXPECT_EQ(log_.Count("Send Meswsage to NORV Web again"), 3);
}

TEST_F(ProxyControllerTest, ControllingConnectionGetsWhatIsSentToMinusOne) {
  auto controller = Start(false);
  UiClient a(controller->GetUiPort());
  UiClient b(controller->GetUiPort());
  SendKeepAlive(a);
  SendKeepAlive(b);
  controller->SetControllingConnectionId(1);
  controller->SendToUi("only b", -1);
  EXPECT_EQ(b.Read(), "only b");
  b.Close();
  ASSERT_TRUE(log_.WaitFor("Reset controlling connection.  connection id was 1"));
  EXPECT_EQ(controller->GetControllingConnectionId(), -1);
  controller->SendToUi("a now", -1);
  EXPECT_EQ(a.Read(), "a now");
}

TEST_F(ProxyControllerTest, LastMessageConnectionGoingEndsTheSessionInOrder) {
  auto controller = Start(true);
  controller->SetGui(std::make_shared<uitest::FakeGui>(calls_));  // held by the controller weakly
  auto gui = std::make_shared<uitest::FakeGui>(calls_);
  controller->SetGui(gui);
  controller->RegisterCallback(MessageSignature(1, "REQUEST", "X"), [](const ActionRequest*) { return true; });
  {
    UiClient client(controller->GetUiPort());
    SendKeepAlive(client);
    EXPECT_TRUE(controller->HasUiConnection());
  }
  ASSERT_TRUE(calls_->WaitFor("gui.Close"));
  const std::vector<std::string> expected{
      "vnc.SetEventSink(controller)", "audio.SetUiSender", "audio.SetRemoteLog", "video.SetUiSender",
      "video.SetRemoteLogger(controller)", "vnc.Run", "video.SetGui", "video.SetGui", "watchdog.Arm",
      "vnc.statistics.Shutdown", "vnc.SetEventSink(empty)", "vnc.released", "audio.OnClose(0)", "audio.released",
      "video.Close(-1)", "video.released", "gui.Close"};
  EXPECT_EQ(calls_->calls(), expected);
  EXPECT_FALSE(controller->DispatchToCallback(
      std::make_unique<ActionRequest>("<res><type>REQUEST</type><id>X</id></res>").get()));
}

// With several connections open, the page that spoke goes while another
// connection that has not spoken yet (a page still loading, a probe) is
// open: the client waits, as for a reloaded page. When that one goes
// without a word, the client ends; it used to run on with no page at all,
// since neither close ended it. A connection that speaks first takes the
// decision over by its own close.
TEST_F(ProxyControllerTest, TheLastPageGoingEndsTheSessionAlsoAfterSilentConnectionsGo) {
  auto controller = Start(true);
  auto gui = std::make_shared<uitest::FakeGui>(calls_);
  controller->SetGui(gui);
  auto page = std::make_unique<UiClient>(controller->GetUiPort());
  SendKeepAlive(*page);
  auto silent = std::make_unique<UiClient>(controller->GetUiPort());
  ASSERT_TRUE(log_.WaitFor("New controlling connection id = 1"));
  page.reset();
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 0"));

  // A page comes back and speaks: the silent connection's close no longer
  // ends anything, the page's own close does.
  auto back = std::make_unique<UiClient>(controller->GetUiPort());
  SendKeepAlive(*back);
  silent.reset();
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 1"));
  ASSERT_TRUE(IoBarrier());
  EXPECT_FALSE(log_.Contains("ProxyController::OnClose()"));
  EXPECT_EQ(calls_->Count("gui.Close"), 0);

  // The page goes while a silent connection is open; then that one goes.
  silent = std::make_unique<UiClient>(controller->GetUiPort());
  ASSERT_TRUE(log_.WaitFor("New controlling connection id = 3"));
  back.reset();
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 2"));
  ASSERT_TRUE(IoBarrier());
  EXPECT_FALSE(log_.Contains("ProxyController::OnClose()"));
  silent.reset();
  EXPECT_TRUE(calls_->WaitFor("gui.Close"));
  EXPECT_EQ(log_.Count("ProxyController::OnClose()"), 1);
}

TEST_F(ProxyControllerTest, SecondCloseReleasesNothingTwiceAndAFailingStepSkipsNothing) {
  auto controller = Start(true);
  auto gui = std::make_shared<uitest::FakeGui>(calls_);
  controller->SetGui(gui);
  std::static_pointer_cast<uitest::FakeVncServer>(controller->GetVncServer())->failStatistics = true;
  controller->OnClose();
  controller->OnClose();
  EXPECT_TRUE(log_.Contains("ProxyController::OnClose caught exception statistics failed", norv::log::ERROR));
  EXPECT_EQ(log_.Count("ProxyController::OnClose()"), 2);
  EXPECT_EQ(calls_->Count("watchdog.Arm"), 2);  // the watchdog keeps its first deadline itself
  for (const char* once : {"vnc.statistics.Shutdown", "vnc.SetEventSink(empty)", "vnc.released", "audio.OnClose(0)",
                           "audio.released", "video.Close(-1)", "video.released"}) {
    EXPECT_EQ(calls_->Count(once), 1) << once;
  }
  EXPECT_EQ(calls_->Count("gui.Close"), 2);
}

TEST_F(ProxyControllerTest, AGuiAttachedAfterTheCloseIsClosedAtOnce) {
  // END can arrive between the socket's opening and the GUI's attachment.
  auto controller = Start(true);
  controller->OnClose();
  EXPECT_EQ(calls_->Count("gui.Close"), 0);
  auto gui = std::make_shared<uitest::FakeGui>(calls_);
  controller->SetGui(gui);
  EXPECT_EQ(calls_->Count("gui.Close"), 1);
}

// A GUI whose close waits until the test lets it go, and tells where it ran.
class BlockingGui : public uitest::FakeGui {
 public:
  BlockingGui(std::shared_ptr<CallLog> log, std::shared_future<void> release)
      : FakeGui(std::move(log)), release_(std::move(release)) {}
  void Close() override {
    if (!first_.exchange(true)) firstThread_.set_value(std::this_thread::get_id());
    FakeGui::Close();
    release_.wait();
  }
  std::future<std::thread::id> FirstCloseThread() { return firstThread_.get_future(); }

 private:
  std::shared_future<void> release_;
  std::atomic<bool> first_{false};
  std::promise<std::thread::id> firstThread_;
};

TEST_F(ProxyControllerTest, CloseFromAnotherThreadHandsItsStepsOffAndTheOwnerWaitsForThem) {
  auto controller = Start(true);
  std::promise<void> release;
  auto gui = std::make_shared<BlockingGui>(calls_, release.get_future().share());
  auto closeThread = gui->FirstCloseThread();
  controller->SetGui(gui);

  std::promise<void> returned;
  std::future<void> returnedFuture = returned.get_future();
  std::thread caller([&] {
    controller->OnClose();
    returned.set_value();
  });
  const std::thread::id callerId = caller.get_id();
  // The caller (the I/O thread, in the client) must not wait for the steps,
  // which here hang in the GUI's close until released.
  const bool callerGoesOn = returnedFuture.wait_for(30s) == std::future_status::ready;
  ASSERT_EQ(closeThread.wait_for(30s), std::future_status::ready);
  release.set_value();
  caller.join();
  EXPECT_TRUE(callerGoesOn) << "the caller waited for the close steps";
  const std::thread::id closedOn = closeThread.get();
  EXPECT_NE(closedOn, callerId);
  EXPECT_NE(closedOn, std::this_thread::get_id());

  // The owner's close runs after the handed-off one has ended, and finds the
  // members released.
  controller->OnClose();
  EXPECT_EQ(calls_->Count("gui.Close"), 2);
  for (const char* once : {"vnc.released", "audio.released", "video.released"}) {
    EXPECT_EQ(calls_->Count(once), 1) << once;
  }
}

// Connections whose loss must not end the session.
struct KeptCase {
  const char* name;
  std::string send;       // what the client sends before it goes
  bool clearEndFlag;      // the GUI cleared end-with-last-connection first
  std::string expect;     // its answer, if any
};

// ctest lists the case by its name.
void PrintTo(const KeptCase& row, std::ostream* out) { *out << row.name; }

class SessionKeptTest : public ProxyControllerTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(SessionKeptTest, LossDoesNotEndTheSession) {
  const KeptCase& c = GetParam();
  auto controller = Start(true);
  if (c.clearEndFlag) controller->SetEndWithLastConnection(false);
  {
    UiClient client(controller->GetUiPort());
    if (!c.send.empty()) client.Send(c.send);
    if (!c.expect.empty()) {
      EXPECT_NE(client.Read().find(c.expect), std::string::npos);
    }
    ASSERT_TRUE(log_.WaitFor("New controlling connection id = 0"));
  }
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 0"));
  EXPECT_FALSE(log_.Contains("ProxyController::OnClose()"));
  EXPECT_EQ(calls_->Count("watchdog.Arm"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionKeptTest,
    ::testing::Values(KeptCase{"PolicyOnly", kPolicyRequest, false, "<cross-domain-policy>"},
                      KeptCase{"Silent", "", false, ""},
                      KeptCase{"GaveUpItsRole",
                               "<norv><req><type>COMMAND</type><id>SET_LAUNCH_CONTEXT</id></req></norv>", false, ""},
                      KeptCase{"AcceptedAfterTheFlagWasCleared", kKeepAlive, true, "PONG"}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

TEST_F(ProxyControllerTest, CloseUiConnectionsLeavesTheApplicationRunning) {
  auto controller = Start(true);
  UiClient a(controller->GetUiPort());
  UiClient b(controller->GetUiPort());
  SendKeepAlive(a);
  SendKeepAlive(b);
  controller->SetControllingConnectionId(0);
  controller->CloseUiConnections();
  EXPECT_TRUE(a.ReadsEndOfStream());
  EXPECT_TRUE(b.ReadsEndOfStream());
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 0"));
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 1"));
  EXPECT_EQ(controller->GetControllingConnectionId(), -1);
  EXPECT_FALSE(controller->HasUiConnection());
  EXPECT_FALSE(log_.Contains("ProxyController::OnClose()"));
}

// The page went while a silent connection was open, so the client waits for
// that one's close to end; the meeting window's reload closes it, and that
// close must not end the client.
TEST_F(ProxyControllerTest, CloseUiConnectionsAlsoDropsAnEndHeldBackForSilentConnections) {
  auto controller = Start(true);
  auto page = std::make_unique<UiClient>(controller->GetUiPort());
  SendKeepAlive(*page);
  UiClient silent(controller->GetUiPort());
  ASSERT_TRUE(log_.WaitFor("New controlling connection id = 1"));
  page.reset();
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 0"));
  ASSERT_TRUE(IoBarrier());
  controller->CloseUiConnections();
  EXPECT_TRUE(silent.ReadsEndOfStream());
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 1"));
  ASSERT_TRUE(IoBarrier());
  EXPECT_FALSE(log_.Contains("ProxyController::OnClose()"));
}

TEST_F(ProxyControllerTest, MembersTakeTheirMessagesBeforeTheCommandTable) {
  auto controller = Start(true);
  UiClient client(controller->GetUiPort());
  client.Send("<norv><req><type>COMMAND</type><id>VOIP_ONLY</id></req></norv>");
  client.Send(kKeepAlive);
  EXPECT_EQ(client.Read(), kPong);  // nothing came for the audio command
  EXPECT_TRUE(log_.Contains("The Audio controller processed the message."));
}

// F4: a log line forwarded to the web UI from inside the log engine while
// other threads send, close connections and connect must not deadlock.
TEST_F(ProxyControllerTest, SendersLoggersAndClientsTogetherDoNotDeadlock) {
  auto controller = Start(false);
  controller->SetEndWithLastConnection(false);

  // Error lines reach the web UI through the controller's own log forwarder.
  const int port = controller->GetUiPort();
  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&controller, t] {
        for (int i = 0; i < 300; ++i) controller->SendToUi("stress " + std::to_string(t), -1);
      });
    }
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) LogError("stress error <%d> & more", i);
    });
    threads.emplace_back([&controller] {
      for (int i = 0; i < 100; ++i) controller->CloseUiConnections();
    });
    threads.emplace_back([port] {
      for (int i = 0; i < 30; ++i) {
        UiClient client(port);
        client.Send(kKeepAlive);
        client.Read();  // a PONG, a broadcast, or the end of a closed connection
      }
    });
    for (auto& thread : threads) thread.join();
  });
  if (work.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::abort();  // the threads still use this frame
  }
  UiClient client(port);
  SendKeepAlive(client);
  LogError("last <error> & more");
  std::string line;
  do {
    line = client.ReadForwardedError();  // the stress errors may still be on their way
  } while (line.find("stress error") != std::string::npos);
  EXPECT_EQ(line,
            "<norv><req><type>PL_LOG</type><id>ERROR</id><param>last &lt;error&gt; &amp; more</param></req></norv>\n");
}

TEST(ProxyControllerCallbacksTest, OnlyAnExactMatchRunsAndEachRunsOnce) {
  uitest::LogCapture log;
  auto controller = std::make_shared<ProxyController>("1");
  std::vector<std::string> ran;
  controller->RegisterCallback(MessageSignature(1, "REQUEST", "A"), [&ran](const ActionRequest*) {
    ran.push_back("A-first");
    return true;
  });
  controller->RegisterCallback(MessageSignature(1, "REQUEST", "A"), [&ran](const ActionRequest*) {
    ran.push_back("A");
    return false;
  });
  controller->RegisterCallback(MessageSignature(1, "OTHER", "A"), [&ran](const ActionRequest*) {
    ran.push_back("OTHER");
    return true;
  });
  const ActionRequest asRequest("<req><type>REQUEST</type><id>A</id></req>");
  const ActionRequest asResponse("<res><type>REQUEST</type><id>A</id></res>");
  EXPECT_FALSE(controller->DispatchToCallback(&asRequest));   // req, not res
  EXPECT_FALSE(controller->DispatchToCallback(&asResponse));  // the replacement ran and said false
  EXPECT_FALSE(controller->DispatchToCallback(&asResponse));  // ... and is gone all the same
  EXPECT_EQ(ran, std::vector<std::string>{"A"});
  const ActionRequest other("<res><type>OTHER</type><id>A</id></res>");
  EXPECT_TRUE(controller->DispatchToCallback(&other));
  EXPECT_TRUE(log.Contains("Executing one-time callback registered to this message OTHER/A"));
}

TEST(ProxyControllerCallbacksTest, ThrowingCallbackIsReportedAndRemoved) {
  uitest::LogCapture log;
  auto controller = std::make_shared<ProxyController>("1");
  int calls = 0;
  controller->RegisterCallback(MessageSignature(1, "REQUEST", "A"), [&calls](const ActionRequest*) -> bool {
    ++calls;
    throw std::runtime_error("bad answer");
  });
  const ActionRequest response("<res><type>REQUEST</type><id>A</id></res>");
  EXPECT_FALSE(controller->DispatchToCallback(&response));
  EXPECT_FALSE(controller->DispatchToCallback(&response));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.Contains("Caught exception from notification callback: bad answer", norv::log::WARN));
}

TEST(ProxyControllerCallbacksTest, RegisteringWhileAnotherThreadDispatches) {
  auto controller = std::make_shared<ProxyController>("1");
  std::atomic<int> handled{0};
  std::thread registrar([&] {
    for (int i = 0; i < 2000; ++i) {
      controller->RegisterCallback(MessageSignature(1, "COMMAND", "PL_TERMINATE_FLASH_SESSION"),
                                   [&handled, &controller](const ActionRequest*) {
                                     // A callback may register the next one.
                                     controller->RegisterCallback(MessageSignature(1, "X", "Y"),
                                                                  [](const ActionRequest*) { return true; });
                                     ++handled;
                                     return true;
                                   });
    }
  });
  const ActionRequest response("<res><type>COMMAND</type><id>PL_TERMINATE_FLASH_SESSION</id></res>");
  int dispatched = 0;
  for (int i = 0; i < 2000; ++i) dispatched += controller->DispatchToCallback(&response);
  registrar.join();
  dispatched += controller->DispatchToCallback(&response);
  EXPECT_EQ(dispatched, handled.load());
  EXPECT_GE(dispatched, 1);
  controller->ClearCallbacks();
  EXPECT_FALSE(controller->DispatchToCallback(&response));
}

}  // namespace

namespace {

// Output of a shell command line, or "<no tool>" when tool is not installed.
std::string Shell(const std::string& tool, const std::string& command) {
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return "<no tool>";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

// The manual check of the README, with socat as the web UI, and every reply
// well-formed for xmllint.
TEST_F(ProxyControllerTest, SocatGetsThePongAndRepliesAreWellFormed) {
  auto controller = Start(false);
  const std::string reply =
      Shell("socat", "printf '" + kKeepAlive + "\\0' | socat -t2 - TCP:127.0.0.1:" +
                         std::to_string(controller->GetUiPort()) + ",shut-none 2>&1");
  if (reply == "<no tool>") GTEST_SKIP() << "socat is not installed";
  EXPECT_EQ(reply, kPong + std::string(1, '\0')) << log_.Dump();

  for (const std::string& text : {kPong, kInvalid, controller->GetPolicyAnswer()}) {
    testsupport::TempDir dir;
    const std::string path = dir.Write("reply.xml", text);
    const std::string result = Shell("xmllint", "xmllint --noout " + path + " 2>&1 && echo well-formed");
    if (result == "<no tool>") GTEST_SKIP() << "xmllint is not installed";
    EXPECT_EQ(result, "well-formed\n") << text;
  }
}

}  // namespace
