/*
 * Pins down the engine's configuration record: the values a fresh one holds, the one instance
 * shared by the process, and the behaviour of copies. The defaults are read straight from the
 * fields of a local const object, while the later tests go through Set, Update, Get and Snapshot,
 * which name a field by a pointer to member or hand out the whole settings struct. The last test
 * runs two writing and two reading threads on one object and joins them before it looks at the
 * final state.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

#include "voip/VoipEngineConfig.h"

namespace {

using norv::impl::VoipEngineConfig;

TEST(VoipEngineConfigTest, Defaults) {
  const VoipEngineConfig c;
  EXPECT_TRUE(c.stun_servers_.empty());
  EXPECT_TRUE(c.proxy_sip_log_);
  EXPECT_TRUE(c.proxy_rtp_log_);
  EXPECT_EQ(7, c.sip_log_level_);
  EXPECT_EQ(15, c.rtp_log_filter_);
  EXPECT_EQ(0, c.rtp_local_port_);
  EXPECT_EQ(0, c.rtcp_local_port_);
  EXPECT_EQ("", c.rtp_local_ip_addr_);
  EXPECT_TRUE(c.codecs_.empty());
  EXPECT_EQ(-1, c.agc_mode_);
  EXPECT_EQ(9, c.agc_gain_narrow_db_);
  EXPECT_EQ(4, c.agc_gain_wide_db_);
  EXPECT_TRUE(c.echo_canceling_);
  EXPECT_TRUE(c.automatic_gain_control_);
  EXPECT_TRUE(c.noise_supression_);
  EXPECT_EQ(VoipEngineConfig::SIP_TLS_AUTO, c.sip_tls_);
  EXPECT_FALSE(c.sip_use_tcp_);
  EXPECT_EQ("", c.sip_local_ip_addr_);
  EXPECT_EQ(0, c.remote_reinvite_delay_ms_);
  EXPECT_EQ(0, c.sip_session_timeout_);
  EXPECT_EQ(0, c.sip_session_min_timeout_);
  EXPECT_EQ(VoipEngineConfig::REFRESH_ANY, c.sip_session_refresh_mode_);
  EXPECT_FALSE(c.sip_session_refresh_update_);
  EXPECT_FALSE(c.sip_refresh_without_sdp_);
  EXPECT_EQ(30, c.sip_keep_alive_);
  EXPECT_EQ(45, c.sip_ping_pong_);
  EXPECT_TRUE(c.sip_tls_reconnect_);
  EXPECT_EQ("", c.voice_engine_hw_layer_);
  EXPECT_EQ("", c.qos_);
  EXPECT_EQ("", c.transport_server_address_);
  EXPECT_EQ(0, c.transport_server_port_);
  EXPECT_EQ("", c.tls_transport_server_address_);
  EXPECT_EQ(0, c.tls_transport_server_port_);
  EXPECT_EQ(15, c.transports_);
  EXPECT_FALSE(c.no_udp_at_all_);
  EXPECT_FALSE(c.simulate_no_udp_);
  EXPECT_FALSE(c.force_sip_via_transport_);
  EXPECT_EQ("", c.playback_path_);
  EXPECT_FALSE(c.playback_loop_);
  EXPECT_FALSE(c.playback_mix_with_mic_);
  EXPECT_EQ(7, c.playback_file_format_);
  EXPECT_FLOAT_EQ(1.0f, c.playback_volume_scaling_);
  EXPECT_EQ("", c.simulate_audio_device_failure_);
  EXPECT_EQ(1000, c.dtmf_interval_ms_);
  EXPECT_EQ("Olvarin/Norv Zederid", c.user_agent_);
  EXPECT_EQ(15, c.dead_checks_before_hangup_);
  EXPECT_EQ(3, c.simulated_failure_checks_);
}

TEST(VoipEngineConfigTest, OneSharedProcessWideRecord) {
  VoipEngineConfig& config = VoipEngineConfig::Instance();
  // Addresses are compared, not contents, so an Instance that returned equal but separate records
  // would fail here.
  EXPECT_EQ(&config, &VoipEngineConfig::Instance());
  // Held by a shared reference, so users can keep it alive or watch it.
  const std::shared_ptr<VoipEngineConfig> shared = config.shared_from_this();
  // shared_from_this needs an object that a shared_ptr already owns, so this also holds Instance
  // to creating its record under one.
  EXPECT_EQ(&config, shared.get());
}

using norv::impl::VoipEngineSettings;

TEST(VoipEngineConfigTest, CopiesAreIndependentRecords) {
  VoipEngineConfig original;
  original.Set(&VoipEngineSettings::sip_user_, std::string("alice"));
  original.Update([](VoipEngineSettings& s) { s.aec_off_devices_.push_back("Chat 150"); });

  // Both ways of copying run before the original turns to "bob". A copy that shared state with it
  // would then read "bob" instead of "alice".
  VoipEngineConfig copy(original);
  VoipEngineConfig assigned;
  assigned = original;
  original.Set(&VoipEngineSettings::sip_user_, std::string("bob"));

  EXPECT_EQ("alice", copy.Get(&VoipEngineSettings::sip_user_));
  EXPECT_EQ("alice", assigned.Snapshot().sip_user_);
  EXPECT_EQ((std::list<std::string>{"Chat 150"}), assigned.Get(&VoipEngineSettings::aec_off_devices_));
  EXPECT_EQ("bob", original.Snapshot().sip_user_);
}

TEST(VoipEngineConfigTest, WritersAndReadersDuringCallsShareOneLock) {
  // The run-time writers (the SIP user, the no-echo-cancellation devices, the
  // media side's flags and modes) against readers taking snapshots and
  // single fields, four threads at once.
  VoipEngineConfig config;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) config.Set(&VoipEngineSettings::sip_user_, "user" + std::to_string(i));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The list and the mode change inside one Update, so a reader must never see one without the
      // other. Splitting this into separate Set calls would break the check in the snapshot
      // thread.
      config.Update([i](VoipEngineSettings& s) {
        s.aec_off_devices_.push_back("Chat " + std::to_string(i));
        s.echo_canceling_ = i % 2 == 0;
        s.aec_mode_ = i;
      });
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const VoipEngineSettings s = config.Snapshot();
      // A snapshot is taken at one moment: the list and the mode agree.
      if (!s.aec_off_devices_.empty()) {
        // After round 5 the list ends in "Chat 5" and the mode is 5. A snapshot torn between the
        // two writes would pair "Chat 5" with mode 4.
        EXPECT_EQ("Chat " + std::to_string(s.aec_mode_), s.aec_off_devices_.back());
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The results are dropped on purpose: these reads are there to copy a string and a list
      // while the writers change them.
      config.Get(&VoipEngineSettings::sip_user_);
      config.Get(&VoipEngineSettings::aec_off_devices_);
    }
  });
  for (auto& thread : threads) thread.join();
  // One thread appends once per round, so a lost update would leave fewer than 2000 entries.
  EXPECT_EQ(static_cast<size_t>(kRounds), config.Snapshot().aec_off_devices_.size());
  // The user has a single writer, so the last value is certain: "user1999".
  EXPECT_EQ("user" + std::to_string(kRounds - 1), config.Get(&VoipEngineSettings::sip_user_));
}

}  // namespace
