// The client binary itself: one instance per session, the hand-over, its
// windows and its exit statuses. Each run gets the fixture's own Xvfb.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ProcessHarness.h"
#include "app/MainSettings.h"
#include "app/RunNorvShare.h"
#include "controller/UiTestSupport.h"
#include "platform/HandOver.h"
#include "platform/ScopedEnv.h"
#include "platform/Text.h"
#include "support/HangLimit.h"
#include "support/HttpsTestServer.h"
#include "support/OtherUserClient.h"
#include "support/RootScreenshot.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

const char kClass[] = "Zederid window";
// The web page host's waiting page.
constexpr std::uint32_t kWaitingBackground = 0x1F3A5F;
// Non-ASCII on purpose: the hand-over carries UTF-16.
const char kArgument[] = "https://meet.example/r\xc3\xa9union-\xe2\x82\xac-\xf0\x9f\x98\x80";

class ClientProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        ASSERT_TRUE(plat::fs::IsDirectory(runtime_) && plat::fs::IsDirectory(folders_.config()));
        ASSERT_TRUE(plat::fs::IsRegularFile(apptest::ClientBinary())) << apptest::ClientBinary();
        client_ = apptest::CopyProgram(apptest::ClientBinary(), dir_.path(), "Norv_Zederid");
        // The test looks for the client's endpoint in the same private folder.
        env_.Set("XDG_RUNTIME_DIR", runtime_);
    }

    std::unique_ptr<apptest::Program> Start(const std::vector<std::string>& args, const std::string& output,
                                            const std::string& display = "<fixture>") {
        std::vector<std::string> argv{client_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = folders_.Environment();
        env["DISPLAY"] = display == "<fixture>" ? xvfb_.display() : display;
        return std::make_unique<apptest::Program>(argv, env, dir_.File(output));
    }

    // xdotool's answer on the fixture's display.
    std::string Xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        return xvfb_.Run(argv, &out) == 0 ? out : std::string();
    }

    // Waits for the client's endpoint; a bounded wait on another process.
    bool WaitForEndpoint(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (plat::proc::FindInstance(kClass).found) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testsupport::XvfbServer xvfb_;
    testsupport::TempDir dir_;
    platformtest::ScopedEnv env_;
    apptest::ClientFolders folders_{dir_.path()};
    const std::string& runtime_ = folders_.runtime();
    std::string client_;
};

TEST_F(ClientProcessTest, SecondStartHandsItsLinkOverAndExits255) {
    auto first = Start({}, "first.txt");
    ASSERT_TRUE(first->ok());
    ASSERT_TRUE(WaitForEndpoint(testsupport::kHangLimit)) << testsupport::ReadFile(dir_.File("first.txt"));

    auto second = Start({kArgument}, "second.txt");
    ASSERT_TRUE(second->ok());
    EXPECT_EQ(second->Wait(testsupport::kHangLimit), std::optional<int>(kExitHandedOver))
        << testsupport::ReadFile(dir_.File("second.txt"));
    // No web UI runs and none is connected: the link is loaded at once.
    ASSERT_TRUE(folders_.WaitForLog(first->pid(), "Reloading Flash window. Clear context: 0")) << folders_.LogOf(first->pid());
    EXPECT_NE(folders_.LogOf(first->pid()).find(std::string("[multiinstance] OnCopyData received Multiinstance:") + kArgument),
              std::string::npos);

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal));
    const std::string log = folders_.LogOf(first->pid());
    std::size_t at = 0;
    for (const char* line : {"is entering operational state", "[multiinstance] OnCopyData received",
                             "Exit Norv Zederid", "ProxyController::OnClose()", "NORV Zederid Closed. ProcId"}) {
        const std::size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found;
    }
}

// Any user of the machine may read a process's arguments (ps): for the whole
// meeting they would show the launch link's query, which the log masks.
TEST_F(ClientProcessTest, AnotherUserSeesTheLaunchLinkWithoutItsQuery) {
    const std::string link = "https://meet.example/join?ticket=s3cr3t-t1cket&room=4242";
    auto client = Start({link}, "client.txt");
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "CMD line arg 1 - https://meet.example/join?ticket=***&room=***"))
        << testsupport::ReadFile(dir_.File("client.txt"));

    const std::string path = "/proc/" + std::to_string(client->pid()) + "/cmdline";
    std::string seen;
    const auto outcome = testsupport::RunAsOtherUser(
        [&path](std::string& text) { return testsupport::AppendWholeFile(path, text); },
        seen);
    if (outcome == testsupport::OtherUserOutcome::kCannotChangeUid) {
        GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
    }
    ASSERT_EQ(testsupport::OtherUserOutcome::kDone, outcome) << "the other user could not read " << path;
    EXPECT_EQ(client_ + std::string(1, '\0') + "https://meet.example/join?ticket=*************&room=****" +
                  std::string(1, '\0'),
              seen);

    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(60s), std::optional<int>(kExitNormal));
}

// A second start naming a meeting while a web UI is connected asks first;
// the user's OK asks the web UI to end its session, and its answer (or the
// fallback, when the answer is late) closes its connection and reloads the
// web UI once.
TEST_F(ClientProcessTest, SecondStartAsksThenSwitchesMeetingsOnce) {
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
    auto first = Start({"-tray"}, "first.txt");
    ASSERT_TRUE(first->ok());
    const int port = folders_.UiPort(first->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("first.txt"));
    uitest::UiClient ui(port);
    ui.Send("<norv><req><type>COMMAND</type><id>VERSION</id><param></param></req></norv>");
    ASSERT_NE(ui.Read().find("VERSION"), std::string::npos);
    ASSERT_TRUE(WaitForEndpoint(testsupport::kHangLimit));

    auto second = Start({"https://meet.example/norv/7/8?sessionToken=s3cret"}, "second.txt");
    ASSERT_TRUE(second->ok());
    EXPECT_EQ(second->Wait(testsupport::kHangLimit), std::optional<int>(kExitHandedOver));

    std::string dialog;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (dialog.empty() && std::chrono::steady_clock::now() < deadline) {
        dialog = Xdotool({"search", "--onlyvisible", "--name", "^Join Zederid: #8$"});
        if (dialog.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(dialog.empty()) << folders_.LogOf(first->pid());
    dialog.erase(dialog.find_last_not_of("\n") + 1);
    Xdotool({"key", "--window", dialog, "Return"});

    // The terminate request, then the web UI's answer.
    std::string request;
    for (int i = 0; i < 20 && request.find("VIDEO_CAMERA_SETUP_CLOSED") == std::string::npos; ++i) {
        request = ui.Read();
        if (request == "<timeout>" || request == "<closed>") break;
    }
    ASSERT_NE(request.find("VIDEO_CAMERA_SETUP_CLOSED"), std::string::npos) << request << folders_.LogOf(first->pid());
    // A busy machine may take longer to answer than the window's fallback
    // waits; then the fallback has reloaded and closed this connection.
    try {
        ui.Send("<norv><res><type>COMMAND</type><id>PL_TERMINATE_FLASH_SESSION</id><param></param></res></norv>");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ui.ReadsEndOfStream());
    ASSERT_TRUE(folders_.WaitForLog(first->pid(), "Reloading Flash window. Clear context: 0")) << folders_.LogOf(first->pid());

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal));
    const std::string log = folders_.LogOf(first->pid());
    std::size_t reloads = 0;
    for (std::size_t at = log.find("Reloading Flash window"); at != std::string::npos;
         at = log.find("Reloading Flash window", at + 1)) {
        ++reloads;
    }
    // The answer or the fallback reloads, never both.
    EXPECT_EQ(reloads, 1u);
    const bool answered = log.find("terminate_flash_session_callback") != std::string::npos;
    const bool fellBack = log.find("did not answer the terminate request in time") != std::string::npos;
    EXPECT_NE(answered, fellBack) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// One log line: the thread that wrote it and its text.
struct LogLine {
    std::string thread;
    std::string text;
};

std::vector<LogLine> ParseLog(const std::string& log) {
    std::vector<LogLine> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // "<time> <thread> <LEVEL>: <text>"; continuation lines start with blanks.
        if (line.empty() || line[0] == ' ') continue;
        std::istringstream fields(line);
        std::string time, thread, level;
        fields >> time >> thread >> level;
        std::string text;
        std::getline(fields, text);
        lines.push_back({thread, text});
    }
    return lines;
}

// The lines that contain fragment, in log order.
std::vector<LogLine> Find(const std::vector<LogLine>& lines, const std::string& fragment) {
    std::vector<LogLine> found;
    for (const auto& line : lines)
        if (line.text.find(fragment) != std::string::npos) found.push_back(line);
    return found;
}

std::string Hex(pid_t id) {
    std::ostringstream out;
    out << std::hex << id;
    return out.str();
}

TEST_F(ClientProcessTest, StartUpWiresTheSettingsVersionTheCpuSamplerAndTheVideoSection) {
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n[Video]\nScene=studio\nConnectionTimeout=45000\n"
             "FlashPath=https://ui.example.org/app\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    const int port = folders_.UiPort(client->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));

    uitest::UiClient ui(port);
    ui.Send("<norv><req><type>COMMAND</type><id>VERSION</id><param></param></req></norv>");
    const std::string version = MainSettings().version;
    ASSERT_EQ(version.rfind("1.10.", 0), 0u) << version;
    EXPECT_NE(ui.Read().find("<action>" + version + "</action>"), std::string::npos);

    const std::string log = folders_.LogOf(client->pid());
    // The statistics measure with the sampler over the processors that the
    // system-information line counted.
    const std::string cpus = "Cpu's ";
    const std::size_t count = log.find(cpus);
    ASSERT_NE(count, std::string::npos);
    const int processors = std::atoi(log.c_str() + count + cpus.size());
    EXPECT_GT(processors, 0);
    EXPECT_NE(log.find("Statistics: cpu load from the process-wide sampler over " + std::to_string(processors) +
                       " processors"),
              std::string::npos);
    // The fixture's display: one monitor over the whole screen.
    EXPECT_NE(log.find(" Slow machine no Monitors 1;  Vscreen 3840x1080; "), std::string::npos) << log;
    // Logged by the main thread while the command socket already answers.
    EXPECT_TRUE(folders_.WaitForLog(client->pid(), "Video settings: "));
    EXPECT_NE(folders_.LogOf(client->pid())
                  .find("Video settings: scene \"studio\", connection time-out 45000 ms, log \"" + folders_.LogsFolder() +
                        "/Video_Logs.log\", web UI address \"https://ui.example.org/app\""),
              std::string::npos);

    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(60s), std::optional<int>(kExitNormal));
}

TEST_F(ClientProcessTest, EndWithTwoConnectionsClosesOffTheIoThreadAndEndsOnTheMainThread) {
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    const int port = folders_.UiPort(client->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));
    {
        uitest::UiClient a(port);
        uitest::UiClient b(port);
        const std::string keepAlive = "<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>";
        a.Send(keepAlive);
        b.Send(keepAlive);
        ASSERT_NE(a.Read().find("PONG"), std::string::npos);
        ASSERT_NE(b.Read().find("PONG"), std::string::npos);
        a.Send("<norv><req><type>COMMAND</type><id>END</id><param></param></req></norv>");
        // Both go as soon as they hear the session has ended.
        for (uitest::UiClient* ui : {&a, &b}) {
            std::string message;
            do {
                message = ui->Read();
            } while (message.find("<id>ENDED</id>") == std::string::npos && message != "<closed>" &&
                     message != "<timeout>");
            EXPECT_NE(message.find("<id>ENDED</id>"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(client->Wait(60s), std::optional<int>(kExitNormal))
        << testsupport::ReadFile(dir_.File("client.txt")) << folders_.LogOf(client->pid());

    const std::vector<LogLine> lines = ParseLog(folders_.LogOf(client->pid()));
    const std::string main = Hex(client->pid());
    const auto loop = Find(lines, "Run main IO loop");
    ASSERT_EQ(loop.size(), 1u);
    const std::string io = loop[0].thread;
    ASSERT_NE(io, main);

    // The close steps of END run neither on the I/O thread nor on the main
    // thread's loop.
    const auto handedOff = Find(lines, "ProxyController: closing on a thread of its own");
    ASSERT_EQ(handedOff.size(), 1u);
    EXPECT_NE(handedOff[0].thread, io);
    EXPECT_NE(handedOff[0].thread, main);
    for (const auto& line : Find(lines, "LogUploader::WaitIfNotFinished")) EXPECT_NE(line.thread, io) << line.text;

    // Shutdown and the destructors, on the main thread in their order.
    std::size_t at = 0;
    for (const char* step : {"Exit Norv Zederid", "ProxyController::OnClose()", "~Gui()",
                             "Listening controlling socket closed", "Stop main IO loop", "NORV Zederid Closed"}) {
        std::size_t found = at;
        while (found < lines.size() &&
               (lines[found].thread != main || lines[found].text.find(step) == std::string::npos))
            ++found;
        ASSERT_LT(found, lines.size()) << step << " on the main thread after line " << at;
        at = found;
    }
    for (const char* mainOnly : {"~Gui()", "Listening controlling socket closed"}) {
        for (const auto& line : Find(lines, mainOnly)) EXPECT_EQ(line.thread, main) << mainOnly;
    }
}

// Started for the tray, the client ends with the last page that spoke. Here
// the page goes while another connection is open that has not spoken yet (a
// page still loading): the client waits for it, and ends when it goes
// without a word. It used to run on with no page at all.
TEST_F(ClientProcessTest, ForTheTrayTheClientEndsWhenASilentConnectionOutlivesThePage) {
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
    auto client = Start({"-tray"}, "tray.txt");
    ASSERT_TRUE(client->ok());
    const int port = folders_.UiPort(client->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("tray.txt"));
    auto page = std::make_unique<uitest::UiClient>(port);
    page->Send("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>");
    ASSERT_NE(page->Read().find("PONG"), std::string::npos);
    auto silent = std::make_unique<uitest::UiClient>(port);
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "New controlling connection id = 1"));
    page.reset();
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "ControlConnectionHandler::ConnectionClosed connection id = 0"));
    silent.reset();
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal))
        << testsupport::ReadFile(dir_.File("tray.txt")) << folders_.LogOf(client->pid());
}

TEST_F(ClientProcessTest, HandedOverTextIsThePrefixAndTheCommandLine) {
    std::promise<std::u16string> received;
    auto endpoint = plat::proc::HandOverEndpoint::Publish(kClass, [&](const std::u16string& text) {
        received.set_value(text);
        return true;
    });
    ASSERT_TRUE(endpoint);
    auto client = Start({kArgument}, "client.txt");
    ASSERT_TRUE(client->ok());
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitHandedOver));
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), u"Multiinstance:" + plat::text::Utf8ToUtf16(kArgument));
    // Nothing of the run itself happened.
    EXPECT_FALSE(plat::fs::IsDirectory(runtime_ + "/norv-zederid/Olvarin"));
}

TEST_F(ClientProcessTest, AFailedStartUpExitsNonZero) {
    // A key given twice ends the start before any log exists.
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\nlevel=5\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitStartupFailed));
    EXPECT_NE(testsupport::ReadFile(dir_.File("client.txt")).find("RunNorvShare exit with exception"),
              std::string::npos);
}

TEST_F(ClientProcessTest, EndDuringALogUploadGivesTheUploadUpBeforeTheWatchdogFires) {
    testsupport::TestCa ca;
    const auto leaf = ca.Issue("server");
    testsupport::HttpsTestServer server(leaf.certPath, leaf.keyPath);
    ASSERT_TRUE(server.ok()) << server.error();
    server.Hold();  // the upload never gets its answer
    // The authority in a hashed folder, and use_ssl=no: the upload trusts
    // what every TLS client of the client trusts.
    const std::string authorities = dir_.File("authorities");
    std::filesystem::create_directory(authorities);
    std::filesystem::copy_file(ca.caPath(), authorities + "/ca.pem");
    ASSERT_EQ(0, testsupport::RunProgram({"openssl", "rehash", authorities}));
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n[Security]\nuse_ssl=no\nweb_ui_domains=localhost\nCApath=" +
                                  authorities + "\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    const int port = folders_.UiPort(client->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));
    {
        uitest::UiClient ui(port);
        ui.Send("<norv><req><type>COMMAND</type><id>SEND_PLUGIN_LOGS</id><param><url>https://localhost:" +
                std::to_string(server.port()) + "/upload</url></param></req></norv>");
        testsupport::HttpsTestServer::Request request;
        ASSERT_TRUE(server.WaitForRequest(request, 60s));
        ui.Send("<norv><req><type>COMMAND</type><id>END</id><param></param></req></norv>");
        std::string message;
        do {
            message = ui.Read();
        } while (message.find("COMMAND_FAILED") == std::string::npos && message != "<closed>");
        EXPECT_NE(message.find("COMMAND_FAILED"), std::string::npos) << message;
    }
    // Not the watchdog's status: the close gave the upload up in time.
    EXPECT_EQ(client->Wait(60s), std::optional<int>(kExitNormal)) << testsupport::ReadFile(dir_.File("client.txt"));
    EXPECT_TRUE(folders_.WaitForLog(client->pid(), "LogUploader::WaitIfNotFinished Giving up the upload still running."));
    server.Release();
}

// A link clicked while the running client closes (its web UI ended it; a
// log upload holds the close) is not taken by the closing client, which
// would end with it: the second start goes on and opens it itself.
TEST_F(ClientProcessTest, ASecondStartWhileTheClientClosesIsNotHandedOverButStarts) {
    testsupport::TestCa ca;
    const auto leaf = ca.Issue("server");
    testsupport::HttpsTestServer server(leaf.certPath, leaf.keyPath);
    ASSERT_TRUE(server.ok()) << server.error();
    server.Hold();
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n[Security]\nweb_ui_domains=localhost\nCAfile=" + ca.caPath() + "\n"));
    auto first = Start({}, "first.txt");
    ASSERT_TRUE(first->ok());
    const int port = folders_.UiPort(first->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("first.txt"));
    ASSERT_TRUE(WaitForEndpoint(testsupport::kHangLimit)) << testsupport::ReadFile(dir_.File("first.txt"));
    uitest::UiClient ui(port);
    ui.Send("<norv><req><type>COMMAND</type><id>SEND_PLUGIN_LOGS</id><param><url>https://localhost:" +
            std::to_string(server.port()) + "/upload</url></param></req></norv>");
    testsupport::HttpsTestServer::Request request;
    ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit));
    ui.Send("<norv><req><type>COMMAND</type><id>END</id><param></param></req></norv>");
    ASSERT_TRUE(folders_.WaitForLog(first->pid(), "ProxyController::OnClose()")) << folders_.LogOf(first->pid());

    auto second = Start({kArgument}, "second.txt");
    ASSERT_TRUE(second->ok());
    const bool started = folders_.WaitForLog(second->pid(), "is entering operational state");
    EXPECT_FALSE(second->Wait(0ms).has_value()) << testsupport::ReadFile(dir_.File("second.txt"));
    EXPECT_TRUE(started) << testsupport::ReadFile(dir_.File("second.txt"));
    EXPECT_NE(folders_.LogOf(second->pid()).find(std::string("CMD line arg 1 - ") + kArgument), std::string::npos);
    EXPECT_EQ(folders_.LogOf(first->pid()).find("message_received_callback"), std::string::npos);

    server.Release();
    EXPECT_TRUE(first->Wait(testsupport::kHangLimit).has_value());
    ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
    EXPECT_EQ(second->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal));
}

// The meeting window shows once the update check has ended, unless the
// client runs for the tray (its web UI then lives in the browser).
TEST_F(ClientProcessTest, TheMeetingWindowShowsUnlessStartedForTheTray) {
    for (bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "-tray" : "no -tray");
        ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
        auto client = Start(tray ? std::vector<std::string>{"-tray"} : std::vector<std::string>{},
                            tray ? "tray.txt" : "window.txt");
        ASSERT_TRUE(client->ok());
        ASSERT_TRUE(folders_.WaitForLog(client->pid(), "UPDATER_FINISHED"))
            << folders_.LogOf(client->pid()) << "\noutput:\n" << testsupport::ReadFile(dir_.File(tray ? "tray.txt" : "window.txt"));
        const std::vector<std::string> search{"search", "--class", "^Zederid window$"};
        std::vector<std::string> shown = search;
        shown.insert(shown.begin() + 1, "--onlyvisible");
        if (tray) {
            // Made, never shown.
            EXPECT_NE(Xdotool(search), "");
            EXPECT_EQ(Xdotool(shown), "");
        } else {
            EXPECT_TRUE(folders_.WaitForLog(client->pid(), "Showing main Flash window"));
            const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
            while (Xdotool(shown).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_NE(Xdotool(shown), "");
        }
        ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
        EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal)) << folders_.LogOf(client->pid());
        EXPECT_EQ(Xdotool(search), "");
    }
}

// With its web page host beside it and no web UI page to be had (the
// configured address names none), the client's meeting window shows the
// host's waiting page and stays up: nothing asks to install a player.
TEST_F(ClientProcessTest, TheMeetingWindowShowsTheWebPageHostsWaitingPage) {
    apptest::CopyProgram((std::filesystem::path(apptest::ClientBinary()).parent_path() / "norv-webhost").string(),
                         dir_.path(), "norv-webhost");
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n[Video]\nFlashPath=file://" + dir_.path() +
                                  "/absent/embed.html\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "the web page host shows its waiting page"))
        << folders_.LogOf(client->pid()) << testsupport::ReadFile(dir_.File("client.txt"));

    std::string meeting = Xdotool({"search", "--onlyvisible", "--class", "^Zederid window$"});
    ASSERT_FALSE(meeting.empty());
    meeting.erase(meeting.find_last_not_of("\n") + 1);
    // The window's client area, in screen pixels.
    std::map<std::string, int> geometry;
    std::istringstream shell(Xdotool({"getwindowgeometry", "--shell", meeting}));
    for (std::string line; std::getline(shell, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    const int x = geometry["X"], y = geometry["Y"], w = geometry["WIDTH"], h = geometry["HEIGHT"];
    ASSERT_GT(w, 100);
    ASSERT_GT(h, 100);
    const std::string ppm = dir_.File("screen.ppm");
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        testsupport::RootScreenshot shot;
        waiting = testsupport::GrabRoot(xvfb_, ppm, shot) &&
                  testsupport::NearRgb(shot.At(x + 4, y + 4), kWaitingBackground) &&
                  testsupport::NearRgb(shot.At(x + w - 5, y + h - 5), kWaitingBackground) &&
                  testsupport::NearRgb(shot.At(x + w / 2, y + h / 8), kWaitingBackground);
        if (!waiting) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(waiting);
    EXPECT_EQ(Xdotool({"search", "--onlyvisible", "--class", "^Norv dialog$"}), "");
    EXPECT_EQ(client->Wait(0ms), std::nullopt);

    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal)) << folders_.LogOf(client->pid());
    const std::string log = folders_.LogOf(client->pid());
    EXPECT_EQ(log.find("Loading Flash control failed"), std::string::npos);
    EXPECT_EQ(log.find("the helper can't show pages"), std::string::npos);
}

// Whatever the page sends, the client serves it and runs on: a movie call
// whose name spells its prefix with a character reference is relayed to the
// page's own function, whose answer reaches the page's caller.
TEST_F(ClientProcessTest, APagesRelayedCallIsAnsweredAndTheClientRunsOn) {
    apptest::CopyProgram((std::filesystem::path(apptest::ClientBinary()).parent_path() / "norv-webhost").string(),
                         dir_.path(), "norv-webhost");
    const std::string page = dir_.Write("embed.html", R"(<html><body><script>
function containerResponse(v) {}
function showPanel(v) { return "shown " + v; }
window.addEventListener("load", function () {
  window.norvFlashCall('<invoke name="&#78;orvSWF.showPanel" returntype="xml"><arguments><string>p1</string>' +
                       '</arguments></invoke>')
    .then(function (r) { window.external.FlashCall("relayAnswer", String(r)); });
});
</script></body></html>)");
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n[Video]\nFlashPath=file://" + page + "\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    EXPECT_TRUE(folders_.WaitForLog(client->pid(), "OnJSFlashCall - funcName relayAnswer funcArgs shown p1"))
        << folders_.LogOf(client->pid()) << testsupport::ReadFile(dir_.File("client.txt"));
    EXPECT_EQ(client->Wait(0ms), std::nullopt);
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal)) << folders_.LogOf(client->pid());
}

// A web page host that never says hello: an end signal ends the client at
// once, while the start still waits for the hello, not once the start's
// time-out has run out; nothing asks to install a player on the way out.
TEST_F(ClientProcessTest, AnEndSignalEndsTheClientWhileTheWebPageHostDoesNotStart) {
    const std::string started = dir_.File("host-started");
    const std::string host = dir_.Write("norv-webhost", "#!/bin/sh\necho $$ > '" + started + "'\nexec sleep 600\n");
    ASSERT_EQ(::chmod(host.c_str(), 0755), 0);
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (testsupport::ReadFile(started).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(testsupport::ReadFile(started).empty()) << folders_.LogOf(client->pid());
    const pid_t hostPid = std::atoi(testsupport::ReadFile(started).c_str());

    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal)) << folders_.LogOf(client->pid());
    const std::string log = folders_.LogOf(client->pid());
    EXPECT_NE(log.find("was not waited for: the program ends"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not start in time"), std::string::npos) << log;
    // The host went with the client.
    EXPECT_TRUE(::kill(hostPid, 0) != 0 && errno == ESRCH);
}

// Without the web page host beside it the meeting window stays up and says
// nothing of a player; the log says why it is empty.
TEST_F(ClientProcessTest, WithoutTheWebPageHostTheMeetingWindowStaysUp) {
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "Failed to initialize ")) << folders_.LogOf(client->pid());
    EXPECT_NE(folders_.LogOf(client->pid()).find("Web UI host: no helper program " + dir_.path() + "/norv-webhost"),
              std::string::npos);
    EXPECT_EQ(Xdotool({"search", "--onlyvisible", "--class", "^Norv dialog$"}), "");
    EXPECT_EQ(client->Wait(0ms), std::nullopt);
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal)) << folders_.LogOf(client->pid());
}

// A page host beside the client that other users may change (a shared
// folder, a program anyone may write) would run their code as this user: it
// is not started, the log says why, and the meeting window stays up as
// without one.
TEST_F(ClientProcessTest, AWebPageHostOthersMayChangeIsNotStarted) {
    const std::string ran = dir_.File("planted-host-ran");
    const std::string host = dir_.Write("norv-webhost", "#!/bin/sh\necho $$ > '" + ran + "'\nexec sleep 600\n");
    ASSERT_EQ(::chmod(host.c_str(), 0777), 0);
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    const std::string refused = "Web UI host: " + host + " is not started: users other than this one may change it";
    // Either the client refuses the host or the host runs.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (testsupport::ReadFile(ran).empty() && folders_.LogOf(client->pid()).find(refused) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::string hostPid = testsupport::ReadFile(ran);
    if (!hostPid.empty()) ::kill(std::atoi(hostPid.c_str()), SIGKILL);
    EXPECT_EQ(hostPid, "") << "the planted page host ran";
    EXPECT_NE(folders_.LogOf(client->pid()).find(refused), std::string::npos) << folders_.LogOf(client->pid());

    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "Failed to initialize ")) << folders_.LogOf(client->pid());
    EXPECT_EQ(client->Wait(0ms), std::nullopt);
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitNormal)) << folders_.LogOf(client->pid());
    EXPECT_EQ(testsupport::ReadFile(ran), "");
}

// A line the settings parser does not understand (here a comment of
// another ini style) drops every setting after it: the user is told which
// file and line, on the terminal before any log exists and in the log.
TEST_F(ClientProcessTest, ASettingsLineNotUnderstoodIsNamed) {
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\n; more logging\nlevel=4\n"));
    auto client = Start({}, "client.txt", "");
    ASSERT_TRUE(client->ok());
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitStartupFailed));
    const std::string warning =
        folders_.IniPath() + ": line 2 is not understood; the settings from there on are not read";
    EXPECT_NE(testsupport::ReadFile(dir_.File("client.txt")).find("Norv_Zederid: WARN: " + warning),
              std::string::npos)
        << testsupport::ReadFile(dir_.File("client.txt"));
    const std::string log = folders_.LogOf(client->pid());
    EXPECT_NE(log.find(" WARN: " + warning), std::string::npos) << log;
}

// A settings file beside the program that other users may change is left
// unread; the user is told which, on the terminal before any log exists and
// in the log, or the settings seem simply ignored.
TEST_F(ClientProcessTest, ASettingsFileOthersMayChangeIsNamed) {
    const std::string beside = dir_.File("Norv_Zederid.ini");
    // The file beside the program is read only when the settings folder has none.
    ASSERT_EQ(std::remove(folders_.IniPath().c_str()), 0);
    {
        std::ofstream out(beside);
        out << "[Tracking]\nlevel=4\n";
    }
    ASSERT_EQ(::chmod(beside.c_str(), 0666), 0);
    auto client = Start({}, "client.txt", "");
    ASSERT_TRUE(client->ok());
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitStartupFailed));
    const std::string warning =
        "The configuration file " + beside + " is not used: users other than this one may change it";
    EXPECT_NE(testsupport::ReadFile(dir_.File("client.txt")).find("Norv_Zederid: WARN: " + warning),
              std::string::npos)
        << testsupport::ReadFile(dir_.File("client.txt"));
    const std::string log = folders_.LogOf(client->pid());
    EXPECT_NE(log.find(" WARN: " + warning), std::string::npos) << log;
}

TEST_F(ClientProcessTest, WithoutADisplayTheStartFailsNamingDisplay) {
    for (const char* display : {"", ":9999"}) {
        SCOPED_TRACE(std::string("DISPLAY=") + display);
        auto client = Start({}, "client.txt", display);
        ASSERT_TRUE(client->ok());
        EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitStartupFailed));
        const std::string log = folders_.LogOf(client->pid());
        const std::size_t error = log.find(" ERROR: RunNorvShare exit with exception: ");
        ASSERT_NE(error, std::string::npos) << log;
        EXPECT_NE(log.find("DISPLAY", error), std::string::npos) << log;
    }
}

}  // namespace
