/*
 * Pins the values a new VideoSettings starts with, checks that its copy constructor and its
 * assignment carry changed values into an independent object, and that VideoOptions hands out one
 * shared record. The settings tests work on local objects and leave that record alone.
 */
#include "gui/VideoSettings.h"

#include <gtest/gtest.h>

#include "gui/VideoOptions.h"

namespace {

TEST(VideoSettingsTest, Defaults) {
  const VideoSettings s;
  EXPECT_EQ("", s.stun_server);
  EXPECT_EQ("", s.flash_path);
  EXPECT_EQ(30000, s.connection_timeout_ms);
  EXPECT_EQ(1000, s.reconnect_delay_ms);
  EXPECT_EQ("", s.cpu_profile);
  EXPECT_EQ("", s.norv_log_level);
  EXPECT_EQ("", s.kit_log_level);
  EXPECT_EQ("", s.video_log_path);
  EXPECT_EQ("default", s.scene);
  EXPECT_TRUE(s.hardened);
  EXPECT_FALSE(s.three_spatial_layers);
  EXPECT_TRUE(s.use_tls);
  EXPECT_TRUE(s.use_udp);
  EXPECT_EQ(5000, s.dead_stream_check_interval_ms);
  EXPECT_EQ(15, s.dead_stream_limit_s);
  EXPECT_FALSE(s.show_video_stats);
}

TEST(VideoSettingsTest, CopiesCarryTheSharedFlags) {
  VideoSettings original;
  original.use_tls = false;
  original.scene = "grid";
  // One flag is changed and one left alone, so a copy that fell back to the defaults fails on
  // use_tls.
  VideoSettings copy(original);
  EXPECT_FALSE(copy.use_tls);
  EXPECT_TRUE(copy.use_udp);
  EXPECT_EQ("grid", copy.scene);

  VideoSettings assigned;
  assigned = original;
  EXPECT_FALSE(assigned.use_tls);
  // Copies are independent.
  original.use_tls = true;
  EXPECT_FALSE(copy.use_tls);
}

TEST(VideoOptionsTest, OneProcessWideRecord) {
  VideoSettings& first = VideoOptions::Instance();
  EXPECT_EQ(&first, &VideoOptions::Instance());
}

}  // namespace
