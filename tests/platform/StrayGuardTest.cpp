// A test program that dies (crash, SIGKILL at the runner's time limit,
// SIGTERM) unwinds nothing: what it started must still end with it, or later
// tests meet busy displays, ports and a loaded machine. The program under
// test is this one, run again with only a helper test that starts the
// shared fixtures and waits to be killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/NginxFixture.h"
#include "support/ProxyFixture.h"
#include "support/PulseAudioServer.h"
#include "support/StrayGuard.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using testsupport::ChildProcess;
using testsupport::TempDir;

constexpr char kReportVariable[] = "NORV_STRAY_GUARD_REPORT";

// The fields of /proc/<pid>/stat after the name; empty when the process is
// gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::string field;
  for (size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  return fields;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A process as first seen: its start time tells it from a later one that
// got the same id.
struct Seen {
  std::string name;
  std::string startTime;
};

// The process is still the one seen, and not ended (a zombie has ended).
bool StillRuns(pid_t pid, const Seen& seen) {
  const auto fields = StatFields(pid);
  // state is the first field after the name, the start time the 20th.
  return fields.size() > 19 && fields[0] != "Z" && fields[0] != "X" && fields[19] == seen.startTime;
}

std::map<pid_t, Seen> TreeOf(pid_t root, const std::set<pid_t>& extra) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = StatFields(std::stoi(name));
    if (fields.size() > 19) parents[std::stoi(name)] = std::stoi(fields[1]);
  }
  std::set<pid_t> tree{root};
  tree.insert(extra.begin(), extra.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (tree.count(parent) && tree.insert(pid).second) grew = true;
    }
  }
  std::map<pid_t, Seen> seen;
  for (const pid_t pid : tree) {
    const auto fields = StatFields(pid);
    if (fields.size() > 19) seen[pid] = Seen{Comm(pid), fields[19]};
  }
  return seen;
}

std::string Names(const std::map<pid_t, Seen>& processes) {
  std::string names;
  for (const auto& [pid, seen] : processes) names += seen.name + "(" + std::to_string(pid) + ") ";
  return names;
}

// Run only as the program that the tests below kill: the fixtures a test
// starts, a helper that left its parent (a daemon) and a forked child, then
// it waits.
TEST(StrayGuardHelper, DISABLED_StartsFixturesAndWaits) {
  const char* report = std::getenv(kReportVariable);
  ASSERT_NE(report, nullptr);
  // The crash asked for is not worth a core file.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  testsupport::XvfbServer::Options options;
  options.width = 640;
  options.height = 480;
  options.windowManager = true;
  testsupport::XvfbServer xvfb(options);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  testsupport::PulseAudioServer pulse;
  testsupport::NginxFixture nginx(9);
  testsupport::ProxyFixture::Options proxyOptions;
  proxyOptions.ntlm = true;
  testsupport::ProxyFixture squid(proxyOptions);
  TempDir folder;
  ChildProcess daemon({"sh", "-c", "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo daemon=$!"});
  ASSERT_EQ(daemon.WaitForExit(testsupport::kHangLimit), 0);
  // A child forked without a new program (as OtherUserClient's) carries no
  // mark in its environment.
  const pid_t forked = fork();
  if (forked == 0) {
    for (;;) pause();
  }
  std::ofstream(report) << folder.path() << "\n" << daemon.output() << "forked=" << forked << "\n" << std::flush;
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) pause();
}

class StrayGuardTest : public ::testing::TestWithParam<int> {};

TEST_P(StrayGuardTest, WhatAKilledTestProgramStartedEndsWithIt) {
  TempDir reports;
  const std::string report = reports.File("report");
  setenv(kReportVariable, report.c_str(), 1);
  ChildProcess program({std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=StrayGuardHelper.DISABLED_StartsFixturesAndWaits",
                        "--gtest_also_run_disabled_tests"});
  unsetenv(kReportVariable);
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(program.ReadUntil("started\n", testsupport::kHangLimit)) << program.output();

  std::ifstream in(report);
  std::string folder;
  std::string daemonLine;
  std::getline(in, folder);
  std::getline(in, daemonLine);
  ASSERT_EQ(daemonLine.rfind("daemon=", 0), 0u) << daemonLine;
  const pid_t daemon = std::stoi(daemonLine.substr(7));
  std::string forkedLine;
  std::getline(in, forkedLine);
  ASSERT_EQ(forkedLine.rfind("forked=", 0), 0u) << forkedLine;
  const pid_t forked = std::stoi(forkedLine.substr(7));
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;

  const auto tree = TreeOf(program.pid(), {daemon});
  // The daemon is in the tree by its id: it may not have become sleep yet.
  ASSERT_TRUE(tree.count(daemon)) << Names(tree);
  ASSERT_TRUE(tree.count(forked)) << Names(tree);
  std::set<std::string> names;
  for (const auto& [pid, seen] : tree) names.insert(seen.name);
  for (const char* expected : {"Xvfb", "openbox", "pulseaudio", "nginx", "squid"})
    EXPECT_TRUE(names.count(expected)) << expected << " not among " << Names(tree);

  ASSERT_EQ(::kill(program.pid(), GetParam()), 0);
  EXPECT_EQ(program.WaitForExit(testsupport::kHangLimit), -1);

  // Generous: the guard asks politely first, and the machine may be busy.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  std::map<pid_t, Seen> left = tree;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = left.begin(); it != left.end();)
      it = StillRuns(it->first, it->second) ? std::next(it) : left.erase(it);
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(left.empty()) << "still running: " << Names(left);
  while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;

  // Strays a failed check left are not for the next test to meet.
  for (const auto& [pid, seen] : left) ::kill(pid, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// A killed program's helpers are not orphans that run on for the rest of the
// test program (as a capture tool's capturing helper does).
TEST(ChildProcessKill, EndsWhatTheProgramStarted) {
  ChildProcess program({"sh", "-c", "sleep 1000 & echo helper=$!; wait"});
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(program.ReadUntil("\n", testsupport::kHangLimit)) << program.output();
  ASSERT_EQ(program.output().rfind("helper=", 0), 0u) << program.output();
  const pid_t helper = std::stoi(program.output().substr(7));
  const auto seen = TreeOf(helper, {});
  ASSERT_TRUE(seen.count(helper));
  program.Kill();
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (StillRuns(helper, seen.at(helper)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(StillRuns(helper, seen.at(helper)));
  if (StillRuns(helper, seen.at(helper))) ::kill(helper, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, StrayGuardTest, ::testing::Values(SIGKILL, SIGTERM, SIGSEGV),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL   ? "Killed"
                                              : info.param == SIGTERM ? "Terminated"
                                                                      : "Crashed");
                         });

}  // namespace
