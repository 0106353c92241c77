// What the controller sends to the web UI, byte for byte against golden
// files, and the state and GUI calls that go with it; error lines forwarded
// as PL_LOG.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ProcessSettings.h"
#include "controller/ActionRequest.h"
#include "controller/ControllerFixture.h"
#include "controller/ProxyController.h"
#include "controller/UiTestSupport.h"
#include "log/Log.h"

namespace {

using uitest::CallLog;
using uitest::UiClient;

// Binary mode keeps the line ends and every other byte as they are, so a missing last line feed
// shows up in a comparison. A missing file throws with its path, which tells more than a mismatch
// against an empty string.
std::string Golden(const std::string& name) {
  const std::string path = std::string(NORV_CONTROLLER_GOLDEN_DIR) + "/" + name + ".txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no golden file " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body is what stands inside <norv>, from <req> on, whereas UiClient::Send below is given the
// whole element.
std::unique_ptr<ActionRequest> Request(const std::string& body) { return std::make_unique<ActionRequest>(body); }

// Connection ids count from 0 in the order the clients connect. Each test sends a client's
// keep-alive before it creates the next one and then relies on the numbers: client_ is 0, a second
// client is 1.
class RepliesTest : public uitest::ControllerTest {
 protected:
  // A controller with recording members and GUI, and one connection that
  // the controller knows.
  void StartWithClient() {
    Start(true);
    // The GUI writes into the same CallLog as the fake members, so one list shows the order of
    // calls across all of them.
    gui_ = std::make_shared<uitest::FakeGui>(calls_);
    controller_->SetGui(gui_);
    client_ = std::make_unique<UiClient>(controller_->GetUiPort());
    SendKeepAlive(*client_);
  }

  // The next message, after a marker that proves nothing else was sent.
  bool NothingBefore(UiClient& client, int connectionId) {
    // Messages on one connection keep their order, so anything sent earlier would be read in place
    // of the marker. That proves silence without waiting for a timeout. The id must be that of the
    // client passed in, and the marker is used up by the check, so checks can follow each other.
    controller_->SendToUi("marker", connectionId);
    return client.Read() == "marker";
  }

  // The cast reaches the fields that only the fake has, and gives null if the controller holds
  // another kind of server. The object is shared with the controller, so a field set here changes
  // what the next SendServicesState reports.
  std::shared_ptr<uitest::FakeVncServer> Vnc() {
    return std::dynamic_pointer_cast<uitest::FakeVncServer>(controller_->GetVncServer());
  }
  std::shared_ptr<uitest::FakeAudioController> Audio() {
    return std::dynamic_pointer_cast<uitest::FakeAudioController>(controller_->GetAudioController());
  }
  std::shared_ptr<uitest::FakeVideoController> Video() {
    return std::dynamic_pointer_cast<uitest::FakeVideoController>(controller_->GetVideoController());
  }

  std::shared_ptr<uitest::FakeGui> gui_;
  // A pointer, because the port is known only after Start, and because a test may have to close
  // the connection before it drops the controller.
  std::unique_ptr<UiClient> client_;
};

// Each send must put exactly one message on the connection. A second one would be read as the
// answer to the next case.
struct GoldenCase {
  const char* golden;
  std::function<void(ProxyController&)> send;
};

TEST_F(RepliesTest, EveryTextIsExactlyWhatTheWebUiExpects) {
  StartWithClient();
  // While the first-run flag is set, OnSharingStarted sends a PL_SETTINGS STORE ahead of STARTED,
  // and every read from there on would be one message off.
  controller_->SetFirstRun(false);
  // The id 0 names the client's connection, while -1 leaves the choice to the controller.
  // ReplyInProgress has to be given 0 here: with -1 and no controlling connection it sends
  // nothing, and the read would wait in vain.
  const std::vector<GoldenCase> cases = {
      {"version", [](ProxyController& c) { c.SendVersion(0); }},
      {"invalid_msg", [](ProxyController& c) { c.ReplyInvalidMessage(0); }},
      {"in_progress", [](ProxyController& c) { c.ReplyInProgress(0); }},
      {"reply_to_upgrade",
       [](ProxyController& c) {
         auto request = Request("<req><type>UPGRADE</type><id>UPG_1</id><action1>Now</action1><action2>Later</action2></req>");
         // Filled in as a click would do it. Choosing the second action shows that the reply
         // follows the choice and doesn't simply name the first one.
         request->m_responseAction = request->m_action2;
         c.ReplyToUiRequest(std::move(request), 0);
       }},
      {"started", [](ProxyController& c) { c.OnSharingStarted(-1); }},
      {"stopped", [](ProxyController& c) { c.OnSharingStopped(-1); }},
      {"suspended", [](ProxyController& c) { c.OnSharingSuspended(-1); }},
      {"resumed", [](ProxyController& c) { c.OnSharingResumed(-1); }},
      {"rc_enabled", [](ProxyController& c) { c.OnRemoteControlEnabled("Ann", -1); }},
      {"rc_disabled", [](ProxyController& c) { c.OnRemoteControlDisabled(-1); }},
      {"ended", [](ProxyController& c) { c.NotifyEnded(-1); }},
      {"hub_connect", [](ProxyController& c) { c.OnHubConnectFailed(-1); }},
      {"hub_handshake", [](ProxyController& c) { c.OnHubHandshakeFailed(-1); }},
      {"hub_unsupported_version", [](ProxyController& c) { c.OnHubUnsupportedVersion(-1); }},
      {"invalid_usr", [](ProxyController& c) { c.OnInvalidUser(-1); }},
      {"settings_read", [](ProxyController& c) { c.RequestSettingsRead({"NotFirstRun", "camera_name"}, 0); }},
      {"settings_store",
       [](ProxyController& c) { c.RequestSettingsStore({{"camera_name", "Cam & Co"}, {"NotFirstRun", "yes"}}, -1); }},
      {"pl_stop_ss", [](ProxyController& c) { c.RequestStopSharing(-1); }},
      {"pl_pause_ss", [](ProxyController& c) { c.RequestPauseSharing(-1); }},
      {"pl_unpause_ss", [](ProxyController& c) { c.RequestUnpauseSharing(-1); }},
      {"pl_resume_ss", [](ProxyController& c) { c.RequestResumeSharing(-1); }},
      {"ss_paused", [](ProxyController& c) { c.NotifySharingPaused(-1); }},
      {"ss_unpaused", [](ProxyController& c) { c.NotifySharingUnpaused(-1); }},
      {"pl_rc_disable", [](ProxyController& c) { c.RequestDisableRemoteControl(-1); }},
      {"rc_get_ctrl_list", [](ProxyController& c) { c.RequestControllerList(-1); }},
      {"rc_set_remote_controller", [](ProxyController& c) { c.SetRemoteController("Ann <Lee>", -1); }},
      {"camera_setup_closed_event", [](ProxyController& c) { c.SendCameraSetupClosedEvent(-1); }},
      {"camera_setup_closed_command", [](ProxyController& c) { c.SendCameraSetupClosedCommand(-1); }},
      {"pl_log_info", [](ProxyController& c) { c.SendLogToUi(IRemoteLogger::INFO, "a <b> & c"); }},
      {"pl_log_unknown_severity",
       [](ProxyController& c) { c.SendLogToUi(static_cast<IRemoteLogger::pl_log_severity>(7), "x"); }},
      {"services_state_none", [](ProxyController& c) { c.SendServicesState(0); }},
  };
  // All cases share one controller and one connection, so each starts from the state the earlier
  // ones left. Keep this in mind when adding or moving a case.
  for (const GoldenCase& test : cases) {
    SCOPED_TRACE(test.golden);
    test.send(*controller_);
    EXPECT_EQ(client_->Read(), Golden(test.golden));
  }
}

TEST_F(RepliesTest, ServicesStateNamesEveryRunningServiceWithItsValuesEscaped) {
  StartWithClient();
  auto vnc = Vnc();
  vnc->shareId = "S1";
  // The angle brackets are there to be escaped; a plain name would pass even if it were copied
  // into the XML as it is.
  vnc->remoteController = "Ann <Lee>";
  // All flags are on at once, so the golden file pins the element of every one of them.
  vnc->suspended = vnc->paused = true;
  auto audio = Audio();
  audio->accessKey = "K";
  audio->speakerMuted = audio->micMuted = true;
  Video()->conferenceId = "C9";
  controller_->SendServicesState(0);
  EXPECT_EQ(client_->Read(), Golden("services_state_all"));

  // A service without its id says nothing, whatever its flags.
  vnc->shareId.clear();
  Video()->conferenceId.clear();
  // The access key and the muted microphone stay set, so voip is the one service left. A flag that
  // is off is left out of the message, not sent as 0.
  audio->speakerMuted = false;
  controller_->SendServicesState(0);
  EXPECT_EQ(client_->Read(),
            "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param><voip><accessKey>K</accessKey>"
            "<mic_muted>1</mic_muted></voip></param></res></norv>\n");
}

TEST_F(RepliesTest, FirstStartedOfARunStoresNotFirstRunAndTheSecondDoesNot) {
  StartWithClient();
  ASSERT_TRUE(controller_->IsFirstRun());
  controller_->OnSharingStarted(-1);
  EXPECT_EQ(client_->Read(),
            "<norv><req><type>PL_SETTINGS</type><id>STORE</id><param><NotFirstRun>yes</NotFirstRun></param></req></norv>");
  EXPECT_EQ(client_->Read(), Golden("started"));
  // The controller clears the flag itself when it asks for the setting to be stored; the client
  // has sent no answer to that request.
  EXPECT_FALSE(controller_->IsFirstRun());
  controller_->OnSharingStarted(-1);
  EXPECT_EQ(client_->Read(), Golden("started"));

  // The balloon is given the flag as it was when the share began, 1 on the first start and 0 on
  // the second. The flag must therefore be read for the GUI before it is cleared.
  const std::vector<std::string> gui = {"gui.MinimizeAppWindow(1)", "gui.ShowFirstRunBalloon(1)",
                                        "gui.OnSharingEvent(1)",    "gui.MinimizeAppWindow(1)",
                                        "gui.ShowFirstRunBalloon(0)", "gui.OnSharingEvent(1)"};
  std::vector<std::string> seen;
  // Calls of the other fakes are in the same log and don't matter here, so only entries that begin
  // with "gui." are compared.
  for (const auto& call : calls_->calls()) {
    if (call.rfind("gui.", 0) == 0) seen.push_back(call);
  }
  EXPECT_EQ(seen, gui);
}

TEST_F(RepliesTest, WithoutAGuiStartedIsSentAndTheFirstRunFlagStays) {
  Start(true);
  // StartWithClient would set a GUI, so this test builds its connection by hand.
  UiClient client(controller_->GetUiPort());
  SendKeepAlive(client);
  controller_->OnSharingStarted(-1);
  // STARTED is the very first message, so no STORE went out before it: without a GUI the first-run
  // step is left for a later share.
  EXPECT_EQ(client.Read(), Golden("started"));
  EXPECT_TRUE(controller_->IsFirstRun());
}

TEST_F(RepliesTest, StoppedAndEndedReleaseTheControllingConnectionAndReachEveryone) {
  StartWithClient();
  UiClient other(controller_->GetUiPort());
  SendKeepAlive(other);
  for (const char* golden : {"stopped", "ended"}) {
    SCOPED_TRACE(golden);
    // Set again in each round, because both calls put it back to -1. Connection 1 controls, so
    // client_, which is 0, getting the message as well shows that it isn't kept to the controlling
    // connection.
    controller_->SetControllingConnectionId(1);
    if (std::string(golden) == "stopped") {
      controller_->OnSharingStopped(-1);
    } else {
      controller_->NotifyEnded(-1);
    }
    // Checked ahead of the reads, since the connection is already released when the call returns.
    EXPECT_EQ(controller_->GetControllingConnectionId(), -1);
    EXPECT_EQ(client_->Read(), Golden(golden));
    EXPECT_EQ(other.Read(), Golden(golden));
  }
}

TEST_F(RepliesTest, HubConnectFailureStopsOrQuitsAsConfigured) {
  struct Case {
    int action;
    const char* then;
  };
  for (const Case& test : {Case{process_settings::HUB_DISCONNECT_STOP, "vnc.Stop"},
                           Case{process_settings::HUB_DISCONNECT_QUIT, "gui.Close"}}) {
    SCOPED_TRACE(test.then);
    // Each round needs its own controller and log. Count looks at the whole log, so a "vnc.Stop"
    // left from the first round would spoil the count of 0 expected in the second.
    StartWithClient();
    process_settings::HubDisconnectAction().store(test.action);
    controller_->OnHubConnectFailed(-1);
    // The setting belongs to the process and outlives the controller. It is put back before the
    // checks, so neither the next round nor a later test meets a leftover QUIT.
    process_settings::HubDisconnectAction().store(process_settings::HUB_DISCONNECT_STOP);
    EXPECT_EQ(client_->Read(), Golden("hub_connect"));
    EXPECT_EQ(calls_->Count(test.then), 1);
    // The two actions exclude each other: stopping must not close the application, and quitting
    // makes no separate call to stop the share.
    EXPECT_EQ(calls_->Count(test.action == process_settings::HUB_DISCONNECT_QUIT ? "vnc.Stop" : "gui.Close"), 0);
    // The connection goes before the controller it is attached to. The new log comes last, and the
    // next StartWithClient hands it to new fakes.
    client_.reset();
    controller_.reset();
    calls_ = std::make_shared<CallLog>();
  }
}

TEST_F(RepliesTest, InfoDialogsGetNoReplyAndInProgressIsNeverBroadcast) {
  StartWithClient();
  UiClient other(controller_->GetUiPort());
  SendKeepAlive(other);

  controller_->ReplyToUiRequest(Request("<req><type>INFO</type><id>I1</id></req>"), 0);
  // A null request is accepted and sends nothing. The one marker below covers this call and the
  // INFO reply before it.
  controller_->ReplyToUiRequest(nullptr, 0);
  EXPECT_TRUE(NothingBefore(*client_, 0));

  // No controlling connection: not to anybody.
  controller_->ReplyInProgress(-1);
  EXPECT_TRUE(NothingBefore(*client_, 0));
  EXPECT_TRUE(NothingBefore(other, 1));

  // Only to the controlling one.
  controller_->SetControllingConnectionId(1);
  controller_->ReplyInProgress(-1);
  // The client named other is connection 1, the controlling one, so -1 now has somewhere to go.
  EXPECT_EQ(other.Read(), Golden("in_progress"));
  EXPECT_TRUE(NothingBefore(*client_, 0));
}

TEST_F(RepliesTest, NotificationsDriveTheGuiBeforeTheyAreSent) {
  StartWithClient();
  struct Case {
    std::function<void(ProxyController&)> send;
    std::vector<std::string> gui;
  };
  // The numbers tell the events apart: 1 for resumed, as for started, 2 for suspended and 3 for
  // stopped. Stopping and suspending bring the window back, resuming leaves it alone. The last two
  // rows expect a call on the VNC server, which is recorded in the same log.
  const std::vector<Case> cases = {
      {[](ProxyController& c) { c.OnSharingStopped(-1); }, {"gui.RestoreAppWindow(1)", "gui.OnSharingEvent(3)"}},
      {[](ProxyController& c) { c.OnSharingSuspended(-1); }, {"gui.RestoreAppWindow(1)", "gui.OnSharingEvent(2)"}},
      {[](ProxyController& c) { c.OnSharingResumed(-1); }, {"gui.OnSharingEvent(1)"}},
      {[](ProxyController& c) { c.OnRemoteControlEnabled("Ann", -1); }, {"gui.SetRemoteController(Ann)"}},
      {[](ProxyController& c) { c.OnRemoteControlDisabled(-1); }, {"gui.ClearRemoteController"}},
      {[](ProxyController& c) { c.SendCameraSetupClosedCommand(-1); }, {"gui.NotifyCameraSetupClosed"}},
      {[](ProxyController& c) { c.RequestStopSharing(-1); }, {"vnc.Stop"}},
      {[](ProxyController& c) { c.RequestDisableRemoteControl(-1); }, {"vnc.SetRemoteControl(0,)"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t before = calls_->calls().size();
    cases[i].send(*controller_);
    // The calls are made before the message is sent, so once it has been read they are all in the
    // log. Reading also clears the connection for the next case.
    client_->Read();
    // Kept in a local, because begin and end below must belong to the same vector.
    const auto calls = calls_->calls();
    // Compares everything logged since the case began, so an extra call or a changed order fails
    // as well as a missing one.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), cases[i].gui);
  }
}

TEST_F(RepliesTest, ErrorRecordsReachEveryConnectionAndLesserRecordsNone) {
  StartWithClient();
  UiClient other(controller_->GetUiPort());
  SendKeepAlive(other);

  // Logged ahead of the error, so that if these were forwarded they would arrive before it. This
  // is about log records only: SendLogToUi can still send an INFO line, as the golden cases show.
  LogWarning("a warning");
  LogInfo("some info");
  LogError("disk <full> & more");
  const std::string expected =
      "<norv><req><type>PL_LOG</type><id>ERROR</id><param>disk &lt;full&gt; &amp; more</param></req></norv>\n";
  EXPECT_EQ(client_->ReadForwardedError(), expected);
  EXPECT_EQ(other.ReadForwardedError(), expected);
  EXPECT_TRUE(NothingBefore(*client_, 0));
}

// Holds the dialogs the web UI asks for until the test answers them as the
// user's click does (through the GUI's adapter, with connection -1).
class HoldingGui : public uitest::FakeGui {
 public:
  using FakeGui::FakeGui;
  // Runs on the thread that handles the page's message while Take runs on the test's, hence the
  // lock. It returns at once and leaves the request unanswered, as a dialog still open would.
  void ShowDialog(std::unique_ptr<ActionRequest> request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shown_.push_back(std::move(request));
    }
    // Notified after the lock is released, so the woken Take doesn't have to wait for it.
    changed_.notify_all();
  }
  // Hands over the oldest request together with its ownership, or null after kWait, so a dialog
  // that never appears fails the test and doesn't hang it. The predicate also covers a request
  // that came before the wait and a wake-up without cause.
  std::unique_ptr<ActionRequest> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, uitest::kWait, [this] { return !shown_.empty(); })) return nullptr;
    std::unique_ptr<ActionRequest> request = std::move(shown_.front());
    shown_.pop_front();
    return request;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<ActionRequest>> shown_;
};

// Two pages: the first (connection 0) shares the screen or not, the second
// (connection 1) asks a question. The click's answer went to the sharing
// page, which never asked, or to every page while none shared, and the
// asking page waited for it in vain whenever another page shared.
TEST_F(RepliesTest, ADialogsAnswerGoesToThePageThatAskedWhileItIsOpen) {
  Start(true);
  auto gui = std::make_shared<HoldingGui>(calls_);
  controller_->SetGui(gui);
  UiClient sharing(controller_->GetUiPort());
  SendKeepAlive(sharing);
  auto asking = std::make_unique<UiClient>(controller_->GetUiPort());
  SendKeepAlive(*asking);
  // Gives back the same request object the controller handed to the GUI, with the action filled
  // in. It still carries the connection it came from, which is how a reply with -1 can find the
  // asking page.
  const auto ask = [&](const std::string& id) {
    asking->Send("<norv><req><type>ALERT</type><id>" + id + "</id><display>Leave?</display><action1>OK</action1>"
                 "</req></norv>");
    std::unique_ptr<ActionRequest> shown = gui->Take();
    // ASSERT_TRUE returns without a value, which a lambda returning a pointer can't do, so the
    // callers assert again on the result.
    EXPECT_TRUE(shown);
    if (shown) shown->m_responseAction = shown->m_action1;
    return shown;
  };
  const auto answer = [](const std::string& id) {
    return "<norv><res><type>ALERT</type><id>" + id + "</id><action>OK</action></res></norv>\n";
  };

  // With 0 the other page shares, with -1 none does. The ids become A1 and A0, so an answer from
  // one round can't pass for that of the other.
  for (const int controlling : {0, -1}) {
    SCOPED_TRACE(controlling);
    controller_->SetControllingConnectionId(controlling);
    const std::string id = "A" + std::to_string(controlling + 1);
    std::unique_ptr<ActionRequest> shown = ask(id);
    ASSERT_TRUE(shown);
    controller_->ReplyToUiRequest(std::move(shown), -1);
    EXPECT_EQ(asking->Read(), answer(id));
    EXPECT_TRUE(NothingBefore(sharing, 0));
  }

  // The asking page goes before the click: the sharing page gets the
  // answer, as a page reloaded in its place would.
  controller_->SetControllingConnectionId(0);
  std::unique_ptr<ActionRequest> shown = ask("A3");
  ASSERT_TRUE(shown);
  asking.reset();
  // The close is noticed on another thread. The log line shows that it has begun, and the barrier
  // below waits for its end; replying earlier could still find connection 1 open.
  ASSERT_TRUE(log_.WaitFor("ProxyController::OnConnClosed(connection id = 1"));
  ASSERT_TRUE(IoBarrier());  // the close has been carried out
  controller_->ReplyToUiRequest(std::move(shown), -1);
  EXPECT_EQ(sharing.Read(), answer("A3"));
}

// Two pages asked the same while a third shares; the dialog on screen is
// the second page's, which took the place of the first page's (the GUI
// hands its connection on). The answer goes to both asking pages once, and
// not to the sharing page.
TEST_F(RepliesTest, ADialogThatReplacedAnotherPagesRequestAnswersBothPages) {
  Start(true);
  auto gui = std::make_shared<HoldingGui>(calls_);
  controller_->SetGui(gui);
  UiClient sharing(controller_->GetUiPort());
  SendKeepAlive(sharing);
  UiClient first(controller_->GetUiPort());
  SendKeepAlive(first);
  UiClient second(controller_->GetUiPort());
  SendKeepAlive(second);
  controller_->SetControllingConnectionId(0);
  const std::string request = "<norv><req><type>ALERT</type><id>A5</id><action1>OK</action1></req></norv>";
  first.Send(request);
  // The first request is destroyed here unanswered, like one whose dialog has given way. From now
  // on only the second request can bring the first page its answer.
  ASSERT_TRUE(gui->Take());
  second.Send(request);
  std::unique_ptr<ActionRequest> shown = gui->Take();
  ASSERT_TRUE(shown);
  // The sharing page is 0, the first asking page 1 and the second 2.
  EXPECT_EQ(shown->m_connectionId, 2);
  // The list holds the request's own connection too, so the checks below also prove that page 2
  // gets its answer once and not twice.
  shown->m_replacedConnectionIds = {1, 2};
  shown->m_responseAction = "OK";
  controller_->ReplyToUiRequest(std::move(shown), -1);
  const std::string answer = "<norv><res><type>ALERT</type><id>A5</id><action>OK</action></res></norv>\n";
  EXPECT_EQ(first.Read(), answer);
  EXPECT_EQ(second.Read(), answer);
  EXPECT_TRUE(NothingBefore(first, 1));
  EXPECT_TRUE(NothingBefore(second, 2));
  EXPECT_TRUE(NothingBefore(sharing, 0));
}

}  // namespace
