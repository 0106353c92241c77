/*
 * Checks how RelaunchLauncherSwap puts a downloaded launcher in place of the installed one. Each
 * test works in its own temporary folder: it sets up NewLauncher and NewLauncher.sig beside
 * NorvLauncher as the case needs, calls the function with a public key, then compares the result,
 * the files and the recorded log lines. The installed launcher may change only when the signature
 * fits both the new file's bytes and the key; otherwise it must keep its old contents.
 */
#include "app/RelaunchLauncherSwap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log/LogEngine.h"
#include "log/LogFunctions.h"
#include "log/RecordingHandler.h"
#include "platform/Fs.h"
#include "support/TempDir.h"
#include "support/TestSigningKey.h"

namespace {

using TestKey = testsupport::TestSigningKey;

class RelaunchLauncherSwapTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the engine, handler and folder are ready.
    // Each test starts with an installed launcher and an empty record list.
    RelaunchLauncherSwapTest() {
        engine_.AddHandler(records_);
        records_->Clear();  // the engine's own greeting
        dir_.Write("NorvLauncher", "old launcher");
    }
    std::string Launcher() { return testsupport::ReadFile(dir_.File("NorvLauncher")); }

    norv::log::LogEngine engine_;
    std::shared_ptr<logtest::RecordingHandler> records_ =
        std::make_shared<logtest::RecordingHandler>("test", norv::log::TRACE4);
    testsupport::TempDir dir_;
    TestKey key_;
};

TEST_F(RelaunchLauncherSwapTest, NothingDownloadedIsNotWorthAWord) {
    EXPECT_EQ(RelaunchLauncherSwap(dir_.path(), key_.PublicPem()), LauncherSwapResult::NoNewLauncher);
    EXPECT_EQ(Launcher(), "old launcher");
    EXPECT_TRUE(records_->records().empty());
}

TEST_F(RelaunchLauncherSwapTest, ASignedLauncherReplacesTheInstalledOne) {
    // The signature covers the file's contents, so the text signed below must be the same as the
    // text written here.
    dir_.Write("NewLauncher", "new launcher");
    dir_.Write("NewLauncher.sig", key_.Sign("new launcher"));
    EXPECT_EQ(RelaunchLauncherSwap(dir_.path(), key_.PublicPem()), LauncherSwapResult::Replaced);
    EXPECT_EQ(Launcher(), "new launcher");
    EXPECT_FALSE(plat::fs::IsRegularFile(dir_.File("NewLauncher")));
    EXPECT_FALSE(plat::fs::IsRegularFile(dir_.File("NewLauncher.sig")));
}

TEST_F(RelaunchLauncherSwapTest, AnythingUnverifiedIsRefusedAndLogged) {
    const TestKey otherKey;
    struct Case {
        const char* name;
        std::string signature;  // empty: no signature file
        std::string key;
    };
    // Each row spoils one input and leaves the others valid, so a refusal can be traced to that
    // input.
    const std::vector<Case> cases = {
        {"no signature", "", key_.PublicPem()},
        {"signature of other content", key_.Sign("other launcher"), key_.PublicPem()},
        {"signed by another key", otherKey.Sign("new launcher"), key_.PublicPem()},
        {"no key to check against", key_.Sign("new launcher"), ""},
        {"garbage key", key_.Sign("new launcher"), "-----BEGIN PUBLIC KEY-----\nxx\n-----END PUBLIC KEY-----\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew on each pass, with the old signature removed, so that no row depends on
        // what the one before it left behind.
        dir_.Write("NewLauncher", "new launcher");
        std::remove(dir_.File("NewLauncher.sig").c_str());
        if (!c.signature.empty()) dir_.Write("NewLauncher.sig", c.signature);
        records_->Clear();
        EXPECT_EQ(RelaunchLauncherSwap(dir_.path(), c.key), LauncherSwapResult::Refused);
        EXPECT_EQ(Launcher(), "old launcher");
        // An assertion rather than an expectation, because the next line reads the first record.
        ASSERT_EQ(records_->records().size(), 1u);
        EXPECT_EQ(records_->records()[0].level, norv::log::ERROR);
    }
}

// No room for the new launcher (the file size limit stands for a full disk,
// in a child so that the limit touches nothing else): the installed one
// stays whole, the new one stays for the next exit, and the error line
// names the file and the reason.
TEST_F(RelaunchLauncherSwapTest, ALauncherThatFindsNoRoomKeepsTheInstalledOneAndSaysWhy) {
    const std::string bytes(4096, 'n');
    dir_.Write("NewLauncher", bytes);
    dir_.Write("NewLauncher.sig", key_.Sign(bytes));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child answers through its exit code: 2 when the limit can't be set, 3 for a wrong
    // result, 4 when the error line is missing, 0 for success. _exit skips destructors and gtest's
    // reporting, which are the parent's to run.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of ending the
        // child.
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // The hard limit stays as read; the 4096 bytes of the new launcher can't fit under the
        // soft one.
        limit.rlim_cur = 1000;  // less than the new launcher
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        if (RelaunchLauncherSwap(dir_.path(), key_.PublicPem()) != LauncherSwapResult::Failed) ::_exit(3);
        const std::string expected = "RelaunchLauncherSwap: can't replace " + dir_.File("NorvLauncher") + ": " +
                                     FormatErrno(EFBIG);
        for (const auto& record : records_->records())
            if (record.level == norv::log::ERROR && record.text == expected) ::_exit(0);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Launcher(), "old launcher");
    EXPECT_EQ(testsupport::ReadFile(dir_.File("NewLauncher")), bytes);
    // The exact list proves that no partial copy stays in the folder. It is sorted because
    // directory iteration has no fixed order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"NewLauncher", "NewLauncher.sig", "NorvLauncher"}));
}

}  // namespace
