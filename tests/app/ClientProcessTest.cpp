// The client binary itself: one instance per session, the hand-over, and its
// exit statuses.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ProcessHarness.h"
#include "app/RunNorvShare.h"
#include "platform/HandOver.h"
#include "platform/ScopedEnv.h"
#include "platform/Text.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

const char kClass[] = "Zederid window";
// Non-ASCII on purpose: the hand-over carries UTF-16.
const char kArgument[] = "https://meet.example/r\xc3\xa9union-\xe2\x82\xac-\xf0\x9f\x98\x80";

class ClientProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = dir_.path() + "/rt";
        config_ = dir_.path() + "/cfg";
        ASSERT_TRUE(plat::fs::MakeDirs(runtime_, 0700));
        ASSERT_TRUE(plat::fs::MakeDirs(config_, 0700));
        ASSERT_TRUE(plat::fs::IsRegularFile(apptest::ClientBinary())) << apptest::ClientBinary();
        client_ = apptest::CopyProgram(apptest::ClientBinary(), dir_.path(), "Norv_Zederid");
        // The test looks for the client's endpoint in the same private folder.
        env_.Set("XDG_RUNTIME_DIR", runtime_);
    }

    std::unique_ptr<apptest::Program> Start(const std::vector<std::string>& args, const std::string& output) {
        std::vector<std::string> argv{client_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<apptest::Program>(
            argv, std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_}, {"XDG_CONFIG_HOME", config_}},
            dir_.File(output));
    }

    std::string LogsFolder() const { return runtime_ + "/norv-zederid/Olvarin/Norv Zederid/logs"; }

    std::vector<std::string> LogFiles() const {
        std::vector<std::string> files;
        if (!plat::fs::IsDirectory(LogsFolder())) return files;
        for (const auto& e : std::filesystem::directory_iterator(LogsFolder())) {
            if (e.path().extension() == ".log") files.push_back(e.path().string());
        }
        return files;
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

    testsupport::TempDir dir_;
    platformtest::ScopedEnv env_;
    std::string runtime_;
    std::string config_;
    std::string client_;
};

TEST_F(ClientProcessTest, SecondStartHandsItsCommandLineOverAndTheFirstEndsCleanlyOnSigterm) {
    auto first = Start({}, "first.txt");
    ASSERT_TRUE(first->ok());
    ASSERT_TRUE(WaitForEndpoint(testsupport::kHangLimit)) << testsupport::ReadFile(dir_.File("first.txt"));

    auto second = Start({kArgument}, "second.txt");
    ASSERT_TRUE(second->ok());
    EXPECT_EQ(second->Wait(testsupport::kHangLimit), std::optional<int>(kExitHandedOver));
    // The second start never got as far as its own log file.
    EXPECT_EQ(LogFiles().size(), 1u);

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->Wait(30s), std::optional<int>(kExitNormal));

    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string log = testsupport::ReadFile(files[0]);
    const std::size_t units = plat::text::Utf8ToUtf16(std::string("Multiinstance:") + kArgument).size();
    // The text's content stays out of the log; its length shows it arrived whole.
    EXPECT_NE(log.find("[multiinstance] OnCopyData received " + std::to_string(units) + " characters\n"),
              std::string::npos);
    std::size_t at = 0;
    for (const char* line : {"is entering operational state", "Exit Norv Zederid", "ProxyController::OnClose()",
                             "NORV Zederid Closed. ProcId"}) {
        const std::size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found;
    }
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
    const std::string folder = config_ + "/Olvarin/Norv Zederid";
    ASSERT_TRUE(plat::fs::MakeDirs(folder, 0700));
    std::ofstream(folder + "/Norv_Zederid.ini") << "[Tracking]\nlevel=4\nlevel=5\n";
    auto client = Start({}, "client.txt");
    ASSERT_TRUE(client->ok());
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(kExitStartupFailed));
    EXPECT_NE(testsupport::ReadFile(dir_.File("client.txt")).find("RunNorvShare exit with exception"),
              std::string::npos);
}

}  // namespace
