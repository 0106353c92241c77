// A Lync request end to end: the meeting window runs the Flash control on a
// real X server with the scripted helper as web UI, second starts hand over
// Lync requests through the hand-over endpoint, the web UI is asked to
// start a meeting (startNewZederid) and reports it (meetinginfo), and the
// recording program in the client's folder stands in for DizeVuzar.

#include <gtest/gtest.h>

#include <future>

#include "app/CommandLineOptions.h"
#include "app/EnvironmentFunctions.h"
#include "controller/FlashControl.h"
#include "controller/InvokeXml.h"
#include "controller/PeerFixture.h"
#include "gui/GuiMessages.h"
#include "gui/ZederidWnd.h"
#include "platform/HandOver.h"
#include "platform/ScopedEnv.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using namespace std::chrono_literals;

const char kUrl[] = "https://www.norvzederid.com/meeting/7";

std::string MeetingInfo(const std::string& status) {
    const std::string arguments = "<Arguments><zederidId>7</zederidId><status>" + status +
                                  "</status><zederidUrl>" + kUrl + "</zederidUrl><role>host</role></Arguments>";
    return "<invoke name=\"FlashMessage\" returntype=\"xml\"><arguments><string>meetinginfo</string><string>" +
           norv::webui::XmlEscape(arguments) + "</string></arguments></invoke>";
}

class LyncEndToEndTest : public xtest::XServerTest {
protected:
    void SetUp() override {
        XServerTest::SetUp();
        env_.Set("XDG_RUNTIME_DIR", dir_.path());
        env_.Set("NORV_RECORD_ARGV", dir_.File("starts"));
    }

    // A second start handing over a Lync request; the meeting window keeps
    // being served meanwhile.
    void HandOver(const std::u16string& text) {
        auto sent = std::async(std::launch::async, [text] {
            return plat::proc::SendCopyData(sswtl::ZederidWnd::kClassName, text, testsupport::kHangLimit);
        });
        ASSERT_TRUE(webuitest::RunUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }));
        // Lync requests are not the multi-instance hand-over: the sender
        // hears "not taken".
        EXPECT_FALSE(sent.get());
    }
    std::vector<std::string> Starts() const {
        std::vector<std::string> lines;
        const std::string all = testsupport::ReadFile(dir_.File("starts"));
        std::size_t start = 0;
        while (start < all.size()) {
            const std::size_t end = all.find('\n', start);
            lines.push_back(all.substr(start, end - start));
            start = end == std::string::npos ? all.size() : end + 1;
        }
        return lines;
    }

    testsupport::TempDir dir_;
    platformtest::ScopedEnv env_;
    testsupport::LogCapture log_;
};

TEST_F(LyncEndToEndTest, SecondStartsInviteThroughTheWebUisMeeting) {
    webuitest::FakePeer peer({"hello", "wait\tC\tstartNewZederid", "wait\tC\tstartNewZederid",
                              "send\tI\t" + MeetingInfo("Started")});
    CommandLineOptions options;
    options.Parse({"-no_ie", "-lyncbuddy", "Contacts=sip:boss@x.example", "https://www.norvzederid.com/norv/7"});
    sswtl::ZederidWnd::Setup setup;
    setup.options = &options;
    setup.makeControl = [&peer](const std::shared_ptr<IGuiController>&, CommandLineOptions* o,
                                plat::ui::WindowId owner) -> std::unique_ptr<sswtl::IFlashControl> {
        sswtl::FlashControl::Deps deps;
        deps.movies = std::make_shared<norv::webui::PeerMovieFactory>(peer.Options());
        return std::make_unique<sswtl::FlashControl>(deps, o, owner);
    };
    auto wnd = sswtl::ZederidWnd::Create(std::move(setup));
    ASSERT_TRUE(wnd);
    plat::ui::Message show;
    show.id = sswtl::meeting::kShow;
    plat::ui::Post(wnd->Window(), std::move(show));
    ASSERT_TRUE(webuitest::RunUntil([&] { return log_.handler().Contains("Loading Norv Zederid Flash successful"); }));

    HandOver(u"\"Contacts=sip:a@x.example;sip:b@x.example\" \"lyncUser=sip:me@x.example\"");
    HandOver(u"\"Contacts=sip:c@y.example\" \"lyncUser=sip:me@x.example\"");
    // The web UI reports its meeting after the second request: one start
    // with every waiting contact string.
    ASSERT_TRUE(webuitest::RunUntil([&] { return Starts().size() == 1; })) << log_.handler().Dump();
    EXPECT_EQ(Starts()[0],
              std::string("sip:boss@x.example,sip:a@x.example;sip:b@x.example,sip:c@y.example,\t") + kUrl);

    // During the meeting a request invites at once.
    HandOver(u"\"Contacts=sip:d@x.example\" \"lyncUser=sip:me@x.example\"");
    ASSERT_TRUE(webuitest::RunUntil([&] { return Starts().size() == 2; })) << log_.handler().Dump();
    EXPECT_EQ(Starts()[1], std::string("sip:d@x.example\t") + kUrl);

    // A hostile request never reaches the web UI or the program.
    HandOver(u"\"Contacts=sip:e@x.example -u\" \"lyncUser=sip:me@x.example\"");
    EXPECT_TRUE(log_.handler().Contains("Refused a Lync request", norv::log::WARN));

    wnd->Teardown();
    wnd.reset();
    const auto received = peer.Received();
    const std::string ask = norv::webui::BuildInvoke("startNewZederid", "me@x.example", "string");
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [&](const std::string& l) { return l.rfind("C ", 0) == 0 && l.find(ask) != std::string::npos; }),
              2);
    EXPECT_EQ(Starts().size(), 2u);
}

}  // namespace
