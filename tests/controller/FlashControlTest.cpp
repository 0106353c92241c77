// The Flash control against the scripted helper: both loading paths, the
// install message, the call channel both ways and the container requests.
// Each test checks what the control did and what the helper received.

#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/CommandLineOptions.h"
#include "app/ProcessSettings.h"
#include "controller/BrowserEmulation.h"
#include "controller/FlashContext.h"
#include "controller/FlashControl.h"
#include "controller/InvokeXml.h"
#include "platform/Text.h"
#include "controller/PeerFixture.h"
#include "platform/Dialog.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "support/LogCapture.h"
#include "support/VersionFile.h"

namespace {

using sswtl::FlashControl;
using webuitest::FakePeer;
using webuitest::RunUntil;

// The launch context that the tests hand to LoadFlash. Its domain becomes the host of both the SWF
// address and the embed address, its whole XML text is what the page gets back as
// containerResponse, and its session token is a marker that must not turn up in the log.
const sswtl::LaunchContext kContext{
    "<sessionParams><domain>www.norvzederid.com</domain><launchAction>desktopapp</launchAction>"
    "<sessionToken>secret-token</sessionToken></sessionParams>",
    false};

// One call of the messageBox dependency. The fields stand in the order of the call's arguments,
// because World fills a Box by position.
struct Box {
  plat::ui::WindowId owner;
  std::string text;
  std::string caption;
  bool okCancel;
};

// The control's world, recorded.
struct World {
  std::vector<Box> boxes;
  // What the fake box returns to the control. The close warning cases change it to play a user who
  // presses Cancel.
  int boxAnswer = plat::ui::kIdOk;
  std::vector<int> quits;
  // How often the control reported a container probe. It stays 0 when the probe's arguments are
  // empty or can't be parsed, even though the page still gets its answers.
  int probed = 0;
  std::vector<std::string> video;
  bool vm = true;
  bool outlook = false;

  // Builds dependencies that record into this World. The lambdas hold a pointer to it, so the
  // World must outlive the control that gets them; the tests ensure this by declaring the control
  // last or by using the fixture's member. The timeout is the helper's call timeout and defaults
  // to the hang limit, so a test about a stalled call passes a short one.
  FlashControl::Deps Deps(const FakePeer* peer, std::chrono::milliseconds callTimeout = testsupport::kHangLimit) {
    FlashControl::Deps d;
    // Without a peer both factories stay unset. The control can then load nothing, which is enough
    // for tests that call its operations directly.
    if (peer) {
      d.movies = std::make_shared<norv::webui::PeerMovieFactory>(peer->Options(callTimeout));
      d.browsers = std::make_shared<norv::webui::PeerBrowserFactory>(peer->Options(callTimeout));
    }
    d.messageBox = [this](plat::ui::WindowId owner, const std::string& text, const std::string& caption, bool oc) {
      boxes.push_back({owner, text, caption, oc});
      return boxAnswer;
    };
    d.quit = [this](int code) { quits.push_back(code); };
    d.isVirtualMachine = [this] { return vm; };
    d.outlookWantsAddIn = [this] { return outlook; };
    d.containerProbed = [this] { ++probed; };
    // The four numbers are joined as "x,y,w,h", so a test compares one text: 5, 6, 320 and 240 are
    // recorded as "5,6,320,240".
    d.videoCoordinates = [this](int x, int y, int w, int h) {
      video.push_back(std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h));
    };
    d.programVersion = [] { return std::string("1.10.7.0"); };
    d.pluginPort = [] { return std::string("4951"); };
    d.languageCode = [] { return std::string("en_US"); };
    d.installAddress = "https://install.example/";
    return d;
  }
};

CommandLineOptions Options(std::vector<std::string> args) {
  CommandLineOptions o;
  o.Parse(args);
  return o;
}

// Counts the helper's lines that begin with the prefix. Searching backwards from position 0 can
// match only at the start, so "F " counts "F 2" but not the same letters inside an address.
std::size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class FlashControlTest : public ::testing::Test {
 protected:
  // The reported versions belong to the class and outlive a control. Without the reset, a test
  // that waits for a version could see the one left by an earlier test and go on before its own
  // script has run.
  void SetUp() override { FlashControl::ResetReportedVersions(); }
  testsupport::LogCapture log;
  World world;
};

// With -no_ie the control loads the movie itself, without a browser page. The inner block destroys
// the control before the helper's lines are read, so the exact list covers the control's whole
// life.
TEST_F(FlashControlTest, DirectPathLoadsTheMovieFromTheSwfUrl) {
  FakePeer peer({"hello"});
  CommandLineOptions options = Options({"-no_ie"});
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
    EXPECT_TRUE(control.IsFlashLoaded());
  }
  // The expected address is computed from the same context the control was given, and its fixed
  // front part is checked separately. An error shared by both sides would otherwise go unnoticed
  // in the comparison with the "L 1" line.
  const std::string url = FlashContext(kContext).GetSwfUrl();
  EXPECT_EQ(url.rfind("https://www.norvzederid.com/swf/Norv.swf?", 0), 0u) << url;
  // The load takes id 1, which is why the first CallFunction of a later test is seen as "C 2".
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{"W 0", "G 0", "L 1 " + url}));
  EXPECT_TRUE(log.handler().Contains("Loading flash from context"));
  EXPECT_TRUE(log.handler().Contains("Loading Norv Zederid Flash successful", norv::log::DEBUG));
  // The session token stays out of the log.
  EXPECT_TRUE(log.handler().Contains("Loading Norv.swf from https://www.norvzederid.com/swf/Norv.swf?***",
                                     norv::log::INFO))
      << log.handler().Dump();
  // The address sent to the helper keeps its full query, while the logged one ends in "?***". This
  // looks through the whole log for the token, not just at the line that names the address.
  EXPECT_FALSE(log.handler().Contains("secret-token")) << log.handler().Dump();
}

// With no movie factory the load ends in one message box and one quit with code 0. The control
// doesn't end the process itself; it calls the quit dependency, so the test can go on and look at
// the record.
TEST_F(FlashControlTest, NoPlayerShowsTheInstallMessageAndQuits) {
  CommandLineOptions options = Options({"-no_ie"});
  FlashControl control(world.Deps(nullptr), &options, 0);
  control.LoadFlash(kContext);
  ASSERT_EQ(world.boxes.size(), 1u);
  // The install address follows the message text directly, so any space or line break between them
  // has to be part of kInstallMessage.
  EXPECT_EQ(world.boxes[0].text, std::string(FlashControl::kInstallMessage) + "https://install.example/");
  EXPECT_EQ(world.boxes[0].caption, "");
  EXPECT_FALSE(world.boxes[0].okCancel);
  EXPECT_EQ(world.quits, std::vector<int>{0});
  EXPECT_FALSE(control.IsFlashLoaded());
  EXPECT_TRUE(log.handler().Contains("Loading Flash control failed, error", norv::log::WARN));
}

// A helper that is there but cannot show pages leaves the user with
// nothing: the install message. A helper that is not installed at all
// leaves the window up and empty, as any other failed step does.
struct BrowserFailureCase {
  // Also used as the last part of the googletest name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::vector<std::string> script;  // empty: no helper program at all
  // Text that must appear in the log. It tells the failures apart, since they all end in the same
  // "Failed to create browser object" line.
  const char* reason;
  // Decides two expectations together: with the message there is also one quit with 0, without it
  // there is no quit.
  bool installMessage;
};

// Case names in test output, not byte dumps.
void PrintTo(const BrowserFailureCase& row, std::ostream* out) { *out << row.name; }

// The first helper starts and says that it can't show pages, the second ends before its greeting,
// and the third has no program to start. The path in the third reason is the one the test puts in
// argv.
const BrowserFailureCase kBrowserFailures[] = {
    {"NoDisplay", {"unavailable\tno display"}, "the helper can't show pages: no display", true},
    {"EndsBeforeItsHello", {"exit\t1"}, "Web UI host: the helper ended; it is stopped", true},
    {"NotInstalled", {}, "Web UI host: no helper program /nonexistent/norv-webhost", false},
};

class FlashBrowserFailureTest : public ::testing::TestWithParam<BrowserFailureCase> {};

// Empty options select the browser path, so only the browser factory is set here. The peer is
// declared before the control and is therefore destroyed after it, which keeps the helper's script
// in place for as long as the control may use it.
TEST_P(FlashBrowserFailureTest, InstallMessageOnlyWhenTheHelperIsThereButCannotShowPages) {
  const BrowserFailureCase& c = GetParam();
  testsupport::LogCapture log;
  World world;
  std::unique_ptr<FakePeer> peer;
  FlashControl::Deps deps = world.Deps(nullptr);
  // An empty script stands for a missing program: the factory gets a path that doesn't exist
  // instead of a scripted peer.
  if (c.script.empty()) {
    norv::webui::PeerOptions missing;
    missing.argv = {"/nonexistent/norv-webhost"};
    deps.browsers = std::make_shared<norv::webui::PeerBrowserFactory>(missing);
  } else {
    peer = std::make_unique<FakePeer>(c.script);
    deps.browsers = std::make_shared<norv::webui::PeerBrowserFactory>(peer->Options());
  }
  CommandLineOptions options = Options({});
  FlashControl control(deps, &options, 0);
  control.LoadFlash(kContext);
  EXPECT_EQ(world.boxes.size(), c.installMessage ? 1u : 0u);
  EXPECT_EQ(world.quits, c.installMessage ? std::vector<int>{0} : std::vector<int>{});
  EXPECT_FALSE(control.IsFlashLoaded());
  EXPECT_TRUE(log.handler().Contains(c.reason)) << log.handler().Dump();
  EXPECT_TRUE(log.handler().Contains("Failed to create browser object", norv::log::DEBUG));
  EXPECT_TRUE(log.handler().Contains("Failed to initialize ", norv::log::ERROR));
}

// The last argument names each case after its row, so a failure reads ".../NoDisplay" rather than
// ".../0".
INSTANTIATE_TEST_SUITE_P(Cases, FlashBrowserFailureTest, ::testing::ValuesIn(kBrowserFailures),
                         [](const ::testing::TestParamInfo<BrowserFailureCase>& info) { return info.param.name; });

// The meeting window closed while the web page host starts (its close
// box served meanwhile, the program then ending): the control drops the
// start without touching what the close freed, and asks nothing.
TEST_F(FlashControlTest, ClosedWhileTheHelperStartsAsksNothing) {
  // The control is created inside a real window here, because the test needs window messages to be
  // served while LoadFlash is still waiting.
  webuitest::HostDisplay display(400, 300);
  ASSERT_TRUE(display.ok()) << display.error();
  FakePeer peer({});  // never says hello
  // Both timeouts are twice the hang limit, so that the close, not a timeout, ends the wait. The
  // check for "did not start in time" further down relies on this.
  norv::webui::PeerOptions never = peer.Options(2 * testsupport::kHangLimit);
  never.startTimeout = 2 * testsupport::kHangLimit;
  FlashControl::Deps deps = world.Deps(nullptr);
  deps.browsers = std::make_shared<norv::webui::PeerBrowserFactory>(never);
  CommandLineOptions options = Options({});
  FlashControl control(deps, &options, 0);
  ASSERT_NE(control.Create(display.window(), plat::Rect{0, 0, 400, 300}), 0u);

  // Plays the meeting window's close box. LoadFlash doesn't return while the helper is silent, so
  // the close has to come from a message that is handled inside that wait; a timer on a separate
  // window delivers it.
  struct CloseBox : plat::ui::WindowHandler {
    FlashControl* control = nullptr;
    bool closed = false;
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& m) override {
      if (m.id != plat::ui::kMsgTimer) return std::nullopt;
      // The timer repeats every millisecond, so it is stopped first; otherwise the close could run
      // again while the wait unwinds.
      plat::ui::KillTimer(window, 1);
      // What the meeting window does on its close box.
      control->Close();
      closed = true;
      // The quit is posted while LoadFlash is still on the stack. The wait must leave it for the
      // program's own loop, which the last check of the test confirms.
      plat::ui::PostQuit(0);
      return 0;
    }
  } closeBox;
  // Must be set before the timer starts, since the handler uses the pointer without checking it.
  closeBox.control = &control;
  const plat::ui::WindowId timer = plat::ui::Create(&closeBox);
  plat::ui::SetTimer(timer, 1, std::chrono::milliseconds(1));
  control.LoadFlash(kContext);
  // Taken as soon as LoadFlash returns, so that it tells whether the close came during the start
  // and not at some later point.
  const bool closedWhileStarting = closeBox.closed;
  // Needed when the timer never fired; after a normal run the handler has already stopped it.
  plat::ui::KillTimer(timer, 1);
  plat::ui::Destroy(timer);

  EXPECT_TRUE(closedWhileStarting) << log.handler().Dump();
  EXPECT_TRUE(world.boxes.empty());
  EXPECT_TRUE(world.quits.empty());
  EXPECT_FALSE(control.IsFlashLoaded());
  EXPECT_FALSE(log.handler().Contains("did not start in time")) << log.handler().Dump();
  // The loop is run only if the handler posted its quit. Without a quit there would be nothing to
  // end it, and a failed test would turn into a hung one.
  if (closedWhileStarting) {
    EXPECT_EQ(plat::ui::RunLoop(), 0);
  }
}

// The helper's waiting page stands in for a page that did not load: a page
// to wait on, not a page without the movie. Nothing quits, and the embed
// page that comes later still brings the movie.
TEST_F(FlashControlTest, WaitingPageKeepsTheWindowUpUntilTheEmbedPageComes) {
  // The helper sends its pages in order and the version call last. Once version 2.0 is stored, the
  // waiting page and the embed page have been handled, so the call serves as the end marker of the
  // script.
  FakePeer peer({"hello", "rule\tF\t*\tA", "wait\tN", std::string("send\tD\t") + plat::webui::kWaitingPageUrl,
                 "send\tD\thttps://www.norvzederid.com/norv/embed?launchAction=desktopapp",
                 "send\tJ\tlatestPluginVersion\t<Arguments><version>2.0</version></Arguments>\t2\t1"});
  CommandLineOptions options = Options({});
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
    ASSERT_TRUE(RunUntil([&] { return FlashControl::GetLatestPluginVersion() == "2.0"; }));
    EXPECT_TRUE(control.IsFlashLoaded());
  }
  EXPECT_TRUE(log.handler().Contains("the web page host shows its waiting page", norv::log::INFO));
  EXPECT_TRUE(world.boxes.empty());
  EXPECT_TRUE(world.quits.empty());
  const auto received = peer.Received();
  // Two pages arrived but only one was searched for a movie, so the waiting page was passed over.
  // No "T " line means that the browser was not stopped, unlike after an embed page without a
  // movie.
  EXPECT_EQ(CountPrefix(received, "F "), 1u);
  EXPECT_EQ(CountPrefix(received, "T "), 0u);
}

// Only the embed page is examined, once: other pages before it and the
// embed page again after it are ignored.
TEST_F(FlashControlTest, BrowserPathTakesTheMovieOfTheEmbedPageOnce) {
  // Three pages arrive: a help page, the embed page and an embed page with another query. One "F"
  // line in the result shows that the first and the last were passed over. The version call at the
  // end is the marker that they have been handled.
  FakePeer peer({"hello", "rule\tF\t*\tA", "wait\tN", "send\tD\thttps://www.norvzederid.com/help/index.html",
                 "send\tD\thttps://www.norvzederid.com/norv/embed?launchAction=desktopapp",
                 "send\tD\thttps://www.norvzederid.com/norv/embed?again=1",
                 "send\tJ\tlatestPluginVersion\t<Arguments><version>9.9</version></Arguments>\t2\t1"});
  CommandLineOptions options = Options({});
  // The setting belongs to the whole process, so the test sets the value it expects instead of
  // relying on the order in which tests run.
  process_settings::SilentBrowser() = true;
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
    ASSERT_TRUE(RunUntil([&] { return FlashControl::GetLatestPluginVersion() == "9.9"; }));
    EXPECT_TRUE(control.IsFlashLoaded());
  }
  const std::string url = FlashContext(kContext).GetEmbedUrl();
  EXPECT_EQ(url.rfind("https://www.norvzederid.com/norv/embed?", 0), 0u) << url;
  // The silent setting goes out as "S 1" before the navigation with id 1. The search for the movie
  // takes the next id, 2.
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{"P 0", "S 1", "N 1 " + url, "F 2", "G 0"}));
  EXPECT_TRUE(log.handler().Contains("Silent browser is set to TRUE"));
  EXPECT_TRUE(world.boxes.empty());
}

TEST_F(FlashControlTest, SilentSettingOffReachesTheBrowser) {
  FakePeer peer({"hello"});
  CommandLineOptions options = Options({});
  process_settings::SilentBrowser() = false;
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
  }
  // Put back before the first ASSERT, because a failed ASSERT leaves the test at once and later
  // tests in the same process would inherit the false value.
  process_settings::SilentBrowser() = true;
  const auto received = peer.Received();
  ASSERT_GE(received.size(), 2u);
  // Index 1 is the line after "P 0", the place where the previous test sees "S 1".
  EXPECT_EQ(received[1], "S 0");
  EXPECT_TRUE(log.handler().Contains("Silent browser is set to FALSE"));
}

TEST_F(FlashControlTest, EmbedPageWithoutMovieStopsAndQuits) {
  FakePeer peer({"hello", "rule\tF\t*\tE", "wait\tN", "send\tD\thttps://www.norvzederid.com/norv/Norv.html"});
  CommandLineOptions options = Options({});
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
    ASSERT_TRUE(RunUntil([&] { return !world.quits.empty(); }));
    EXPECT_FALSE(control.IsFlashLoaded());
  }
  EXPECT_EQ(world.quits, std::vector<int>{0});
  ASSERT_EQ(world.boxes.size(), 1u);
  const auto received = peer.Received();
  EXPECT_EQ(received.back(), "T 0");
}

// LoadFlash is never called here, so there is no movie to call. The failure shows only in the
// return value: the log is cleared after construction and must still be empty after the call.
TEST_F(FlashControlTest, CallFunctionWithoutMovieFailsSilently) {
  CommandLineOptions options = Options({"-no_ie"});
  FlashControl control(world.Deps(nullptr), &options, 0);
  log.handler().Clear();
  EXPECT_FALSE(control.CallFunction("L", "containerVersion", "a<b&c", "string"));
  EXPECT_TRUE(log.handler().Records().empty()) << log.handler().Dump();
}

// The first argument is just a label for the log line. The value is escaped once on its way into
// the document: a<b&c becomes a&lt;b&amp;c. The id is 2 because the load used 1.
TEST_F(FlashControlTest, CallFunctionSendsTheRawDocument) {
  FakePeer peer({"hello", "rule\tC\tcontainerVersion\tR\t<string>ok</string>"});
  CommandLineOptions options = Options({"-no_ie"});
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
    EXPECT_TRUE(control.CallFunction("L", "containerVersion", "a<b&c", "string"));
  }
  EXPECT_EQ(peer.Received().back(),
            "C 2 <invoke name=\"containerVersion\" returntype=\"xml\"><arguments><string>a&lt;b&amp;c</string>"
            "</arguments></invoke>");
  EXPECT_TRUE(log.handler().Contains("L call <invoke name=\"containerVersion\"", norv::log::DEBUG));
}

// The helper accepts the call and never answers. With the 200 ms timeout the call returns false
// soon; with the default timeout the test would wait for the full hang limit.
TEST_F(FlashControlTest, StalledHelperFailsTheCallWithoutHanging) {
  FakePeer peer({"hello", "rule\tC\t*\tstall"});
  CommandLineOptions options = Options({"-no_ie"});
  FlashControl control(world.Deps(&peer, std::chrono::milliseconds(200)), &options, 0);
  control.LoadFlash(kContext);
  EXPECT_FALSE(control.CallFunction("L", "containerVersion", "1", "string"));
  EXPECT_TRUE(log.handler().Contains("L call failed", norv::log::ERROR));
}

// A movie call of NorvSWF.f runs the movie's own f and returns its answer,
// however the document spells the name.
struct RelayCase {
  const char* name;
  const char* invoke;
};

void PrintTo(const RelayCase& row, std::ostream* out) { *out << row.name; }

// The second row writes the N as a character reference, so the prefix shows only after parsing.
// The third has the prefix in an XML comment before the real name, so cutting at its first place
// in the raw text would hit the wrong spot. The relay therefore has to work on the parsed name.
const RelayCase kRelays[] = {
    {"Plain", "<invoke name=\"NorvSWF.showPanel\" returntype=\"xml\"><arguments><string>p1</string></arguments></invoke>"},
    {"PrefixAsCharacterReference",
     "<invoke name=\"&#78;orvSWF.showPanel\" returntype=\"xml\"><arguments><string>p1</string></arguments></invoke>"},
    {"PrefixEarlierInTheText",
     "<!--NorvSWF.--><invoke name=\"NorvSWF.showPanel\" returntype=\"xml\"><arguments><string>p1</string></arguments>"
     "</invoke>"},
};

// Joins the fixture, with its log, World and version reset, to the table's rows.
class FlashRelayTest : public FlashControlTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(FlashRelayTest, NorvSwfCallIsRelayedBackIntoTheMovie) {
  // The helper plays both sides: it sends the movie's call, answers the relayed showPanel with
  // "shown", and then waits until the answer to its own call has come back.
  FakePeer peer({"hello", "rule\tC\tshowPanel\tR\t<string>shown</string>",
                 std::string("send\tI\t") + GetParam().invoke, "wait\tV"});
  CommandLineOptions options = Options({"-no_ie"});
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
    ASSERT_TRUE(RunUntil([&] { return log.handler().Contains("Relayed back to flash"); })) << log.handler().Dump();
  }
  const auto received = peer.Received();
  // Three lines come from loading, then the relayed call and then the answer to the movie. A sixth
  // line would mean that the call was relayed twice.
  ASSERT_EQ(received.size(), 5u);
  const std::string relayed = received[3];
  EXPECT_EQ(relayed.substr(0, 4), "C 2 ");
  // The first four characters are "C 2 "; what follows is the document. It is parsed and compared
  // by name and argument, so its exact spelling doesn't matter here.
  const auto call = norv::webui::ParseInvoke(relayed.substr(4));
  ASSERT_TRUE(call) << relayed;
  EXPECT_EQ(call->name, "showPanel");
  ASSERT_EQ(call->arguments.size(), 1u);
  EXPECT_EQ(call->arguments[0].value, "p1");
  // The movie's own answer goes back unchanged under the id of the call that came in, 1000, and
  // not under the id 2 of the relayed one.
  EXPECT_EQ(received[4], "V 1000 <string>shown</string>");
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashRelayTest, ::testing::ValuesIn(kRelays),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// ---- inbound dispatch

class RecordingControl : public FlashControl {
 public:
  using FlashControl::FlashControl;
  // Each override below adds its name and arguments here as text and doesn't call the base method.
  // The tests thus see which operation a request was sent to without that operation's effects,
  // such as boxes, quits or answers to the page.
  std::vector<std::string> calls;
  void OnContainerProbe(const std::string& a) override { calls.push_back("probe(" + a + ")"); }
  void OnVideoCoordinates(int x, int y, int w, int h) override {
    calls.push_back("video(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                    std::to_string(h) + ")");
  }
  void OnAppCloseWarningMessage(const std::string& t, const std::string& m) override {
    calls.push_back("closeWarning(" + t + "," + m + ")");
  }
  void OnQuitApplication() override { calls.push_back("quit()"); }
  void OnReloadFlash() override { calls.push_back("reload()"); }
  void OnOpenUrl(const std::string& u) override { calls.push_back("openUrl(" + u + ")"); }
  void OnZederidInfo(const std::string& a, const std::string& b, const std::string& c, const std::string& d) override {
    calls.push_back("info(" + a + "," + b + "," + c + "," + d + ")");
  }
  void OnGetVideoCfg(const std::string& a) override { calls.push_back("getVideoCfg(" + a + ")"); }
  void OnSetVideoCfg(const std::string& a) override { calls.push_back("setVideoCfg(" + a + ")"); }
  void OnUserLoggedIn(const std::string& a) override { calls.push_back("loggedIn(" + a + ")"); }
  void OnLatestPluginVersion(const std::string& a) override { calls.push_back("latest(" + a + ")"); }
};

struct DispatchCase {
  const char* name;
  const char* request;
  // Written here as plain XML. FlashMessage escapes it for the movie's road, and the script road
  // takes it as it is.
  const char* arguments;
  const char* call;  // "" when nothing is called
};

void PrintTo(const DispatchCase& row, std::ostream* out) { *out << row.name; }

// Coordinates don't fail one by one: 99999999999 is held at 2147483647, the largest 32-bit int,
// and "abc" or a missing element gives 0. If the arguments as a whole can't be parsed, nothing is
// called. Missing texts arrive empty. The name meetinginfo matches in either case, while
// ContainerProbe with a capital C is not taken for containerProbe.
const DispatchCase kDispatch[] = {
    {"ContainerProbe", "containerProbe", "<Arguments/>", "probe(<Arguments/>)"},
    {"VideoCoordinates", "videoCoordinates", "<Arguments><x>1</x><y>-2</y><width>30</width><height>40</height></Arguments>",
     "video(1,-2,30,40)"},
    {"VideoCoordinatesMissingAndHuge", "videoCoordinates", "<Arguments><x>99999999999</x><y>abc</y></Arguments>",
     "video(2147483647,0,0,0)"},
    {"VideoCoordinatesUnparsable", "videoCoordinates", "<Arguments><x>1</x>", ""},
    {"CloseWarning", "appCloseWarningMessage", "<Arguments><title>T</title><message>M</message></Arguments>",
     "closeWarning(T,M)"},
    {"CloseWarningMissingMessage", "appCloseWarningMessage", "<Arguments><title>T</title></Arguments>",
     "closeWarning(T,)"},
    {"Quit", "quitApplication", "anything", "quit()"},
    {"Reload", "reloadFlash", "", "reload()"},
    {"OpenUrl", "openUrl", "<Arguments><url>https://a.example/x</url></Arguments>", "openUrl(https://a.example/x)"},
    {"MeetingInfo", "meetinginfo", "<Arguments><zederidId>7</zederidId><status>on</status><zederidUrl>u</zederidUrl>"
     "<role>host</role></Arguments>", "info(7,on,u,host)"},
    {"MeetingInfoOtherCase", "MeetingInfo", "<Arguments><zederidId>7</zederidId></Arguments>", "info(7,,,)"},
    {"GetVideoCfg", "getVideoCfg", "<Arguments/>", "getVideoCfg(<Arguments/>)"},
    {"SetVideoCfg", "setVideoCfg", "<Arguments><password>p</password></Arguments>",
     "setVideoCfg(<Arguments><password>p</password></Arguments>)"},
    {"UserLoggedIn", "OnUserLoggedIn", "x", "loggedIn(x)"},
    {"LatestPluginVersion", "latestPluginVersion", "<Arguments/>", "latest(<Arguments/>)"},
    {"OtherCaseOfExactName", "ContainerProbe", "<Arguments/>", ""},
    {"Unknown", "somethingElse", "<Arguments/>", ""},
};

class FlashDispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// Builds the movie's call as UTF-16. The arguments are an XML document carried as text inside
// another one, so they are escaped and the outer parse gives them back whole. The request name is
// put in as it stands and must not contain markup characters.
std::u16string FlashMessage(const std::string& name, const std::string& request, const std::string& arguments) {
  return plat::text::Utf8ToUtf16("<invoke name=\"" + name + "\" returntype=\"xml\"><arguments><string>" + request +
                                 "</string><string>" + norv::webui::XmlEscape(arguments) + "</string></arguments></invoke>");
}

// The same request reaches the same operation on both roads.
TEST_P(FlashDispatchTest, BothRoadsDispatchTheSame) {
  const DispatchCase& c = GetParam();
  World world;
  RecordingControl control(world.Deps(nullptr), nullptr, 0);
  control.OnFlashCall(FlashMessage("FlashMessage", c.request, c.arguments));
  // The script road returns 0 for a well-formed call even when the request is unknown, so this
  // check holds for the rows where nothing is called too.
  EXPECT_EQ(control.OnScriptCall(plat::text::Utf8ToUtf16(c.request), plat::text::Utf8ToUtf16(c.arguments), 2, true),
            0);
  // Each road adds one entry, so a dispatched request is expected twice. An empty call text means
  // an empty list.
  const std::vector<std::string> expected =
      *c.call ? std::vector<std::string>{c.call, c.call} : std::vector<std::string>{};
  EXPECT_EQ(control.calls, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashDispatchTest, ::testing::ValuesIn(kDispatch),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// A request whose handling throws ends in an ERROR line and an error for
// the page's caller on either road, never in the GUI loop.
TEST(FlashControlDispatchTest, AThrowingRequestIsLoggedAndAnsweredWithAnError) {
  // One override throws a standard exception and the other a plain int. A handler for
  // std::exception alone would let the int through.
  class Throwing : public RecordingControl {
   public:
    using RecordingControl::RecordingControl;
    void OnContainerProbe(const std::string&) override { throw std::out_of_range("basic_string::erase"); }
    void OnQuitApplication() override { throw 7; }
  };
  testsupport::LogCapture log;
  World world;
  Throwing control(world.Deps(nullptr), nullptr, 0);
  EXPECT_NO_THROW(control.OnFlashCall(FlashMessage("FlashMessage", "containerProbe", "<Arguments/>")));
  EXPECT_NO_THROW(control.OnFlashCall(FlashMessage("FlashMessage", "quitApplication", "")));
  // The script road must turn the exception into an error code for the page's caller. The movie's
  // road above returns nothing to check, so there the test asks only that no exception gets out.
  EXPECT_EQ(control.OnScriptCall(u"containerProbe", u"<Arguments/>", 2, true), plat::webui::kCallFailed);
  EXPECT_EQ(control.OnScriptCall(u"quitApplication", u"", 2, true), plat::webui::kCallFailed);
  // The log line carries the exception's own text. The int has none, so the test looks for no
  // particular text after it.
  EXPECT_EQ(log.handler().LevelOf("OnFlashCall failed: basic_string::erase"), norv::log::ERROR) << log.handler().Dump();
  EXPECT_EQ(log.handler().LevelOf("OnScriptFlashCall failed: basic_string::erase"), norv::log::ERROR);
}

// The invoke name must match FlashMessage exactly, unlike meetinginfo among the requests. A
// cut-off document and an empty one are dropped without a call and without an exception.
TEST(FlashControlDispatchTest, LowerCaseFlashMessageAndBrokenDocumentsAreIgnored) {
  World world;
  RecordingControl control(world.Deps(nullptr), nullptr, 0);
  control.OnFlashCall(FlashMessage("flashmessage", "quitApplication", ""));
  control.OnFlashCall(u"<invoke name=\"FlashMessage\"><arguments><string>quitApplication");
  control.OnFlashCall(u"");
  EXPECT_TRUE(control.calls.empty());
}

// The number after the two texts must be at least 2 and the flag must be true. 1 or 0, or a false
// flag, gives kInvalidArgument before anything is dispatched, while 3 is accepted.
TEST(FlashControlDispatchTest, ScriptRoadRefusesMalformedCalls) {
  World world;
  RecordingControl control(world.Deps(nullptr), nullptr, 0);
  EXPECT_EQ(control.OnScriptCall(u"quitApplication", u"", 1, true), plat::webui::kInvalidArgument);
  EXPECT_EQ(control.OnScriptCall(u"quitApplication", u"", 2, false), plat::webui::kInvalidArgument);
  EXPECT_EQ(control.OnScriptCall(u"quitApplication", u"", 0, false), plat::webui::kInvalidArgument);
  EXPECT_TRUE(control.calls.empty());
  EXPECT_EQ(control.OnScriptCall(u"quitApplication", u"", 3, true), 0);
  EXPECT_EQ(control.calls, std::vector<std::string>{"quit()"});
}

TEST(FlashControlDispatchTest, NonAsciiArrivesAsTheSameUtf8OnBothRoads) {
  World world;
  RecordingControl control(world.Deps(nullptr), nullptr, 0);
  // The title mixes characters of one, two and three UTF-8 bytes. The message is one character of
  // four bytes, which takes two units in UTF-16; a conversion that handled the units one at a time
  // would damage it.
  const std::string args = "<Arguments><title>Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC</title><message>\xF0\x9F\x98\x80"
                           "</message></Arguments>";
  control.OnFlashCall(FlashMessage("FlashMessage", "appCloseWarningMessage", args));
  control.OnScriptCall(u"appCloseWarningMessage", plat::text::Utf8ToUtf16(args), 2, true);
  ASSERT_EQ(control.calls.size(), 2u);
  EXPECT_EQ(control.calls[0], "closeWarning(Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC,\xF0\x9F\x98\x80)");
  EXPECT_EQ(control.calls[1], control.calls[0]);
}

// The arguments of setVideoCfg are logged as *** as a whole. For meetinginfo the test asks only
// that the token's value is kept out.
TEST_F(FlashControlTest, VideoConfigurationNeverReachesTheLog) {
  FlashControl control(world.Deps(nullptr), nullptr, 0);
  control.OnJSFlashCall("setVideoCfg", "<Arguments><password>hunter2</password></Arguments>");
  control.OnJSFlashCall("meetinginfo", "<Arguments><sessionToken>tok</sessionToken></Arguments>");
  EXPECT_TRUE(log.handler().Contains("OnJSFlashCall - funcName setVideoCfg funcArgs ***", norv::log::INFO));
  EXPECT_FALSE(log.handler().Contains("hunter2"));
  // The value is searched for together with the start of its closing tag, since three letters
  // alone could also be part of some other word in the log.
  EXPECT_FALSE(log.handler().Contains("tok<")) << log.handler().Dump();
}

// ---- container requests

struct ProbeCase {
  const char* name;
  const char* arguments;
  std::vector<std::string> options;
  // Script lines placed after the greeting, for a helper that answers one of the calls with an
  // error.
  std::vector<std::string> extraRules;
  // What GetFlashVersion returns afterwards: the number sent, an empty text if the arguments have
  // other children but no version, or "unknown" if they are empty or can't be parsed.
  const char* flashVersion;
  int probedCalls;
  const char* version;
  const char* warning;  // "" for none
};

void PrintTo(const ProbeCase& row, std::ostream* out) { *out << row.name; }

// The option -skip_update replaces the program version told to the page with a fixed text. In the
// last row the helper fails the second answer; the misspelt word in the expected warning is the
// one the control logs, so the two have to be changed together.
const ProbeCase kProbes[] = {
    {"WithVersion", "<Arguments><norvFlashVer>11.2</norvFlashVer></Arguments>", {"-no_ie"}, {}, "11.2", 1,
     "1.10.7.0", ""},
    {"SkipUpdate", "<Arguments><norvFlashVer>11.2</norvFlashVer></Arguments>", {"-no_ie", "-skip_update"}, {},
     "11.2", 1, "L8.E.S.T", ""},
    {"WithoutVersionChild", "<Arguments><other>1</other></Arguments>", {"-no_ie"}, {}, "", 1, "1.10.7.0", ""},
    {"EmptyArguments", "<Arguments/>", {"-no_ie"}, {}, "unknown", 0, "1.10.7.0", ""},
    {"Unparsable", "<Arguments>", {"-no_ie"}, {}, "unknown", 0, "1.10.7.0", ""},
    {"FailedAnswer", "<Arguments/>", {"-no_ie"}, {"rule\tC\tcontainerVersion\tE"}, "unknown", 0, "1.10.7.0",
     "OnContainerProbe containerVersion falied"},
};

class FlashProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// Four answers in order, whatever the probe carried; a failed one is
// logged and the rest still go.
TEST_P(FlashProbeTest, AnswersFourTimesInOrder) {
  const ProbeCase& c = GetParam();
  // This suite doesn't use the FlashControlTest fixture, so it resets the versions itself. The
  // rows that expect "unknown" would otherwise see 11.2 from an earlier row.
  FlashControl::ResetReportedVersions();
  testsupport::LogCapture log;
  std::vector<std::string> script = {"hello"};
  script.insert(script.end(), c.extraRules.begin(), c.extraRules.end());
  FakePeer peer(script);
  World world;
  CommandLineOptions options = Options(c.options);
  {
    FlashControl control(world.Deps(&peer), &options, 0);
    control.LoadFlash(kContext);
    // The probe is handed straight to the control instead of being sent by the helper, so what the
    // helper receives after the load is just the control's answers.
    control.OnJSFlashCall("containerProbe", c.arguments);
    EXPECT_TRUE(control.IsContainerProbed());
  }
  EXPECT_EQ(FlashControl::GetFlashVersion(), c.flashVersion);
  EXPECT_EQ(world.probed, c.probedCalls);
  const auto received = peer.Received();
  // Three lines from the load and four answers with ids 2 to 5. The count is the same in the row
  // with the failing answer, because the helper notes a call before it answers it with an error.
  ASSERT_EQ(received.size(), 7u);
  auto call = [](int id, const char* f, const std::string& v) {
    return "C " + std::to_string(id) + " " + norv::webui::BuildInvoke(f, v, "string");
  };
  EXPECT_EQ(received[3], call(2, "containerResponse", kContext.xml));
  EXPECT_EQ(received[4], call(3, "containerVersion", c.version));
  EXPECT_EQ(received[5], call(4, "pluginPort", "4951"));
  EXPECT_EQ(received[6], call(5, "isVirtualMachine", "true"));
  if (*c.warning) { EXPECT_TRUE(log.handler().Contains(c.warning, norv::log::WARN)); }
  // Counts the warnings as well as finding the expected one: exactly one when an answer fails and
  // none otherwise, so a failure doesn't spread to the answers after it.
  EXPECT_EQ(log.handler().Count("falied"), *c.warning ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashProbeTest, ::testing::ValuesIn(kProbes),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(FlashControlTest, VideoCoordinatesReachTheVideoController) {
  FlashControl control(world.Deps(nullptr), nullptr, 0);
  control.OnJSFlashCall("videoCoordinates", "<Arguments><x>5</x><y>6</y><width>320</width><height>240</height></Arguments>");
  EXPECT_EQ(world.video, std::vector<std::string>{"5,6,320,240"});
}

struct CloseCase {
  const char* name;
  const char* title;
  const char* message;
  // What the box would return. In the row without a message it is Cancel on purpose: the close is
  // still confirmed, which shows that the answer was never asked for.
  int answer;
  bool confirmed;
  bool shown;
};

void PrintTo(const CloseCase& row, std::ostream* out) { *out << row.name; }

// A title alone doesn't count as a warning; there must be a message. The dash in the second row is
// three bytes long in UTF-8 and must reach the box unchanged.
const CloseCase kClose[] = {
    {"TitleWithoutMessage", "Leave?", "", plat::ui::kIdCancel, true, false},
    {"MessageOk", "Leave?", "The meeting \xE2\x80\x94 ends", plat::ui::kIdOk, true, true},
    {"MessageCancel", "Leave?", "The meeting ends", plat::ui::kIdCancel, false, true},
};

class FlashCloseWarningTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(FlashCloseWarningTest, ConfirmsAsTheUserAnswers) {
  const CloseCase& c = GetParam();
  World world;
  world.boxAnswer = c.answer;
  FlashControl control(world.Deps(nullptr), nullptr, 0);
  control.OnAppCloseWarningMessage(c.title, c.message);
  EXPECT_EQ(control.ConfirmAppClose(), c.confirmed);
  ASSERT_EQ(world.boxes.size(), c.shown ? 1u : 0u);
  if (c.shown) {
    EXPECT_EQ(world.boxes[0].text, c.message);
    EXPECT_EQ(world.boxes[0].caption, c.title);
    EXPECT_TRUE(world.boxes[0].okCancel);
  }
  // After clearing, the close is confirmed even in the row where the box answers Cancel, so the
  // old message can't be asked about again.
  control.ClearAppCloseWarning();
  EXPECT_TRUE(control.ConfirmAppClose());
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashCloseWarningTest, ::testing::ValuesIn(kClose),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

struct UrlCase {
  const char* name;
  const char* url;
  bool opened;
};

void PrintTo(const UrlCase& row, std::ostream* out) { *out << row.name; }

// Only the two web schemes are opened. A blank inside the address leads to a refusal rather than
// to a second argument, and a bare program name is not an address at all.
const UrlCase kUrls[] = {
    {"Https", "https://meet.example.com/help?topic=a&b=1", true},
    {"Http", "http://meet.example.com/", true},
    {"FileUrl", "file:///usr/bin/xterm", false},
    {"ProgramName", "calc", false},
    {"BlankAddsNoArgument", "https://a.example/x --new-window", false},
    {"Javascript", "javascript:alert(1)", false},
};

class FlashOpenUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(FlashOpenUrlTest, OnlyWebPagesOpenAsOneArgument) {
  const UrlCase& c = GetParam();
  testsupport::LogCapture log;
  std::vector<std::vector<std::string>> started;
  // The spawner is set for the whole process and takes the place of the real start, so no browser
  // opens. It records the arguments and returns a made-up process id as a successful start would.
  plat::shell::SetSpawner([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return pid_t{4242};
  });
  World world;
  FlashControl control(world.Deps(nullptr), nullptr, 0);
  // Escaping matters for the first row: its "&" would make the argument document invalid, and the
  // control must get the plain address back.
  control.OnJSFlashCall("openUrl", "<Arguments><url>" + norv::webui::XmlEscape(c.url) + "</url></Arguments>");
  // Removed before the checks, because the spawner refers to the local list and a failed ASSERT
  // would leave it in place after that list is gone.
  plat::shell::SetSpawner(nullptr);
  if (c.opened) {
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].back(), c.url);
    // One program and one address. A third element would mean that something had been added or
    // that the address had been split.
    EXPECT_EQ(started[0].size(), 2u);
  } else {
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(log.handler().Contains("OnOpenUrl refused", norv::log::WARN));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashOpenUrlTest, ::testing::ValuesIn(kUrls),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

// The two later calls have arguments that can't be parsed or hold no version. Neither may
// overwrite the stored 2.5.1 with an empty text.
TEST_F(FlashControlTest, LatestPluginVersionIsStored) {
  FlashControl control(world.Deps(nullptr), nullptr, 0);
  control.OnJSFlashCall("latestPluginVersion", "<Arguments><version>2.5.1</version></Arguments>");
  EXPECT_EQ(FlashControl::GetLatestPluginVersion(), "2.5.1");
  control.OnJSFlashCall("latestPluginVersion", "<Arguments>");
  control.OnJSFlashCall("latestPluginVersion", "<Arguments/>");
  EXPECT_EQ(FlashControl::GetLatestPluginVersion(), "2.5.1");
}

// The answer is asked for at each login, so changing it between the two calls is enough to make
// the second one set the timer. The log isn't cleared in between, which is why the negative check
// must come first.
TEST_F(FlashControlTest, LoginArmsTheAddInTimerOnlyWhenOutlookWantsIt) {
  FlashControl control(world.Deps(nullptr), nullptr, 0);
  control.OnUserLoggedIn("");
  EXPECT_FALSE(log.handler().Contains("TIMER_ID_PROMPT_OUTLOOK_ADDIN"));
  world.outlook = true;
  control.OnUserLoggedIn("");
  EXPECT_TRUE(log.handler().Contains("OnUserLoggedIn setting TIMER_ID_PROMPT_OUTLOOK_ADDIN hwnd", norv::log::INFO));
}

// ---- the browser's emulation value in the file registry

// A file with a version block at an odd place inside, as a program's
// resources hold it.
std::string VersionFile(std::uint16_t major, std::uint16_t minor) {
  return testsupport::VersionFileBytes(major, minor, 5, 6);
}

struct EmulationCase {
  const char* name;
  int major;  // 0: no browser registered
  long long value;  // -1: none written
  const char* warning;
};

void PrintTo(const EmulationCase& row, std::ostream* out) { *out << row.name; }

// The value is the major version times 1111: 9 gives 9999 and 10 gives 11110. For version 7 and
// for a browser that isn't registered, nothing is written and a warning is logged instead.
const EmulationCase kEmulation[] = {
    {"Version9", 9, 9999, ""},
    {"Version10", 10, 11110, ""},
    {"Version7OnlyWarns", 7, -1, "IE version is 7.0"},
    {"NoBrowserRegistered", 0, -1, "GetBrowserVersion failed1"},
};

// Points the registry's user part and machine part at temporary folders, so the test neither reads
// nor changes the settings of the person who runs it.
class FlashEmulationTest : public ::testing::TestWithParam<EmulationCase> {
 protected:
  FlashEmulationTest() {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv below, since the pointer from getenv may no longer be valid once the
    // variable changes.
    if (old) oldConfig_ = old;
    hadConfig_ = old != nullptr;
    setenv("XDG_CONFIG_HOME", user_.path().c_str(), 1);
    plat::registry::SetMachineFolder(machine_.path());
  }
  ~FlashEmulationTest() override {
    plat::registry::SetMachineFolder("");
    // An unset variable and an empty one are different states, so the flag, and not the saved
    // text, decides whether the variable is set again or removed.
    if (hadConfig_) setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }
  // The folders are members, so they exist before the constructor body uses their paths and are
  // removed after the destructor body has put the old settings back.
  testsupport::TempDir user_;
  testsupport::TempDir machine_;
  std::string oldConfig_;
  bool hadConfig_ = false;
};

TEST_P(FlashEmulationTest, WritesMajorTimes1111ForTheProgram) {
  const EmulationCase& c = GetParam();
  testsupport::LogCapture log;
  using namespace plat::registry;
  // Registers a made-up browser: a file with the wanted version block, and the App Paths key that
  // leads to it. With major 0 both are left out, and the version lookup has nothing to find.
  if (c.major) {
    const std::string browser = user_.Write("browser-bin", VersionFile(static_cast<std::uint16_t>(c.major), 0));
    auto key = Key::Create(Root::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE",
                           false);
    ASSERT_TRUE(std::holds_alternative<Key>(key));
    ASSERT_EQ(std::get<Key>(key).SetString("", browser), kSuccess);
  }
  World world;
  CommandLineOptions options = Options({});
  FlashControl control(world.Deps(nullptr), &options, 0);
  // There is no helper behind this control, so nothing is loaded. The test is about the registry
  // value that LoadFlash writes on the browser path.
  control.LoadFlash(kContext);

  // Opened and not created, so that a key which was never written shows up as an error code
  // instead of an empty key.
  auto key = Key::Open(Root::CurrentUser,
                       "SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION", kQuery);
  if (c.value < 0) {
    EXPECT_TRUE(std::holds_alternative<long>(key));
    EXPECT_TRUE(log.handler().Contains(c.warning, norv::log::WARN)) << log.handler().Dump();
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Key>(key));
  // The value is named after the running program, so renaming the test program means changing this
  // text too.
  const auto value = std::get<Key>(key).Query("controller_tests");
  ASSERT_TRUE(std::holds_alternative<Value>(value));
  const Value& v = std::get<Value>(value);
  ASSERT_EQ(v.type, Type::Dword);
  ASSERT_EQ(v.data.size(), 4u);
  // A DWORD is stored with its lowest byte first. 9999 is 0x270F, so the bytes are 0F 27 00 00,
  // and the shifts put them together again whatever the machine's own byte order.
  EXPECT_EQ(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | v.data[3] << 24, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashEmulationTest, ::testing::ValuesIn(kEmulation),
                         [](const ::testing::TestParamInfo<EmulationCase>& info) { return info.param.name; });

TEST(FileVersionTest, FileWithoutVersionBlockHasNone) {
  testsupport::TempDir dir;
  EXPECT_FALSE(sswtl::ReadFileVersion(dir.Write("plain", std::string(1000, 'a'))));
  EXPECT_FALSE(sswtl::ReadFileVersion(dir.File("missing")));
  const auto v = sswtl::ReadFileVersion(dir.Write("v", VersionFile(11, 3)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 11);
  EXPECT_EQ(v->minor, 3);
}

}  // namespace
