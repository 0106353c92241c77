#include "app/SingleInstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <thread>

#include "ProcessHarness.h"
#include "app/CommandLineOptions.h"
#include "app/GuiControllerAdapter.h"
#include "platform/Fs.h"
#include "platform/HandOver.h"
#include "platform/Proc.h"
#include "platform/Text.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// A copy of this test program started with this variable set does one thing
// instead of running tests.
const char kChildMode[] = "NORV_SINGLE_INSTANCE_CHILD";

int RunChildModeIfAsked() {
    const char* mode = ::getenv(kChildMode);
    if (!mode) return 0;
    if (::strcmp(mode, "idle") == 0) {
        for (;;) ::pause();
    }
    if (::strcmp(mode, "check") == 0) ::_exit(CheckSingleInstance("u") ? 0 : 255);
    if (::strcmp(mode, "serve") == 0) {
        // A running client's meeting window: takes every command line
        // handed over and writes it to its output.
        auto endpoint = plat::proc::HandOverEndpoint::Publish(kZederidWindowClass, [](const std::u16string& text) {
            const std::string line = "took: " + plat::text::Utf16ToUtf8(text) + "\n";
            return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        });
        const std::string ready = endpoint ? "serving\n" : "no endpoint\n";
        if (::write(1, ready.data(), ready.size()) < 0) ::_exit(98);
        for (;;) ::pause();
    }
    ::_exit(99);
}
const int kChildModeRan = RunChildModeIfAsked();

// ---- which processes count as older instances

bool SessionOfSeventyDiffers(pid_t a, pid_t b) { return a != 70 && b != 70; }

TEST(SelectOlderInstancesTest, OnlyOlderCopiesOfOurOwnFileInOurSession) {
    plat::proc::ProcInfo self;
    self.pid = 100;
    self.uid = 1000;
    self.exePath = "/opt/norv/Norv_Zederid";
    self.exeName = "Norv_Zederid";
    self.startTime = 500;
    auto proc = [&](pid_t pid, std::uint64_t start) {
        plat::proc::ProcInfo p = self;
        p.pid = pid;
        p.startTime = start;
        return p;
    };
    std::vector<plat::proc::ProcInfo> all = {
        proc(50, 400),  // older
        proc(90, 500),  // same start, smaller pid
        proc(110, 500),  // same start, larger pid
        proc(120, 600),  // younger
        self,
        proc(60, 0),  // start time unknown: never guessed old
        proc(70, 300),  // another session
    };
    auto otherUid = proc(80, 300);
    otherUid.uid = 1001;
    all.push_back(otherUid);
    auto otherFile = proc(81, 300);
    otherFile.exePath = "/home/x/Norv_Zederid";  // same name, other file
    all.push_back(otherFile);
    // The file an installation replaced at our path: an earlier version.
    auto replaced = proc(55, 450);
    replaced.exePath = self.exePath + " (deleted)";
    all.push_back(replaced);
    auto otherReplaced = proc(82, 300);
    otherReplaced.exePath = "/home/x/Norv_Zederid (deleted)";
    all.push_back(otherReplaced);

    EXPECT_EQ(SelectOlderInstances(self, all, &SessionOfSeventyDiffers), (std::vector<pid_t>{50, 90, 55}));

    // Without our own start time nothing can be judged older.
    plat::proc::ProcInfo unknown = self;
    unknown.startTime = 0;
    EXPECT_TRUE(SelectOlderInstances(unknown, all, &SessionOfSeventyDiffers).empty());
}

TEST(SingleInstanceTest, PrefixIsFixed) { EXPECT_EQ(GetMultiInstancePrefix(), "Multiinstance:"); }

// ---- the handed-over command line, as the running instance reads it back

TEST(SingleInstanceTest, HandedOverArgumentsArriveAsGiven) {
    const struct {
        std::vector<std::string> args;
        std::string url, buddy, uri;
    } cases[] = {
        {{"-tray", "https://m.example/j?a=1&b=2"}, "https://m.example/j?a=1&b=2", "", ""},
        {{"-lyncbuddy", "Contacts=a b", "https://m.example/1"}, "https://m.example/1", "a b", ""},
        {{"-lyncuri", "say \"hi\"", "u"}, "u", "", "say \"hi\""},
        {{"-lyncuri", "x \\\"y", "u"}, "u", "", "x \\\"y"},
        // A quoted argument that ends in backslashes keeps them, and what
        // follows stays arguments of its own.
        {{"-lyncbuddy", "Contacts=a b\\", "https://m.example/1"}, "https://m.example/1", "a b\\", ""},
        {{"-lyncuri", "c d\\\\", "-lyncbuddy", "e"}, "", "e", "c d\\\\"},
        {{"", "-lyncuri", "\t\\", "u"}, "u", "", "\t\\"},
    };
    GuiControllerAdapter receiver{std::weak_ptr<ProxyController>()};
    for (const auto& c : cases) {
        const std::string line = JoinCommandLine(c.args);
        const auto options = receiver.ParseCommandLine(line);
        ASSERT_TRUE(options) << line;
        EXPECT_EQ(options->url(), c.url) << line;
        EXPECT_EQ(options->lync_buddy(), c.buddy) << line;
        EXPECT_EQ(options->lync_uri(), c.uri) << line;
    }
}

// ---- real processes

// A start without an endpoint to hand over to ends an older client only
// when both are known to share the login session; one it cannot tell apart
// (no audit session, no desktop session id) may serve another display.
struct StartCase {
    const char* name;
    const char* olderSession;  // XDG_SESSION_ID; "" counts as none
    const char* newerSession;
    bool ended;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class SingleInstanceStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(SingleInstanceStartTest, AStartWithoutAnEndpointEndsOnlyAnOlderInstanceOfItsKnownSession) {
    if (plat::proc::SessionId(::getpid()) >= 0) GTEST_SKIP() << "audit sessions decide on this machine";
    const StartCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string runtime = dir.path() + "/rt";
    ASSERT_TRUE(plat::fs::MakeDirs(runtime, 0700));
    const std::string copy = apptest::CopyProgram(plat::fs::ModulePath(), dir.path(), "Norv_Zederid");
    const std::string out = dir.File("out.txt");

    apptest::Program older({copy}, {{kChildMode, "idle"}, {"XDG_RUNTIME_DIR", runtime}, {"XDG_SESSION_ID", c.olderSession}},
                           out);
    ASSERT_TRUE(older.ok());
    // A bystander: the same program under another file is left alone.
    const std::string other = apptest::CopyProgram(plat::fs::ModulePath(), dir.path(), "Other");
    apptest::Program bystander({other}, {{kChildMode, "idle"}, {"XDG_RUNTIME_DIR", runtime}, {"XDG_SESSION_ID", c.olderSession}},
                               out);
    ASSERT_TRUE(bystander.ok());

    apptest::Program newer({copy}, {{kChildMode, "check"}, {"XDG_RUNTIME_DIR", runtime}, {"XDG_SESSION_ID", c.newerSession}},
                           out);
    ASSERT_TRUE(newer.ok());
    EXPECT_EQ(newer.Wait(testsupport::kHangLimit), std::optional<int>(0));
    if (c.ended) {
        EXPECT_EQ(older.Wait(testsupport::kHangLimit), std::optional<int>(128 + SIGKILL));
    } else {
        EXPECT_EQ(older.Wait(0ms), std::nullopt);
    }
    EXPECT_EQ(bystander.Wait(0ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sessions, SingleInstanceStartTest,
                         ::testing::Values(StartCase{"SameDesktopSession", "4", "4", true},
                                           StartCase{"OtherDesktopSession", "4", "5", false},
                                           StartCase{"NoSessionKnown", "", "", false},
                                           StartCase{"OnlyTheOlderOnesSessionKnown", "4", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An installation over a running client replaces its file; the client goes
// on running the old one. One that has no meeting window yet must not stay
// running beside the installed program: it ends. One with its meeting window
// may hold the user's meeting, so it takes the command line as before.
struct InstallCase {
    const char* name;
    bool replaced;  // an installation replaced the running client's file
    bool serving;   // the running client has its meeting window
    bool handedOver;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class SingleInstanceInstallTest : public ::testing::TestWithParam<InstallCase> {};

bool WaitForText(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_P(SingleInstanceInstallTest, AStartEndsAClientOfTheFileItsInstallationReplaced) {
    const InstallCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string runtime = dir.path() + "/rt";
    ASSERT_TRUE(plat::fs::MakeDirs(runtime, 0700));
    const std::string program = apptest::CopyProgram(plat::fs::ModulePath(), dir.path(), "Norv_Zederid");
    const std::map<std::string, std::string> session = {{"XDG_RUNTIME_DIR", runtime}, {"XDG_SESSION_ID", "4"}};
    auto with = [&](const char* mode) {
        auto env = session;
        env[kChildMode] = mode;
        return env;
    };

    const std::string olderOut = dir.File("older.txt");
    apptest::Program older({program}, with(c.serving ? "serve" : "idle"), olderOut);
    ASSERT_TRUE(older.ok());
    if (c.serving) {
        ASSERT_TRUE(WaitForText(olderOut, "serving\n")) << testsupport::ReadFile(olderOut);
    }

    if (c.replaced) {
        // As an installer does it: the new build is written beside the old
        // one and renamed over it, so the running client keeps its file.
        const std::string next = apptest::CopyProgram(plat::fs::ModulePath(), dir.path(), "Norv_Zederid.new");
        {
            std::ofstream(next, std::ios::app) << "another build";
        }
        ASSERT_EQ(::rename(next.c_str(), program.c_str()), 0);
    }

    apptest::Program newer({program}, with("check"), dir.File("newer.txt"));
    ASSERT_TRUE(newer.ok());
    EXPECT_EQ(newer.Wait(testsupport::kHangLimit), std::optional<int>(c.handedOver ? 255 : 0));
    if (c.handedOver) {
        EXPECT_EQ(older.Wait(0ms), std::nullopt);
        EXPECT_NE(testsupport::ReadFile(olderOut).find("took: Multiinstance:u"), std::string::npos);
    } else {
        EXPECT_EQ(older.Wait(testsupport::kHangLimit), std::optional<int>(128 + SIGKILL));
        EXPECT_EQ(testsupport::ReadFile(olderOut).find("took:"), std::string::npos) << "handed into the old code";
    }
}

INSTANTIATE_TEST_SUITE_P(Installs, SingleInstanceInstallTest,
                         ::testing::Values(InstallCase{"SameFileServing", false, true, true},
                                           InstallCase{"ReplacedFileServing", true, true, true},
                                           InstallCase{"ReplacedFileStarting", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
