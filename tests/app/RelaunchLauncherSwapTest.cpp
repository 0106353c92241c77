#include "app/RelaunchLauncherSwap.h"

#include <gtest/gtest.h>

#include <memory>

#include "log/LogEngine.h"
#include "log/RecordingHandler.h"
#include "platform/Fs.h"
#include "support/TempDir.h"
#include "support/TestSigningKey.h"

namespace {

using TestKey = testsupport::TestSigningKey;

class RelaunchLauncherSwapTest : public ::testing::Test {
protected:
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
    const std::vector<Case> cases = {
        {"no signature", "", key_.PublicPem()},
        {"signature of other content", key_.Sign("other launcher"), key_.PublicPem()},
        {"signed by another key", otherKey.Sign("new launcher"), key_.PublicPem()},
        {"no key to check against", key_.Sign("new launcher"), ""},
        {"garbage key", key_.Sign("new launcher"), "-----BEGIN PUBLIC KEY-----\nxx\n-----END PUBLIC KEY-----\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write("NewLauncher", "new launcher");
        std::remove(dir_.File("NewLauncher.sig").c_str());
        if (!c.signature.empty()) dir_.Write("NewLauncher.sig", c.signature);
        records_->Clear();
        EXPECT_EQ(RelaunchLauncherSwap(dir_.path(), c.key), LauncherSwapResult::Refused);
        EXPECT_EQ(Launcher(), "old launcher");
        ASSERT_EQ(records_->records().size(), 1u);
        EXPECT_EQ(records_->records()[0].level, norv::log::ERROR);
    }
}

}  // namespace
