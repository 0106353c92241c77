/*
 * Pins the values a fresh MainSettings holds and those the process_settings accessors return
 * before anything has been read into them. The first test looks only at a local object, while the
 * second reads state shared by the whole process.
 */
#include "app/MainSettings.h"

#include <gtest/gtest.h>

#include "app/ProcessSettings.h"
#include "app/RfbLimiterSettings.h"

namespace {

TEST(MainSettingsTest, Defaults) {
  const MainSettings s;
  EXPECT_FALSE(s.vnc_server.enabled);
  EXPECT_EQ("127.0.0.1", s.vnc_server.hostip);
  EXPECT_EQ("5900", s.vnc_server.port);
  // With a start position of 0, rfind matches only at the front, so this asks for the prefix
  // "1.10." and leaves the rest of the version free.
  EXPECT_EQ(0u, s.version.rfind("1.10.", 0));
  EXPECT_FALSE(s.appshare);
  EXPECT_FALSE(s.skip_update);
  EXPECT_EQ(MainSettings::IO_PROACTOR, s.io_strategy);
  EXPECT_EQ(2, s.remote_exclusion_period);
  for (const auto& text : s.hub_connection_data.data) EXPECT_EQ("", text);

  const HubParameters& hub = s.hub_parameters;
  for (const std::string* text : {&hub.hubhost, &hub.hubport, &hub.ssl_hubhost, &hub.ssl_hubport, &hub.bosh_hubhost,
                                  &hub.bosh_hubport, &hub.appid, &hub.hostid, &hub.sharer}) {
    EXPECT_EQ("", *text);
  }
  EXPECT_FALSE(hub.has_ssl_port);
  EXPECT_TRUE(hub.use_ssl);
}

// Holds only while no earlier test in the same process has left one of these values changed.
TEST(MainSettingsTest, ProcessWideDefaults) {
  using namespace process_settings;
  EXPECT_EQ(HUB_DISCONNECT_STOP, HubDisconnectAction());
  EXPECT_FALSE(UseOpenGlCapture());
  EXPECT_FALSE(PingPongDisabled());
  EXPECT_TRUE(SilentBrowser());
  EXPECT_EQ("0", UtmCampaign());
  EXPECT_EQ("", GetFlashPath());
  EXPECT_EQ(RFB_ENCODING_TIGHT, DefaultRfbEncoding());
  EXPECT_EQ(2, RemoteExclusionPeriod());
  EXPECT_FALSE(RfbLimiter().enabled);
  EXPECT_EQ(5, RfbLimiter().delay);
  EXPECT_EQ(256, RfbLimiter().send_limit_kbs);
}

}  // namespace
