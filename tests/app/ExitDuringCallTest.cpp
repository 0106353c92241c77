// The client ends in order while in a call. A peer gone silent (sipp, frozen
// with SIGSTOP) answers neither the BYE nor the CANCEL: the end must not wait
// for their 32-second time-outs, past the shutdown watchdog, which would cut
// the exit short with its own status and lose the log's closing lines. A
// peer that answers still gets the BYE or the CANCEL its scenario expects,
// also when the X server goes away under the client (the user logged out).

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CallingClient.h"
#include "ProcessHarness.h"
#include "app/RunNorvShare.h"
#include "controller/UiTestSupport.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/PulseAudioServer.h"
#include "support/SippPeer.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using testsupport::kHangLimit;

struct ExitCase {
  const char* name;
  // answer.xml takes the call; ring_cancel.xml leaves it ringing.
  const char* scenario;
  // What the client logs once the call is as the scenario leaves it.
  const char* callReached;
  // Ended by SIGTERM, else by the web UI's END.
  bool sigterm;
  // The peer is frozen before the end; else it runs its scenario through.
  bool silent = true;
  // Ended by the loss of the X server instead (the session ended under it).
  bool lostDisplay = false;
};
void PrintTo(const ExitCase& row, std::ostream* os) { *os << row.name; }

std::string Command(const std::string& id, const std::string& param = std::string()) {
  return "<norv><req><type>COMMAND</type><id>" + id + "</id><param>" + param + "</param></req></norv>";
}

// Starts the client in the tray and has it call sipp; a failed step ends
// the test there. audio: more [Audio] lines; call: more of the request.
class PlacedCall : protected apptest::CallingClient {
 protected:
  void StartCall(const testsupport::SippPeer& sipp, const std::string& audio = std::string(),
                 const std::string& call = std::string()) {
    ASSERT_TRUE(folders_.WriteIni(
        "[Tracking]\nlevel=5\n[Audio]\nStunServers=\nSipLocalIpAddr=127.0.0.1\nRtpLocalIpAddr=127.0.0.1\n"
        "Codecs=PCMU/8000\n" +
        audio));
    std::map<std::string, std::string> env = folders_.Environment();
    env["DISPLAY"] = xvfb_.display();
    client = std::make_unique<apptest::Program>(std::vector<std::string>{client_, "-tray"}, env,
                                                dir_.File("client.txt"));
    ASSERT_TRUE(client->ok());
    const int port = folders_.UiPort(client->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "is entering operational state")) << Log();
    ui = std::make_unique<uitest::UiClient>(port);
    ui->Send(Command("START_VOIP_CALL",
                     "<uri>" + sipp.Target() + "</uri><auth_token>k3y</auth_token><name>Ann</name>" + call));
    ASSERT_NE(ui->ReadUntilContains("<id>VOIP_CALL_STARTED</id>", kHangLimit), "") << Log();
  }

  std::string Log() const { return client ? folders_.LogOf(client->pid()) : std::string(); }

  std::unique_ptr<apptest::Program> client;
  std::unique_ptr<uitest::UiClient> ui;
};

class ExitDuringCallTest : public testing::TestWithParam<ExitCase>, protected PlacedCall {
 protected:
  void SetUp() override { PrepareClient(); }
};

TEST_P(ExitDuringCallTest, EndsInOrderWithinTheWatchdog) {
  testsupport::SippPeer sipp(std::string(NORV_SIPP_SCENARIOS) + "/" + GetParam().scenario, false);
  ASSERT_TRUE(sipp.ready());
  ASSERT_NO_FATAL_FAILURE(StartCall(sipp));
  ASSERT_TRUE(folders_.WaitForLog(client->pid(), GetParam().callReached)) << Log();

  // From here on a silent peer hears nothing and says nothing.
  if (GetParam().silent) {
    ASSERT_EQ(0, ::kill(sipp.pid(), SIGSTOP));
  }
  if (GetParam().lostDisplay) {
    xvfb_.KillServer();
  } else if (GetParam().sigterm) {
    ASSERT_EQ(0, ::kill(client->pid(), SIGTERM));
  } else {
    ui->Send(Command("END"));
  }
  // The watchdog's status, 2, would tell that it had to cut the exit short.
  EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(kExitNormal)) << Log();
  const std::string all = Log();
  EXPECT_NE(all.find("AudioController::StopVoip() - ended"), std::string::npos) << all;
  EXPECT_NE(all.find("NORV Zederid Closed. ProcId"), std::string::npos) << all;
  if (GetParam().lostDisplay)
    EXPECT_NE(all.find("lost the connection to the X server"), std::string::npos) << all;
  if (GetParam().silent) {
    ::kill(sipp.pid(), SIGCONT);
  } else {
    EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  }
}

// The call's SIP goes through the transport server (plain TCP to the
// stand-in, which relays the channel to sipp), and the peer answers the BYE
// only after a far server's round trip. The end waits for that answer: the
// transport the call's SIP runs on stays open until the hang-up is over, so
// the peer's 200 comes back through it and the call ends on it.
class ExitDuringMuxCallTest : public testing::Test, protected PlacedCall {
 protected:
  void SetUp() override { PrepareClient(); }

  // The call's SIP goes through mux.
  void StartCall(const testsupport::FakeMuxServer& mux, const testsupport::SippPeer& sipp) {
    PlacedCall::StartCall(sipp, "VoIPForceSipViaNorvTransport=yes\nVoIPProxyTransports=1\n",
                          "<voipProxyUri>127.0.0.1:" + std::to_string(mux.port()) + "</voipProxyUri>");
  }
};

TEST_F(ExitDuringMuxCallTest, TheByeIsAnsweredThroughTheTransportServerBeforeItCloses) {
  testsupport::FakeMuxServer mux;
  mux.SetRelay(true);
  testsupport::SippPeer sipp(std::string(NORV_SIPP_SCENARIOS) + "/answer_slow_bye.xml", true);
  ASSERT_TRUE(sipp.ready());
  StartCall(mux, sipp);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(folders_.WaitForLog(client->pid(), "Using RTP codecs: PCMU 8000")) << Log();
  ASSERT_EQ(1, mux.OpenRelays());

  ui->Send(Command("END"));
  EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(kExitNormal)) << Log();
  // sipp's own status: its 200 went out on an open connection.
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  const std::string all = Log();
  EXPECT_NE(all.find("event=nua_r_bye, status=200"), std::string::npos) << all;
  EXPECT_NE(all.find("AudioController::StopVoip() - ended"), std::string::npos) << all;
  // The hang-up found the transport it started on; none was made anew after
  // the close, to be left running through the process's exit.
  const std::size_t closed = all.find("Deinitializing the current Transport instance");
  ASSERT_NE(closed, std::string::npos) << all;
  EXPECT_EQ(all.find("Constructing a new Transport instance", closed), std::string::npos) << all;
  EXPECT_LT(all.find("AudioController::StopVoip() - ended"), closed) << all;
}

// The transport server takes the connection and answers nothing, so the
// call's SIP never gets its channel: the exit, which now lets the thread
// pool's tasks end before it closes the transport, still ends in order.
TEST_F(ExitDuringMuxCallTest, ACallWhoseTransportServerIsSilentDoesNotHoldTheExit) {
  testsupport::FakeMuxServer mux;
  mux.SetSilent(true);
  testsupport::SippPeer sipp(std::string(NORV_SIPP_SCENARIOS) + "/answer.xml", true);
  ASSERT_TRUE(sipp.ready());
  StartCall(mux, sipp);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(mux.WaitCommand("mux_request")) << Log();

  ui->Send(Command("END"));
  EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(kExitNormal)) << Log();
  const std::string all = Log();
  EXPECT_NE(all.find("AudioController::StopVoip() - ended"), std::string::npos) << all;
  EXPECT_NE(all.find("NORV Zederid Closed. ProcId"), std::string::npos) << all;
}

// The user hangs up before the peer has answered at all, and the client is
// ended right after: the exit gives that call's INVITE a few seconds, so the
// peer, which rings only after the hang-up, still gets its CANCEL and is not
// left ringing for nobody.
class ExitAfterHangupTest : public testing::Test, protected PlacedCall {
 protected:
  void SetUp() override { PrepareClient(); }
  // The call is hung up with its INVITE on its way, then the client ended.
  void HangUpAsTheInviteLeavesThenEnd(testsupport::SippPeer& sipp) {
    ASSERT_TRUE(sipp.ready());
    ASSERT_NO_FATAL_FAILURE(StartCall(sipp));
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "SendInvite: Local ip_addr=")) << Log();
    ui->Send(Command("STOP_VOIP_CALL"));
    ASSERT_NE(ui->ReadUntilContains("<id>VOIP_CALL_STOPPED</id>", kHangLimit), "") << Log();
    ui->Send(Command("END"));
    EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(kExitNormal)) << Log();
  }
};

TEST_F(ExitAfterHangupTest, APeerThatRingsOnlyAfterTheHangupIsStillCancelled) {
  // It rings 6 s after the INVITE: after the hang-up's 2 s bound and the
  // exit's own steps, within the few seconds the exit then waits.
  testsupport::SippPeer sipp(std::string(NORV_SIPP_SCENARIOS) + "/ring_late.xml", false, {"-d", "6000"});
  ASSERT_NO_FATAL_FAILURE(HangUpAsTheInviteLeavesThenEnd(sipp));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_NE(Log().find("NORV Zederid Closed. ProcId"), std::string::npos) << Log();
}

// The peer never answers the INVITE at all: the exit's few seconds run out
// while the SIP stack of that call still waits for the library's time-out.
// The program still ends in order, with its closing line, and neither
// crashes nor hangs on what that stack still uses.
TEST_F(ExitAfterHangupTest, APeerThatNeverAnswersDoesNotHoldOrBreakTheExit) {
  testsupport::SippPeer sipp(std::string(NORV_SIPP_SCENARIOS) + "/ring_late.xml", false, {"-d", "600000"});
  ASSERT_NO_FATAL_FAILURE(HangUpAsTheInviteLeavesThenEnd(sipp));
  const std::string all = Log();
  EXPECT_NE(all.find("A call's INVITE is still unanswered by its peer"), std::string::npos) << all;
  EXPECT_NE(all.find("NORV Zederid Closed. ProcId"), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ExitDuringCallTest,
    testing::Values(ExitCase{"AnsweredThenSigterm", "answer.xml", "Using RTP codecs: PCMU 8000", true},
                    ExitCase{"AnsweredThenEnd", "answer.xml", "Using RTP codecs: PCMU 8000", false},
                    ExitCase{"RingingThenSigterm", "ring_cancel.xml", "nua_callstate_proceeding", true},
                    ExitCase{"AnsweredThenEndPeerAnswersBye", "answer.xml", "Using RTP codecs: PCMU 8000",
                             false, false},
                    ExitCase{"RingingThenSigtermPeerAnswersCancel", "ring_cancel.xml",
                             "nua_callstate_proceeding", true, false},
                    ExitCase{"AnsweredThenLostDisplayPeerAnswersBye", "answer.xml",
                             "Using RTP codecs: PCMU 8000", false, false, true},
                    ExitCase{"RingingThenLostDisplayPeerAnswersCancel", "ring_cancel.xml",
                             "nua_callstate_proceeding", false, false, true}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
