/*
 * Feeds short ini texts to the settings readers and compares both the values they leave and the
 * complete list of log lines they write. Most section tests hand a table of rows to RunTable,
 * which resets the process-wide settings, runs one reader and checks the outcome. The security
 * reader has a loop of its own, since it also fills a TLS context, returns a result and reads a
 * certificate made once for the suite. A last test runs the sections together through
 * ReadAllSettings.
 */
#include "app/SettingsReaders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/MainSettings.h"
#include "app/ProcessSettings.h"
#include "app/RfbLimiterSettings.h"
#include "net/HttpClientSettings.h"
#include "net/TlsContext.h"
#include "support/TempDir.h"
#include "tests/app/SettingsTestSupport.h"

namespace {

using app_test::IniText;
using app_test::LogCapture;
using Lines = std::vector<std::string>;

// One fixture ini, what it must leave in the settings, and the exact lines
// it must log.
struct Row {
  const char* name;
  std::string ini;
  std::function<void(const MainSettings&)> check;
  // The whole list is compared in order, so an extra, missing or moved line fails the row, and an
  // empty list demands silence.
  Lines lines;
};

// Resets on both sides of a test, because many settings are process-wide and would otherwise carry
// over to the next test in the same process.
class SettingsReadersTest : public ::testing::Test {
 protected:
  void SetUp() override { app_test::ResetProcessSettings(); }
  void TearDown() override { app_test::ResetProcessSettings(); }

  // Runs read on each row's ini with fresh settings.
  void RunTable(const std::vector<Row>& rows, const std::function<void(const iniFile&, MainSettings&)>& read,
                const std::function<void(MainSettings&)>& prepare = nullptr) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Without this reset a value read by one row could satisfy the check of the next.
      app_test::ResetProcessSettings();
      MainSettings settings;
      if (prepare) prepare(settings);
      // The capture starts after prepare, which can therefore plant values for the reader to
      // overwrite without adding to the expected lines.
      LogCapture log;
      IniText ini(row.ini);
      read(ini.ini(), settings);
      row.check(settings);
      EXPECT_EQ(row.lines, log.Lines());
    }
  }
};

TEST_F(SettingsReadersTest, VncServerSection) {
  using process_settings::DefaultRfbEncoding;
  const std::vector<Row> rows = {
      {"all keys", "[VNC_Server]\nVNCServer=on\nhostip=127.0.0.2\nport=5901\nencoding=zlib\n",
       [](const MainSettings& s) {
         EXPECT_TRUE(s.vnc_server.enabled);
         EXPECT_EQ("127.0.0.2", s.vnc_server.hostip);
         EXPECT_EQ("5901", s.vnc_server.port);
         // RFB numbers its encodings: raw is 0, zlib 6 and tight 7. Names are matched with their
         // case, so Zlib in a later row leaves the 7 set by the reset.
         EXPECT_EQ(6, DefaultRfbEncoding());
       },
       {"DEBUG VNC Server: on", "DEBUG HOST IP : 127.0.0.2", "DEBUG Port: 5901", "DEBUG encoding: zlib"}},
      {"switch compared with its case", "[VNC_Server]\nVNCServer=ON\n",
       [](const MainSettings& s) { EXPECT_FALSE(s.vnc_server.enabled); },
       {"DEBUG VNC Server: ON"}},
      {"raw encoding", "[VNC_Server]\nencoding=raw\n",
       [](const MainSettings&) { EXPECT_EQ(0, DefaultRfbEncoding()); }, {"DEBUG encoding: raw"}},
      {"unknown encoding keeps tight", "[VNC_Server]\nencoding=Zlib\n",
       [](const MainSettings&) { EXPECT_EQ(7, DefaultRfbEncoding()); }, {"DEBUG encoding: Zlib"}},
      {"IPv6 loopback", "[VNC_Server]\nhostip=::1\n",
       [](const MainSettings& s) {
         EXPECT_EQ("::1", s.vnc_server.hostip);
         EXPECT_FALSE(s.vnc_server.allowRemote);
       },
       {"DEBUG HOST IP : ::1"}},
      {"IPv6 loopback in brackets", "[VNC_Server]\nhostip=[::1]\n",
       [](const MainSettings& s) {
         EXPECT_EQ("[::1]", s.vnc_server.hostip);
         EXPECT_FALSE(s.vnc_server.allowRemote);
       },
       {"DEBUG HOST IP : [::1]"}},
      {"IPv4 loopback mapped into IPv6", "[VNC_Server]\nhostip=::ffff:127.0.0.1\n",
       [](const MainSettings& s) {
         EXPECT_EQ("::ffff:127.0.0.1", s.vnc_server.hostip);
         EXPECT_FALSE(s.vnc_server.allowRemote);
       },
       {"DEBUG HOST IP : ::ffff:127.0.0.1"}},
      {"mapped network address refused", "[VNC_Server]\nhostip=::ffff:10.1.2.3\n",
       [](const MainSettings& s) { EXPECT_EQ("127.0.0.1", s.vnc_server.hostip); },
       {"DEBUG HOST IP : ::ffff:10.1.2.3",
        "WARN VNC Server refuses the non-loopback address ::ffff:10.1.2.3 (allow_remote_hostip is not yes); keeping "
        "127.0.0.1"}},
      {"network address refused", "[VNC_Server]\nhostip=0.0.0.0\n",
       [](const MainSettings& s) { EXPECT_EQ("127.0.0.1", s.vnc_server.hostip); },
       {"DEBUG HOST IP : 0.0.0.0",
        "WARN VNC Server refuses the non-loopback address 0.0.0.0 (allow_remote_hostip is not yes); keeping "
        "127.0.0.1"}},
      {"network address allowed explicitly", "[VNC_Server]\nhostip=10.1.2.3\nallow_remote_hostip=yes\n",
       [](const MainSettings& s) {
         // Permission does not silence the reader: the address is stored, and a warning is still
         // expected.
         EXPECT_EQ("10.1.2.3", s.vnc_server.hostip);
         EXPECT_TRUE(s.vnc_server.allowRemote);
       },
       {"DEBUG HOST IP : 10.1.2.3",
        "WARN VNC Server listens on the non-loopback address 10.1.2.3: anyone who reaches it sees the screen"}},
  };
  RunTable(rows, [](const iniFile& ini, MainSettings& s) { ReadVncServerSettings(ini, s.vnc_server); });
}

TEST_F(SettingsReadersTest, ProductSection) {
  using namespace process_settings;
  // A flag's log line repeats the ini text even when it does not count as yes: appshare=Yes is
  // logged as Yes but read as false. The hub_disconnect_action line prints the resulting number
  // instead, 0 for quit and 1 for stop.
  const std::vector<Row> rows = {
      {"all keys",
       "[Norv_Settings]\nappshare=yes\nskip_update=yes\nhub_disconnect_action=quit\nuse_open_gl=yes\n"
       "DisablePingPong=yes\nenable_silent_browser=no\nutm_campaign=2\n",
       [](const MainSettings& s) {
         EXPECT_TRUE(s.appshare);
         EXPECT_TRUE(s.skip_update);
         EXPECT_EQ(HUB_DISCONNECT_QUIT, HubDisconnectAction());
         EXPECT_TRUE(UseOpenGlCapture());
         // DisablePingPong has no line in the expected log, so this check is the sole sign that
         // the key was read.
         EXPECT_TRUE(PingPongDisabled());
         EXPECT_FALSE(SilentBrowser());
         EXPECT_EQ("2", UtmCampaign());
       },
       {"DEBUG Show App Sharing menu : yes", "DEBUG Skip automatic plugin update : yes",
        "DEBUG hub_disconnect_action : 0", "DEBUG Use OpenGL : yes", "DEBUG enable_silent_browser is no",
        "DEBUG utm_campaign is 2"}},
      {"flags compared with their case; unknown action kept",
       "[Norv_Settings]\nappshare=Yes\nhub_disconnect_action=restart\n",
       [](const MainSettings& s) {
         EXPECT_FALSE(s.appshare);
         // The unknown action restart leaves the value from the reset.
         EXPECT_EQ(HUB_DISCONNECT_STOP, HubDisconnectAction());
         EXPECT_FALSE(UseOpenGlCapture());
       },
       {"DEBUG Show App Sharing menu : Yes", "DEBUG hub_disconnect_action : 1"}},
  };
  RunTable(rows, [](const iniFile& ini, MainSettings& s) {
    // An absent use_open_gl clears a capture flag set before.
    UseOpenGlCapture() = true;
    ReadProductSettings(ini, s);
  });
}

TEST_F(SettingsReadersTest, OsSection) {
  // Each row starts from IO_REACTOR, so the last two prove that the reader itself writes
  // IO_PROACTOR for an unknown or absent value. The unknown x is logged twice, as a warning and
  // then as the usual debug line; an absent key logs nothing.
  const std::vector<Row> rows = {
      {"reactor", "[OS_Settings]\nio_strategy=reactor\n",
       [](const MainSettings& s) { EXPECT_EQ(MainSettings::IO_REACTOR, s.io_strategy); },
       {"DEBUG io strategy is : reactor"}},
      {"proactor", "[OS_Settings]\nio_strategy=proactor\n",
       [](const MainSettings& s) { EXPECT_EQ(MainSettings::IO_PROACTOR, s.io_strategy); },
       {"DEBUG io strategy is : proactor"}},
      {"unknown value", "[OS_Settings]\nio_strategy=x\n",
       [](const MainSettings& s) { EXPECT_EQ(MainSettings::IO_PROACTOR, s.io_strategy); },
       {"WARN Unrecognized option value for io_strategy: 'x'", "DEBUG io strategy is : x"}},
      {"absent key", "[OS_Settings]\n",
       [](const MainSettings& s) { EXPECT_EQ(MainSettings::IO_PROACTOR, s.io_strategy); }, {}},
  };
  RunTable(
      rows, [](const iniFile& ini, MainSettings& s) { ReadOsSettings(ini, s); },
      [](MainSettings& s) { s.io_strategy = MainSettings::IO_REACTOR; });
}

TEST_F(SettingsReadersTest, RemoteControlSection) {
  struct Case {
    const char* value;
    int period;
  };
  // Both "0" and "abc", which has no leading digits, end as 2. "7s" counts as 7, and -3 is kept,
  // so code that uses the period cannot rely on it being positive. The log line repeats the ini
  // text, not the result.
  for (const Case& c : {Case{"5", 5}, Case{"0", 2}, Case{"abc", 2}, Case{"7s", 7}, Case{"-3", -3}}) {
    const std::string value = c.value;
    RunTable({{c.value, "[Remote_Control]\nremote_exclusion_period=" + value + "\n",
               [&c](const MainSettings& s) { EXPECT_EQ(c.period, s.remote_exclusion_period); },
               {"DEBUG Read remote exclusion period " + value}}},
             [](const iniFile& ini, MainSettings& s) { ReadRemoteControlSettings(ini, s); });
  }
}

TEST_F(SettingsReadersTest, RfbLimiterSection) {
  // The log repeats the ini text, so RFB_DELAY=x is logged as x while 0 is stored. The BOSH
  // section differs: there a bad number brings back the default.
  const std::vector<Row> rows = {
      {"all keys", "[RFB_LIMITER]\nENABLE_RFB_LIMITER=yes\nLIMIT_SEND_KBS=128\nRFB_DELAY=10\n",
       [](const MainSettings&) {
         EXPECT_TRUE(process_settings::RfbLimiter().enabled);
         EXPECT_EQ(128, process_settings::RfbLimiter().send_limit_kbs);
         EXPECT_EQ(10, process_settings::RfbLimiter().delay);
       },
       {"INFO ENABLE_RFB_LIMITER: yes", "INFO LIMIT_SEND_KBS: 128", "INFO RFB_DELAY: 10"}},
      {"bad numbers read as 0", "[RFB_LIMITER]\nLIMIT_SEND_KBS=fast\nRFB_DELAY=x\n",
       [](const MainSettings&) {
         EXPECT_EQ(0, process_settings::RfbLimiter().send_limit_kbs);
         EXPECT_EQ(0, process_settings::RfbLimiter().delay);
       },
       {"INFO LIMIT_SEND_KBS: fast", "INFO RFB_DELAY: x"}},
  };
  RunTable(rows, [](const iniFile& ini, MainSettings&) { ReadRfbLimiterSettings(ini, process_settings::RfbLimiter()); });
}

TEST_F(SettingsReadersTest, BoshSection) {
  using namespace http_client;
  // The connection count and the time-outs are logged as the reader stored them, so a count of 5
  // is logged as 4 and 7 seconds as 7000. The BOSH_OUT_BUF_SIZE line repeats the ini text and
  // appends a unit, which turns 12kb into "12kb kb".
  const std::vector<Row> rows = {
      {"five connections become four", "[BOSH]\nbosh_http_connections_count=5\n",
       [](const MainSettings&) { EXPECT_EQ(4, BOSH_HTTP_CONNECTIONS()); },
       {"DEBUG [BOSH] bosh_http_connections_count : 4"}},
      {"one connection becomes two", "[BOSH]\nbosh_http_connections_count=1\n",
       [](const MainSettings&) { EXPECT_EQ(2, BOSH_HTTP_CONNECTIONS()); },
       {"DEBUG [BOSH] bosh_http_connections_count : 2"}},
      {"not a number gives two", "[BOSH]\nbosh_http_connections_count=x\n",
       [](const MainSettings&) { EXPECT_EQ(2, BOSH_HTTP_CONNECTIONS()); },
       {"DEBUG [BOSH] bosh_http_connections_count : 2"}},
      {"flags and sizes",
       "[BOSH]\nuse_urlmon=no\nURLMON_DEBUG=yes\nFORCE_BOSH=yes\nBOSH_OUT_BUF_SIZE=64\nURLMON_CONNECT_RETRIES=3\n",
       [](const MainSettings&) {
         EXPECT_FALSE(USE_URL_MON());
         EXPECT_TRUE(URLMON_DEBUG());
         EXPECT_TRUE(FORCE_BOSH());
         EXPECT_EQ(64, BOSH_OUT_BUF_SIZE());
         EXPECT_EQ(3, URLMON_CONNECT_RETRIES());
       },
       {"DEBUG [BOSH] use_urlmon: no", "DEBUG [BOSH] URLMON_DEBUG: yes", "DEBUG [BOSH] FORCE_BOSH: yes",
        "DEBUG [BOSH] BOSH_OUT_BUF_SIZE: 64 kb", "DEBUG [BOSH] URLMON_CONNECT_RETRIES : 3"}},
      {"seconds become milliseconds",
       "[BOSH]\nURLMON_CONNECT_TIMEOUT=7\nURLMON_RECEIVE_TIMEOUT=3000000\nURLMON_SEND_TIMEOUT=-1\n",
       [](const MainSettings&) {
         // The ini gives seconds and the setting holds milliseconds: 7 * 1000 = 7000. The receive
         // value, 3000000 * 1000, is above 2147483647, so both the product and the setting need
         // more than 32 bits.
         EXPECT_EQ(7000, URLMON_CONNECT_TIMEOUT());
         // Past 32 bits: no wrap to a negative time-out.
         EXPECT_EQ(3000000000L, URLMON_RECEIVE_TIMEOUT());
         // A negative number is multiplied like the others, not replaced by the default.
         EXPECT_EQ(-1000, URLMON_SEND_TIMEOUT());
       },
       {"DEBUG [BOSH] URLMON_CONNECT_TIMEOUT : 7000", "DEBUG [BOSH] URLMON_RECEIVE_TIMEOUT : 3000000000",
        "DEBUG [BOSH] URLMON_SEND_TIMEOUT : -1000"}},
      {"bad numbers fall back to the defaults",
       "[BOSH]\nBOSH_OUT_BUF_SIZE=12kb\nURLMON_CONNECT_TIMEOUT=5s\nURLMON_RECEIVE_TIMEOUT=\n"
       "URLMON_CONNECT_RETRIES=two\n",
       [](const MainSettings&) {
         // 12kb is refused as a whole rather than read as 12, unlike the remote exclusion period,
         // where 7s gives 7.
         EXPECT_EQ(10, BOSH_OUT_BUF_SIZE());
         EXPECT_EQ(5000, URLMON_CONNECT_TIMEOUT());
         // A key with nothing after the equals sign counts as a bad number, not as an absent key:
         // it falls back to 30000 and still writes its log line.
         EXPECT_EQ(30000, URLMON_RECEIVE_TIMEOUT());
         EXPECT_EQ(1, URLMON_CONNECT_RETRIES());
       },
       {"DEBUG [BOSH] BOSH_OUT_BUF_SIZE: 12kb kb", "DEBUG [BOSH] URLMON_CONNECT_TIMEOUT : 5000",
        "DEBUG [BOSH] URLMON_RECEIVE_TIMEOUT : 30000", "DEBUG [BOSH] URLMON_CONNECT_RETRIES : 1"}},
  };
  // The 99s go in after RunTable's reset, because the reset puts the defaults there itself and
  // would hide a reader that merely keeps the old value.
  RunTable(rows, [](const iniFile& ini, MainSettings&) {
    // The fallbacks are the defaults, not what was there before.
    BOSH_OUT_BUF_SIZE() = 99;
    URLMON_CONNECT_TIMEOUT() = 99;
    URLMON_RECEIVE_TIMEOUT() = 99;
    URLMON_CONNECT_RETRIES() = 99;
    ReadBoshSettings(ini);
  });
}

// Keeps one folder with a certificate for the whole suite, because making it starts the openssl
// program. The test only reads the certificate, so its cases can share it.
class SecuritySettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    app_test::MakeCertificate(dir_->File("ca.pem"), dir_->File("ca.key"));
  }
  // Nulling the pointer leaves nothing dangling if the suite is repeated in the same process.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
};

testsupport::TempDir* SecuritySettingsTest::dir_ = nullptr;

TEST_F(SecuritySettingsTest, Table) {
  const std::string pem = dir_->File("ca.pem");
  const std::string missing = dir_->File("missing.pem");
  struct Case {
    const char* name;
    std::string ini;
    bool useSsl;
    // The return value of ReadSecuritySettings: in these cases it is false when the authorities
    // fail to load, whatever use_ssl says.
    bool result;
    Lines lines;
  };
  // YES turns TLS on here, although VNCServer=ON does not enable the VNC server, but the word true
  // turns TLS off. Without the key it is on.
  const std::vector<Case> cases = {
      {"TLS on in capitals loads a real PEM", "[Security]\nuse_ssl=YES\nCAfile=" + pem + "\n", true, true,
       {"DEBUG USE SSL: YES", "INFO Loaded Cetrification Authorities file: " + pem}},
      {"a missing file", "[Security]\nuse_ssl=yes\nCAfile=" + missing + "\n", true, false,
       {"DEBUG USE SSL: yes", "ERROR Failed to load Cetrification Authorities file: " + missing}},
      {"a folder", "[Security]\nuse_ssl=yes\nCApath=" + dir_->path() + "\n", true, true,
       {"DEBUG USE SSL: yes", "INFO Configured Cetrification Authorities path: " + dir_->path()}},
      {"TLS on by default", "[Security]\nCAfile=" + pem + "\n", true, true,
       {"INFO Loaded Cetrification Authorities file: " + pem}},
      // The authorities are every TLS client's (proxies, transport server,
      // tunnel, downloads), not the hub's alone: use_ssl does not drop them.
      {"TLS off loads the authorities all the same", "[Security]\nuse_ssl=no\nCAfile=" + pem + "\n", false, true,
       {"DEBUG USE SSL: no", "INFO Loaded Cetrification Authorities file: " + pem}},
      {"TLS off with a missing file", "[Security]\nuse_ssl=true\nCAfile=" + missing + "\n", false, false,
       {"DEBUG USE SSL: true", "ERROR Failed to load Cetrification Authorities file: " + missing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context and new hub parameters keep the authorities and the use_ssl value of one case
    // away from the next.
    net::TlsContext tls;
    HubParameters hub;
    LogCapture log;
    IniText ini(c.ini);
    EXPECT_EQ(c.result, ReadSecuritySettings(ini.ini(), hub, tls));
    EXPECT_EQ(c.useSsl, hub.use_ssl);
    EXPECT_EQ(c.lines, log.Lines());
  }
}

// The ini lists its sections in exactly the reverse of the order in which the readers must run.
// The expected log begins with the VNC_Server line and ends with the RFB_LIMITER one, which proves
// that the order comes from ReadAllSettings and not from the file.
TEST_F(SettingsReadersTest, ReadAllRunsTheReadersInOrderAndPublishesThePeriod) {
  MainSettings settings;
  LogCapture log;
  IniText ini(
      "[RFB_LIMITER]\nRFB_DELAY=3\n"
      "[BOSH]\nFORCE_BOSH=yes\n"
      "[Remote_Control]\nremote_exclusion_period=9\n"
      "[OS_Settings]\nio_strategy=reactor\n"
      "[Security]\nuse_ssl=no\n"
      "[Norv_Settings]\nappshare=yes\n"
      "[VNC_Server]\nport=6000\n");
  ReadAllSettings(ini.ini(), settings);

  EXPECT_EQ("6000", settings.vnc_server.port);
  EXPECT_TRUE(settings.appshare);
  EXPECT_FALSE(settings.hub_parameters.use_ssl);
  EXPECT_EQ(MainSettings::IO_REACTOR, settings.io_strategy);
  EXPECT_EQ(9, settings.remote_exclusion_period);
  // The period is kept twice, in the settings and process-wide. Setup leaves 2 here, so 9 shows
  // that the value was published.
  EXPECT_EQ(9, process_settings::RemoteExclusionPeriod());
  EXPECT_TRUE(http_client::FORCE_BOSH());
  EXPECT_EQ(3, process_settings::RfbLimiter().delay);
  EXPECT_EQ((Lines{"DEBUG Port: 6000", "DEBUG Show App Sharing menu : yes", "DEBUG USE SSL: no",
                   "DEBUG io strategy is : reactor", "DEBUG Read remote exclusion period 9",
                   "DEBUG [BOSH] FORCE_BOSH: yes", "INFO RFB_DELAY: 3"}),
            log.Lines());
}

}  // namespace
