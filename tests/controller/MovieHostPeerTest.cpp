// The movie host played by a peer process: calls both ways over the socket
// pair, and every way a peer can let the client down ending as a failed
// call, never a hang.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "controller/MovieHostPeer.h"
#include "controller/PeerFixture.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

namespace {

using webuitest::FakePeer;

const std::u16string kCall =
    u"<invoke name=\"containerVersion\" returntype=\"xml\"><arguments><string>1.2</string></arguments></invoke>";

class RecordingEvents : public plat::webui::MovieEvents {
 public:
  void OnFlashCall(const std::u16string& xml) override {
    calls.push_back(xml);
    if (answer) answer(xml);
  }
  std::vector<std::u16string> calls;
  std::function<void(const std::u16string&)> answer;
};

TEST(MovieHostPeerTest, CallFunctionReturnsThePeersAnswer) {
  FakePeer peer({"hello", "rule\tC\tcontainerVersion\tR\t<string>\xC3\xA9</string>"});
  {
    norv::webui::PeerMovieFactory factory(peer.Options());
    RecordingEvents events;
    auto movie = factory.Create(0, &events);
    ASSERT_TRUE(movie);
    std::u16string response;
    EXPECT_TRUE(movie->CallFunction(kCall, &response));
    EXPECT_EQ(response, u"<string>\u00E9</string>");
    EXPECT_TRUE(movie->LoadMovie("https://meet.example.com/Norv.swf"));
  }
  const auto received = peer.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0],
            "C 1 <invoke name=\"containerVersion\" returntype=\"xml\"><arguments><string>1.2</string></arguments></invoke>");
  EXPECT_EQ(received[1], "L 2 https://meet.example.com/Norv.swf");
}

struct BrokenPeerCase {
  const char* name;
  std::vector<std::string> script;
  const char* logged;
};

void PrintTo(const BrokenPeerCase& row, std::ostream* out) { *out << row.name; }

const BrokenPeerCase kBroken[] = {
    {"Dies", {"hello", "rule\tC\t*\tstall", "wait\tC", "exit\t0"}, "the helper ended"},
    {"SendsGarbage", {"hello", "rule\tC\t*\tstall", "wait\tC", "garbage"}, "malformed frame"},
    {"SendsOversizedFrame", {"hello", "rule\tC\t*\tstall", "wait\tC", "huge"}, "malformed frame"},
};

class BrokenPeerTest : public ::testing::TestWithParam<BrokenPeerCase> {};

// The call fails, the peer is stopped, and later calls fail at once.
TEST_P(BrokenPeerTest, CallFailsAndStaysFailed) {
  testsupport::LogCapture log;
  FakePeer peer(GetParam().script);
  norv::webui::PeerMovieFactory factory(peer.Options());
  RecordingEvents events;
  auto movie = factory.Create(0, &events);
  ASSERT_TRUE(movie);
  EXPECT_FALSE(movie->CallFunction(kCall, nullptr));
  EXPECT_TRUE(log.handler().Contains(GetParam().logged)) << log.handler().Dump();
  EXPECT_FALSE(movie->CallFunction(kCall, nullptr));
  EXPECT_FALSE(movie->LoadMovie("https://x/"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenPeerTest, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenPeerCase>& info) { return info.param.name; });

TEST(MovieHostPeerTest, StalledPeerTimesOutAndAnswersLaterCallsAgain) {
  testsupport::LogCapture log;
  // The first call is never answered; the second is.
  FakePeer peer({"hello", "rule\tC\tslow\tstall", "rule\tC\tcontainerVersion\tR\t<string>ok</string>"});
  norv::webui::PeerMovieFactory factory(peer.Options(std::chrono::milliseconds(300)));
  RecordingEvents events;
  auto movie = factory.Create(0, &events);
  ASSERT_TRUE(movie);
  EXPECT_FALSE(movie->CallFunction(u"<invoke name=\"slow\"/>", nullptr));
  EXPECT_TRUE(log.handler().Contains("no answer from the helper within 300 ms"));
  // A busy machine may let an answered call run out of its 300 ms as well;
  // the peer is still there, and a call made again gets its own answer,
  // never the late one of the call before.
  std::u16string response;
  bool answered = false;
  const auto giveUp = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!answered && std::chrono::steady_clock::now() < giveUp) {
    const int timeouts = log.handler().Count("no answer from the helper within 300 ms");
    answered = movie->CallFunction(kCall, &response);
    // Running out of time is the only failure a busy machine excuses.
    if (!answered && log.handler().Count("no answer from the helper within 300 ms") == timeouts) break;
  }
  EXPECT_TRUE(answered) << log.handler().Dump();
  EXPECT_EQ(response, u"<string>ok</string>");
}

struct NoStartCase {
  const char* name;
  std::vector<std::string> script;
  const char* logged;
};

void PrintTo(const NoStartCase& row, std::ostream* out) { *out << row.name; }

const NoStartCase kNoStart[] = {
    {"Unavailable", {"unavailable\tno display"}, "the helper can't show pages: no display"},
    {"EndsBeforeHello", {"exit\t1"}, "the helper ended"},
    {"GarbageInsteadOfHello", {"garbage", "wait\tC"}, "malformed frame"},
};

class NoStartTest : public ::testing::TestWithParam<NoStartCase> {};

TEST_P(NoStartTest, NoMovie) {
  testsupport::LogCapture log;
  FakePeer peer(GetParam().script);
  norv::webui::PeerMovieFactory factory(peer.Options());
  RecordingEvents events;
  EXPECT_EQ(factory.Create(0, &events), nullptr);
  EXPECT_TRUE(log.handler().Contains(GetParam().logged)) << log.handler().Dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, NoStartTest, ::testing::ValuesIn(kNoStart),
                         [](const ::testing::TestParamInfo<NoStartCase>& info) { return info.param.name; });

TEST(MovieHostPeerTest, MissingProgramGivesNoMovie) {
  norv::webui::PeerOptions options;
  options.argv = {"/nonexistent/norv-webhost"};
  norv::webui::PeerMovieFactory factory(options);
  EXPECT_EQ(factory.Create(0, nullptr), nullptr);
}

// The peer's call arrives from the loop; the return value goes back with
// the id of that call.
TEST(MovieHostPeerTest, FlashCallArrivesAndItsReturnValueGoesBack) {
  FakePeer peer({"hello",
                 "send\tI\t<invoke name=\"NorvSWF.showPanel\" returntype=\"xml\"><arguments><string>\xE2\x82\xAC</string>"
                 "</arguments></invoke>",
                 "wait\tV"});
  {
    norv::webui::PeerMovieFactory factory(peer.Options());
    RecordingEvents events;
    auto movie = factory.Create(0, &events);
    ASSERT_TRUE(movie);
    events.answer = [&](const std::u16string&) { movie->SetReturnValue(u"<string>shown</string>"); };
    ASSERT_TRUE(webuitest::RunUntil([&] { return !events.calls.empty(); }));
    EXPECT_EQ(events.calls[0],
              u"<invoke name=\"NorvSWF.showPanel\" returntype=\"xml\"><arguments><string>\u20AC</string>"
              u"</arguments></invoke>");
  }
  const auto received = peer.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "V 1000 <string>shown</string>");
}

// Each call of the page gets exactly one answer: an error when its handler
// throws (and the loop goes on with the next call), no value when the
// handler set none.
TEST(MovieHostPeerTest, EveryPageCallIsAnsweredAlsoWhenItsHandlerThrows) {
  FakePeer peer({"hello", "send\tI\t<invoke name=\"boom\"/>", "send\tI\t<invoke name=\"quiet\"/>",
                 "wait\tV"});
  testsupport::LogCapture log;
  {
    norv::webui::PeerMovieFactory factory(peer.Options());
    RecordingEvents events;
    auto movie = factory.Create(0, &events);
    ASSERT_TRUE(movie);
    events.answer = [&](const std::u16string& xml) {
      if (xml.find(u"boom") != std::u16string::npos) throw std::out_of_range("basic_string::erase");
    };
    ASSERT_TRUE(webuitest::RunUntil([&] { return events.calls.size() >= 2; }));
  }
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{"E 1000 basic_string::erase", "V 1001"}));
  EXPECT_TRUE(log.handler().Contains("basic_string::erase", norv::log::ERROR)) << log.handler().Dump();
}

TEST(MovieHostPeerTest, BrowserNavigatesAndReportsPageAndScriptCalls) {
  FakePeer peer({"hello", "wait\tN", "send\tD\thttp://127.0.0.1/embed.html",
                 "send\tJ\tmeetinginfo\t<Arguments/>\t2\t1", "rule\tF\t*\tA"});
  {
    norv::webui::PeerBrowserFactory factory(peer.Options());
    auto browser = factory.Create(0);
    ASSERT_TRUE(browser);
    std::vector<std::string> pages;
    std::vector<std::u16string> scriptCalls;
    browser->OnDocumentComplete([&](std::string url) { pages.push_back(url); });
    browser->SetExternal([&](std::u16string name, std::u16string args, int argc, bool lastIsString) {
      scriptCalls.push_back(name + u"|" + args + u"|" + std::u16string(1, char16_t(u'0' + argc)) +
                            (lastIsString ? u"|s" : u"|n"));
      return 0L;
    });
    browser->SetSilent(true);
    browser->SetDropTarget(false);
    EXPECT_TRUE(browser->Navigate("https://meet.example.com/embed.html"));
    ASSERT_TRUE(webuitest::RunUntil([&] { return !pages.empty() && !scriptCalls.empty(); }));
    EXPECT_EQ(pages, std::vector<std::string>{"http://127.0.0.1/embed.html"});
    EXPECT_EQ(scriptCalls, std::vector<std::u16string>{u"meetinginfo|<Arguments/>|2|s"});
    EXPECT_TRUE(browser->FindMovieInPage(nullptr));
  }
  const auto received = peer.Received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], "S 1");
  EXPECT_EQ(received[1], "P 0");
  EXPECT_EQ(received[2], "N 1 https://meet.example.com/embed.html");
  EXPECT_EQ(received[3], "F 2");
}

// What a wait on a helper that does not answer leaves the window loop: a
// window damaged meanwhile (by another X client) is repainted, and a quit
// ends the wait at once, still reaching the loop it was meant for. The
// helper's time-out lies beyond the test's bound, so only the wait giving
// way ends it.
struct HelperWaitCase {
  const char* name;
  // Starts the helper (and makes a call), arming the damage just before
  // the wait meant; true when it got through.
  bool (*wait)(const norv::webui::PeerOptions& options, const std::function<void()>& arm);
  std::vector<std::string> script;
  const char* logged;  // what the given-up wait leaves in the log, if anything
};

void PrintTo(const HelperWaitCase& row, std::ostream* out) { *out << row.name; }

bool StartOnly(const norv::webui::PeerOptions& options, const std::function<void()>& arm) {
  norv::webui::PeerBrowserFactory factory(options);
  arm();
  return factory.Create(0) != nullptr;
}

bool StartAndCall(const norv::webui::PeerOptions& options, const std::function<void()>& arm) {
  norv::webui::PeerMovieFactory factory(options);
  RecordingEvents events;
  auto movie = factory.Create(0, &events);
  if (!movie) return false;
  arm();
  return movie->CallFunction(kCall, nullptr);
}

const HelperWaitCase kHelperWaits[] = {
    {"NoHello", StartOnly, {}, "was not waited for: the program ends"},
    {"NoAnswer", StartAndCall, {"hello", "rule\tC\t*\tstall"}, nullptr},
};

class HelperWaitTest : public ::testing::TestWithParam<HelperWaitCase> {};

TEST_P(HelperWaitTest, TheWindowRepaintsAndAQuitEndsTheWait) {
  webuitest::HostDisplay display(320, 240);
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::LogCapture log;

  struct Probe : plat::ui::WindowHandler {
    bool waiting = false;
    bool damaged = false;
    int paintsWhileWaiting = 0;
    std::string displayName;
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId window, plat::ui::Message& m) override {
      if (m.id == plat::ui::kMsgTimer && m.wparam == 1) {
        plat::ui::KillTimer(window, 1);
        // Another client covers and uncovers every window on the screen.
        damaged = std::system(("xrefresh -display " + displayName).c_str()) == 0;
        return 0;
      }
      if (m.id == plat::ui::kMsgPaint && damaged) {
        if (waiting) ++paintsWhileWaiting;
        damaged = false;
        plat::ui::PostQuit(42);
        return 0;
      }
      return std::nullopt;
    }
  } probe;
  probe.displayName = display.xvfb().display();
  plat::ui::WindowSpec spec;
  spec.className = "Probe";
  spec.rect = plat::Rect{0, 0, 200, 150};
  spec.style = plat::ui::kStyleVisible | plat::ui::kStylePopup;
  const plat::ui::WindowId window = plat::ui::Create(spec, &probe);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(webuitest::RunUntil([&] { return plat::ui::IsVisible(window); }));

  FakePeer peer(GetParam().script);
  norv::webui::PeerOptions options = peer.Options(2 * testsupport::kHangLimit);
  options.startTimeout = 2 * testsupport::kHangLimit;
  const bool through = GetParam().wait(options, [&] {
    plat::ui::SetTimer(window, 1, std::chrono::milliseconds(1));
    probe.waiting = true;
  });
  probe.waiting = false;

  EXPECT_FALSE(through);
  EXPECT_EQ(probe.paintsWhileWaiting, 1) << log.handler().Dump();
  // The quit went on to the loop around the wait.
  if (probe.paintsWhileWaiting == 1) {
    EXPECT_EQ(plat::ui::RunLoop(), 42);
  }
  EXPECT_FALSE(log.handler().Contains("did not start in time")) << log.handler().Dump();
  EXPECT_FALSE(log.handler().Contains("no answer from the helper")) << log.handler().Dump();
  if (GetParam().logged) {
    EXPECT_TRUE(log.handler().Contains(GetParam().logged)) << log.handler().Dump();
  }
  plat::ui::KillTimer(window, 1);
  plat::ui::Destroy(window);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperWaitTest, ::testing::ValuesIn(kHelperWaits),
                         [](const ::testing::TestParamInfo<HelperWaitCase>& info) { return info.param.name; });

}  // namespace
