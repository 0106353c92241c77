// The launcher's worker against real HTTPS servers (nginx serving files, and
// a server that can hold its answers), a recording installer with scripted
// exit codes, and a private home with desktop entries.

#include "launchers/starter/LauncherWorker.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "launchers/starter/ByteSize.h"
#include "launchers/starter/DesktopShortcuts.h"
#include "launchers/starter/InstallError.h"
#include "net/UrlMoniker.h"
#include "platform/ScopedEnv.h"
#include "platform/Shell.h"
#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "support/HttpsTestServer.h"
#include "support/NginxFixture.h"
#include "support/SmallDisk.h"
#include "support/StallingHttpsServer.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"
#include "support/WaitableList.h"

namespace {
std::mutex g_runLockPauseMutex;
// Run once by the next lock taken on a run lock file, with that file's path,
// before the lock is taken: what another run does in between.
std::function<void(const std::string&)> g_runLockPause;
}  // namespace

// Stands in for the C library's, so a test can act between a run's opening of
// its run lock file and its lock on it; the real one then locks.
extern "C" int flock(int fd, int operation) {
  std::function<void(const std::string&)> pause;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_runLockPauseMutex);
    if (g_runLockPause) {
      char name[4096];
      const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
      if (length > 0) path.assign(name, static_cast<size_t>(length));
      if (path.find("/starter-run-") != std::string::npos) pause = std::exchange(g_runLockPause, nullptr);
    }
  }
  if (pause) pause(path);
  using Real = int (*)(int, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

namespace {

using namespace launcher;

std::string Slurp(const std::string& path) { return testsupport::ReadFile(path); }

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// What the worker did to its window, in order.
class RecordingWindow final : public ILauncherWindow {
 public:
  void Post(unsigned message, long wParam, long lParam) override {
    Add("post " + std::to_string(message - kWmUser) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
  }
  void Send(unsigned message) override { Add("send " + std::to_string(message - kWmUser)); }
  void SetBannerText(const std::string& text) override { Add("banner " + text); }
  void StartTimer(int id, int periodMs) override { Add("timer " + std::to_string(id) + " " + std::to_string(periodMs)); }
  void StopTimer(int id) override { Add("stop " + std::to_string(id)); }
  std::vector<std::string> events() const { return events_.Items(); }

 private:
  void Add(std::string event) { events_.Add(std::move(event)); }
  testsupport::WaitableList<std::string> events_;
};

const std::vector<std::string> kDownloadEvents{"timer 1 250", "banner Downloading Norv...", "send 10"};

class LauncherWorkerTest : public ::testing::Test {
 protected:
  LauncherWorkerTest() {
    env_.Set("HOME", home_.path());
    env_.Set("XDG_CONFIG_HOME", home_.path() + "/.config");
    env_.Set("XDG_DATA_HOME", home_.path() + "/.local/share");
    env_.Set("XDG_RUNTIME_DIR", runtime_.path());
    leaf_ = ca_.Issue("localhost");
    // The installer records its arguments and exits with the next scripted code.
    WriteFile(Installer(),
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + tools_.File("installs") + "\n"
              "code=$(head -n 1 " + tools_.File("codes") + ")\nsed -i 1d " + tools_.File("codes") + "\n"
              "exit ${code:-0}\n",
              0755);
    WriteFile(tools_.File("codes"), "");
    previousSpawner_ = plat::shell::SetSpawner([this](const std::vector<std::string>& argv) {
      opened_.push_back(argv);
      return browserStarts_ ? pid_t{4242} : pid_t{-1};
    });
  }
  ~LauncherWorkerTest() override { plat::shell::SetSpawner(previousSpawner_); }

  std::string Installer() const { return tools_.File("installer"); }

  // A package and its detached signature under the served files.
  void Package(const std::string& path, const std::string& bytes, bool signedWell = true) {
    WriteFile(files_.File(path), bytes);
    WriteFile(files_.File(path) + ".sig", key_.Sign(signedWell ? bytes : bytes + "x"));
  }
  void Reply(const std::string& json) { WriteFile(files_.File("json/getLaunchUrl"), json); }

  LauncherSettings Settings(const std::string& base) const {
    LauncherSettings settings;
    settings.production = base;
    settings.integration = base + "/intg";
    settings.updater.domains = {"localhost"};
    settings.updater.caFile = ca_.caPath();
    settings.updater.releaseKey = key_.PublicPem();
    settings.updater.installer = Installer();
    return settings;
  }
  std::string Base() const { return "https://localhost:" + std::to_string(nginx_->port()); }

  void StartNginx() {
    nginx_ = std::make_unique<testsupport::NginxFixture>(
        testsupport::NginxFixture::Files{files_.path(), leaf_.certPath, leaf_.keyPath});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
  }

  std::vector<std::string> Installs() const {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(tools_.File("installs")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The launcher started once, its package held at the server, and again
  // once the first run has asked for it: how each ended.
  struct TwoStarts {
    bool asked = false;
    int firstResult = -1;
    bool secondEnded = false;
    int secondResult = -1;
    std::vector<std::string> secondEvents;
  };
  TwoStarts StartTwiceWhileTheFirstDownloads(const std::string& launcher) {
    testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
    EXPECT_TRUE(server.ok()) << server.error();
    const std::string base = "https://localhost:" + std::to_string(server.port());
    server.SetBody("/downloads/Norv_Zederid.msi", "default package");
    server.SetBody("/downloads/Norv_Zederid.msi.sig", key_.Sign("default package"));
    server.Hold();
    TwoStarts out;
    LauncherWorker first(Settings(base), launcher, window_);
    std::thread firstRun([&] { out.firstResult = first.WorkerThread(); });
    testsupport::HttpsTestServer::Request request;
    out.asked = server.WaitForRequest(request, testsupport::kHangLimit);
    RecordingWindow secondWindow;
    LauncherWorker second(Settings(base), launcher, secondWindow);
    std::promise<int> secondResult;
    std::thread secondRun([&] { secondResult.set_value(second.WorkerThread()); });
    auto secondEnd = secondResult.get_future();
    out.secondEnded = secondEnd.wait_for(testsupport::kHangLimit) == std::future_status::ready;
    server.Release();
    firstRun.join();
    secondRun.join();
    out.secondResult = secondEnd.get();
    out.secondEvents = secondWindow.events();
    return out;
  }

  platformtest::ScopedEnv env_;
  testsupport::TempDir home_;
  testsupport::TempDir runtime_;
  testsupport::TempDir tools_;
  testsupport::TempDir files_;
  testsupport::TestCa ca_;
  testsupport::TestCa::Leaf leaf_;
  testsupport::TestSigningKey key_;
  std::unique_ptr<testsupport::NginxFixture> nginx_;
  RecordingWindow window_;
  plat::shell::Spawner previousSpawner_;
  std::vector<std::vector<std::string>> opened_;
  bool browserStarts_ = true;
};

// The name also says what other users may not see of it: the token, masked
// byte for byte in the name the process shows (ps).
TEST_F(LauncherWorkerTest, TheFileNameGivesTokenAndEnvironment) {
  LauncherSettings settings;
  settings.production = "https://prod.example.com";
  settings.main = "https://main.example.com";
  settings.integration = "https://intg.example.com";
  struct Case {
    const char* path;
    bool found;
    const char* token;
    const char* base;
    const char* hidden;  // nullptr: the path as it is
  } cases[] = {
      {"/home/u/Downloads/Meet_ab12cd", true, "ab12cd", "https://prod.example.com", "/home/u/Downloads/Meet_******"},
      {"/home/u/Downloads/Meet_ab12cd.exe", true, "ab12cd", "https://prod.example.com",
       "/home/u/Downloads/Meet_******.exe"},
      {"/x/Meet_ab12cd_INTG", true, "ab12cd", "https://intg.example.com", "/x/Meet_******_INTG"},
      {"/x/Meet_ab12cd_main", true, "ab12cd", "https://main.example.com", "/x/Meet_******_main"},
      {"/x/Meet_ab12cd_test", true, "ab12cd", "https://prod.example.com", "/x/Meet_******_test"},
      // A known environment without an address falls back to production.
      {"/x/Meet_ab12cd_pprd", true, "ab12cd", "https://prod.example.com", "/x/Meet_******_pprd"},
      {"/x/Meet_Launcher", false, "", "https://prod.example.com", nullptr},
      {"/x/Meet_launcher_intg", false, "", "https://intg.example.com", nullptr},
      {"/x/Meet", false, "", "https://prod.example.com", nullptr},
      {"/x/Meet_", false, "", "https://prod.example.com", nullptr},
      // An environment without a token before it: the plain launcher.
      {"/x/Meet__intg", false, "", "https://intg.example.com", nullptr},
      {"/x/Meet__", false, "", "https://prod.example.com", nullptr},
      // The program under its built name is the plain launcher; a renamed
      // one carries its token whatever comes before the first "_".
      {"/opt/norv/PC_Starter", false, "", "https://prod.example.com", nullptr},
      {"/x/pc_starter", false, "", "https://prod.example.com", nullptr},
      {"/x/Other_ab12cd_intg", true, "ab12cd", "https://intg.example.com", "/x/Other_******_intg"},
      // Only the file name counts: a folder's "_" is no token's.
      {"/a_b/Meet_x", true, "x", "https://prod.example.com", "/a_b/Meet_*"},
      {"Meet_ab12cd", true, "ab12cd", "https://prod.example.com", "Meet_******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LauncherWorker worker(settings, c.path, window_);
    std::string token = "stale";
    std::string base;
    EXPECT_EQ(worker.ParseModuleName(token, base), c.found);
    if (c.found || std::string(c.token).empty()) {
      if (c.found) { EXPECT_EQ(token, c.token); }
    }
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(LauncherWorker::HideToken(c.path), c.hidden ? c.hidden : c.path);
  }
}

TEST_F(LauncherWorkerTest, TheServicesReplyGivesTheResultAndTheAddresses) {
  StartNginx();
  const std::string padding(5000, 'p');  // a reply far past one read buffer
  struct Case {
    std::string reply;
    int result;
    std::string launchUrl;
    std::string installerUrl;
  } cases[] = {
      {R"({"code":200,"launch_url":"https://localhost/m/1","installer_paths":{"win":"https://localhost/p.msi"}})", 0,
       "https://localhost/m/1", "https://localhost/p.msi"},
      {R"({"Code":200,"LAUNCH_URL":"L","Installer_Paths":{"win":"U"}})", 0, "L", "U"},
      {R"({"code":200,"launch_url":"L","installer_paths":{"mac":"M","win":"U"}})", 0, "L", ""},
      {R"({"code":200,"launch_url":"L","installer_paths":{"WIN":"U"}})", 0, "L", ""},
      {R"({"code":200,"launch_url":"L"})", 0, "L", ""},
      {R"({"code":404,"launch_url":"L","installer_paths":{"win":"U"}})", 5, "L", ""},
      {R"({"code":200,"launch_url":"L","installer_paths":["U"]})", 6, "L", ""},
      {R"({"launch_url":"L"})", 4, "", ""},
      {R"({"code":"200","launch_url":"L"})", 4, "", ""},
      {R"({"code":200,"launch_url":7})", 0, "", ""},
      {"{}", 3, "", ""},
      {"[]", 3, "", ""},
      {"not json", 3, "", ""},
      {"", 2, "", ""},
      {R"({"code":200,"message":")" + padding + R"(","launch_url":"L"})", 0, "L", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    Reply(c.reply);
    LauncherWorker worker(Settings(Base()), "/x/Meet_ab12cd", window_);
    std::string launchUrl;
    std::string installerUrl;
    EXPECT_EQ(worker.QueryLaunchUrl("ab12cd", Base(), launchUrl, installerUrl), c.result);
    EXPECT_EQ(launchUrl, c.launchUrl);
    EXPECT_EQ(installerUrl, c.installerUrl);
  }

  std::filesystem::remove(files_.File("json/getLaunchUrl"));
  LauncherWorker worker(Settings(Base()), "/x/Meet_ab12cd", window_);
  std::string launchUrl;
  std::string installerUrl;
  EXPECT_EQ(worker.QueryLaunchUrl("ab12cd", Base(), launchUrl, installerUrl), -1);
  EXPECT_EQ(worker.LastError(), kNameNotResolved);
}

TEST_F(LauncherWorkerTest, ProgressAndErrorTexts) {
  struct Progress {
    std::uint64_t done;
    std::uint64_t total;
    const char* text;
    int percent;
  } progress[] = {
      {1536, 4096, "Downloaded 1.50 KB of 4.00 KB", 37},
      {0, 4096, "Downloaded 0 bytes of 4.00 KB", 0},
      {4096, 4096, "Downloaded 4.00 KB of 4.00 KB", 100},
      {1536, 0, "Downloaded 1.50 KB (total size unknown)", -1},
      {12636, 1048576, "Downloaded 12.3 KB of 1.00 MB", 1},
      // A server may announce any size; the text must not wrap.
      {1024, 1ull << 60, "Downloaded 1.00 KB of 1024 PB", 0},
  };
  for (const Progress& p : progress) {
    std::string text;
    int percent = 0;
    CURLMon::FormatProgress(p.done, p.total, text, percent);
    EXPECT_EQ(text, p.text);
    EXPECT_EQ(percent, p.percent);
  }
  for (const auto& [bytes, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1.00 KB"}, {2047, "1.99 KB"}, {126976, "124 KB"},
           {1023999, "999 KB"}, {1024000, "0.97 MB"}, {5368709120ull, "5.00 GB"},
           // Sizes a server may announce beyond 2^57 bytes, where bytes * 100 wraps.
           {1ull << 57, "128 PB"}, {1ull << 60, "1024 PB"}, {~0ull, "16383 PB"}}) {
    EXPECT_EQ(StrFormatByteSize(bytes), text) << bytes;
  }
  EXPECT_EQ(InstallErrorText(1619, true),
            "Installation failed.\r\nThis installation package could not be opened. Verify that the package exists "
            "and that you can access it.");
  EXPECT_EQ(InstallErrorDetail(0, true), "Unknown error");
  EXPECT_EQ(InstallErrorDetail(1619, false), "Internal error");
  EXPECT_EQ(InstallErrorDetail(2, true), "No such file or directory");
  EXPECT_EQ(InstallErrorDetail(987654, true), "Unknown error");
  // An installer's exit status is no errno: 1 is not "Operation not permitted".
  for (int status : {1, 2, 5, 255}) {
    EXPECT_EQ(InstallErrorText(InstallerCode(status), true),
              "Installation failed.\r\nThe installer ended with exit status " + std::to_string(status) + ".");
  }
  EXPECT_EQ(InstallerCode(0), 0);
  EXPECT_EQ(InstallerCode(67), kInstallFailure);
}

// Writes the client's two shortcuts as its package would.
void WriteShortcuts(const std::string& home) {
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=/opt/norv/Norv_Zederid %u\nIcon=norv\nActions=Tray;\n"
      "Categories=Network;\n\n[Desktop Action Tray]\nName=Tray\nExec=/opt/norv/Norv_Zederid -tray\n";
  WriteFile(home + "/Desktop/Norv Zederid.desktop", entry, 0750);
  WriteFile(home + "/.local/share/applications/Norv Zederid/Norv Zederid.desktop", entry, 0644);
}

TEST_F(LauncherWorkerTest, ATokenRunInstallsTheServicesPackageWithItsLaunchUrl) {
  StartNginx();
  WriteShortcuts(home_.path());
  Package("pkg/custom.msi", "custom package");
  Package("downloads/Norv_Zederid.msi", "default package");
  Reply(R"({"code":200,"launch_url":"https://localhost/meet/7?x=1 2","installer_paths":{"win":")" + Base() +
        R"(/pkg/custom.msi"}})");
  const std::string launcher = tools_.Write("Meet_ab12cd", "launcher");
  {
    LauncherWorker worker(Settings(Base()), launcher, window_);
    EXPECT_EQ(worker.WorkerThread(), 1);
    ASSERT_EQ(Installs().size(), 1u);
    const std::string install = Installs()[0];
    const std::string package = install.substr(0, install.find(' '));
    EXPECT_EQ(install, package + " /qn LAUNCH_URL=https://localhost/meet/7?x=1%202");
    // The package, from a folder only this user may enter.
    EXPECT_EQ(std::filesystem::path(package).filename(), "~NorvInstall.msi");
    EXPECT_EQ(Slurp(package), "custom package");
    struct stat folder {};
    ASSERT_EQ(::stat(std::filesystem::path(package).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    std::vector<std::string> expected = kDownloadEvents;
    expected.insert(expected.end(), {"stop 1", "post 8 0 0"});
    EXPECT_EQ(window_.events(), expected);
    worker.DeleteSelf();
  }
  EXPECT_FALSE(std::filesystem::exists(launcher));

  const std::string desktop = Slurp(home_.path() + "/Desktop/Norv Zederid.desktop");
  EXPECT_EQ(desktop,
            "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=/opt/norv/Norv_Zederid " + Base() +
                "/norv\nIcon=norv\nActions=Tray;\nCategories=Network;\n\n[Desktop Action Tray]\nName=Tray\n"
                "Exec=/opt/norv/Norv_Zederid -tray\n");
  struct stat entry {};
  ASSERT_EQ(::stat((home_.path() + "/Desktop/Norv Zederid.desktop").c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0750u);
  EXPECT_EQ(Slurp(home_.path() + "/.local/share/applications/Norv Zederid/Norv Zederid.desktop"), desktop);
  EXPECT_EQ(testsupport::RunProgram({"desktop-file-validate", home_.path() + "/Desktop/Norv Zederid.desktop"}), 0);
}

TEST_F(LauncherWorkerTest, InstallerCodesDecideTheOutcome) {
  StartNginx();
  Package("downloads/Norv_Zederid.msi", "default package");
  struct Case {
    const char* codes;
    int result;
    std::vector<std::string> switches;
    std::string error;  // the posted failure, if any
  } cases[] = {
      {"0\n", 1, {"/qn"}, ""},
      // Exit statuses carry the installation codes' low bytes: 67 is 1603.
      {"67\n0\n", 1, {"/qn", "/qb"}, ""},
      // The retry's failure is the run's (the original counted it a success).
      {"67\n82\n", 0, {"/qn", "/qb"}, "post 7 1618 1"},
      {"83\n", 0, {"/qn"}, "post 7 1619 1"},
      {"67\n83\n", 0, {"/qn", "/qb"}, "post 7 1619 1"},
      // Any other status is the installer's own, never a system error number.
      {"5\n", 0, {"/qn"}, "post 7 " + std::to_string(kInstallerStatus + 5) + " 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes);
    WriteFile(tools_.File("codes"), c.codes);
    WriteFile(tools_.File("installs"), "");
    RecordingWindow window;
    LauncherWorker worker(Settings(Base()), "/x/Meet", window);
    EXPECT_EQ(worker.WorkerThread(), c.result);
    std::vector<std::string> switches;
    for (const std::string& line : Installs()) {
      switches.push_back(line.substr(line.find(' ') + 1, 3));
      EXPECT_EQ(line.substr(line.find(' ') + 4), " LAUNCH_URL=");  // no token, no query: no launch URL
    }
    EXPECT_EQ(switches, c.switches);
    const auto events = window.events();
    EXPECT_EQ(events.back(), c.error.empty() ? "post 8 0 0" : c.error);
  }

  // No installer configured: it cannot be started, and the user is told.
  LauncherSettings none = Settings(Base());
  none.updater.installer.clear();
  RecordingWindow window;
  LauncherWorker worker(none, "/x/Meet", window);
  EXPECT_EQ(worker.WorkerThread(), 0);
  EXPECT_EQ(window.events().back(), "post 7 " + std::to_string(ENOENT) + " 1");
}

// An installer named by a bare name, in a launcher started from the folder
// it was downloaded to, where a file of that name may lie as well (PATH with
// a stray ':' names that folder too): the installer of PATH's folders runs.
TEST_F(LauncherWorkerTest, AnInstallerNamedByABareNameIsLookedUpInPathNotInTheCurrentFolder) {
  const std::string bin = tools_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(Installer(), bin + "/norv-install-package");
  const std::string downloads = home_.path() + "/Downloads";
  WriteFile(downloads + "/norv-install-package", "#!/bin/sh\ntouch " + tools_.File("decoy ran") + "\n", 0755);
  const std::filesystem::path oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(downloads);
  env_.Set("PATH", ":" + bin + ":/usr/bin:/bin");
  LauncherSettings settings = Settings("https://localhost");
  settings.updater.installer = "norv-install-package";
  LauncherWorker worker(settings, "/x/Meet", window_);
  const int result = worker.RunInstaller("/pkg/~NorvInstall.msi", "https://localhost/m");
  std::filesystem::current_path(oldCwd);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Installs(), std::vector<std::string>{"/pkg/~NorvInstall.msi /qn LAUNCH_URL=https://localhost/m"});
  EXPECT_FALSE(std::filesystem::exists(tools_.File("decoy ran")));
}

// The user cancels while the quiet install runs, which then fails: no
// second install starts behind the user's back, and the failure is told.
TEST_F(LauncherWorkerTest, ACancelDuringTheInstallStartsNoRetry) {
  StartNginx();
  Package("downloads/Norv_Zederid.msi", "default package");
  const std::string gate = tools_.File("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The quiet install waits at the gate, then fails; a retry would pass.
  WriteFile(Installer(),
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + tools_.File("installs") + "\n"
            "if [ \"$2\" = /qn ]; then read line < " + gate + "; exit 67; fi\nexit 0\n",
            0755);
  LauncherWorker worker(Settings(Base()), "/x/Meet", window_);
  int result = -1;
  std::thread run([&] { result = worker.WorkerThread(); });
  // The gate opens for writing once the installer waits at it.
  int gateFd = -1;
  const auto giveUp = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while ((gateFd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the bound only ends a hung test
  const bool installing = gateFd >= 0;
  worker.UrlMon().Cancel();
  if (!installing) gateFd = ::open(gate.c_str(), O_RDWR);  // lets a late installer through
  EXPECT_EQ(::write(gateFd, "go\n", 3), 3);
  ::close(gateFd);
  run.join();
  ASSERT_TRUE(installing);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(Installs().size(), 1u);
  EXPECT_EQ(Installs()[0].substr(Installs()[0].find(' ') + 1, 3), "/qn");
  EXPECT_EQ(window_.events().back(), "post 7 1603 1");
}

TEST_F(LauncherWorkerTest, PackagesFromElsewhereOrUnsignedGiveWayToTheDefault) {
  StartNginx();
  Package("downloads/Norv_Zederid.msi", "default package");
  Package("pkg/bad.msi", "tampered", false);
  Package("pkg/good.msi", "good");
  for (const std::string& installerUrl : std::vector<std::string>{Base() + "/pkg/bad.msi", "http://localhost:" + std::to_string(nginx_->port()) + "/pkg/good.msi",
        std::string("https://elsewhere.example.org/pkg/good.msi"), Base() + "/pkg/missing.msi"}) {
    SCOPED_TRACE(installerUrl);
    Reply(R"({"code":200,"launch_url":"https://evil.example.org/x","installer_paths":{"win":")" + installerUrl +
          R"("}})");
    WriteFile(tools_.File("installs"), "");
    RecordingWindow window;
    LauncherWorker worker(Settings(Base()), "/x/Meet_tok", window);
    EXPECT_EQ(worker.WorkerThread(), 1);
    ASSERT_EQ(Installs().size(), 1u);
    const std::string package = Installs()[0].substr(0, Installs()[0].find(' '));
    EXPECT_EQ(Slurp(package), "default package");
    // A launch URL of a foreign host is not handed on.
    EXPECT_EQ(Installs()[0], package + " /qn LAUNCH_URL=");
  }
}

TEST_F(LauncherWorkerTest, WithNoPackageTheDownloadPageOpensInTheBrowser) {
  StartNginx();
  LauncherWorker worker(Settings(Base()), "/x/Meet", window_);
  EXPECT_EQ(worker.WorkerThread(), 0);
  EXPECT_TRUE(Installs().empty());
  EXPECT_EQ(opened_, (std::vector<std::vector<std::string>>{{"xdg-open", Base() + "/downloads/Norv_Zederid.msi"}}));
  EXPECT_EQ(window_.events(), (std::vector<std::string>{"timer 1 250", "banner Downloading Norv...", "send 10", "stop 1"}));

  browserStarts_ = false;
  RecordingWindow window;
  LauncherWorker again(Settings(Base()), "/x/Meet", window);
  EXPECT_EQ(again.WorkerThread(), 0);
  EXPECT_EQ(window.events().back(), "post 7 " + std::to_string(kNameNotResolved) + " 1");
}

// With no browser to fall back on, the user reads why the package was not
// had: a package that fails its signature is not a server that could not be
// found, and neither is an address the service answers with an error.
TEST_F(LauncherWorkerTest, ADownloadThatFailsTellsWhy) {
  StartNginx();
  browserStarts_ = false;
  Package("downloads/Norv_Zederid.msi", "tampered", false);
  {
    RecordingWindow window;
    LauncherWorker worker(Settings(Base()), "/x/Meet", window);
    EXPECT_EQ(worker.WorkerThread(), 0);
    EXPECT_EQ(window.events().back(), "post 7 " + std::to_string(kPackageNotSigned) + " 1");
  }
  EXPECT_EQ(InstallErrorText(kPackageNotSigned, true),
            "Installation failed.\r\nThe downloaded package is not signed by the release key");
  std::filesystem::remove(files_.File("downloads/Norv_Zederid.msi"));
  {
    RecordingWindow window;
    LauncherWorker worker(Settings(Base()), "/x/Meet", window);
    EXPECT_EQ(worker.WorkerThread(), 0);
    EXPECT_EQ(window.events().back(), "post 7 " + std::to_string(kNameNotResolved) + " 1");
  }
  EXPECT_EQ(InstallErrorText(kNameNotResolved, true),
            "Installation failed.\r\nThe installation package could not be downloaded from the service");
  EXPECT_TRUE(Installs().empty());
}

// The server stops sending in the middle of the package: the user is told
// the download timed out, the log says it stalled and after how many bytes,
// and no part of the package is kept.
TEST_F(LauncherWorkerTest, AStalledDownloadIsReportedAsATimeOut) {
  const long receiveTimeout = urlmon::GetOption(urlmon::RECEIVE_TIMEOUT);
  ASSERT_TRUE(urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, 1000));  // a second without a byte ends it
  testsupport::StallingHttpsServer server(leaf_.certPath, leaf_.keyPath, 300000, std::string(4321, 'p'));
  ASSERT_TRUE(server.ok()) << server.error();
  browserStarts_ = false;
  RecordingWindow window;
  LauncherWorker worker(Settings("https://localhost:" + std::to_string(server.port())), "/x/Meet", window);
  EXPECT_EQ(worker.WorkerThread(), 0);
  urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, receiveTimeout);
  EXPECT_EQ(server.Request().rfind("GET /downloads/Norv_Zederid.msi HTTP/1.1\r\n", 0), 0u)
      << server.Request();
  EXPECT_EQ(window.events().back(), "post 7 " + std::to_string(kTimedOut) + " 1");
  EXPECT_EQ(InstallErrorText(kTimedOut, true), "Installation failed.\r\nThe operation timed out");
  EXPECT_EQ(worker.UrlMon().ErrorText(), "the download stalled (timed out) after 4321 bytes");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_.path()))
    if (entry.is_regular_file() && entry.path().string().find(".msi") != std::string::npos)
      left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(Installs().empty());
}

// The temporary folder has no room for the package (a small runtime folder
// is common): the user is told so, not that the server could not be found,
// and no part of the package stays behind.
TEST_F(LauncherWorkerTest, APackageThatFindsTheDiskFullIsReportedAsAFullDisk) {
  StartNginx();
  Package("downloads/Norv_Zederid.msi", std::string(300000, 'p'));
  browserStarts_ = false;
  const testsupport::SmallDiskOutcome outcome =
      testsupport::RunOnFullDisk(runtime_.path(), [&](std::string& report) {
        RecordingWindow window;
        int result = -1;
        {
          LauncherWorker worker(Settings(Base()), "/x/Meet", window);
          result = worker.WorkerThread();
        }
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_.path()))
          if (!entry.is_directory() && entry.path().filename() != "filler") left.push_back(entry.path());
        const std::vector<std::string> events = window.events();
        const std::string last = events.empty() ? std::string() : events.back();
        report = "result " + std::to_string(result) + ", last event \"" + last + "\", installs " +
                 std::to_string(Installs().size()) + ", files left " + std::to_string(left.size()) +
                 ", browser asked " + std::to_string(opened_.size());
        return result == 0 && last == "post 7 " + std::to_string(ENOSPC) + " 1" && Installs().empty() &&
               left.empty() &&
               opened_ == std::vector<std::vector<std::string>>{
                              {"xdg-open", Base() + "/downloads/Norv_Zederid.msi"}};
      });
  if (!outcome.ran) GTEST_SKIP() << "no mount namespace here: " << outcome.why;
  EXPECT_TRUE(outcome.passed) << outcome.why;
  EXPECT_EQ(InstallErrorText(ENOSPC, true), "Installation failed.\r\nNo space left on device");
}

// Not even the package's folder can be made in the temporary folder (no
// room for one more file there): the user hears that the disk is full, not
// that access was denied, and the download page opens instead.
TEST_F(LauncherWorkerTest, APackageFolderThatCannotBeMadeIsReportedWithItsReason) {
  StartNginx();
  Package("downloads/Norv_Zederid.msi", "package");
  browserStarts_ = false;
  // One more folder fits: the private folder inside the runtime folder.
  const testsupport::SmallDiskOutcome outcome = testsupport::RunOnFullDisk(
      runtime_.path(),
      [&](std::string& report) {
        RecordingWindow window;
        int result = -1;
        {
          LauncherWorker worker(Settings(Base()), "/x/Meet", window);
          result = worker.WorkerThread();
        }
        const std::vector<std::string> events = window.events();
        const std::string last = events.empty() ? std::string() : events.back();
        report = "result " + std::to_string(result) + ", last event \"" + last + "\", installs " +
                 std::to_string(Installs().size()) + ", browser asked " + std::to_string(opened_.size());
        return result == 0 && last == "post 7 " + std::to_string(ENOSPC) + " 1" && Installs().empty() &&
               opened_ == std::vector<std::vector<std::string>>{
                              {"xdg-open", Base() + "/downloads/Norv_Zederid.msi"}};
      },
      1);
  if (!outcome.ran) GTEST_SKIP() << "no mount namespace here: " << outcome.why;
  EXPECT_TRUE(outcome.passed) << outcome.why;
}

TEST_F(LauncherWorkerTest, AChunkedDownloadReportsAnUnknownSize) {
  StartNginx();
  const std::string bytes(300000, 'b');
  Package("downloads/Norv_Zederid.msi", bytes);
  LauncherWorker worker(Settings(Base() + "/chunked"), "/x/Meet", window_);
  std::string text;
  int percent = 0;
  EXPECT_EQ(worker.WorkerThread(), 1);
  ASSERT_EQ(Installs().size(), 1u);
  EXPECT_EQ(Slurp(Installs()[0].substr(0, Installs()[0].find(' '))), bytes);
  // Progress is read only while a download runs; afterwards the caller's
  // values stay.
  worker.UrlMon().GetProgress(text, percent);
  EXPECT_EQ(text, "");
  EXPECT_EQ(percent, 0);
}

TEST_F(LauncherWorkerTest, ShortcutsAreUpdatedOnlyWhenTheDesktopHasOne) {
  WriteShortcuts(home_.path());
  std::filesystem::remove(home_.path() + "/Desktop/Norv Zederid.desktop");
  LauncherWorker worker(Settings("https://localhost"), "/x/Meet", window_);
  EXPECT_EQ(worker.UpdateShortcuts("https://localhost"), -2);
  EXPECT_NE(Slurp(home_.path() + "/.local/share/applications/Norv Zederid/Norv Zederid.desktop").find("%u"),
            std::string::npos);

  // The first match by name; arguments that need it are quoted.
  WriteFile(home_.path() + "/Desktop/b Norv Zederid.desktop", "[Desktop Entry]\nExec=\"/opt/my apps/norv\" old\n");
  WriteFile(home_.path() + "/Desktop/a Norv Zederid.desktop", "[Desktop Entry]\r\nExec=\"/opt/my apps/norv\" old\r\n");
  EXPECT_EQ(FindShortcut(home_.path() + "/Desktop"), home_.path() + "/Desktop/a Norv Zederid.desktop");
  ASSERT_TRUE(SetShortcutArguments(home_.path() + "/Desktop/a Norv Zederid.desktop", "https://h/a b%$\"`\\"));
  EXPECT_EQ(Slurp(home_.path() + "/Desktop/a Norv Zederid.desktop"),
            "[Desktop Entry]\r\nExec=\"/opt/my apps/norv\" \"https://h/a b%%\\\\$\\\\\"\\\\`\\\\\\\\\"\r\n");
  WriteFile(tools_.File("noexec.desktop"), "[Desktop Entry]\nName=x\n");
  EXPECT_FALSE(SetShortcutArguments(tools_.File("noexec.desktop"), "x"));
  EXPECT_FALSE(SetShortcutArguments(tools_.File("absent.desktop"), "x"));
}

// A client installed under a home whose path holds a quote, $, a backslash
// and letters beyond ASCII: the entry's program, quoted as the entry's rules
// ask, is kept whole, and the desktop's own launcher starts it with the new
// argument exactly.
TEST_F(LauncherWorkerTest, AShortcutWhoseProgramPathNeedsQuotingStillStartsTheClient) {
  const std::string folder = home_.path() + "/Jö \"Q\" $x \\ dir";
  const std::string arguments = tools_.File("arguments");
  WriteFile(folder + "/Norv_Zederid",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments + ".part'\nmv '" + arguments + ".part' '" + arguments +
                "'\n",
            0755);
  // Exec quoting (\" \$ \\ inside quotes), then the value's own (\ as \\).
  const std::string program = "\"" + home_.path() + "/Jö \\\\\"Q\\\\\" \\\\$x \\\\\\\\ dir/Norv_Zederid\"";
  const std::string entry = home_.path() + "/Desktop/Norv Zederid.desktop";
  WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=" + program + " %u\n", 0750);
  ASSERT_EQ(testsupport::RunProgram({"desktop-file-validate", entry}), 0);

  const std::string argument = "https://h/a b%$\"`\\'x";
  ASSERT_TRUE(SetShortcutArguments(entry, argument));
  EXPECT_EQ(Slurp(entry), "[Desktop Entry]\nType=Application\nName=Norv Zederid\nExec=" + program +
                              " \"https://h/a b%%\\\\$\\\\\"\\\\`\\\\\\\\'x\"\n");
  EXPECT_EQ(testsupport::RunProgram({"desktop-file-validate", entry}), 0);
  ASSERT_EQ(testsupport::RunProgramWithin({"gio", "launch", entry}, testsupport::kHangLimit), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(arguments); }));
  EXPECT_EQ(Slurp(arguments), argument + "\n");
}

// The desktop folder as the desktop's own tools name it: xdg-user-dirs
// writes a folder's $, ` and \ escaped, as the shell reads them.
TEST_F(LauncherWorkerTest, ADesktopFolderWhoseNameTheShellEscapesHoldsTheShortcut) {
  const std::string desktop = home_.path() + "/Büro $x `y` \\ d";
  std::filesystem::create_directories(desktop);
  ASSERT_EQ(testsupport::RunProgram({"xdg-user-dirs-update", "--set", "DESKTOP", desktop}), 0);
  // The desktop's own reader agrees.
  ASSERT_EQ(testsupport::RunProgram({"sh", "-c", "test \"$(xdg-user-dir DESKTOP)\" = \"$1\"", "sh", desktop}), 0);
  EXPECT_EQ(DesktopFolder(), desktop);

  WriteShortcuts(home_.path());
  std::filesystem::rename(home_.path() + "/Desktop/Norv Zederid.desktop", desktop + "/Norv Zederid.desktop");
  LauncherWorker worker(Settings("https://localhost"), "/x/Meet_tok", window_);
  EXPECT_EQ(worker.UpdateShortcuts("https://localhost"), 0);
  EXPECT_NE(Slurp(desktop + "/Norv Zederid.desktop").find("Exec=/opt/norv/Norv_Zederid https://localhost/norv\n"),
            std::string::npos);
}

// A launcher started without a usable HOME (some service managers start
// programs so) finds its settings in the home the password database names;
// its shortcuts are looked for in that same home.
TEST_F(LauncherWorkerTest, WithoutAUsableHomeTheShortcutsAreStillUpdated) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  ASSERT_EQ(::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  const std::string userHome = found->pw_dir;

  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("relative/home")}) {
    SCOPED_TRACE(home ? "HOME=\"" + *home + "\"" : "HOME unset");
    env_.Set("HOME", home);
    env_.Set("XDG_DATA_HOME", std::nullopt);
    std::filesystem::remove(home_.path() + "/.config/user-dirs.dirs");
    // Only the folders' names: nothing is written in the real home.
    EXPECT_EQ(DesktopFolder(), userHome + "/Desktop");
    EXPECT_EQ(ProgramsFolder(), userHome + "/.local/share/applications");

    WriteShortcuts(home_.path());
    WriteFile(home_.path() + "/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"" + home_.path() + "/Desktop\"\n");
    env_.Set("XDG_DATA_HOME", home_.path() + "/.local/share");
    LauncherWorker worker(Settings("https://localhost"), "/x/Meet_tok", window_);
    EXPECT_EQ(worker.UpdateShortcuts("https://localhost"), 0);
    for (const std::string& shortcut :
         {home_.path() + "/Desktop/Norv Zederid.desktop",
          home_.path() + "/.local/share/applications/Norv Zederid/Norv Zederid.desktop"})
      EXPECT_NE(Slurp(shortcut).find("Exec=/opt/norv/Norv_Zederid https://localhost/norv\n"),
                std::string::npos)
          << shortcut;
  }
}

// The service's answer held back while the user cancels.
TEST_F(LauncherWorkerTest, ACancelDuringTheQueryEndsTheRunWithoutADownload) {
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string base = "https://localhost:" + std::to_string(server.port());
  server.SetBody("/json/getLaunchUrl", R"({"code":200,"launch_url":"https://localhost/m"})");
  server.Hold();
  LauncherWorker worker(Settings(base), "/x/Meet_a&b=c d", window_);
  int result = -1;
  std::thread run([&] { result = worker.WorkerThread(); });
  testsupport::HttpsTestServer::Request request;
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit));
  // The token cannot add a parameter of its own.
  EXPECT_EQ(request.target, "/json/getLaunchUrl?launch_token=a%26b%3Dc%20d");
  worker.UrlMon().Cancel();
  run.join();
  server.Release();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(server.WaitForRequest(request, std::chrono::milliseconds(0)));
  EXPECT_TRUE(window_.events().empty());
  EXPECT_TRUE(Installs().empty());
}

TEST_F(LauncherWorkerTest, ACancelDuringTheDownloadEndsItWithoutInstalling) {
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string base = "https://localhost:" + std::to_string(server.port());
  server.SetBody("/downloads/Norv_Zederid.msi", std::string(100000, 'p'));
  server.Hold();
  // Without a token there is no query: the first request is the package.
  const std::string launcher = tools_.Write("Meet", "launcher");
  LauncherWorker worker(Settings(base), launcher, window_);
  int result = -1;
  std::thread run([&] { result = worker.WorkerThread(); });
  testsupport::HttpsTestServer::Request request;
  ASSERT_TRUE(server.WaitForRequest(request, testsupport::kHangLimit));
  EXPECT_EQ(request.target, "/downloads/Norv_Zederid.msi");
  worker.UrlMon().Cancel();
  run.join();
  server.Release();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(worker.UrlMon().GetState(), CURLMon::kCancelled);
  EXPECT_TRUE(Installs().empty());
  EXPECT_TRUE(opened_.empty());
  // The window hears that the download ended; it reads the state to tell how.
  EXPECT_EQ(window_.events(), (std::vector<std::string>{"timer 1 250", "banner Downloading Norv...", "send 10",
                                                        "stop 1", "post 8 0 0"}));
  worker.DeleteSelf();
  EXPECT_TRUE(std::filesystem::exists(launcher));  // no token: the launcher stays
}

// The same launcher started twice (a double click): the second start, while
// the first downloads, leaves it the work and shows nothing; the package is
// downloaded and installed once. Once the first has ended, a start runs again.
TEST_F(LauncherWorkerTest, TheSameLauncherStartedTwiceInstallsOnce) {
  const std::string launcher = tools_.Write("Meet", "launcher");
  const TwoStarts starts = StartTwiceWhileTheFirstDownloads(launcher);
  ASSERT_TRUE(starts.asked);
  EXPECT_TRUE(starts.secondEnded);
  EXPECT_EQ(starts.secondResult, 0);
  EXPECT_EQ(starts.secondEvents, std::vector<std::string>{});
  EXPECT_EQ(starts.firstResult, 1);
  EXPECT_EQ(Installs().size(), 1u);
  testsupport::HttpsTestServer server(leaf_.certPath, leaf_.keyPath);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string base = "https://localhost:" + std::to_string(server.port());
  server.SetBody("/downloads/Norv_Zederid.msi", "default package");
  server.SetBody("/downloads/Norv_Zederid.msi.sig", key_.Sign("default package"));
  LauncherWorker third(Settings(base), launcher, window_);
  EXPECT_EQ(third.WorkerThread(), 1);
  EXPECT_EQ(Installs().size(), 2u);
}

// A start that opened the run lock file just before the run holding it
// ended (which unlinks it) locks a file no longer under that name: it must
// not count as the run, or the next start, making the file anew, would
// download and install alongside it.
TEST_F(LauncherWorkerTest, AStartRacingTheEndOfTheRunBeforeItStillLetsOnlyOneRun) {
  const std::string launcher = tools_.Write("Meet", "launcher");
  {
    // The run before ends between the first start's open and its lock.
    std::lock_guard<std::mutex> lock(g_runLockPauseMutex);
    g_runLockPause = [](const std::string& path) { ::unlink(path.c_str()); };
  }
  const TwoStarts starts = StartTwiceWhileTheFirstDownloads(launcher);
  {
    std::lock_guard<std::mutex> lock(g_runLockPauseMutex);
    g_runLockPause = nullptr;
  }
  ASSERT_TRUE(starts.asked);
  EXPECT_TRUE(starts.secondEnded);
  EXPECT_EQ(starts.secondResult, 0);
  EXPECT_EQ(starts.secondEvents, std::vector<std::string>{});
  EXPECT_EQ(starts.firstResult, 1);
  EXPECT_EQ(Installs().size(), 1u);
}

}  // namespace
