// A launch token end to end: the real PC_Starter, copied as Meet_<token>,
// under a private X server with openbox, against nginx serving the
// launch-URL reply, a signed package (slowly, so its download is seen) and
// the web UI page. The stand-in installer records what it is given and
// starts the real client with the launch URL, whose meeting window must
// show the page from nginx.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessHarness.h"
#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "support/NginxFixture.h"
#include "support/RootScreenshot.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

// The window's progress fill, and where its bar lies inside the window.
constexpr std::uint32_t kProgressGreen = 0x06B025;
constexpr int kBarLeft = 57, kBarWidth = 364, kBarMiddle = 120;
// The banner's blue at its top, and the face of Cancel's upper band.
constexpr std::uint32_t kBannerTop = 0x2E6DA4;
constexpr std::uint32_t kCancelFace = 0xEBEBEB;
constexpr int kCancelX = 426, kCancelY = 163;
// The page the web UI address serves.
constexpr std::uint32_t kPageColour = 0x00FF00;
// 16 seconds at the rate nginx keeps to: the window is seen mid-download
// however slowly the machine runs.
constexpr std::size_t kPackageSize = 1 << 20;
constexpr unsigned kRate = 64 * 1024;

constexpr char kShortcut[] = "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=/opt/norv/Norv_Zederid\n";

void WriteFile(const std::string& path, const std::string& bytes, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }

std::string Package(char seed) {
  std::string bytes(kPackageSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + seed + (i >> 12));
  return bytes;
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

class LauncherEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    leaf_ = ca_.Issue("localhost");
    nginx_ = std::make_unique<testsupport::NginxFixture>(
        testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath, kRate});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    base_ = "https://localhost:" + std::to_string(nginx_->port());
    launchUrl_ = base_ + "/meet/42";
    launcher_ = apptest::CopyProgram(NORV_PC_STARTER, dir_.path(), "Meet_tok42");
    const std::string clientDir = dir_.File("client");
    std::filesystem::create_directories(clientDir);
    client_ = apptest::CopyProgram(apptest::ClientBinary(), clientDir, "Norv_Zederid");
    apptest::CopyProgram((std::filesystem::path(apptest::ClientBinary()).parent_path() / "norv-webhost").string(),
                         clientDir, "norv-webhost");
    // Records its arguments and a copy of the package, then starts the
    // client with the launch URL and leaves it running.
    WriteFile(dir_.File("installer"),
              "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> " + dir_.File("installs") + "\ncp \"$1\" " +
                  dir_.File("installed.msi") + "\n" + client_ + " \"${3#LAUNCH_URL=}\" > " + dir_.File("client.txt") +
                  " 2>&1 &\necho $! > " + dir_.File("client.pid") + "\n",
              true);
    WriteFile(dir_.File("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir_.File("opened") + "\n", true);
    WriteFile(dir_.File("release.pem"), key_.PublicPem());
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n[Launcher]\nproduction=" + base_ +
                                  "\n[Security]\nweb_ui_domains=localhost\nCAfile=" + ca_.caPath() +
                                  "\nrelease_key_file=" + dir_.File("release.pem") + "\n[Updater]\ninstaller=" +
                                  dir_.File("installer") + "\ndefault_base_url=" + base_ + "\n"));
    WriteFile(DesktopShortcut(), kShortcut);
    WriteFile(MenuShortcut(), kShortcut);
  }

  void TearDown() override {
    // The client outlives the installer that started it.
    const int pid = std::atoi(Slurp(dir_.File("client.pid")).c_str());
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }

  std::string DesktopShortcut() const { return home_.path() + "/Desktop/Norv Zederid.desktop"; }
  std::string MenuShortcut() const {
    return home_.path() + "/.local/share/applications/Norv Zederid/Norv Zederid.desktop";
  }

  // The launch-URL reply, and the default package signed as given.
  void Serve(const std::string& reply, const std::string& package, const std::string& signedBytes) {
    WriteFile(files_.File("json/getLaunchUrl"), reply);
    WriteFile(files_.File("downloads/Norv_Zederid.msi"), package);
    WriteFile(files_.File("downloads/Norv_Zederid.msi.sig"), key_.Sign(signedBytes));
  }

  std::unique_ptr<apptest::Program> StartLauncher() {
    std::map<std::string, std::string> env = folders_.Environment();
    env["HOME"] = home_.path();
    env["XDG_DATA_HOME"] = home_.path() + "/.local/share";
    env["DISPLAY"] = xvfb_.display();
    env["PATH"] = dir_.File("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return std::make_unique<apptest::Program>(std::vector<std::string>{launcher_}, env, dir_.File("launcher.txt"));
  }

  std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    xvfb_.Run(argv, &out);
    return out.substr(0, out.find('\n'));
  }

  // A window's place on the screen (xwininfo: under a reparenting window
  // manager xdotool counts the frame's offset twice).
  Geometry GeometryOf(const std::string& window) {
    std::string out;
    xvfb_.Run({"xwininfo", "-id", window}, &out);
    auto value = [&out](const std::string& key) {
      const std::size_t at = out.find(key);
      return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size());
    };
    return Geometry{value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"),
                    value("Height:")};
  }

  // The first screenshot for which done holds; nothing after the hang limit.
  template <typename Done>
  std::optional<testsupport::RootScreenshot> ShotWhen(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      testsupport::RootScreenshot shot;
      if (testsupport::GrabRoot(xvfb_, dir_.File("screen.ppm"), shot) && done(shot)) return shot;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The launcher window's progress bar's green length on a screenshot.
  static int Filled(const testsupport::RootScreenshot& shot, const Geometry& g) {
    int green = 0;
    for (int x = g.x + kBarLeft; x < g.x + kBarLeft + kBarWidth; ++x)
      if (testsupport::NearRgb(shot.At(x, g.y + kBarMiddle), kProgressGreen)) ++green;
    return green;
  }

  // The launcher window while its download runs: banner, Cancel and a bar
  // that is part filled, then more so. Its geometry, once seen.
  Geometry WatchTheDownload() {
    std::string window;
    xvfb_.Run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "Norv launcher"}, &window);
    window = window.substr(0, window.find('\n'));
    EXPECT_FALSE(window.empty()) << Slurp(dir_.File("launcher.txt"));
    if (window.empty()) return {};
    const Geometry g = GeometryOf(window);
    // The whole window as it shows once painted; a busy machine may show the
    // bar's first green before the rest of the window is drawn.
    auto dressed = [&g](const testsupport::RootScreenshot& shot, std::string* why) {
      auto missing = [why](const char* what) {
        *why = what;
        return false;
      };
      if (!testsupport::NearRgb(shot.At(g.x + 2, g.y + 2), kBannerTop, 8)) return missing("no banner");
      int white = 0;
      for (int y = g.y; y < g.y + 69; ++y)
        for (int x = g.x; x < g.x + 240; ++x)
          if (testsupport::NearRgb(shot.At(x, y), 0xFFFFFF, 30)) ++white;
      if (white <= 50) return missing("no phase text over the banner");
      if (!testsupport::NearRgb(shot.At(g.x + kCancelX, g.y + 155), kCancelFace)) return missing("no Cancel");
      int dark = 0;
      for (int y = g.y + 152; y < g.y + 172; ++y)
        for (int x = g.x + 390; x < g.x + 465; ++x)
          if (testsupport::NearRgb(shot.At(x, y), 0x000000, 60)) ++dark;
      if (dark <= 10) return missing("no caption on Cancel");
      return true;
    };
    int first = 0;
    std::string why = "the bar never showed";
    const auto started = ShotWhen([&](const testsupport::RootScreenshot& shot) {
      first = Filled(shot, g);
      return first > 0 && dressed(shot, &why);
    });
    EXPECT_TRUE(started.has_value()) << why;
    if (!started) return g;
    EXPECT_LT(first, kBarWidth - 2);
    EXPECT_TRUE(ShotWhen([&](const testsupport::RootScreenshot& shot) { return Filled(shot, g) > first; }))
        << "the bar never grew past " << first;
    return g;
  }

  testsupport::XvfbServer xvfb_{testsupport::XvfbServer::Options{1280, 1024, 24, true}};
  testsupport::TempDir dir_;
  testsupport::TempDir home_;
  testsupport::TempDir files_;
  apptest::ClientFolders folders_{home_.path()};
  testsupport::TestCa ca_;
  testsupport::TestCa::Leaf leaf_;
  testsupport::TestSigningKey key_;
  std::unique_ptr<testsupport::NginxFixture> nginx_;
  std::string base_;
  std::string launchUrl_;
  std::string launcher_;
  std::string client_;
};

TEST_F(LauncherEndToEndTest, ATokenInstallsTheClientWhichShowsTheMeetingPage) {
  const std::string package = Package(1);
  Serve(R"({"code":200,"launch_url":")" + launchUrl_ + R"("})", package, package);
  // A page with the web UI's container functions, so the client finds it
  // ready and asks for nothing.
  WriteFile(files_.File("norv/embed"), R"(<html><body style="margin:0;background:#00ff00"><script>
function containerVersion(v) { return "1"; }
function containerResponse(v) { return "ok"; }
</script></body></html>)");
  auto launcher = StartLauncher();
  ASSERT_TRUE(launcher->ok());
  WatchTheDownload();
  const auto status = launcher->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status.has_value()) << Slurp(dir_.File("launcher.txt"));
  EXPECT_EQ(*status, 1);

  const std::string installs = Slurp(dir_.File("installs"));
  const std::string packagePath = installs.substr(0, installs.find('|'));
  EXPECT_EQ(std::filesystem::path(packagePath).filename(), "~NorvInstall.msi");
  EXPECT_EQ(installs, packagePath + "|/qn|LAUNCH_URL=" + launchUrl_ + "\n");
  EXPECT_TRUE(Slurp(dir_.File("installed.msi")) == package) << "the installer got another package";
  for (const std::string& shortcut : {DesktopShortcut(), MenuShortcut()}) {
    EXPECT_EQ(Slurp(shortcut), "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=/opt/norv/Norv_Zederid " +
                                   base_ + "/norv\n");
    EXPECT_EQ(testsupport::RunProgram({"desktop-file-validate", shortcut}), 0) << shortcut;
  }
  EXPECT_FALSE(std::filesystem::exists(launcher_));

  // The client the installer started shows the service's page in the whole
  // client area of its meeting window.
  std::string meeting;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (meeting.empty() && std::chrono::steady_clock::now() < deadline) {
    meeting = Xdotool({"search", "--onlyvisible", "--class", "^Zederid window$"});
    if (meeting.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(meeting.empty()) << Slurp(dir_.File("client.txt"));
  Geometry g;
  const auto shown = ShotWhen([&](const testsupport::RootScreenshot& shot) {
    g = GeometryOf(meeting);
    return g.w > 100 && g.h > 100 && testsupport::NearRgb(shot.At(g.x + 4, g.y + 4), kPageColour) &&
           testsupport::NearRgb(shot.At(g.x + g.w - 5, g.y + g.h - 5), kPageColour) &&
           testsupport::NearRgb(shot.At(g.x + g.w / 2, g.y + g.h / 2), kPageColour) &&
           testsupport::NearRgb(shot.At(g.x + 4, g.y + g.h - 5), kPageColour) &&
           testsupport::NearRgb(shot.At(g.x + g.w - 5, g.y + 4), kPageColour);
  });
  EXPECT_TRUE(shown.has_value()) << Slurp(dir_.File("client.txt")) << "\n"
                                 << folders_.LogOf(std::atoi(Slurp(dir_.File("client.pid")).c_str()));
}

// Neither the package the reply names nor the default one verifies: nothing
// is installed, and the browser is sent to the default package's address.
TEST_F(LauncherEndToEndTest, TamperedPackagesInstallNothingAndOpenTheAddress) {
  WriteFile(files_.File("downloads/first.msi"), "the first package");
  WriteFile(files_.File("downloads/first.msi.sig"), key_.Sign("another first package"));
  Serve(R"({"code":200,"launch_url":")" + launchUrl_ + R"(","installer_paths":{"win":")" + base_ +
            R"(/downloads/first.msi"}})",
        "the default package", "another default package");
  auto launcher = StartLauncher();
  ASSERT_TRUE(launcher->ok());
  const auto status = launcher->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status.has_value()) << Slurp(dir_.File("launcher.txt"));
  EXPECT_EQ(*status, 1);
  // The browser is started and left to itself: its line may come after the
  // launcher has ended.
  testsupport::Eventually([&] {
    const std::string opened = Slurp(dir_.File("opened"));
    return !opened.empty() && opened.back() == '\n';
  });
  EXPECT_EQ(Slurp(dir_.File("opened")), base_ + "/downloads/Norv_Zederid.msi\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("installs")));
  EXPECT_EQ(Slurp(DesktopShortcut()), kShortcut);
  EXPECT_EQ(Slurp(MenuShortcut()), kShortcut);
  EXPECT_FALSE(std::filesystem::exists(launcher_));
}

// Cancel while the package comes: no installer, the shortcuts as they were.
TEST_F(LauncherEndToEndTest, CancelMidDownloadInstallsNothing) {
  const std::string package = Package(2);
  Serve(R"({"code":200,"launch_url":")" + launchUrl_ + R"("})", package, package);
  auto launcher = StartLauncher();
  ASSERT_TRUE(launcher->ok());
  const Geometry g = WatchTheDownload();
  ASSERT_GT(g.w, 0);
  xvfb_.Run({"xdotool", "mousemove", std::to_string(g.x + kCancelX), std::to_string(g.y + kCancelY), "click", "1"});
  const auto status = launcher->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status.has_value()) << Slurp(dir_.File("launcher.txt"));
  EXPECT_EQ(*status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("installs")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("opened")));
  EXPECT_EQ(Slurp(DesktopShortcut()), kShortcut);
  EXPECT_EQ(Slurp(MenuShortcut()), kShortcut);
  EXPECT_FALSE(std::filesystem::exists(launcher_));
}

// Ended by a signal while the package comes, or while the user reads why
// the installation failed: the launcher ends as after Cancel, and its
// package does not stay behind in the private folder.
enum class LauncherState { kDownloading, kShowingInstallError };

struct EndSignalCase {
  const char* name;
  int signal;
  LauncherState state;
};
void PrintTo(const EndSignalCase& c, std::ostream* os) { *os << c.name; }

class LauncherEndedBySignalTest : public LauncherEndToEndTest, public ::testing::WithParamInterface<EndSignalCase> {
 protected:
  // What the launcher's runs left in the private temporary folder.
  std::vector<std::string> LeftInTempFolder() const {
    std::vector<std::string> left;
    const std::string folder = folders_.runtime() + "/norv-zederid";
    if (!std::filesystem::is_directory(folder)) return left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      left.push_back(entry.path().string());
    return left;
  }
};

TEST_P(LauncherEndedBySignalTest, EndsAsCancelledAndLeavesNoPackage) {
  const EndSignalCase& c = GetParam();
  const std::string package = Package(3);
  Serve(R"({"code":200,"launch_url":")" + launchUrl_ + R"("})", package, package);
  if (c.state == LauncherState::kShowingInstallError) {
    // Fails for good (not 1603, which is tried again where the user sees it).
    WriteFile(dir_.File("installer"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + dir_.File("installs") + "\nexit 3\n",
              true);
  }
  auto launcher = StartLauncher();
  ASSERT_TRUE(launcher->ok());
  if (c.state == LauncherState::kDownloading) {
    ASSERT_GT(WatchTheDownload().w, 0);
    ASSERT_FALSE(LeftInTempFolder().empty()) << "the download went elsewhere";
  } else {
    std::string box;
    xvfb_.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Error$"}, &box);
    ASSERT_FALSE(box.empty()) << Slurp(dir_.File("launcher.txt"));
    ASSERT_TRUE(std::filesystem::exists(dir_.File("installs")));
  }
  ASSERT_EQ(::kill(launcher->pid(), c.signal), 0);
  const auto status = launcher->Wait(testsupport::kHangLimit);
  ASSERT_TRUE(status.has_value()) << Slurp(dir_.File("launcher.txt"));
  EXPECT_EQ(*status, 1) << Slurp(dir_.File("launcher.txt"));
  EXPECT_EQ(LeftInTempFolder(), std::vector<std::string>());
  if (c.state == LauncherState::kDownloading) {
    EXPECT_FALSE(std::filesystem::exists(dir_.File("installs")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("opened")));
  EXPECT_EQ(Slurp(DesktopShortcut()), kShortcut);
  EXPECT_EQ(Slurp(MenuShortcut()), kShortcut);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LauncherEndedBySignalTest,
    ::testing::Values(EndSignalCase{"TermMidDownload", SIGTERM, LauncherState::kDownloading},
                      EndSignalCase{"InterruptMidDownload", SIGINT, LauncherState::kDownloading},
                      EndSignalCase{"HangUpMidDownload", SIGHUP, LauncherState::kDownloading},
                      EndSignalCase{"TermWhileTheInstallErrorShows", SIGTERM, LauncherState::kShowingInstallError}),
    [](const ::testing::TestParamInfo<EndSignalCase>& info) { return std::string(info.param.name); });

}  // namespace
