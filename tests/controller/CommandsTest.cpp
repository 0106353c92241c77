// The controller's own commands: the table, the controlling-connection rule
// of START and its checks, the version handshake and the services state.
// Over real loopback connections to the controller's own listener.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/ProgramVersion.h"
#include "app/SystemInformationLog.h"
#include "controller/CommandTestSupport.h"
#include "controller/TagReader.h"

namespace {

using cmdtest::Command;
using cmdtest::kInProgress;
using cmdtest::kInvalid;
using uitest::UiClient;

// The smallest parameter string the tests send with a START that succeeds. It holds the four keys
// START needs and none of the optional ones (ssl_, bosh_, sharer).
const std::string kHub = "hubhost=hub.example.com&hubport=443&appid=A1&hostid=H1";

class CommandsTest : public cmdtest::CommandFixture {};

// Commands that only forward: what each reaches, and that none answers.
struct ForwardRow {
  // Becomes the test's name through the generator at the end of the suite, so it must be unique
  // within the suite and hold only letters, digits and underscores.
  const char* name;
  std::string id;
  std::string param;
  // The exact calls, in order, that the command may add to the shared call log. An extra call
  // fails the row just as a missing one does.
  std::vector<std::string> calls;
};

// ctest lists the case by its name.
void PrintTo(const ForwardRow& row, std::ostream* out) { *out << row.name; }

class ForwardTest : public cmdtest::CommandFixture, public ::testing::WithParamInterface<ForwardRow> {};

TEST_P(ForwardTest, ReachesItsTargetAndAnswersNothing) {
  const ForwardRow& row = GetParam();
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  // A full round trip first, so that whatever the start and the new connection logged lies before
  // the mark taken next.
  ExpectNothingMore(client);
  const size_t before = calls_->calls().size();
  client.Send(Command(row.id, row.param));
  // Does two jobs: the pong being the next thing read shows that the command had no answer, and it
  // shows that the command was handled before the log is copied.
  ExpectNothingMore(client);
  const std::vector<std::string> all = calls_->calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), row.calls);
}

// RESUME and UNPAUSE_SS are different operations: the first lifts a suspension with
// SetSuspended(0), the second calls the host's Resume(1). For the two pause commands the GUI hears
// of the event before the host is called, and the row fails if that order changes.
INSTANTIATE_TEST_SUITE_P(
    Rows, ForwardTest,
    ::testing::Values(
        ForwardRow{"Suspend", "SUSPEND", "", {"vnc.SetSuspended(1)"}},
        ForwardRow{"Resume", "RESUME", "", {"vnc.SetSuspended(0)"}},
        ForwardRow{"Stop", "STOP", "", {"vnc.Stop"}},
        ForwardRow{"StoppedByTheUi", "PL_SS_STOPPED", "", {"vnc.Stop"}},
        ForwardRow{"RemoteControlOn", "RC_ENABLE", "Bob", {"vnc.SetRemoteControl(1,Bob)"}},
        ForwardRow{"RemoteControlOff", "RC_DISABLE", "", {"vnc.SetRemoteControl(0,)"}},
        ForwardRow{"RemoteController", "RC_SET_REMOTE_CONTROLLER", "Bob", {"gui.SetRemoteController(Bob)"}},
        ForwardRow{"Pause", "PAUSE_SS", "", {"gui.OnSharingEvent(5)", "vnc.Pause(1)"}},
        ForwardRow{"Unpause", "UNPAUSE_SS", "", {"gui.OnSharingEvent(6)", "vnc.Resume(1)"}},
        ForwardRow{"ClearAlert", "CLEAR_ALERT", "<id>A1</id>", {"gui.ClearAlert(<id>A1</id>)"}}),
    [](const ::testing::TestParamInfo<ForwardRow>& info) { return info.param.name; });

TEST_F(CommandsTest, ChimesAndSessionStateChangeOnlyTheController) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(Command("ENABLE_CHIMES"));
  ExpectNothingMore(client);
  EXPECT_TRUE(controller->AreChimesEnabled());
  client.Send(Command("DISABLE_CHIMES"));
  ExpectNothingMore(client);
  EXPECT_FALSE(controller->AreChimesEnabled());

  // The parameter is two sibling elements without a common root. The role "guest" is what makes
  // IsHost false below.
  client.Send(Command("STORE_NORV_STATE",
                      "<zederid_url>https://meet.example.com/m/1</zederid_url><role>guest</role>"));
  ExpectNothingMore(client);
  EXPECT_EQ(controller->GetZederidUrl(), "https://meet.example.com/m/1");
  EXPECT_FALSE(controller->IsHost());
}

// END is carried out after Send has returned, so the test waits for gui.Close. The checks after it
// do not wait, so they rely on the other members having been closed and released before the GUI
// is.
TEST_F(CommandsTest, EndClosesTheSession) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(Command("END"));
  ASSERT_TRUE(calls_->WaitFor("gui.Close"));
  EXPECT_EQ(calls_->Count("watchdog.Arm"), 1);
  EXPECT_EQ(calls_->Count("audio.OnClose(0)"), 1);
  EXPECT_EQ(calls_->Count("video.Close(-1)"), 1);
  EXPECT_FALSE(controller->GetVncServer());
  EXPECT_FALSE(controller->GetStatisticsCollector());
  EXPECT_FALSE(controller->GetLogUploader());
}

// Members send from their own threads with the function the controller gave
// them; while the controller goes away those sends are dropped, never made
// into a dead controller, and never keep it alive.
TEST_F(CommandsTest, MemberSendsWhileTheControllerGoesAreDropped) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  ExpectNothingMore(client);
  // Copies, taken while the controller lives, so that the thread below can go on calling them
  // after the controller is destroyed.
  const IAudioController::UiSender send = audio_->sender;
  const IAudioController::RemoteLog log = audio_->remoteLog;
  const std::shared_ptr<IRemoteLogger> videoLog = video_->remoteLogger;
  ASSERT_TRUE(videoLog);
  // Shows that the logger works while the controller lives, and that the text is escaped on its
  // way: <video> arrives as &lt;video&gt;.
  videoLog->Log(IRemoteLogger::WARN, "from <video>");
  EXPECT_EQ(client.Read(), "<norv><req><type>PL_LOG</type><id>WARN</id><param>from &lt;video&gt;</param></req></norv>\n");
  // The I/O thread holds the controller while it handles the keep-alive, a
  // moment past the answer; that hold is not a member's.
  ASSERT_TRUE(IoBarrier());
  // Watches the controller without owning it, so it can tell whether one of the member's functions
  // still holds a reference.
  std::weak_ptr<ProxyController> weak = controller;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // The lambda uses the locals by reference, so the thread must be joined before they go out of
  // scope. Until then only EXPECT is used: an ASSERT that returned early would destroy a joinable
  // thread and end the process.
  std::thread member([&] {
    while (!stop) {
      send("<norv><req><type>COMMAND</type><id>LATE</id></req></norv>", -1);
      log(IRemoteLogger::INFO, "late");
      videoLog->Log(IRemoteLogger::INFO, "late");
      ++sent;
    }
  });
  while (sent < 10) std::this_thread::yield();
  // At least ten rounds have run by now, so the sends overlap the destruction. The local reference
  // goes first, which leaves the fixture's as the last one.
  controller.reset();
  controller_.reset();  // the destructor runs here, on this thread
  EXPECT_TRUE(weak.expired());
  stop = true;
  member.join();
  // Sends once more when the controller is certainly gone. There is nothing to compare; the test
  // passes if these calls return without touching it.
  send("after", -1);
  videoLog->Log(IRemoteLogger::INFO, "after");
}

// Connection ids follow the order of connecting, so a is 0 and b is 1. The expectations on the
// controlling connection below depend on that.
TEST_F(CommandsTest, StartFromAnotherConnectionWhileOneControlsIsInProgress) {
  auto controller = Start();
  UiClient a(controller->GetUiPort());
  UiClient b(controller->GetUiPort());
  ExpectNothingMore(a);
  ExpectNothingMore(b);
  a.Send(Command("START", kHub));
  ExpectNothingMore(a);
  EXPECT_EQ(controller->GetControllingConnectionId(), 0);

  b.Send(Command("START", kHub));
  EXPECT_EQ(b.Read(), kInProgress);
  ExpectNothingMore(b);
  // The controlling connection heard nothing of it; its own repeat is in
  // progress too, and leaves the session alone.
  ExpectNothingMore(a);
  a.Send(Command("START", kHub));
  EXPECT_EQ(a.Read(), kInProgress);
  ExpectNothingMore(a);
  // Still one call after three STARTs: the controller answered b's attempt and a's repeat itself,
  // without asking the host.
  EXPECT_EQ(calls_->Count("vnc.SetHubConnectionInfo"), 1);
  EXPECT_EQ(controller->GetControllingConnectionId(), 0);

  // Once the controlling connection is gone (its page reloaded or
  // closed), another page takes the running session over and is told that
  // it runs; it used to hear nothing, the host's answer going to no
  // connection.
  a.Close();
  // The close is noticed on the I/O thread. A START from b sent before this line is logged would
  // still meet a controlling connection 0 and be turned away as above.
  ASSERT_TRUE(log_.WaitFor("Reset controlling connection.  connection id was 0"));
  b.Send(Command("START", kHub));
  EXPECT_EQ(b.Read(), kInProgress);
  ExpectNothingMore(b);
  EXPECT_EQ(controller->GetControllingConnectionId(), 1);
  // This time the host was asked, which makes two calls, but its session was running, so it
  // replied IN_PROGRESS and stored no second hub. That reply is addressed to the controlling
  // connection (-1), so b must have become it before the host was called.
  EXPECT_EQ(calls_->Count("vnc.SetHubConnectionInfo"), 2);
  EXPECT_EQ(scriptedVnc_->Hubs().size(), 1u);
}

// Sends brackets around an IPv6 literal and %20 in the name: the host keeps its brackets, while
// "Jane%20Q%20Doe" reaches both the GUI and the host as "Jane Q Doe".
TEST_F(CommandsTest, StartHandsTheParametersOverWithTheSharerNameDecoded) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(Command("START",
                      "hubhost=hub.example.com&hubport=443&ssl_hubhost=[2001:db8::1]&ssl_hubport=8443"
                      "&appid=A1&hostid=H1&sharer=Jane%20Q%20Doe"));
  ExpectNothingMore(client);
  EXPECT_EQ(calls_->Count("gui.SetSharerName(Jane Q Doe)"), 1);
  const auto hubs = scriptedVnc_->Hubs();
  // An ASSERT, since hubs[0] is read next. It also backs the order check at the end: find returns
  // end() for a call that is absent, and any position found would compare as less than that.
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].hubhost, "hub.example.com");
  EXPECT_EQ(hubs[0].hubport, "443");
  EXPECT_EQ(hubs[0].ssl_hubhost, "[2001:db8::1]");
  EXPECT_EQ(hubs[0].ssl_hubport, "8443");
  EXPECT_TRUE(hubs[0].has_ssl_port);
  EXPECT_EQ(hubs[0].appid, "A1");
  EXPECT_EQ(hubs[0].hostid, "H1");
  EXPECT_EQ(hubs[0].sharer, "Jane Q Doe");
  // The sharer's name went to the GUI before the host started connecting.
  const auto all = calls_->calls();
  EXPECT_LT(std::find(all.begin(), all.end(), "gui.SetSharerName(Jane Q Doe)"),
            std::find(all.begin(), all.end(), "vnc.SetHubConnectionInfo"));
}

struct BadStartRow {
  const char* name;
  std::string param;
  // Looked for among the ERROR lines as written, leading space and spelling included, so a change
  // to the controller's log text has to be made here too.
  std::string errorLine;
};

// ctest lists the case by its name.
void PrintTo(const BadStartRow& row, std::ostream* out) { *out << row.name; }

class BadStartTest : public cmdtest::CommandFixture, public ::testing::WithParamInterface<BadStartRow> {};

TEST_P(BadStartTest, IsInvalidAndControlsNothing) {
  const BadStartRow& row = GetParam();
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(Command("START", row.param));
  EXPECT_EQ(client.Read(), kInvalid);
  EXPECT_TRUE(log_.Contains(row.errorLine, norv::log::ERROR)) << log_.Dump();
  // -1 means that no connection controls. A refused START must not claim control, or later ones
  // would be answered IN_PROGRESS.
  EXPECT_EQ(controller->GetControllingConnectionId(), -1);
  EXPECT_EQ(calls_->Count("vnc.SetHubConnectionInfo"), 0);
  // Every row passes sharer=x, so a name handed to the GUI before the parameters were checked
  // would show up here.
  EXPECT_EQ(calls_->Count("gui.SetSharerName(x)"), 0);
  // A good START on the same connection works afterwards.
  client.Send(Command("START", kHub));
  // Also catches a second answer to the bad START, which would be read here in place of the pong.
  ExpectNothingMore(client);
  EXPECT_EQ(controller->GetControllingConnectionId(), 0);
}

// Apart from MissingHostId, each row has all four required keys and spoils one value, so the name
// in the log line must be that key. The port 70000 lies above 65535 and 0 below 1. The last two
// rows show that optional keys are checked once they are given.
INSTANTIATE_TEST_SUITE_P(
    Rows, BadStartTest,
    ::testing::Values(
        BadStartRow{
            "MissingHostId", "hubhost=hub.example.com&hubport=443&appid=A1&sharer=x",
            " Missing connect to HUB prameter: hubhost=hub.example.com&hubport=443&appid=A1&sharer=x"},
        BadStartRow{"EmptyHubHost", "hubhost=&hubport=443&appid=A1&hostid=H1&sharer=x",
                    " Invalid connect to HUB parameter: hubhost"},
        BadStartRow{"HostWithPath", "hubhost=evil.example.com/x&hubport=443&appid=A1&hostid=H1&sharer=x",
                    " Invalid connect to HUB parameter: hubhost"},
        BadStartRow{"HostWithUser", "hubhost=u@evil.example.com&hubport=443&appid=A1&hostid=H1&sharer=x",
                    " Invalid connect to HUB parameter: hubhost"},
        BadStartRow{"PortOutOfRange", "hubhost=hub.example.com&hubport=70000&appid=A1&hostid=H1&sharer=x",
                    " Invalid connect to HUB parameter: hubport"},
        BadStartRow{"BadBoshHost", "hubhost=h&hubport=1&bosh_hubhost=a b&appid=A1&hostid=H1&sharer=x",
                    " Invalid connect to HUB parameter: bosh_hubhost"},
        BadStartRow{"BadSslPort", "hubhost=h&hubport=1&ssl_hubport=0&appid=A1&hostid=H1&sharer=x",
                    " Invalid connect to HUB parameter: ssl_hubport"}),
    [](const ::testing::TestParamInfo<BadStartRow>& info) { return info.param.name; });

// With hub domains set, START names hubs only in them; without, any valid hub.
struct HubDomainRow {
  const char* name;
  // nullopt and an empty list are opposites here: the first sets no restriction through the
  // options, the second is a restriction that no hub meets.
  std::optional<std::vector<std::string>> domains;
  std::string param;
  const char* refusal;  // the WARN line's start, or nullptr when START goes through
};

void PrintTo(const HubDomainRow& row, std::ostream* out) { *out << row.name; }

class HubDomainTest : public cmdtest::CommandFixture, public ::testing::WithParamInterface<HubDomainRow> {};

TEST_P(HubDomainTest, StartNamesOnlyHubsOfTheDomains) {
  const HubDomainRow& row = GetParam();
  // Has to come before Start, which copies the domains into the controller's options.
  hubDomains_ = row.domains;
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(Command("START", row.param));
  if (row.refusal == nullptr) {
    ExpectNothingMore(client);
    EXPECT_EQ(calls_->Count("vnc.SetHubConnectionInfo"), 1);
    EXPECT_EQ(controller->GetControllingConnectionId(), 0);
    EXPECT_TRUE(log_.Texts(norv::log::WARN).empty()) << log_.Dump();
    return;
  }
  EXPECT_EQ(client.Read(), kInvalid);
  ExpectNothingMore(client);
  EXPECT_EQ(calls_->Count("vnc.SetHubConnectionInfo"), 0);
  EXPECT_EQ(controller->GetControllingConnectionId(), -1);
  const std::vector<std::string> warnings = log_.Texts(norv::log::WARN);
  ASSERT_EQ(warnings.size(), 1u) << log_.Dump();
  // rfind with position 0 tests for a prefix, so the rest of the warning may change freely. The
  // host in quotes shows which parameter was refused.
  EXPECT_EQ(warnings[0].rfind(row.refusal, 0), 0u) << warnings[0];
}

const std::vector<std::string> kExampleDomains{"example.com", "hubs.example.org"};

// A match must fall on a dot: eu.hub.example.com ends in ".example.com" and passes, while
// evilexample.com merely ends in the same letters and is refused. The TLS and BOSH rows name a
// permitted hubhost, so they show that each host is checked by itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, HubDomainTest,
    ::testing::Values(
        HubDomainRow{"UnsetAllowsAnyValidHub", std::nullopt,
                     "hubhost=hub.elsewhere.test&hubport=443&appid=A1&hostid=H1", nullptr},
        HubDomainRow{"SubdomainOfAnEntry", kExampleDomains,
                     "hubhost=eu.hub.example.com&hubport=443&ssl_hubhost=a.hubs.example.org&ssl_hubport=443"
                     "&appid=A1&hostid=H1",
                     nullptr},
        HubDomainRow{"OtherHost", kExampleDomains, "hubhost=hub.elsewhere.test&hubport=443&appid=A1&hostid=H1",
                     "Refusing START: hubhost \"hub.elsewhere.test\""},
        HubDomainRow{"SuffixThatIsNoSubdomain", kExampleDomains,
                     "hubhost=evilexample.com&hubport=443&appid=A1&hostid=H1",
                     "Refusing START: hubhost \"evilexample.com\""},
        HubDomainRow{"OtherTlsHub", kExampleDomains,
                     "hubhost=hub.example.com&hubport=443&ssl_hubhost=192.0.2.7&ssl_hubport=443&appid=A1&hostid=H1",
                     "Refusing START: ssl_hubhost \"192.0.2.7\""},
        HubDomainRow{"OtherBoshHub", kExampleDomains,
                     "hubhost=hub.example.com&hubport=443&bosh_hubhost=bosh.evil.test&bosh_hubport=443&appid=A1"
                     "&hostid=H1",
                     "Refusing START: bosh_hubhost \"bosh.evil.test\""},
        HubDomainRow{"SetButEmptyRefusesEveryHub", std::vector<std::string>{},
                     "hubhost=hub.example.com&hubport=443&appid=A1&hostid=H1",
                     "Refusing START: hubhost \"hub.example.com\""}),
    [](const ::testing::TestParamInfo<HubDomainRow>& info) { return info.param.name; });

// Builds the line a remote log message arrives as. The text is escaped as the controller does it,
// so expected values can be given as plain text.
std::string PlLog(const std::string& severity, const std::string& text) {
  return "<norv><req><type>PL_LOG</type><id>" + severity + "</id><param>" + EscapeForUi(text) +
         "</param></req></norv>\n";
}

TEST_F(CommandsTest, VersionHandshakeSendsItsFourMessagesInOrder) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(Command("VERSION"));
  EXPECT_EQ(client.Read(),
            "<norv><res><type>COMMAND</type><id>VERSION</id><action>1.2.3.4</action><param></param></res></"
            "norv>\n");
  EXPECT_EQ(client.Read(),
            PlLog("INFO", "This is Norv Zederid Windows plugin version: " + GetProgramVersion() +
                              " Binary version is: " + GetModuleFileVersion()));
  EXPECT_EQ(client.Read(), PlLog("INFO", GetSystemInformationText()));
  // The handshake ends with a question to the UI, and this message, unlike the three before it,
  // has no newline at its end. FirstRunAnswerTest plays the answer to it.
  EXPECT_EQ(client.Read(),
            "<norv><req><type>PL_SETTINGS</type><id>READ</id><param><NotFirstRun/></param></req></norv>");
  ExpectNothingMore(client);
}

struct FirstRunRow {
  const char* name;
  std::string param;
  // The opposite sense of the element in the answer: NotFirstRun "yes" gives false.
  bool firstRun;
};

// ctest lists the case by its name.
void PrintTo(const FirstRunRow& row, std::ostream* out) { *out << row.name; }

class FirstRunAnswerTest : public cmdtest::CommandFixture,
                           public ::testing::WithParamInterface<FirstRunRow> {};

// The answer is the callback's whatever it holds: the video controller,
// which takes every other PL_SETTINGS message, never sees it.
TEST_P(FirstRunAnswerTest, SetsTheFlagAndIsConsumed) {
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  // The handshake must run first, because it is what makes the controller wait for a
  // PL_SETTINGS/READ answer.
  client.Send(Command("VERSION"));
  // Reads away the four handshake messages, or the check below would meet one of them instead of
  // the pong.
  for (int i = 0; i < 4; ++i) client.Read();
  // Starts from the opposite value, so that the test passes only if the answer really sets the
  // flag. For the row "Yes" it goes from true to false.
  controller->SetFirstRun(!GetParam().firstRun);
  client.Send("<norv><res><type>PL_SETTINGS</type><id>READ</id><param>" + GetParam().param +
              "</param></res></norv>");
  ExpectNothingMore(client);
  EXPECT_EQ(controller->IsFirstRun(), GetParam().firstRun);
  EXPECT_EQ(calls_->Count("video.took(PL_SETTINGS/READ)"), 0);
  EXPECT_TRUE(log_.Contains("Suscriber processed the message."));
}

// Only the exact lower-case "yes" means that this is not the first run. Other case, an empty
// element or no such element all count as a first run.
INSTANTIATE_TEST_SUITE_P(Rows, FirstRunAnswerTest,
                         ::testing::Values(FirstRunRow{"Yes", "<NotFirstRun>yes</NotFirstRun>", false},
                                           FirstRunRow{"No", "<NotFirstRun>no</NotFirstRun>", true},
                                           FirstRunRow{"CapitalYes", "<NotFirstRun>YES</NotFirstRun>", true},
                                           FirstRunRow{"EmptyForm", "<NotFirstRun/>", true},
                                           FirstRunRow{"Missing", "<other>1</other>", true}),
                         [](const ::testing::TestParamInfo<FirstRunRow>& info) { return info.param.name; });

TEST_F(CommandsTest, ServicesStateWithOnlyAVoipCall) {
  audio_->accessKey = "K";
  audio_->micMuted = true;
  auto controller = Start();
  UiClient client(controller->GetUiPort());
  client.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(client.Read(),
            "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param>"
            "<voip><accessKey>K</accessKey><mic_muted>1</mic_muted></voip></param></res></norv>\n");
}

}  // namespace
