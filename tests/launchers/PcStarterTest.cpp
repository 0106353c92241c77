// The launcher as a user runs it: the real PC_Starter, copied under a name
// that carries a token, under a private X server with a window manager,
// against a service that answers, or stalls while the user cancels.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessHarness.h"
#include "support/GoldenPicture.h"
#include "support/HangLimit.h"
#include "support/HttpsTestServer.h"
#include "support/NginxFixture.h"
#include "support/OtherUserClient.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& bytes, std::filesystem::perms mode = {}) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (mode != std::filesystem::perms{}) std::filesystem::permissions(path, mode);
}

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }

class PcStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    leaf_ = ca_.Issue("localhost");
    launcher_ = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "Meet_tok42");
    WriteFile(dir_.File("installer"),
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir_.File("installs") + "\n", std::filesystem::perms(0755));
  }

  // The client's ini as the launcher reads it, pointing at base.
  void WriteSettings(const std::string& base) {
    std::ofstream key(dir_.File("release.pem"));
    key << key_.PublicPem();
    key.close();
    WriteFile(home_.path() + "/.config/Olvarin/Norv Zederid/Norv_Zederid.ini",
              "[Launcher]\nproduction=" + base + "\n[Security]\nweb_ui_domains=localhost\nCAfile=" + ca_.caPath() +
                  "\nrelease_key_file=" + dir_.File("release.pem") + "\n[Updater]\ninstaller=" + dir_.File("installer") +
                  "\n");
  }

  // before: what starts the launcher (env with options), if anything.
  std::unique_ptr<apptest::Program> Start(const std::vector<std::string>& before = {}) {
    std::map<std::string, std::string> env{{"HOME", home_.path()},
                                           {"XDG_CONFIG_HOME", home_.path() + "/.config"},
                                           {"XDG_DATA_HOME", home_.path() + "/.local/share"},
                                           {"XDG_RUNTIME_DIR", runtime_.path()},
                                           {"DISPLAY", xvfb_.display()}};
    for (const auto& [key, value] : extraEnv_) env[key] = value;
    std::vector<std::string> argv = before;
    argv.push_back(launcher_);
    return std::make_unique<apptest::Program>(argv, env, dir_.File("output.txt"));
  }

  // The launcher window's id once it is mapped; empty after the hang limit.
  // The launcher shows its error box as the golden picture has it, and its
  // OK (a press alone: the box is gone before a release could reach it)
  // ends the run with 1.
  void ErrorBoxShowsAndEndsTheRun(const std::string& goldenName) {
    auto program = Start();
    ASSERT_TRUE(program->ok());
    std::string failure;
    const unsigned long box = xvfb_.FindWindow({"--onlyvisible", "--class", "^Norv dialog$"}, &failure);
    ASSERT_NE(box, 0u) << failure << Slurp(dir_.File("output.txt"));
    const std::string golden = std::string(NORV_LAUNCHERS_GOLDEN_DIR) + "/" + goldenName;
    const std::string shot = dir_.File("box.xwd");
    std::string verdict;
    bool same = false;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!(same = testsupport::WindowMatchesGolden(xvfb_, box, golden, shot, &verdict)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(same) << "differing pixels: " << verdict;
    ASSERT_EQ(xvfb_.Run({"xdotool", "keydown", "--window", std::to_string(box), "Return"}), 0);
    const auto status = program->Wait(testsupport::kHangLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
  }
  std::string WaitForWindow() {
    const unsigned long window = xvfb_.FindWindow({"--onlyvisible", "--class", "Norv launcher"});
    return window == 0 ? std::string() : std::to_string(window);
  }

  // Clicks the window's Cancel while its request is held: the run ends with
  // status 1 and without an install.
  void CancelEndsTheRun(const std::string& window, apptest::Program& program, testsupport::HttpsTestServer& server) {
    xvfb_.Run({"xdotool", "mousemove", "--window", window, "426", "163", "click", "1"});
    const auto status = program.Wait(testsupport::kHangLimit);
    server.Release();
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_EQ(Slurp(dir_.File("installs")), "");
  }

  // A token run against a service that answers: the package is installed,
  // the shortcuts rewritten, the launcher gone, and the run ends.
  void InstallsThePackageAndRemovesItself(const std::vector<std::string>& before) {
    testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string base = "https://localhost:" + std::to_string(nginx.port());
    WriteFile(files_.File("json/getLaunchUrl"), R"({"code":200,"launch_url":"https://localhost/meet/42"})");
    WriteFile(files_.File("downloads/Norv_Zederid.msi"), "the package");
    WriteFile(files_.File("downloads/Norv_Zederid.msi.sig"), key_.Sign("the package"));
    WriteSettings(base);
    WriteFile(home_.path() + "/Desktop/Norv Zederid.desktop",
              "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=/opt/norv/Norv_Zederid\n");
    WriteFile(home_.path() + "/.local/share/applications/Norv Zederid/Norv Zederid.desktop",
              "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=/opt/norv/Norv_Zederid\n");

    auto program = Start(before);
    ASSERT_TRUE(program->ok());
    const auto status = program->Wait(testsupport::kHangLimit);
    ASSERT_TRUE(status.has_value()) << Slurp(dir_.File("output.txt"));
    EXPECT_EQ(*status, 1);
    const std::string installs = Slurp(dir_.File("installs"));
    EXPECT_NE(installs.find("~NorvInstall.msi /qn LAUNCH_URL=https://localhost/meet/42\n"), std::string::npos)
        << installs;
    EXPECT_EQ(Slurp(home_.path() + "/Desktop/Norv Zederid.desktop"),
              "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=/opt/norv/Norv_Zederid " + base + "/norv\n");
    EXPECT_FALSE(std::filesystem::exists(launcher_));
  }

  testsupport::XvfbServer xvfb_{testsupport::XvfbServer::Options{1280, 1024, 24, true}};
  std::map<std::string, std::string> extraEnv_;  // over the launcher's environment
  testsupport::TempDir dir_;
  testsupport::TempDir home_;
  testsupport::TempDir runtime_;
  testsupport::TempDir files_;
  testsupport::TestCa ca_;
  testsupport::TestCa::Leaf leaf_;
  testsupport::TestSigningKey key_;
  std::string launcher_;
};

TEST_F(PcStarterTest, ATokenLauncherInstallsThePackageAndRemovesItself) { InstallsThePackageAndRemovesItself({}); }

// A parent may leave SIGCHLD ignored, and then the system reaps the
// installer itself: the run must still see it end, and how.
TEST_F(PcStarterTest, ATokenLauncherStartedWithChildEndsIgnoredSeesItsInstallerEnd) {
  InstallsThePackageAndRemovesItself({"/usr/bin/env", "--ignore-signal=CHLD"});
}

TEST_F(PcStarterTest, TheWindowShowsCentredAndCancelEndsAStalledRun) {
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  server.Hold();
  WriteSettings("https://localhost:" + std::to_string(server.port()));
  auto program = Start();
  ASSERT_TRUE(program->ok());
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << Slurp(dir_.File("output.txt"));

  // Centred on the screen, at its own size: no frame around it.
  std::string geometry;
  xvfb_.Run({"xdotool", "getwindowgeometry", "--shell", window}, &geometry);
  // (The banner picture, 481 pixels wide, sets the width.)
  EXPECT_NE(geometry.find("X=399\nY=419\nWIDTH=481\nHEIGHT=185\n"), std::string::npos) << geometry;

  // Cancel lies at the lower right; its click ends the stalled query and
  // with it the run, without an install.
  testsupport::HttpsTestServer::Request request;
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit));
  CancelEndsTheRun(window, *program, server);
  // A token launcher removes itself whichever way it ended.
  EXPECT_FALSE(std::filesystem::exists(launcher_));
}

// Every user of the machine may read a process's name and arguments (ps):
// while the launcher runs they show no byte of the token its file name
// carries, in no thread's name either (the kernel keeps the first 15 bytes
// of a name).
TEST_F(PcStarterTest, AnotherUserSeesNoLaunchTokenInTheLaunchersNameOrArguments) {
  launcher_ = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "Meet_s3cr3tt0k3n");
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  server.Hold();
  WriteSettings("https://localhost:" + std::to_string(server.port()));
  auto program = Start();
  ASSERT_TRUE(program->ok());
  testsupport::HttpsTestServer::Request request;
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit)) << Slurp(dir_.File("output.txt"));
  EXPECT_EQ(request.target, "/json/getLaunchUrl?launch_token=s3cr3tt0k3n");

  const std::string proc = "/proc/" + std::to_string(program->pid());
  std::string seen;
  const auto outcome = testsupport::RunAsOtherUser(
      [&proc](std::string& text) {
        const auto read = [&text](const std::string& path) {
          const bool whole = testsupport::AppendWholeFile(path, text);
          text += '|';
          return whole;
        };
        bool all = read(proc + "/cmdline") && read(proc + "/comm") && read(proc + "/status");
        DIR* tasks = ::opendir((proc + "/task").c_str());
        if (tasks == nullptr) return false;
        while (const dirent* task = ::readdir(tasks)) {
          if (task->d_name[0] != '.') all = read(proc + "/task/" + task->d_name + "/comm") && all;
        }
        ::closedir(tasks);
        return all;
      },
      seen);
  if (outcome == testsupport::OtherUserOutcome::kCannotChangeUid) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  ASSERT_EQ(outcome, testsupport::OtherUserOutcome::kDone) << seen;
  EXPECT_EQ(seen.rfind(dir_.path() + "/Meet_***********" + std::string(1, '\0') + "|Meet_**********\n|", 0), 0u)
      << seen;
  EXPECT_EQ(seen.find("s3cr"), std::string::npos) << seen;

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  const auto status = program->Wait(testsupport::kHangLimit);
  server.Release();
  EXPECT_EQ(status, std::optional<int>(1));
}

// Under its built name the launcher carries no token: it asks for none,
// fetches the package straight away and stays when it ends.
TEST_F(PcStarterTest, UnderItsBuiltNameItIsThePlainLauncherAndStays) {
  const std::string plain = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "PC_Starter");
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  server.Hold();
  WriteSettings("https://localhost:" + std::to_string(server.port()));
  launcher_ = plain;
  auto program = Start();
  ASSERT_TRUE(program->ok());
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << Slurp(dir_.File("output.txt"));
  testsupport::HttpsTestServer::Request request;
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit));
  EXPECT_EQ(request.target, "/downloads/Norv_Zederid.msi");
  CancelEndsTheRun(window, *program, server);
  EXPECT_TRUE(std::filesystem::exists(plain));
}

// Started twice (a double click), the launcher downloads once: the second
// start ends at once, and the first goes on until it is cancelled.
TEST_F(PcStarterTest, ASecondStartOfTheSameLauncherEndsAtOnceAndTheFirstGoesOn) {
  launcher_ = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "PC_Starter");
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  server.Hold();
  WriteSettings("https://localhost:" + std::to_string(server.port()));
  auto first = Start();
  ASSERT_TRUE(first->ok());
  testsupport::HttpsTestServer::Request request;
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit)) << Slurp(dir_.File("output.txt"));
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << Slurp(dir_.File("output.txt"));
  auto second = Start();
  ASSERT_TRUE(second->ok());
  const auto ended = second->Wait(testsupport::kHangLimit);
  EXPECT_EQ(ended, std::optional<int>(1)) << Slurp(dir_.File("output.txt"));
  EXPECT_EQ(server.connections(), 1);
  CancelEndsTheRun(window, *first, server);
}

// A launcher killed during its download leaves its download folder behind;
// the next run clears it, while the folder of a launcher that still runs
// stays where it is.
TEST_F(PcStarterTest, AKilledRunsDownloadIsClearedByTheNextRunButALiveOnesIsKept) {
  const std::string plain = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "PC_Starter");
  launcher_ = plain;
  const std::string temp = runtime_.path() + "/norv-zederid";
  auto downloadFolders = [&temp] {
    std::vector<std::string> folders;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
      if (entry.path().filename().string().rfind("launcher-", 0) == 0)
        folders.push_back(entry.path().string());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
  };

  // Two runs held in their downloads (a server each: one serves a single
  // connection at a time); the first is killed there.
  testsupport::HttpsTestServer stalled(leaf_.certPath, leaf_.keyPath);
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  ASSERT_TRUE(server.ok()) << server.error();
  stalled.Hold();
  server.Hold();
  WriteSettings("https://localhost:" + std::to_string(stalled.port()));
  testsupport::HttpsTestServer::Request request;
  auto killed = Start();
  ASSERT_TRUE(killed->ok());
  ASSERT_TRUE(stalled.WaitForRequest(request, testsupport::kHangLimit)) << Slurp(dir_.File("output.txt"));
  const std::vector<std::string> dead = downloadFolders();
  ASSERT_EQ(dead.size(), 1u);
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  ASSERT_TRUE(killed->Wait(testsupport::kHangLimit).has_value());
  WriteSettings("https://localhost:" + std::to_string(server.port()));
  auto live = Start();
  ASSERT_TRUE(live->ok());
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit)) << Slurp(dir_.File("output.txt"));
  std::vector<std::string> kept = downloadFolders();
  kept.erase(std::remove(kept.begin(), kept.end(), dead.front()), kept.end());
  ASSERT_EQ(kept.size(), 1u);

  // A third run installs: of another launcher file, since a second start of
  // the held one leaves the work to it.
  launcher_ = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "Meet");
  testsupport::NginxFixture nginx(
      testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  WriteFile(files_.File("downloads/Norv_Zederid.msi"), "the package");
  WriteFile(files_.File("downloads/Norv_Zederid.msi.sig"), key_.Sign("the package"));
  WriteSettings("https://localhost:" + std::to_string(nginx.port()));
  auto next = Start();
  ASSERT_TRUE(next->ok());
  const auto status = next->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status.has_value()) << Slurp(dir_.File("output.txt"));
  EXPECT_EQ(*status, 1);
  EXPECT_NE(Slurp(dir_.File("installs")).find("~NorvInstall.msi /qn LAUNCH_URL="), std::string::npos);
  EXPECT_EQ(downloadFolders(), kept);

  // The held run still downloads into its own folder, and clears it when
  // it ends.
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << Slurp(dir_.File("output.txt"));
  xvfb_.Run({"xdotool", "mousemove", "--window", window, "426", "163", "click", "1"});
  const auto cancelled = live->Wait(testsupport::kHangLimit);
  server.Release();
  EXPECT_EQ(cancelled, std::optional<int>(1));
  EXPECT_TRUE(downloadFolders().empty());
}

// The X server goes away under a run held in its download (the user logged
// out, or the forwarded display closed): the run ends as a Cancel ends it,
// its download folder cleared and the reason on its error output, not by a
// crash from a worker left running under the ending process.
TEST_F(PcStarterTest, ALostDisplayEndsARunAsItsCancelDoes) {
  launcher_ = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "PC_Starter");
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  server.Hold();
  WriteSettings("https://localhost:" + std::to_string(server.port()));
  auto program = Start();
  ASSERT_TRUE(program->ok());
  ASSERT_FALSE(WaitForWindow().empty()) << Slurp(dir_.File("output.txt"));
  testsupport::HttpsTestServer::Request request;
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit)) << Slurp(dir_.File("output.txt"));
  const std::string temp = runtime_.path() + "/norv-zederid";
  auto downloadFolders = [&temp] {
    std::vector<std::string> folders;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
      if (entry.path().filename().string().rfind("launcher-", 0) == 0) folders.push_back(entry.path().string());
    }
    return folders;
  };
  ASSERT_EQ(downloadFolders().size(), 1u);

  xvfb_.KillServer();
  const auto status = program->Wait(testsupport::kHangLimit);
  server.Release();
  const std::string output = Slurp(dir_.File("output.txt"));
  EXPECT_EQ(status, std::optional<int>(1)) << output;
  EXPECT_EQ(Slurp(dir_.File("installs")), "");
  EXPECT_TRUE(downloadFolders().empty());
  EXPECT_NE(output.find("lost the connection to the X server"), std::string::npos) << output;
}

// A launcher killed while its installer runs leaves the installer running
// on the package: a run started meanwhile leaves that package alone.
TEST_F(PcStarterTest, ThePackageOfAnInstallerThatOutlivedItsLauncherStaysWhileItRuns) {
  const std::string plain = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "PC_Starter");
  launcher_ = plain;
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  WriteFile(files_.File("downloads/Norv_Zederid.msi"), "the package");
  WriteFile(files_.File("downloads/Norv_Zederid.msi.sig"), key_.Sign("the package"));
  WriteSettings("https://localhost:" + std::to_string(nginx.port()));
  // The first install holds until the test releases it (a minute at most),
  // then copies its package (whole once the copy's name appears).
  WriteFile(dir_.File("hold"), "");
  WriteFile(dir_.File("installer"),
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir_.File("installs") + "\nif rm " + dir_.File("hold") +
                " 2>/dev/null; then\n  i=0\n  while [ ! -e " + dir_.File("release") +
                " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n  cat \"$1\" > " + dir_.File("copy") +
                "\n  mv " + dir_.File("copy") + " " + dir_.File("read") + "\nfi\n",
            std::filesystem::perms(0755));

  auto killed = Start();
  ASSERT_TRUE(killed->ok());
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!std::filesystem::exists(dir_.File("installs")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(dir_.File("installs"))) << Slurp(dir_.File("output.txt"));
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  ASSERT_TRUE(killed->Wait(testsupport::kHangLimit).has_value());

  auto next = Start();
  ASSERT_TRUE(next->ok());
  EXPECT_EQ(next->Wait(testsupport::kHangLimit), std::optional<int>(1)) << Slurp(dir_.File("output.txt"));

  WriteFile(dir_.File("release"), "");
  const auto readDeadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!std::filesystem::exists(dir_.File("read")) && std::chrono::steady_clock::now() < readDeadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Slurp(dir_.File("read")), "the package");
}

// The installer fails: the box that says so stays, over the window, until
// the user closes it, although the work behind the window has ended.
TEST_F(PcStarterTest, AFailedInstallIsShownUntilTheUserClosesTheBox) {
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  WriteFile(files_.File("downloads/Norv_Zederid.msi"), "the package");
  WriteFile(files_.File("downloads/Norv_Zederid.msi.sig"), key_.Sign("the package"));
  const std::string base = "https://localhost:" + std::to_string(nginx.port());
  WriteSettings(base);
  // 83: the low byte of "the package could not be opened".
  WriteFile(dir_.File("installer"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir_.File("installs") + "\nexit 83\n",
            std::filesystem::perms(0755));

  auto program = Start();
  ASSERT_TRUE(program->ok());
  std::string failure;
  const unsigned long box = xvfb_.FindWindow({"--onlyvisible", "--class", "^Norv dialog$"}, &failure);
  ASSERT_NE(box, 0u) << failure << Slurp(dir_.File("output.txt"));
  EXPECT_NE(Slurp(dir_.File("installs")).find("~NorvInstall.msi /qn LAUNCH_URL="), std::string::npos);
  std::string name;
  xvfb_.Run({"xdotool", "getwindowname", std::to_string(box)}, &name);
  EXPECT_EQ(name, "Error\n");
  EXPECT_FALSE(program->Wait(0ms).has_value());

  // Its OK ends the box and with it the launcher (a press alone: the box
  // is gone before a release could reach it).
  ASSERT_EQ(xvfb_.Run({"xdotool", "keydown", "--window", std::to_string(box), "Return"}), 0);
  const auto status = program->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);

  // The launcher keeps no log file: what support learns of the run is its
  // error output. The service knew no launch URL (no query file here), and
  // the installer failed; the launch token stays out.
  const std::string output = Slurp(dir_.File("output.txt"));
  EXPECT_NE(output.find("WARN: Launcher: the launch URL could not be had from " + base +
                        ": the server answered HTTP status 404\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("ERROR: Launcher: the installer \"" + dir_.File("installer") +
                        "\" failed: This installation package could not be opened."),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("tok42"), std::string::npos) << output;
}

// An installer that fails with a status of its own: the box tells that
// status, not the system error of the same number (1: "Operation not
// permitted").
TEST_F(PcStarterTest, AnInstallersOwnExitStatusIsShownAsSuch) {
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  WriteFile(files_.File("downloads/Norv_Zederid.msi"), "the package");
  WriteFile(files_.File("downloads/Norv_Zederid.msi.sig"), key_.Sign("the package"));
  WriteSettings("https://localhost:" + std::to_string(nginx.port()));
  WriteFile(dir_.File("installer"), "#!/bin/sh\nexit 1\n", std::filesystem::perms(0755));

  ErrorBoxShowsAndEndsTheRun("launcher-installer-status.png");
}

// A package that fails its signature, and no browser to fall back on: the
// box says what was wrong with the package.
TEST_F(PcStarterTest, AnUnsignedPackageIsNamedInTheBox) {
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  WriteFile(files_.File("downloads/Norv_Zederid.msi"), "a tampered package");
  WriteFile(files_.File("downloads/Norv_Zederid.msi.sig"), key_.Sign("the package"));
  WriteSettings("https://localhost:" + std::to_string(nginx.port()));
  WriteFile(dir_.File("installer"), "#!/bin/sh\nexit 0\n", std::filesystem::perms(0755));
  // No program on the path: no browser opens the download page.
  extraEnv_["PATH"] = dir_.File("empty");
  std::filesystem::create_directory(dir_.File("empty"));

  ErrorBoxShowsAndEndsTheRun("launcher-package-not-signed.png");
  EXPECT_EQ(Slurp(dir_.File("installs")), "");
  const std::string output = Slurp(dir_.File("output.txt"));
  const std::string package =
      "https://localhost:" + std::to_string(nginx.port()) + "/downloads/Norv_Zederid.msi";
  EXPECT_NE(output.find("WARN: Launcher: the download of " + package +
                        " failed: its signature does not verify with the release key\n"),
            std::string::npos)
      << output;
  EXPECT_NE(
      output.find("ERROR: Launcher: no package could be downloaded; " + package + " opens in the browser\n"),
      std::string::npos)
      << output;
}

// The client refuses an ini file with a key given twice in one section; the
// launcher, which reads the same file, says so and ends instead of dying.
TEST_F(PcStarterTest, AnIniFileWithADuplicateKeyIsNamedAndEndsTheRun) {
  const std::string ini = home_.path() + "/.config/Olvarin/Norv Zederid/Norv_Zederid.ini";
  WriteFile(ini, "[Launcher]\nproduction=https://localhost:1\n[Updater]\ninstaller=" + dir_.File("installer") +
                     "\ninstaller=" + dir_.File("installer") + "\n");
  auto program = Start();
  ASSERT_TRUE(program->ok());
  const auto status = program->Wait(testsupport::kHangLimit);
  const std::string output = Slurp(dir_.File("output.txt"));
  ASSERT_TRUE(status.has_value()) << output;
  EXPECT_EQ(*status, 1) << output;
  EXPECT_NE(output.find("ERROR: " + ini + ": Invalid INI file - duplicate key 'installer' in section [updater]"),
            std::string::npos)
      << output;
  EXPECT_EQ(Slurp(dir_.File("installs")), "");
  EXPECT_TRUE(std::filesystem::exists(launcher_));
}

TEST(PcStarterDisplayTest, WithoutADisplayItSaysSoAndEnds) {
  testsupport::TempDir dir;
  apptest::Program program({NORV_PC_STARTER}, {{"DISPLAY", ""}}, dir.File("output.txt"));
  const auto status = program.Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(Slurp(dir.File("output.txt")).find("DISPLAY"), std::string::npos);
}

}  // namespace
