// The browser control as a page host loads it: the real library, registered
// by its page host, starting the real client under a private X server.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessHarness.h"
#include "launchers/RegistryFixture.h"
#include "support/HangLimit.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

class ShareManagerEndToEndTest : public launcherstest::RegistryFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    client_ = apptest::CopyProgram(NORV_CLIENT_BINARY, dir_.path(), "Norv_Zederid");
    // The host and what it starts share the test's registry and folders.
    env_.Set("XDG_CONFIG_HOME", folders_.config());
  }
  void TearDown() override {
    for (pid_t pid : ClientPids()) ::kill(pid, SIGKILL);
  }

  // The page host's answer lines for one run of commands on the page.
  std::string Host(const std::string& page, const std::vector<std::string>& commands, int expectedStatus = 0) {
    std::vector<std::string> argv{NORV_SHAREMANAGER_HOST, NORV_SHAREMANAGER_LIBRARY, page};
    argv.insert(argv.end(), commands.begin(), commands.end());
    auto env = folders_.Environment();
    env["DISPLAY"] = xvfb_.display();
    const std::string output = dir_.File("host-" + std::to_string(++runs_) + ".txt");
    apptest::Program host(argv, env, output);
    EXPECT_TRUE(host.ok());
    const auto status = host.Wait(testsupport::kHangLimit);
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(status.value_or(-1), expectedStatus);
    return testsupport::ReadFile(output);
  }

  // Processes running the test's copy of the client.
  std::vector<pid_t> ClientPids() const {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
      if (!error && exe == client_) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
  }

  static std::vector<std::string> CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    return argv;
  }

  // The command line of the one client the host started; ends it.
  std::vector<std::string> StartedClient() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    std::vector<pid_t> pids;
    std::vector<std::string> argv;
    // Within its exec a process already shows the new program but not yet
    // its arguments: an empty command line is read again.
    while (((pids = ClientPids()).empty() || (argv = CommandLine(pids[0])).empty()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);  // another process's start; the bound only ends a hung test
    EXPECT_EQ(pids.size(), 1u);
    if (pids.empty()) return {};
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    while (!ClientPids().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return argv;
  }

  testsupport::XvfbServer xvfb_{testsupport::XvfbServer::Options{}};
  testsupport::TempDir dir_;
  apptest::ClientFolders folders_{dir_.path()};
  std::string client_;
  int runs_ = 0;
};

TEST_F(ShareManagerEndToEndTest, AnAllowedPageStartsTheInstalledClientWithItsLaunchUrl) {
  const std::string page = "https://meet.example.com/start";
  EXPECT_EQ(Host(page, {"register"}), "register 0\n");
  // What the client's installer writes.
  SetClassText("NORVSharePath", client_);
  SetClassText("NorvShareDomains", "meet.example.com");
  SetClassText("NorvShareVersion", "1.5.0.1");

  const std::string url = "https://meet.example.com/join?id=42&name=r%C3%A9";
  EXPECT_EQ(Host(page, {"native", url}), "native 33\n");
  EXPECT_EQ(StartedClient(), (std::vector<std::string>{client_, url}));
  EXPECT_EQ(Host(page, {"start", "version"}), "start 33\nversion 1.5.0.1\n");
  EXPECT_EQ(StartedClient(), (std::vector<std::string>{client_}));

  // Refused calls answer 0, which no start gives: nothing was started.
  EXPECT_EQ(Host("http://meet.example.com/start", {"start", "native", url, "version"}),
            "start 0\nnative 0\nversion \n");
  EXPECT_EQ(Host("https://evil.example.org/", {"start", "native", url}), "start 0\nnative 0\n");
  EXPECT_EQ(Host(page, {"native", "-lyncuri x", "native", "a b", "native", "https://evil.example.org/j"}),
            "native 0\nnative 0\nnative 0\n");
  EXPECT_TRUE(ClientPids().empty());

  // A click before the window fails as a call, still taking its colour:
  // the next command runs and the status says a call failed.
  EXPECT_EQ(Host(page, {"click", "#123456", "version"}, 1),
            "click " + std::to_string(static_cast<int>(0x80004005)) + "\nversion 1.5.0.1\n");
  EXPECT_EQ(Host(page, {"window", "click", "#123456", "canunload"}),
            "window res://" + std::string(NORV_SHAREMANAGER_LIBRARY) + "/104\nbgColor #123456\nclick 0\ncanunload 0\n");
  EXPECT_EQ(Host(page, {"unregister"}), "unregister 0\n");
}

}  // namespace
