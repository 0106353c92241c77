/*
 * Checks Lync detection through registry keys, the parsing of launch URLs and host names, and the
 * helper command lines that add or remove the integration. The registry, log and spawner fixtures
 * are never passed to the code under test, so each must be constructed before the calls it is
 * meant to serve. Probe order is read from the captured log lines, and started commands from the
 * recorded argument vectors. The launch URL outlives a single call: it is set before an install
 * and cleared afterwards so that it cannot leak into later tests.
 */
#include "app/Lync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "SystemFactsTestSupport.h"
#include "app/EnvironmentFunctions.h"
#include "support/TempDir.h"

namespace {

using systemfacts_test::LogCapture;
using systemfacts_test::RecordingSpawner;
using systemfacts_test::RegistryFixture;

const char* const k2013 = "SOFTWARE\\Classes\\CLSID\\{A0651028-BA7A-4D71-877F-12E0175A5806}\\LocalServer32";
const char* const k2010 = "SOFTWARE\\Classes\\CLSID\\{424BE3CD-34AB-4F51-9C57-4341166DC8FA}\\LocalServer32";

// Eight is two releases times two registry roots times two WOW64 views. The first line names root
// 0 with the 2013 key and the last names root 1 with the 2010 key, so all 2013 probes come before
// the 2010 ones.
TEST(LyncTest, NothingRegisteredMeansNotInstalledAfterEightAttempts) {
  RegistryFixture registry;
  LogCapture log;
  // Neither start value is a valid result, so the zeros expected below prove that a failed
  // detection still writes both outputs.
  int version = -1;
  unsigned view = 99;
  EXPECT_FALSE(DetectLyncVersion(version, view));
  EXPECT_EQ(version, 0);
  EXPECT_EQ(view, 0u);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], std::string("DEBUG [lync] Registry open 0\\") + k2013 + " failed with error code 2");
  EXPECT_EQ(lines[7], std::string("DEBUG [lync] Registry open 1\\") + k2010 + " failed with error code 2");
  EXPECT_FALSE(IsLyncIntegrated());
  EXPECT_EQ(log.Lines().back(), "DEBUG [lync] Lync is NOT integrated");
}

// Root 0 uses up two attempts, one per view, and root 1 fails once before its 64-bit view matches.
// Detection stops there, which is why four lines are logged and no 2010 probe appears.
TEST(LyncTest, Lync2013InTheUsers64BitViewIsFoundOnTheFourthAttempt) {
  RegistryFixture registry;
  registry.User(std::string("[64\\") + k2013 + "]\n@=sz:\"lync.exe\"\n");
  LogCapture log;
  int version = 0;
  unsigned view = 0;
  EXPECT_TRUE(DetectLyncVersion(version, view));
  EXPECT_EQ(version, 2013);
  EXPECT_EQ(view, kKeyWow64_64Key);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], std::string("DEBUG [lync] Registry open 1\\") + k2013 + " failed with error code 2");
  EXPECT_EQ(lines[3], std::string("DEBUG [lync] Lync 2013 found 1\\") + k2013 + " with flag 256");
}

// The view that held the Lync class key also decides where the integration key is sought. Here
// both sit in the 32-bit view, hence flag 512.
TEST(LyncTest, IntegrationIsLookedUpInTheMachineRootUnderTheFoundView) {
  RegistryFixture registry;
  const std::string app = "Software\\Microsoft\\Communicator\\SessionManager\\Apps\\{FC8011ED-C990-4ebc-BDDF-7FE280A118EC}";
  registry.Machine(std::string("[32\\") + k2010 + "]\n@=sz:\"x\"\n[32\\" + app + "]\n\"Name\"=sz:\"n\"\n");
  LogCapture log;
  EXPECT_TRUE(IsLyncInstalled());
  EXPECT_TRUE(IsLyncIntegrated());
  EXPECT_EQ(log.Lines().back(), "DEBUG [lync] Lync integrated on HKEY_LOCAL_MACHINE\\" + app + " with flag 512");

  // Lync stays in the 32-bit view while the app key moves to the 64-bit one. The lookup must not
  // fall back to the other view, so it fails with code 2.
  registry.Machine(std::string("[32\\") + k2010 + "]\n@=sz:\"x\"\n[64\\" + app + "]\n\"Name\"=sz:\"n\"\n");
  EXPECT_FALSE(IsLyncIntegrated());
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "DEBUG [lync] Check for Lync failed to open HKEY_LOCAL_MACHINE\\" + app + " error code 2");
}

// The fragment is cut first, then the query at the first question mark, then the path. So "?a=/b"
// yields no path, and "#f?x=1" yields no query. A missing scheme or an empty host fails.
TEST(LyncTest, ParseUrl) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"norv://meet.example:8443/a/b?x=1?y", true, "meet.example:8443", "/a/b", "x=1?y"},
      {"https://meet.example", true, "meet.example", "", ""},
      {"https://meet.example?q", true, "meet.example", "", "q"},
      {"norvzederid://meet.example?x=1", true, "meet.example", "", "x=1"},
      {"https://meet.example#f/g?h", true, "meet.example", "", ""},
      {"https://meet.example/p?x=1#f", true, "meet.example", "/p", "x=1"},
      {"https://meet.example/p#f?x=1", true, "meet.example", "/p", ""},
      {"https://meet.example?a=/b", true, "meet.example", "", "a=/b"},
      {"https://?x", false, "", "", ""},
      {"https://#x", false, "", "", ""},
      {"meet.example/a", false, "", "", ""},
      {"://meet.example/a", false, "", "", ""},
      {"https:///a", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // Fresh strings for each case show that a rejected URL leaves all three outputs empty.
    std::string host, path, query;
    EXPECT_EQ(parse_url(c.url, host, path, query), c.ok) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(query, c.query) << c.url;
  }
}

TEST(LyncTest, HostNames) {
  for (const char* good : {"meet.example", "meet.example:8443", "10.0.0.1", "[::1]:443", "a-b.c"})
    EXPECT_TRUE(IsValidHostName(good)) << good;
  // Ports must lie within 1 to 65535, so 0 and 99999 fail. A leading dash is refused because the
  // helper could read such a name as an option.
  for (const char* bad : {"", "-i", "a b", "host\"x", "host:0", "host:99999", "a..b", "[::1", "h/x", "-x.example"})
    EXPECT_FALSE(IsValidHostName(bad)) << bad;
}

TEST(LyncTest, InstallAndRemoveStartTheHelperWithAnArgumentVector) {
  RecordingSpawner spawner;
  LogCapture log;
  const std::string dir = GetModuleDirectory();

  SetLaunchUrl("norv://meet.example/m/123?pw=x");
  InstallLyncIntegration();
  ASSERT_EQ(spawner.calls.size(), 1u);
  // Just the host survives from the launch URL: the scheme becomes https, and "/m/123?pw=x" is
  // replaced by "/norv", which keeps the password out of the command line and the log.
  EXPECT_EQ(spawner.calls[0],
            (std::vector<std::string>{dir + "NorvMngr", "-i", dir + "DizeVuzar", "https://meet.example/norv"}));
  EXPECT_EQ(log.Lines().back(), "INFO [lync] Integration shell command: " + dir + "NorvMngr -i " + dir +
                                   "DizeVuzar https://meet.example/norv result: 33");

  // A host that could smuggle an argument falls back to the default address.
  for (const char* url : {"https://evil\" -x \"/p", "no scheme here"}) {
    SetLaunchUrl(url);
    InstallLyncIntegration();
    EXPECT_EQ(spawner.calls.back().back(), kDefaultServiceBase) << url;
    const auto lines = log.Lines();
    // Exactly two lines on each pass relies on Lines() returning what was logged since its
    // previous call.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("WARN [lync] parse_url failed", 0), 0u);
  }
  SetLaunchUrl("");

  RemoveLyncIntegration();
  EXPECT_EQ(spawner.calls.back(), (std::vector<std::string>{dir + "NorvMngr", "-u"}));
}

// NorvMngr runs as this user, and DizeVuzar, which it registers, is started
// for Lync's invitations later: neither may be a program that a user other
// than this one may change. A WARN line names the one refused.
TEST(LyncTest, HelpersOthersMayChangeAreNeitherStartedNorRegistered) {
  // Giving a file to a group the caller does not belong to normally needs root privileges, so the
  // chown below depends on them.
  const gid_t notOurs = ::getegid() + 1;
  const struct {
    const char* name;
    const char* planted;  // the helper others may change, or nullptr
    bool groupNotOurs;    // it is writable by a group not ours, not by anyone
    bool installs;
    bool removes;
  } cases[] = {
      {"both private", nullptr, false, true, true},
      {"NorvMngr anyone may write", "NorvMngr", false, false, false},
      {"NorvMngr another group may write", "NorvMngr", true, false, false},
      {"DizeVuzar anyone may write", "DizeVuzar", false, false, true},
      {"DizeVuzar another group may write", "DizeVuzar", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/";
    for (const char* helper : {"NorvMngr", "DizeVuzar"}) {
      const std::string path = dir.Write(helper, "#!/bin/sh\n");
      mode_t mode = 0755;
      if (c.planted && std::string(c.planted) == helper) {
        if (c.groupNotOurs) {
          ASSERT_EQ(::chown(path.c_str(), ::geteuid(), notOurs), 0);
        }
        // 0775 opens the file to its group and 0757 to everyone else but not the group, so each
        // case exercises one permission bit.
        mode = c.groupNotOurs ? 0775 : 0757;
      }
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    RecordingSpawner spawner;
    LogCapture log;
    SetLaunchUrl("norv://meet.example/m/123");
    InstallLyncIntegration(folder);
    SetLaunchUrl("");
    // Installing needs both helpers to be acceptable, while removal runs NorvMngr alone. A
    // writable DizeVuzar therefore blocks the install but not the removal.
    EXPECT_EQ(!spawner.calls.empty() && spawner.calls.back().at(1) == "-i", c.installs);
    const std::size_t afterInstall = spawner.calls.size();
    RemoveLyncIntegration(folder);
    EXPECT_EQ(spawner.calls.size() > afterInstall, c.removes);
    const std::vector<std::string> lines = log.Lines();
    // With nothing planted, the shorter text matches a refusal of either helper, so the expected
    // count of zero covers both.
    const std::string refused =
        c.planted ? "WARN [lync] " + folder + c.planted + " is not started: users other than this one may change it"
                  : std::string("is not started");
    const auto warned = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(refused) != std::string::npos;
    });
    // A writable NorvMngr is refused on install and again on removal, giving two warnings; a
    // writable DizeVuzar is refused on install alone, giving one.
    EXPECT_EQ(warned, c.planted ? (c.removes ? 1 : 2) : 0);
  }
}

}  // namespace
