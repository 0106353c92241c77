// The updater against a real https server with certificates of a test CA:
// the remote configuration, the version rules, the signed client upgrade
// with a recording installer script, the Flash Player check with a scripted
// probe, and stopping. Its reports are the messages the recorder's windows
// receive.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <ostream>

#include "gui/UpdateDownload.h"
#include "gui/UpdaterTestSupport.h"
#include "platform/Fs.h"
#include "support/ChildExit.h"
#include "support/DefaultLevelLogFile.h"
#include "support/ResourceLimits.h"

namespace {

using namespace updatertest;
using sswtl::tray::kFlashUpgradeFailed;
using sswtl::tray::kOpenClientProgress;
using sswtl::tray::kOpenFlashProgress;
using sswtl::tray::kUpdaterFinished;

// The path on the test server. The signature belongs at the same path with ".sig" added.
const char kPackagePath[] = "/downloads/Norv_Zederid.msi";
// Compared whole with what the user was told, so a change of wording in the updater has to be made
// here too.
const char kNotDownloaded[] =
    "Update Failed: The update could not be downloaded. Norv Zederid goes on with the installed version.";
const char kNotSigned[] =
    "Update Failed: The downloaded update is not signed by the release key of Norv Zederid, so it was not installed. "
    "Norv Zederid goes on with the installed version.";

// The usual course of a test: serve a configuration, build the updater for a launch URL with Make,
// start it, then wait. WaitFinished gives the value of the finished message, 0 when the client
// goes on and 1 when it ends for an installation. WaitEnded waits for the worker itself, which can
// still be busy when that message arrives, so checks of the final state come after it.
class UpdaterTest : public UpdaterFixture {
protected:
    // Names the test server with its port as wwwServer. An empty required version leaves that key
    // out altogether, and the extra text is appended unchanged, so it must bring its own line
    // ends.
    std::string Config(const std::string& required, const std::string& more = "") {
        std::string text = "; remote configuration\nwwwServer=localhost:" + std::to_string(server_.port()) + "\n";
        if (!required.empty()) text += "appShareWinUpgradeRequired=" + required + "\n";
        return text + more;
    }
    // The installer script, writing its arguments to args.txt.
    std::string ArgsFile() const { return tools_.File("args.txt"); }
    // Call it before Make, as the tests here do. A test that leaves it out runs without an
    // installer program.
    void UseRecordingInstaller() { installerProgram_ = WriteRecordingScript(tools_, "installer", ArgsFile()); }
};

// Whatever follows the host in the launch link (a path, a query, a
// fragment), the configuration is the host's own.
struct LinkCase {
    const char* name;
    const char* afterTheHost;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already is a GoogleTest test.
// TestWithParam would bring in a second Test base class.
class UpdaterLinkTest : public UpdaterTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(UpdaterLinkTest, ConfigurationComesFromTheLaunchUrlsHostWithANoCacheTick) {
    // The required version equals the installed one, so the check ends after the configuration and
    // no package is asked for.
    ServeConfig(Config("2.7.1"));
    Make(Base() + GetParam().afterTheHost).Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    testsupport::HttpsTestServer::Request request;
    ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    // Nothing of the launch link after the host may appear here. The number is the fixed tick of
    // the test environment, which the package request carries as well.
    EXPECT_EQ(request.target, "/swf/config.ini?1234");
    EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
    EXPECT_TRUE(log_.handler().Contains("Loading config from " + Base() + "/swf/config.ini?1234", norv::log::INFO));
    EXPECT_TRUE(log_.handler().Contains("Saving config to " + temp_.path() + "/NorvConfig.ini"));
    // The session token stays out of the log.
    EXPECT_FALSE(log_.handler().Contains("secret")) << Log();
    EXPECT_TRUE(log_.handler().Contains("Updater : Plugin version is good enough"));
}

// In the last two links the first slash after the host comes behind the token. A base address cut
// at that slash would keep "?sessionToken=secret" and send it to the server and into the log.
INSTANTIATE_TEST_SUITE_P(Links, UpdaterLinkTest,
                         ::testing::Values(LinkCase{"PathAndQuery", "/norv/meeting/1?sessionToken=secret"},
                                           LinkCase{"QueryAfterTheHost", "?sessionToken=secret/norv"},
                                           LinkCase{"FragmentAfterTheHost", "#panel?sessionToken=secret/norv"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, AMissingConfigurationEndsTheCheckWithItsErrorLines) {
    // Catches what a log file at the default level would hold, while log_ sees the lines as the
    // logger gets them. It has to be in place before the updater runs.
    testsupport::DefaultLevelLogFile file(log_.engine());
    server_.SetStatus(404);
    Make(Base() + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    // Three layers report the same failure, each with its own ERROR line: the download, the
    // loading of the configuration and the check as a whole.
    for (const char* line : {"Updater URLDownloadToFile ", "Updater : Cannot load remote configuration",
                             "Updater : Plugin upgrade failed to retrieve config file"}) {
        EXPECT_EQ(log_.handler().LevelOf(line), norv::log::ERROR) << line;
    }
    // 404 is 1 * 256 + 9 * 16 + 4, which is 194 in hex.
    EXPECT_TRUE(log_.handler().Contains("failed 194")) << Log();
    // That number is the server's 404 in hex: the log file says it in words.
    EXPECT_TRUE(file.Contains("Updater : the download of " + Base() +
                              "/swf/config.ini failed: the server answered HTTP status 404\n"))
        << file.Text();
    EXPECT_TRUE(updater_->Finished());
}

struct ConfigCase {
    const char* name;
    const char* text;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class UpdaterConfigTest : public UpdaterTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(UpdaterConfigTest, AConfigurationWithoutAWebServerFails) {
    ServeConfig(GetParam().text);
    Make(Base() + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(log_.handler().LevelOf("Updater : Cannot read configuration"), norv::log::ERROR);
    EXPECT_EQ(log_.handler().LevelOf("Updater : Plugin upgrade failed"), norv::log::ERROR);
    // Without this line in the log the check stopped before it compared versions.
    EXPECT_FALSE(log_.handler().Contains("Installed plugin version"));
}

// NoKey asks for 9.0, far above the installed version, so going on without a server would show up
// as an upgrade. A wwwServer inside a section does not count, it has to stand before the first
// section header. A value with a path or query in it is no host name and fails like a missing one.
INSTANTIATE_TEST_SUITE_P(Configurations, UpdaterConfigTest,
                         ::testing::Values(ConfigCase{"NoKey", "appShareWinUpgradeRequired=9.0\n"},
                                           ConfigCase{"EmptyValue", "wwwServer=\n"},
                                           ConfigCase{"OnlyInASection", "[main]\nwwwServer=localhost\n"},
                                           ConfigCase{"NotAHostName", "wwwServer=evil.example/x?\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case breaks one thing only: the issuer with the right host name, or the host name with the
// trusted issuer.
struct TrustCase {
    const char* name;
    bool otherCa;
    std::vector<std::string> dnsNames;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class UpdaterTrustTest : public UpdaterTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(UpdaterTrustTest, AServerTheClientCannotVerifyGetsNoRequest) {
    testsupport::DefaultLevelLogFile file(log_.engine());
    testsupport::TestCa otherCa;
    testsupport::TestCa::LeafOptions options;
    options.dnsNames = GetParam().dnsNames;
    // With the addresses cleared, the DNS names are the only names the certificate can match.
    options.ipAddresses = {};
    const auto leaf = (GetParam().otherCa ? otherCa : ca_).Issue("untrusted", options);
    // A server of its own is needed because the certificate is fixed when the server is built, and
    // the one of server_ is accepted by the updater.
    testsupport::HttpsTestServer server(leaf.certPath, leaf.keyPath);
    ASSERT_TRUE(server.ok());
    // The configuration is a good one, so a client that accepted the certificate would get through
    // and the test would fail.
    server.SetBody("/swf/config.ini", Config("2.7.1"));
    Make("https://localhost:" + std::to_string(server.port()) + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(log_.handler().LevelOf("Updater : Cannot load remote configuration"), norv::log::ERROR);
    // The log file says why: the server's certificate, not the network.
    EXPECT_TRUE(file.Contains("Updater : the download of https://localhost:" + std::to_string(server.port()) +
                              "/swf/config.ini failed: SSL peer certificate"))
        << file.Text();
    testsupport::HttpsTestServer::Request request;
    // A timeout of zero only looks whether a request is already there, which is enough because the
    // worker has ended.
    EXPECT_FALSE(server.WaitForRequest(request, std::chrono::milliseconds(0)));
    // At least one connection shows that the client did reach the server and gave up during the
    // TLS handshake. Without this check, a client that never connected would pass too.
    EXPECT_GE(server.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, UpdaterTrustTest,
                         ::testing::Values(TrustCase{"AnotherCa", true, {"localhost"}},
                                           TrustCase{"WrongHostName", false, {"other.example"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, PlainHttpIsNeverFetched) {
    // The launch URL's http address gives way to the default base.
    Make("http://localhost:" + std::to_string(server_.port()) + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    EXPECT_EQ(log_.handler().LevelOf("is no https address of the service"), norv::log::WARN);
    // The default base points to port 1 and not to the test server, so the count of connections
    // below stays a clear sign.
    EXPECT_TRUE(log_.handler().Contains("Loading config from https://localhost:1/swf/config.ini"));
    // And the download layer refuses http outright.
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(sswtl::DownloadToFile("http://localhost:" + std::to_string(server_.port()) + "/swf/config.ini",
                                    temp_.File("c.ini"), {}, nullptr, &cancel),
              sswtl::kDownloadNotHttps);
    // Covers both attempts, the check and the direct download: not even a TCP connection was
    // opened.
    EXPECT_EQ(server_.connections(), 0);
}

struct VersionCase {
    const char* name;
    std::string required;
    bool upgrade;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class UpdaterVersionTest : public UpdaterTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(UpdaterVersionTest, AnAutomaticCheckUpgradesOnlyAClientOlderThanRequired) {
    ServeConfig(Config(GetParam().required));
    Make(Base() + "/m").Start();
    // Without a package on the server an upgrade ends in the failure path.
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    // The request to open the progress dialog comes only with an upgrade, so counting it shows the
    // decision even though the upgrade itself fails here.
    EXPECT_EQ(notify_.Count(kOpenClientProgress), GetParam().upgrade ? 1 : 0);
    EXPECT_EQ(log_.handler().Contains("Updater : Start plugin upgrade"), GetParam().upgrade);
    EXPECT_EQ(log_.handler().Contains("Updater : Plugin version is good enough"), !GetParam().upgrade);
    EXPECT_TRUE(log_.handler().Contains("Installed plugin version: 2.7.1.0"));
    EXPECT_EQ(notify_.Count(kUpdaterFinished), 1);
}

// The installed version is 2.7.1.0. "2.7.1" counts as equal to it, so a missing part is the same
// as zero. "2.8" is newer because 8 is above 7 in the second part, whatever follows. NoneRequired
// leaves the key out of the configuration.
INSTANTIATE_TEST_SUITE_P(Required, UpdaterVersionTest,
                         ::testing::Values(VersionCase{"Same", "2.7.1", false}, VersionCase{"Older", "2.6.9", false},
                                           VersionCase{"NewerBuild", "2.7.2", true},
                                           VersionCase{"NewerMinor", "2.8", true},
                                           VersionCase{"NoneRequired", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, SkipUpdateChecksTheFlashPlayerButNotTheVersion) {
    // Version 9.0 would force an upgrade if the versions were compared, so the missing progress
    // dialog proves that the comparison was skipped.
    ServeConfig(Config("9.0"));
    Make(Base() + "/m", true).Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    const auto texts = log_.handler().Texts();
    // Gives the position of the first log text with the fragment, or -1 when there is none.
    // Comparing two positions gives the order of the two steps.
    const auto at = [&](const std::string& fragment) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find(fragment) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    ASSERT_GE(at("Updater : Flash player not found on the host computer"), 0) << Log();
    // The skip applies after the Flash Player check, not before it.
    EXPECT_GT(at("Updater : skip_update == true"), at("Updater : no Flash Player is needed on this system"));
    EXPECT_FALSE(log_.handler().Contains("Installed plugin version")) << Log();
    EXPECT_EQ(notify_.Count(kOpenClientProgress), 0);
}

struct ManualCase {
    const char* name;
    std::string latest;
    bool upgrade;
    std::vector<std::string> told;
};
void PrintTo(const ManualCase& c, std::ostream* os) { *os << c.name; }

class UpdaterManualTest : public UpdaterTest, public ::testing::WithParamInterface<ManualCase> {};

// The configuration requires only 1.0, so an upgrade can come only from the latest version handed
// to CheckNow.
TEST_P(UpdaterManualTest, ComparesWithTheLatestVersionAndPostsNoEnd) {
    ServeConfig(Config("1.0"));
    Make(Base() + "/m").CheckNow(GetParam().latest);
    // A manual check posts no finished message to wait for. The test first waits for the log line
    // that shows the check has begun, then for the end of the worker.
    ASSERT_TRUE(log_.handler().WaitFor("Manual update"));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(notify_.Count(kOpenClientProgress), GetParam().upgrade ? 1 : 0);
    // A manual check leaves the end of the update check alone, also when its
    // download fails.
    EXPECT_EQ(notify_.Count(kUpdaterFinished), 0);
    EXPECT_FALSE(log_.handler().Contains("Required Flash version"));
    EXPECT_EQ(told_.All(), GetParam().told);
}

// An empty latest version counts as a reason to upgrade. An older one ends without a word, and
// only the installed version itself brings the message that there is no update. No package is set
// up on the server, and here that ends in the signature message. The download message needs an
// error status, as in the NoSignature case of the tamper test.
INSTANTIATE_TEST_SUITE_P(Latest, UpdaterManualTest,
                         ::testing::Values(ManualCase{"NoneReported", "", true, {kNotSigned}},
                                           ManualCase{"Newer", "2.8.0", true, {kNotSigned}},
                                           ManualCase{"Older", "2.6.0", false, {}},
                                           ManualCase{"Installed", "2.7.1", false,
                                                      {"No Updates Available: You are running the latest version of Norv"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, ASecondCheckWhileOneRunsIsRefused) {
    ServeConfig(Config("1.0"));
    // Held before the start, so the first check is caught in its configuration request. Once that
    // request has been seen, the worker is certainly running and the second call has something to
    // collide with.
    server_.Hold();
    Updater& updater = Make(Base() + "/m");
    ASSERT_TRUE(updater.Start(false));
    testsupport::HttpsTestServer::Request request;
    ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    EXPECT_FALSE(updater.CheckNow("9.9"));
    EXPECT_EQ(log_.handler().LevelOf("an update check is already running"), norv::log::INFO);
    server_.Release();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    // Once it has ended, a manual check runs.
    EXPECT_TRUE(updater.CheckNow("2.6"));
    // 2.6 is older than the installed version, so this check ends without a download.
    ASSERT_TRUE(WaitEnded());
    EXPECT_TRUE(log_.handler().Contains("Manual update"));
}

// Without memory for the check's thread (lowered in a child process of the
// test's own) the automatic check ends at once as a failed one, so that the
// client goes on; once memory is back a manual check runs.
TEST_F(UpdaterTest, NoThreadForTheCheckEndsItAsFailedAndTheNextCheckRuns) {
    // In this style the child process starts the test program anew and runs this test from its
    // beginning. A plain fork would copy a process whose other threads, such as those of the
    // server, are gone in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything in the block happens in the child, and only its exit code comes back, so a failed
    // step prints its reason and leaves with 1 instead of using EXPECT. The address space is
    // lowered in an inner block around Start alone. The limit must be back to normal before the
    // manual check, which needs a thread of its own.
    EXPECT_EXIT(
        {
            const auto fail = [](const char* why) {
                std::fprintf(stderr, "%s\n", why);
                testsupport::ChildExit(1);
            };
            ServeConfig(Config("1.0"));
            Updater& updater = Make(Base() + "/m");
            bool started = true;
            {
                testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
                started = updater.Start(false);
            }
            if (started) fail("started without a thread");
            if (notify_.WaitFinished() != 0) fail("the check did not end");
            if (updater.Running()) fail("still running");
            if (log_.handler().LevelOf("Updater : cannot start the update check") != norv::log::ERROR) {
                fail("no ERROR line");
            }
            if (!updater.CheckNow("2.6")) fail("the manual check was refused");
            if (!WaitEnded() || !log_.handler().Contains("Manual update")) fail("the manual check did not run");
            testsupport::ChildExit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UpdaterTest, AVerifiedPackageStartsTheInstallerWithItsArgumentsThenTheClientEnds) {
    UseRecordingInstaller();
    ServeConfig(Config("2.8"));
    // Three mebibytes take many reads, which leaves room for several progress steps on the way to
    // 100 percent.
    const std::string package(3 * 1024 * 1024, 'p');
    ServeSigned(kPackagePath, package);
    // The token in this link must reach the installer but not the log, which the last line of the
    // test checks.
    const std::string launch = Base() + "/norv/join?meeting=1&sessionToken=abc";
    Make(launch).Start();
    EXPECT_EQ(notify_.WaitFinished(), 1);
    ASSERT_TRUE(WaitEnded());
    // The installer is a process of its own and may write its arguments only after the worker has
    // ended, so the file is polled for.
    ASSERT_TRUE(Eventually([this] { return plat::fs::IsRegularFile(ArgsFile()); })) << Log();
    const std::string packageFile = temp_.path() + "/Norv_Zederid.msi";
    // The script writes one argument per line, which makes three: the package file, the launch URL
    // and the path of the installation log. "-skip_update" stands in the same argument as the URL,
    // separated by a blank.
    EXPECT_EQ(testsupport::ReadFile(ArgsFile()), packageFile + "\nLAUNCH_URL=" + launch + " -skip_update\n" +
                                                     temp_.path() + "/Norv_Zederid_Install.log\n");
    EXPECT_EQ(testsupport::ReadFile(packageFile), package);
    // The crash handler goes before the installer starts; the process ends
    // with 0 after UPDATER_FINISHED 1.
    EXPECT_EQ(events_.All(), (std::vector<std::string>{"remove crash filter", "install", "exit 0"}));
    EXPECT_TRUE(log_.handler().Contains("Updater : Successfully started installation of new plugin. Terminating"));
    // Progress reached the dialog in percent for the client stage, then the
    // dialog was closed.
    int last = -1;
    // Starting at -1 lets the first position be 0. After that each position has to be above the
    // one before, so no percentage is sent twice and none goes back. The lparam of 1 marks the
    // client stage.
    for (const auto& seen : notify_.Messages()) {
        if (!seen.toProgress || seen.id != sswtl::progress::kSetPosition) continue;
        EXPECT_EQ(seen.lparam, 1);
        EXPECT_GT(static_cast<int>(seen.wparam), last);
        last = static_cast<int>(seen.wparam);
    }
    EXPECT_EQ(last, 100);
    // The second argument selects the messages sent to the progress dialog instead of those to the
    // notify window.
    EXPECT_EQ(notify_.Count(sswtl::progress::kClose, true), 1);
    EXPECT_FALSE(log_.handler().Contains("abc")) << Log();
}

enum class Tamper { Package, Signature, NoSignature, AnotherKey };
struct TamperCase {
    const char* name;
    Tamper tamper;
};
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

class UpdaterTamperTest : public UpdaterTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(UpdaterTamperTest, APackageWithoutAValidSignatureIsNeverInstalled) {
    UseRecordingInstaller();
    ServeConfig(Config("2.8"));
    // The signature is made for these bytes. Each case below then spoils one part, and whatever it
    // leaves alone is served correctly after the switch.
    const std::string bytes = "the package";
    std::string signature = key_.Sign(bytes);
    switch (GetParam().tamper) {
        case Tamper::Package:
            // Serves "the package!" with the signature of "the package".
            server_.SetBody(kPackagePath, bytes + "!");
            break;
        case Tamper::Signature:
            // Flips a single bit and keeps the length, so only the verification itself can notice
            // it.
            signature[0] ^= 1;
            break;
        case Tamper::NoSignature:
            // The package arrives whole, but its signature answers 404.
            server_.SetBody(std::string(kPackagePath) + ".sig", "", 404);
            break;
        case Tamper::AnotherKey:
            // A well-formed signature of the right bytes, made with a fresh key that the updater
            // does not know.
            signature = testsupport::TestSigningKey().Sign(bytes);
            break;
    }
    // The two conditions keep these lines from overwriting what the switch has already set up.
    if (GetParam().tamper != Tamper::Package) server_.SetBody(kPackagePath, bytes);
    if (GetParam().tamper != Tamper::NoSignature) server_.SetBody(std::string(kPackagePath) + ".sig", signature);
    Make(Base() + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(log_.handler().LevelOf("Updater : Plugin download failed"), norv::log::ERROR);
    // No event at all: the verification comes before the crash handler is removed and before the
    // installer is started.
    EXPECT_EQ(events_.All(), std::vector<std::string>{});
    // The progress dialog closes and the user hears why nothing changed.
    EXPECT_EQ(notify_.Count(sswtl::progress::kClose, true), 1);
    ASSERT_EQ(told_.All().size(), 1u);
    // A signature that cannot be fetched counts as a failed download. The other three cases have
    // both files and fail in the verification.
    EXPECT_EQ(told_.All()[0], GetParam().tamper == Tamper::NoSignature ? kNotDownloaded : kNotSigned);
    EXPECT_FALSE(plat::fs::IsRegularFile(ArgsFile()));
    // The rejected package must not stay on the disk either.
    EXPECT_FALSE(plat::fs::IsRegularFile(temp_.path() + "/Norv_Zederid.msi"));
}

INSTANTIATE_TEST_SUITE_P(Packages, UpdaterTamperTest,
                         ::testing::Values(TamperCase{"TamperedPackage", Tamper::Package},
                                           TamperCase{"TamperedSignature", Tamper::Signature},
                                           TamperCase{"NoSignature", Tamper::NoSignature},
                                           TamperCase{"AnotherKey", Tamper::AnotherKey}),
                         [](const auto& info) { return std::string(info.param.name); });

// The signature is good here, so the updater gets as far as the installation and fails only there.
TEST_F(UpdaterTest, WithoutAnInstallerProgramNothingIsInstalledAndTheClientGoesOn) {
    ServeConfig(Config("2.8"));
    ServeSigned(kPackagePath, "package");
    Make(Base() + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_TRUE(log_.handler().Contains("Updater : New plugin not installed correctly"));
    // The installation is tried and the crash handler is already gone by then, but "exit 0" does
    // not follow: the process keeps running.
    EXPECT_EQ(events_.All(), (std::vector<std::string>{"remove crash filter", "install"}));
    EXPECT_EQ(notify_.Count(sswtl::progress::kClose, true), 1);
    EXPECT_EQ(told_.All(), std::vector<std::string>{
                               "Update Failed: The update could not be installed. Norv Zederid goes on with the "
                               "installed version."});
}

TEST_F(UpdaterTest, StopDuringTheDownloadAbortsItAndEndsTheCheckOnce) {
    UseRecordingInstaller();
    ServeConfig(Config("2.8"));
    ServeSigned(kPackagePath, "package");
    // The package request waits until the test lets it go.
    notify_.OnOpen([this] { server_.Hold(); });
    Updater& updater = Make(Base() + "/m");
    updater.Start();
    testsupport::HttpsTestServer::Request request;
    // The first wait takes the configuration request, the second the package request. The server
    // is held only when the progress dialog opens, since holding it earlier would already stall
    // the configuration.
    ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    EXPECT_EQ(request.target, std::string(kPackagePath) + "?1234");
    updater.Stop();
    // The worker has to end while the server still holds its answer. Releasing first would let the
    // download finish by itself and prove nothing about the abort.
    ASSERT_TRUE(WaitEnded());
    server_.Release();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    EXPECT_EQ(log_.handler().LevelOf("Updater : Stopping worker thread"), norv::log::INFO);
    // Stopped again (the dialog's end, the GUI's end): nothing more.
    updater.Stop(true);
    EXPECT_TRUE(log_.handler().Contains("Updater : Already stopped."));
    // Both calls of Stop and the end of the worker together give a single finished message.
    EXPECT_EQ(notify_.Count(kUpdaterFinished), 1);
    EXPECT_EQ(events_.All(), std::vector<std::string>{});
}

TEST_F(UpdaterTest, StopWhileWaitingForTheProgressDialogEndsTheWait) {
    ServeConfig(Config("2.8"));
    Updater& updater = Make(Base() + "/m");
    notify_.SetUpdater(nullptr);  // no dialog ever opens
    updater.Start();
    // Once the dialog has been asked for, the worker has nothing left to do but wait for it, and
    // Stop then has to end that wait.
    ASSERT_TRUE(notify_.WaitFor(kOpenClientProgress));
    updater.Stop();
    ASSERT_TRUE(WaitEnded());
    // Stop's UPDATER_FINISHED is posted: it may reach the window after the
    // worker has ended.
    ASSERT_TRUE(notify_.WaitFor(kUpdaterFinished));
    // The exact list shows that nothing else was posted and that the end came after the request
    // for the dialog.
    EXPECT_EQ(notify_.NotifyIds(), (std::vector<std::uint32_t>{kOpenClientProgress, kUpdaterFinished}));
}

TEST_F(UpdaterTest, CancelOfAManualCheckAfterTheAutomaticOneInstallsNothing) {
    UseRecordingInstaller();
    // The required version is older than the installed one, so the automatic check ends without an
    // upgrade and leaves the package for the manual one.
    ServeConfig(Config("1.0"));
    ServeSigned(kPackagePath, "package");
    Updater& updater = Make(Base() + "/m");
    updater.Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    // "Check for Updates" later; its package request waits until the test
    // lets it go.
    notify_.OnOpen([this] { server_.Hold(); });
    // 9.9 is newer than the installed version and so leads to the download that is cancelled
    // below.
    ASSERT_TRUE(updater.CheckNow("9.9"));
    testsupport::HttpsTestServer::Request request;
    // The configuration requests of both checks may still be queued, so requests are taken until
    // the one for the package shows up. The assertion ends the loop if none comes within the
    // limit.
    do {
        ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    } while (request.target != std::string(kPackagePath) + "?1234");
    // The progress dialog's Cancel.
    updater.Stop();
    server_.Release();
    ASSERT_TRUE(WaitEnded());
    // A cancelled check installs nothing, and the user, who asked for the cancel, gets no failure
    // message.
    EXPECT_EQ(events_.All(), std::vector<std::string>{}) << Log();
    EXPECT_EQ(told_.All(), std::vector<std::string>{});
    EXPECT_FALSE(plat::fs::IsRegularFile(temp_.path() + "/Norv_Zederid.msi"));
    // The automatic check's end was told once, and only then.
    EXPECT_EQ(notify_.Count(kUpdaterFinished), 1);
}

// ---- the Flash Player check with a scripted probe

class UpdaterFlashTest : public UpdaterTest {
protected:
    // Keeps the environment of the base fixture and replaces only the probe and the 64-bit flag.
    // The flag is copied when the environment is built, so a test sets it before Make. The
    // versions are read at each probe.
    Updater::Environment Environment() override {
        Updater::Environment env = UpdaterTest::Environment();
        env.flashProbe = std::make_shared<ScriptedFlashProbe>([this]() -> std::optional<std::uint32_t> {
            ++asked_;
            // The file "installed" stands for a finished installation. An installer script creates
            // it, and from then on the probe reports the new version.
            return plat::fs::IsRegularFile(tools_.File("installed")) ? newVersion_ : oldVersion_;
        });
        env.is64Bit = is64Bit_;
        return env;
    }
    // The client itself requires only 1.0 here, so an upgrade in these tests is always that of the
    // Flash Player.
    std::string FlashConfig(const std::string& more) {
        return Config("1.0", "flashPlayerVersion=0x0b0002\nlauncherRegisterTimeout=" + timeout_ + "\n" + more);
    }

    // Both versions start out equal to flashPlayerVersion in the configuration, so without changes
    // the player is accepted.
    std::uint32_t oldVersion_ = 0x0b0002;
    std::uint32_t newVersion_ = 0x0b0002;
    std::string timeout_ = "5";
    bool is64Bit_ = false;
    // Atomic because the worker thread counts while the test thread reads.
    std::atomic<int> asked_{0};
};

TEST_F(UpdaterFlashTest, APlayerOfTheRequiredVersionIsAccepted) {
    ServeConfig(FlashConfig(""));
    Make(Base() + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    EXPECT_TRUE(log_.handler().Contains("Flash version found is 0xb0002"));
    EXPECT_TRUE(log_.handler().Contains("Updater : Flash version is good enough"));
    // An equal version is enough, so no upgrade dialog is asked for.
    EXPECT_EQ(notify_.Count(kOpenFlashProgress), 0);
}

TEST_F(UpdaterFlashTest, AnOlderPlayerIsUpgradedByTheSignedInstallerFromTheConfiguredAddress) {
    oldVersion_ = 0x0a0000;
    is64Bit_ = true;
    // The script leaves its mark only if its first argument is -install, so the later success also
    // proves that this argument was passed.
    const std::string installer = "#!/bin/sh\n[ \"$1\" = -install ] && touch '" + tools_.File("installed") + "'\n";
    // Only the 64-bit installer is served. If the updater took the 32-bit address there would be
    // no signed file to run, and the upgrade would fail.
    ServeSigned("/flash/install64", installer);
    ServeConfig(FlashConfig("exeUpgradeUrl=localhost:" + std::to_string(server_.port()) +
                            "/flash/install32\nexeUpgradeUrl64=localhost:" + std::to_string(server_.port()) +
                            "/flash/install64\n"));
    Make(Base() + "/m").Start();
    EXPECT_EQ(notify_.WaitFinished(), 0);
    ASSERT_TRUE(WaitEnded());
    // Success is decided by asking the probe again after the installer, which now finds the mark
    // and reports the required version.
    EXPECT_TRUE(log_.handler().Contains("Updater : Flash upgraded successfully")) << Log();
    EXPECT_EQ(notify_.Count(kOpenFlashProgress), 1);
    EXPECT_EQ(notify_.Count(kFlashUpgradeFailed), 0);
    EXPECT_EQ(log_.handler().LevelOf("Updater : IsWow64Process is TRUE"), norv::log::DEBUG);
    EXPECT_EQ(notify_.Count(sswtl::progress::kClose, true), 1);
    // Then the client's own check.
    EXPECT_TRUE(log_.handler().Contains("Updater : Plugin version is good enough"));
}

TEST_F(UpdaterFlashTest, AFailedUpgradeAsksForTheFailureDialogAndEndsNothingElse) {
    // Both versions are too old, so the probe's answer stays the same whatever the installer does.
    oldVersion_ = newVersion_ = 0x0a0000;
    timeout_ = "0";
    // The installer runs, but no newer player appears.
    ServeSigned("/flash/install", "#!/bin/sh\ntrue\n");
    // Without exeUpgradeUrl in the configuration the installer comes from /flash/install on the
    // web server.
    ServeConfig(FlashConfig(""));
    Make(Base() + "/m").Start();
    // This message is the one to wait for, since a failed Flash upgrade posts no finished message.
    ASSERT_TRUE(notify_.WaitFor(kFlashUpgradeFailed));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(log_.handler().LevelOf("Updater : Cannot update flash (timeout expired)"), norv::log::ERROR);
    EXPECT_EQ(log_.handler().LevelOf("Updater : Flash upgrade failed"), norv::log::ERROR);
    // Asked before, and once more after the (empty) wait.
    EXPECT_EQ(asked_.load(), 2);
    // No finished message is in the list: the end of the check stays open after the failure.
    EXPECT_EQ(notify_.NotifyIds(), (std::vector<std::uint32_t>{kOpenFlashProgress, kFlashUpgradeFailed}));
}

TEST_F(UpdaterFlashTest, AnUnsignedInstallerNeverRuns) {
    oldVersion_ = 0x0a0000;
    // Served with SetBody and not with ServeSigned, so there is no signature beside it. The script
    // would create the file whatever its arguments are, which makes any run visible.
    server_.SetBody("/flash/install", "#!/bin/sh\ntouch '" + tools_.File("installed") + "'\n");
    ServeConfig(FlashConfig(""));
    Make(Base() + "/m").Start();
    ASSERT_TRUE(notify_.WaitFor(kFlashUpgradeFailed));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(log_.handler().LevelOf("Updater : Cannot download flash installer"), norv::log::ERROR);
    EXPECT_FALSE(plat::fs::IsRegularFile(tools_.File("installed")));
    // The downloaded installer is not left on the disk after it was refused.
    EXPECT_FALSE(plat::fs::IsRegularFile(temp_.path() + "/fpinstall"));
}

}  // namespace
