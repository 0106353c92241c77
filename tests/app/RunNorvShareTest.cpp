/*
 * Drives RunNorvShare with a double of IProcessSteps that writes down each step as text, so that a
 * whole run can be compared as a list of strings. A normal run must give the start-up, shutdown
 * and end lists in that order; a run with a throwing step must release what was built and still
 * take the end steps. Log lines are checked through a recording handler on the fixture's own
 * engine. The later tests cover the masking of arguments and, with the real ProcessSteps, the
 * stopping of the tunnel's thread pool.
 */
#include "app/RunNorvShare.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/CommandLineOptions.h"
#include "app/IProcessSteps.h"
#include "app/ProcessSteps.h"
#include "log/LogEngine.h"
#include "log/RecordingHandler.h"
#include "net/Transport.h"
#include "support/HangLimit.h"
#include "vnc_server/ProxyConnection.h"

namespace {

// Records every step; a chosen step can fail.
class RecordingSteps : public IProcessSteps {
public:
    // The steps in call order, arguments included, such as "StartThreadPool 7" or "MakeFolder
    // /tmp/x/Olvarin". The tests compare these texts whole, so a changed wording here breaks the
    // expected lists.
    std::vector<std::string> calls;
    // Compared with the full text of a step, arguments included. Empty means no step fails, since
    // no step has an empty text.
    std::string failAt;
    // Must be set whenever failAt names a step that will run: Step calls it, and an empty
    // std::function would throw bad_function_call instead of the intended exception.
    std::function<void()> failure;
    // Ends with a slash, and the expected paths have a single one: "/tmp/x/" leads to
    // "/tmp/x/Olvarin".
    std::string tempFolder = "/tmp/x/";
    int logLevel = 4;
    // Separate from failAt because a failure here doesn't end the run: the user gets a message box
    // and the start goes on.
    bool initLogsThrows = false;
    // Keyed "section/key", for example "QA/Crash". A key left out reads as nullopt, which is not
    // the same as a value of "no".
    std::map<std::string, std::string> ini;
    bool settingsSkipUpdate = false;
    CommandLineOptions seenOptions;

    // The step is recorded before it fails, so a failing step is itself in calls and the tests can
    // look at what came after it.
    void Step(const std::string& name) {
        calls.push_back(name);
        if (name == failAt) failure();
    }

    void InitAce() override { Step("InitAce"); }
    void CreateLogEngine() override { Step("CreateLogEngine"); }
    bool LoadConfiguration() override {
        Step("LoadConfiguration");
        return true;
    }
    std::string FindTempFolder() override {
        Step("FindTempFolder");
        return tempFolder;
    }
    void ShowMessageBox(const std::string& text, const std::string& title) override {
        Step("ShowMessageBox " + title + ": " + text);
    }
    void MakeFolder(const std::string& path) override { Step("MakeFolder " + path); }
    int InitLogs(bool, const std::string& logsFolder) override {
        Step("InitLogs " + logsFolder);
        if (initLogsThrows) throw std::runtime_error("no log file");
        return logLevel;
    }
    // The lookup is recorded even when the key is absent, which is why both ini keys show up in
    // the normal start-up list.
    std::optional<std::string> IniValue(const std::string& section, const std::string& key) override {
        Step("IniValue " + section + "/" + key);
        auto it = ini.find(section + "/" + key);
        if (it == ini.end()) return std::nullopt;
        return it->second;
    }
    void InitDumps(const std::string& folder) override { Step("InitDumps " + folder); }
    void LogSystemInformation() override { Step("LogSystemInformation"); }
    void EnsureTlsContext() override { Step("EnsureTlsContext"); }
    void StartIOThread() override { Step("StartIOThread"); }
    void SetLaunchUrl(const std::string& url) override { Step("SetLaunchUrl " + url); }
    bool ReadAllSettings() override {
        Step("ReadAllSettings");
        return settingsSkipUpdate;
    }
    void StartThreadPool(unsigned workers) override { Step("StartThreadPool " + std::to_string(workers)); }
    void CreateController() override { Step("CreateController"); }
    void CreateGui() override { Step("CreateGui"); }
    void LogNetworkInterfaces() override { Step("LogNetworkInterfaces"); }
    void ReadVideoSettings(const std::string& path) override { Step("ReadVideoSettings " + path); }
    void ReadVoipSettings() override { Step("ReadVoipSettings"); }
    void AttachGui() override { Step("AttachGui"); }
    std::string ProgramVersion() override {
        Step("ProgramVersion");
        return "1.2.3.4";
    }
    void Crash() override { Step("Crash"); }
    // The options are copied before the step is recorded, so a test sees them as they were on
    // entry, even if RunGui is the step that fails.
    void RunGui(CommandLineOptions& options) override {
        seenOptions = options;
        Step("RunGui");
    }
    void RelaunchLauncherSwap() override { Step("RelaunchLauncherSwap"); }
    void StopScreenShareConnectors() override { Step("StopScreenShareConnectors"); }
    void CloseController() override { Step("CloseController"); }
    void ReleaseGui() override { Step("ReleaseGui"); }
    void ResetClientTransport() override { Step("ResetClientTransport"); }
    void ReleaseController() override { Step("ReleaseController"); }
    void StopTunnelPool() override { Step("StopTunnelPool"); }
    void StopThreadPool() override { Step("StopThreadPool"); }
    void ReleaseIOThread() override { Step("ReleaseIOThread"); }
    void DestroyLogEngine() override { Step("DestroyLogEngine"); }
    void FiniAce() override { Step("FiniAce"); }
    void StopWatchdog() override { Step("StopWatchdog"); }
};

// Holds for the fixture's arguments and the double's defaults: the launch URL comes from args_,
// the paths from tempFolder, and InitDumps is there because the level is 4 and no ini key turns it
// off.
const std::vector<std::string> kStartup = {
    "InitAce",
    "CreateLogEngine",
    "LoadConfiguration",
    "FindTempFolder",
    "MakeFolder /tmp/x/Olvarin",
    "MakeFolder /tmp/x/Olvarin/Norv Zederid",
    "MakeFolder /tmp/x/Olvarin/Norv Zederid/logs",
    "InitLogs /tmp/x/Olvarin/Norv Zederid/logs",
    "IniValue Norv_Settings/DisableCrashDetectionAndDumpFiles",
    "InitDumps /tmp/x/Olvarin/Norv Zederid/dump",
    "LogSystemInformation",
    "EnsureTlsContext",
    "StartIOThread",
    "SetLaunchUrl https://m/1",
    "ReadAllSettings",
    "StartThreadPool 7",
    "CreateController",
    "CreateGui",
    "LogNetworkInterfaces",
    "ReadVideoSettings /tmp/x/Olvarin/Norv Zederid/logs/Video_Logs.log",
    "ReadVoipSettings",
    "IniValue QA/Crash",
    "AttachGui",
    "ProgramVersion",
    "RunGui",
};
// The order matters: the controller goes before the pools it may still use, and the I/O thread
// goes last. The first three steps and ResetClientTransport belong to a normal end; after a
// failure they are not made up for.
const std::vector<std::string> kShutdown = {
    "RelaunchLauncherSwap", "StopScreenShareConnectors", "CloseController",      "ReleaseGui",
    "ReleaseController",    "StopTunnelPool",            "StopThreadPool",       "ResetClientTransport",
    "ReleaseIOThread",
};
// Comes last in a normal run and after a failure alike, which is why it is kept apart from
// kShutdown.
const std::vector<std::string> kEnd = {"DestroyLogEngine", "FiniAce", "StopWatchdog"};

// Joins the lists in the order given; an empty part adds nothing, as for a failure that leaves
// nothing to release.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class RunNorvShareTest : public ::testing::Test {
protected:
    // The double's CreateLogEngine only records its name, so the fixture's engine is the one that
    // takes the log lines. The handler has to be attached before RunNorvShare is called.
    RunNorvShareTest() { engine_.AddHandler(records_); }

    // Index of the first record containing text, or -1.
    int Find(const std::string& text) {
        // Searches one copy of the texts. The index also serves as a position in records() and,
        // compared with another index, tells which line was logged first.
        const auto texts = records_->texts();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }

    norv::log::LogEngine engine_;
    std::shared_ptr<logtest::RecordingHandler> records_ =
        std::make_shared<logtest::RecordingHandler>("test", norv::log::TRACE4);
    RecordingSteps steps_;
    // The URL comes first and the switch second; the log numbers them from 1 in this order.
    const std::vector<std::string> args_ = {"https://m/1", "-skip_update"};
};

TEST_F(RunNorvShareTest, NormalRunTakesEveryStepInOrder) {
    EXPECT_EQ(RunNorvShare(steps_, args_), kExitNormal);
    EXPECT_EQ(steps_.calls, Concat({kStartup, kShutdown, kEnd}));

    const int started = Find("Started Windows Client procId ");
    const int arg1 = Find("CMD line arg 1 - https://m/1");
    const int arg2 = Find("CMD line arg 2 - -skip_update");
    const int operational = Find(
        "Norv Zederid Windows plugin version 1.2.3.4 is entering operational state. This version was compiled at ");
    const int closed = Find("NORV Zederid Closed. ProcId ");
    // Find gives -1 for a missing line. With the first index at least 0 and each later one greater
    // than the one before, the chain proves both that the five lines exist and that they stand in
    // this order.
    EXPECT_GE(started, 0);
    EXPECT_LT(started, arg1);
    EXPECT_LT(arg1, arg2);
    EXPECT_LT(arg2, operational);
    EXPECT_LT(operational, closed);
    // No line of this kind, so the run ended without passing through an exception handler.
    EXPECT_EQ(Find("RunNorvShare exit with"), -1);
    EXPECT_TRUE(steps_.seenOptions.SkipUpdate());
    EXPECT_EQ(steps_.seenOptions.url(), "https://m/1");
}

TEST_F(RunNorvShareTest, SkipUpdateFromTheSettingsOnlyWhenTheCommandLineLacksIt) {
    // The argument "u" carries no switch, so a true result can only come from ReadAllSettings. The
    // second run has neither source and must give false.
    steps_.settingsSkipUpdate = true;
    RunNorvShare(steps_, {"u"});
    EXPECT_TRUE(steps_.seenOptions.SkipUpdate());
    RecordingSteps other;
    RunNorvShare(other, {"u"});
    EXPECT_FALSE(other.seenOptions.SkipUpdate());
}

// raise throws one kind of object and logged is the whole line expected for it, compared for
// equality and not just searched for.
struct FailureCase {
    const char* name;
    std::function<void()> raise;
    std::string logged;
};

// ctest lists the case by its name.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

// One row for each way to catch: a std::exception, a std::string, and anything else, here an int.
// The first two log their text, but only the first has a space after the colon; the int has no
// text to show.
std::vector<FailureCase> Failures() {
    return {
        {"StdException", [] { throw std::runtime_error("boom"); }, "RunNorvShare exit with exception: boom"},
        {"String", [] { throw std::string("Can not initialize proxy controler"); },
         "RunNorvShare exit with exception:Can not initialize proxy controler"},
        {"Other", [] { throw 42; }, "RunNorvShare exit with unknown exception"},
    };
}

// Takes over the fixture's engine and records and adds the thrown object as parameter, so the
// whole table of failing steps runs once for each kind.
class RunNorvShareFailureTest : public RunNorvShareTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunNorvShareFailureTest, EveryStepFailureReleasesWhatWasBuiltAndEndsTheRun) {
    // What each failing step leaves to release, newest first.
    const std::map<std::string, std::vector<std::string>> releases = {
        {"InitAce", {}},
        {"LoadConfiguration", {}},
        {"StartIOThread", {"ReleaseIOThread"}},
        {"ReadAllSettings", {"ReleaseIOThread"}},
        {"StartThreadPool 7", {"StopThreadPool", "ReleaseIOThread"}},
        {"CreateController", {"ReleaseController", "StopTunnelPool", "StopThreadPool", "ReleaseIOThread"}},
        {"CreateGui", {"ReleaseGui", "ReleaseController", "StopTunnelPool", "StopThreadPool", "ReleaseIOThread"}},
        {"RunGui", {"ReleaseGui", "ReleaseController", "StopTunnelPool", "StopThreadPool", "ReleaseIOThread"}},
        {"CloseController",
         {"ReleaseGui", "ReleaseController", "StopTunnelPool", "StopThreadPool", "ReleaseIOThread"}},
        {"ReleaseController", {"StopTunnelPool", "StopThreadPool", "ReleaseIOThread"}},
        {"StopTunnelPool", {"StopThreadPool", "ReleaseIOThread"}},
        {"StopThreadPool", {"ReleaseIOThread"}},
        {"ResetClientTransport", {"ReleaseIOThread"}},
        {"ReleaseIOThread", {}},
    };
    // A step that builds something is released even when it fails itself: a failing CreateGui is
    // still followed by ReleaseGui. A release step that fails is not tried again: after a failing
    // StopThreadPool only ReleaseIOThread is left. ResetClientTransport is skipped after an
    // earlier failure.
    for (const auto& [step, released] : releases) {
        SCOPED_TRACE(step);
        RecordingSteps steps;
        steps.failAt = step;
        steps.failure = GetParam().raise;
        // The engine and its records are shared by the passes. Without clearing, Find would return
        // the error line of the first pass each time.
        records_->Clear();
        EXPECT_EQ(RunNorvShare(steps, args_), kExitStartupFailed);

        const auto failedAt = std::find(steps.calls.begin(), steps.calls.end(), step);
        ASSERT_NE(failedAt, steps.calls.end());
        // Everything called after the failing step. Comparing the whole tail shows that nothing is
        // released twice and no further start-up step is taken.
        const std::vector<std::string> after(failedAt + 1, steps.calls.end());
        EXPECT_EQ(after, Concat({released, kEnd}));

        const int logged = Find(GetParam().logged);
        // Asserted, because the index is used to read the record below and -1 would be out of
        // range.
        ASSERT_GE(logged, 0);
        EXPECT_EQ(records_->records()[logged].level, norv::log::ERROR);
        EXPECT_EQ(records_->records()[logged].text, GetParam().logged);
        // The closing line is written for a failed run too, after the error.
        EXPECT_LT(logged, Find("NORV Zederid Closed. ProcId "));
    }
}

// The case name becomes part of the test's name, where gtest allows only letters, digits and
// underscores; names with spaces or dashes would be refused.
INSTANTIATE_TEST_SUITE_P(Thrown, RunNorvShareFailureTest, ::testing::ValuesIn(Failures()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunNorvShareTest, WithoutATempFolderNoFoldersLogsOrDumps) {
    steps_.tempFolder.clear();
    EXPECT_EQ(RunNorvShare(steps_, args_), kExitNormal);
    // Four steps, the message box and LogSystemInformation make six. As they are compared as one
    // run, no MakeFolder, InitLogs, ini lookup or InitDumps can stand between them.
    const std::vector<std::string> head(steps_.calls.begin(), steps_.calls.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"InitAce", "CreateLogEngine", "LoadConfiguration", "FindTempFolder",
                                              "ShowMessageBox Norv Zederid: I can't find a temp directory. "
                                              "Logging is disabled",
                                              "LogSystemInformation"}));
    // The trailing space belongs to the text: the step is still taken, but with an empty path
    // because there is no logs folder.
    EXPECT_NE(std::find(steps_.calls.begin(), steps_.calls.end(), "ReadVideoSettings "), steps_.calls.end());
}

TEST_F(RunNorvShareTest, FailedLogSetUpIsShownAndTheStartGoesOn) {
    steps_.initLogsThrows = true;
    EXPECT_EQ(RunNorvShare(steps_, args_), kExitNormal);
    // The box text ends with the exception's own message, "no log file" from the double. The ini
    // lookup follows the box directly, so the dump step is two places after it.
    const auto box =
        std::find(steps_.calls.begin(), steps_.calls.end(),
                  "ShowMessageBox Norv Zederid: Failed to initialize logging. There will be no log from "
                  "this session: no log file");
    ASSERT_NE(box, steps_.calls.end());
    // Level 4 then arms crash reports as usual.
    EXPECT_EQ(*(box + 2), "InitDumps /tmp/x/Olvarin/Norv Zederid/dump");
}

TEST_F(RunNorvShareTest, CrashReportsFollowTheLevelAndTheIniKey) {
    struct Case {
        int level;
        std::optional<std::string> disable;
        bool dumps;
        bool logged;
    };
    // Level 4 arms the dumps unless the key is exactly "yes"; "YES" doesn't count. The logged
    // column follows the presence of the key, not its value: "no" at level 4 keeps the dumps and
    // still logs. At levels 2 and 0 there are neither dumps nor the line, even with "no" set at
    // level 0.
    const std::vector<Case> cases = {
        {4, std::nullopt, true, false}, {4, "no", true, true},  {4, "yes", false, true},
        {4, "YES", true, true},         {2, std::nullopt, false, false}, {0, "no", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.disable.value_or("(none)"));
        RecordingSteps steps;
        steps.logLevel = c.level;
        // Set only when the row has a value, so that nullopt stands for a key that is absent.
        if (c.disable) steps.ini["Norv_Settings/DisableCrashDetectionAndDumpFiles"] = *c.disable;
        records_->Clear();
        RunNorvShare(steps, args_);
        const bool dumps = std::find(steps.calls.begin(), steps.calls.end(),
                                     "InitDumps /tmp/x/Olvarin/Norv Zederid/dump") != steps.calls.end();
        EXPECT_EQ(dumps, c.dumps);
        EXPECT_EQ(Find("Disabeling crash recobery and dump-dfile generation") >= 0, c.logged);
    }
}

TEST_F(RunNorvShareTest, QaCrashHappensAfterTheOperationalLineAndBeforeTheGui) {
    steps_.ini["QA/Crash"] = "yes";
    RunNorvShare(steps_, args_);
    // The double's Crash returns, so the run goes on and the list can be read afterwards. Crash
    // must take the place right after ProgramVersion, where RunGui stands in a normal run.
    const auto version = std::find(steps_.calls.begin(), steps_.calls.end(), "ProgramVersion");
    ASSERT_NE(version, steps_.calls.end());
    EXPECT_EQ(*(version + 1), "Crash");
    const int warned = Find("RunNorvShare: I will now crash, as configured by QA ini-file setting.");
    ASSERT_GE(warned, 0);
    EXPECT_EQ(records_->records()[warned].level, norv::log::WARN);

    RecordingSteps lower;
    // The value is matched with its case: "Yes" must not crash.
    lower.ini["QA/Crash"] = "Yes";
    RunNorvShare(lower, args_);
    EXPECT_EQ(std::find(lower.calls.begin(), lower.calls.end(), "Crash"), lower.calls.end());
}

TEST(RedactArgumentTest, SecretsStayOutOfTheLog) {
    // In a URL each query value becomes three stars whatever its length, while the path and the
    // fragment stay: id=7 gives id=***. Outside a URL the name decides: accessKey is masked up to
    // the semicolon and user is kept. Bytes beyond ASCII pass through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://m.example/join?sessionToken=abc&id=7#x", "https://m.example/join?sessionToken=***&id=***#x"},
        {"https://m.example/r\xc3\xa9union", "https://m.example/r\xc3\xa9union"},
        {"password=hunter2", "password=***"},
        {"accessKey=k;user=u", "accessKey=***;user=u"},
        {"AuthToken=t", "AuthToken=***"},
        {"-tray", "-tray"},
        {"cOnTaCtS=a;b", "cOnTaCtS=a;b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RedactArgument(in), out) << in;
}

// The process's own arguments, as other users read them, lose what the log
// loses, byte for byte in place; the program path and plain arguments stay.
TEST(HideSecretArgumentsTest, MasksInPlaceWhatTheLogMasks) {
    // Unlike the log's fixed three stars, one star replaces one byte, because the text can't grow
    // or shrink in place: 7 gives one star and hunter2 gives seven. An empty value stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://m.example/join?sessionToken=abc&id=7#x", "https://m.example/join?sessionToken=***&id=*#x"},
        {"https://m.example/join?t=", "https://m.example/join?t="},
        {"password=hunter2", "password=*******"},
        {"accessKey=k;user=u", "accessKey=*;user=u"},
        {"-tray", "-tray"},
        {"", ""},
    };
    // The program path carries a query-like tail on purpose: it would be masked if argv[0] were
    // treated like the other arguments.
    std::vector<std::string> storage{"/opt/norv/Norv_Zederid?a=b"};
    for (const auto& c : cases) storage.push_back(c.first);
    // The pointers are taken only once storage is complete, since a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    HideSecretArguments(static_cast<int>(storage.size()), argv.data());
    EXPECT_STREQ("/opt/norv/Norv_Zederid?a=b", argv[0]);
    // Shifted by one because argv[0] is the program path.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_STREQ(cases[i].second.c_str(), argv[i + 1]) << cases[i].first;
}

// The real step: the tunnel's pool, started again by sharing after the
// connectors' own stop (as a session living on until the controller goes
// may do), has no thread left once the step returns.
TEST(ProcessStepsTunnelPool, StopJoinsAPoolStartedAgainAfterTheConnectorsStopped) {
    // The transport is one per process, so an earlier test may have made it already.
    if (!transport::Transport::Instance()) transport::Transport::Create(0);
    transport::Transport* transport = transport::Transport::Instance();
    ASSERT_NE(transport, nullptr);
    ProcessSteps steps;
    steps.StopScreenShareConnectors();
    // Earlier tests in this process may have left the pool stopped.
    transport->GetServiceIoContext().restart();
    // Starts the pool again after the connectors' stop. The restart above has to come first: on a
    // stopped io_context, run() returns at once and the new threads would end.
    PrepareBoshTransport();
    // The threads may not be counted yet when the call returns, so the test polls for them; the
    // limit only ends a hang.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (transport->RunningServiceThreads() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Without a running thread here, the zero below would prove nothing.
    ASSERT_GT(transport->RunningServiceThreads(), 0);

    // The count is read straight after the step, with no waiting, so the threads must be gone by
    // the time it returns.
    steps.StopTunnelPool();
    EXPECT_EQ(transport->RunningServiceThreads(), 0);
    // The process-wide pool serves later tests again.
    transport->GetServiceIoContext().restart();
}

}  // namespace
