// The real client finds itself too old against a local https server of a
// test CA: it downloads the package signed with the test run's release key,
// starts the configured installer (a recording script) with the package,
// the launch URL and the log path, and ends with status 0. A package whose
// signature does not verify is never started, the client runs on and a box
// tells the user.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/ProcessHarness.h"
#include "gui/UpdaterTestSupport.h"
#include "platform/Fs.h"
#include "support/GoldenPicture.h"
#include "support/XvfbServer.h"

namespace {

using namespace updatertest;

class UpdaterClientTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the CA has to exist before it issues
    // the leaf, and the leaf before the server takes its paths. Keep ca_, leaf_ and server_ in
    // that order below.
    UpdaterClientTest() : leaf_(ca_.Issue("server")), server_(leaf_.certPath, leaf_.keyPath) {}

    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        ASSERT_TRUE(server_.ok()) << server_.error();
        runtime_ = dir_.path() + "/rt";
        config_ = dir_.path() + "/cfg";
        // A runtime directory has to be open to its owner alone, hence 0700.
        ASSERT_TRUE(plat::fs::MakeDirs(runtime_, 0700));
        ASSERT_TRUE(plat::fs::MakeDirs(config_ + "/Olvarin/Norv Zederid", 0700));
        client_ = apptest::CopyProgram(NORV_CLIENT_BINARY, dir_.path(), "Norv_Zederid");
        // The script writes its arguments to args.txt, so that file's presence also tells whether
        // the installer was started at all.
        installer_ = WriteRecordingScript(dir_, "installer", dir_.File("args.txt"));
        const std::string key = dir_.Write("release.pem", key_.PublicPem());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a client starts. The client trusts the test's CA and key only through the paths
        // written here.
        std::ofstream(config_ + "/Olvarin/Norv Zederid/Norv_Zederid.ini")
            << "[Security]\nweb_ui_domains = localhost\nCAfile = " << ca_.caPath() << "\nrelease_key_file = " << key
            << "\n[Updater]\ndefault_base_url = https://localhost:1\ninstaller = " << installer_ << "\n";
        // 999.0 lies above the client's own version, so an upgrade is due. wwwServer leads the
        // downloads back to this same server.
        server_.SetBody("/swf/config.ini", "wwwServer=localhost:" + std::to_string(server_.port()) +
                                               "\nappShareWinUpgradeRequired=999.0\n");
    }

    // The client runs as a process of its own. The XDG variables lead it to this test's
    // directories and DISPLAY to this test's X server.
    std::unique_ptr<apptest::Program> Start(const std::string& url) {
        return std::make_unique<apptest::Program>(
            std::vector<std::string>{client_, url},
            std::map<std::string, std::string>{
                {"XDG_RUNTIME_DIR", runtime_}, {"XDG_CONFIG_HOME", config_}, {"DISPLAY", xvfb_.display()}},
            dir_.File("output.txt"));
    }
    std::string Url() const { return "https://localhost:" + std::to_string(server_.port()) + "/norv/join?m=7"; }
    // The directory where the client is expected to put the package and the install log, with its
    // closing slash.
    std::string Private() const { return runtime_ + "/norv-zederid/"; }

    testsupport::XvfbServer xvfb_;
    testsupport::TempDir dir_;
    testsupport::TestCa ca_;
    testsupport::TestCa::Leaf leaf_;
    testsupport::HttpsTestServer server_;
    testsupport::TestSigningKey key_;
    std::string runtime_;
    std::string config_;
    std::string client_;
    std::string installer_;
};

TEST_F(UpdaterClientTest, ATooOldClientStartsTheSignedPackagesInstallerAndEndsWithZero) {
    const std::string package = "a client package";
    server_.SetBody("/downloads/Norv_Zederid.msi", package);
    server_.SetBody("/downloads/Norv_Zederid.msi.sig", key_.Sign(package));
    auto client = Start(Url());
    ASSERT_TRUE(client->ok());
    // A client that hangs gives no value and one that fails gives another status, so both miss the
    // expected 0 and print the client's output.
    EXPECT_EQ(client->Wait(testsupport::kHangLimit), std::optional<int>(0))
        << testsupport::ReadFile(dir_.File("output.txt"));
    // The installer is a process of its own and can still be at work when the client has ended, so
    // its file is waited for.
    ASSERT_TRUE(Eventually([this] { return plat::fs::IsRegularFile(dir_.File("args.txt")); }));
    // One line per argument: the package's path, the launch URL with -skip_update after it, and
    // the log's path.
    EXPECT_EQ(testsupport::ReadFile(dir_.File("args.txt")),
              Private() + "Norv_Zederid.msi\nLAUNCH_URL=" + Url() + " -skip_update\n" + Private() +
                  "Norv_Zederid_Install.log\n");
}

TEST_F(UpdaterClientTest, ATamperedPackageIsNotStartedAndTheClientRunsOn) {
    const std::string package = "a client package";
    server_.SetBody("/downloads/Norv_Zederid.msi", package + " with something added");
    // The signature is made over the original text, so it cannot fit the longer body served above.
    server_.SetBody("/downloads/Norv_Zederid.msi.sig", key_.Sign(package));
    auto client = Start(Url());
    ASSERT_TRUE(client->ok());
    // The package and its signature are the last two requests.
    testsupport::HttpsTestServer::Request request;
    // Each round overwrites request: the configuration comes first, then the package, and the
    // third, the signature, is left for the check below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    // The query is cut off. Without a '?', find gives npos and substr keeps the whole target.
    EXPECT_EQ(request.target.substr(0, request.target.find('?')), "/downloads/Norv_Zederid.msi.sig");
    // The meeting window shows once the check has ended.
    std::string failure;
    EXPECT_NE(xvfb_.FindWindow({"--onlyvisible", "--class", "^Zederid window$"}, &failure), 0u) << failure;
    // The user hears why nothing was installed: the box shows above the
    // meeting window.
    const unsigned long box = xvfb_.FindWindow({"--onlyvisible", "--name", "^Update Failed$"}, &failure);
    ASSERT_NE(box, 0u) << failure;
    std::string geometry;
    ASSERT_EQ(xvfb_.Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(box)}, &geometry), 0);
    // xdotool prints lines such as WIDTH=300. atoi reads the number up to the line's end, and a
    // missing key gives -1.
    auto value = [&geometry](const std::string& key) {
        const std::size_t at = geometry.find(key + "=");
        return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    testsupport::GoldenCheck crop;
    // Builds ImageMagick's crop form: a box 300 wide and 120 high at 350, 200 becomes
    // "300x120+350+200".
    crop.crop = std::to_string(value("WIDTH")) + "x" + std::to_string(value("HEIGHT")) + "+" +
                std::to_string(value("X")) + "+" + std::to_string(value("Y"));
    const std::string shot = dir_.File("screen.png");
    std::string verdict;
    EXPECT_TRUE(Eventually([&] {
        // The whole screen is grabbed afresh on each try, as the box may not be drawn yet.
        // Anything lying over the box would show in the crop, so a match also proves it is on top.
        return xvfb_.Run({"import", "-window", "root", shot}) == 0 &&
               testsupport::MatchesGolden(xvfb_, shot, std::string(NORV_GUI_GOLDEN_DIR) + "/updater-failed-box.png",
                                          verdict, crop);
    })) << "differing pixels: " << verdict << " in " << crop.crop;
    // A wait of zero only asks: no value means the client is still running.
    EXPECT_EQ(client->Wait(std::chrono::milliseconds(0)), std::nullopt);
    // Looked at only once the box is up, when the client has already turned the package down.
    EXPECT_FALSE(plat::fs::IsRegularFile(dir_.File("args.txt")));
}

}  // namespace
