/*
 * Feeds ini text to ReadVoipSettings and ReadVideoSettings and checks the records they fill, the
 * log lines they write and the process-wide state they touch. The two readers treat bad input
 * differently: a malformed VoIP number throws and leaves the record partly filled, while a
 * malformed video number is passed over in silence. Most tests read into a local record. The VoIP
 * engine record and the Flash path are shared by the process, so the fixtures reset them around
 * each test.
 */
#include "app/MediaSettingsReaders.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "app/ProcessSettings.h"
#include "gui/VideoSettings.h"
#include "tests/app/SettingsTestSupport.h"
#include "voip/VoipEngineConfig.h"

namespace {

using app_test::IniText;
using app_test::LogCapture;
using norv::impl::VoipEngineConfig;
using Lines = std::vector<std::string>;
using Texts = std::list<std::string>;

// Assigns a default-built record to the shared instance before and after each test, so that a
// value written by the one-argument reader cannot leak into another test. The object itself stays
// the same, only its contents are replaced.
class VoipSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { VoipEngineConfig::Instance() = VoipEngineConfig(); }
  void TearDown() override { VoipEngineConfig::Instance() = VoipEngineConfig(); }
};

// Gives the keys values that mostly differ from one another, so that a key wired to the wrong
// field shows up as a mismatch. A new key needs both a line in the text and a check below.
TEST_F(VoipSettingsTest, EveryKeyReachesItsField) {
  IniText ini(
      "[Audio]\n"
      "StunServers=stun1;stun2\nProxySipLog=no\nSipLogLevel=3\nVoIPProxyIPAddress=10.0.0.1\n"
      "VoIPProxyPort=50000\nVoIPTlsProxyIPAddress=10.0.0.2\nVoIPTlsProxyPort=443\nVoIPProxyTransports=3\n"
      "VoIPProxyNoUdpAtAll=yes\nVoIPProxySimulateNoUdp=yes\nVoIPForceSipViaNorvTransport=yes\n"
      "ProxyRtpLog=no\nRtpLogFilter=-1\nRtpLocalPort=20000\nRtcpLocalPort=20001\nRemoteReinviteDelay=250\n"
      "RtpLocalIpAddr=192.168.1.2\nCodecs=G722/16000\nEchoCanceling=no\nNoiseSupression=no\n"
      "AutomaticGainControl=no\nAgcMode=2\nAgcDigitalCompressionGainDbNarrow=12\n"
      "AgcDigitalCompressionGainDbWide=+6\nSipLocalIpAddr=192.168.1.3\nSipTls=yes\nSipUseTcp=yes\n"
      "SipSessionTimeout=1800\nSipSessionMinTimeout=90\nSipSessionRefreshMethod=update\n"
      "SipSessionRefreshSDP=no\nSipSessionRefreshMode=local\nSipKeepAlive=15\nSipPingPong=20\n"
      "SipTlsReconnect=no\nSipTlsCaFile=/etc/norv/sip-ca.pem\nSipMessageLog=yes\nSipAuthUser=alice\nSipAuthPassword=s3cret\nQOS=SERVICETYPE_GUARANTEED\nplayback_path=/tmp/a.wav\nloop=yes\nmix_with_mic=yes\n"
      "file_format=3\nvolume_scaling=0.5\nVoiceEngineHwLayer=pulse\n"
      "[QA]\nSimulateAudioDeviceFailure=USB Mic\n");
  VoipEngineConfig config;
  ReadVoipSettings(ini.ini(), config);

  // The semicolon splits the list here; the table in the next test shows that a comma does so too.
  EXPECT_EQ((Texts{"stun1", "stun2"}), config.stun_servers_);
  EXPECT_FALSE(config.proxy_sip_log_);
  EXPECT_EQ(3, config.sip_log_level_);
  EXPECT_EQ("10.0.0.1", config.transport_server_address_);
  EXPECT_EQ(50000, config.transport_server_port_);
  EXPECT_EQ("10.0.0.2", config.tls_transport_server_address_);
  EXPECT_EQ(443, config.tls_transport_server_port_);
  EXPECT_EQ(3, config.transports_);
  EXPECT_TRUE(config.no_udp_at_all_);
  EXPECT_TRUE(config.simulate_no_udp_);
  EXPECT_TRUE(config.force_sip_via_transport_);
  EXPECT_FALSE(config.proxy_rtp_log_);
  // Negative numbers are accepted for this key, unlike for the ports, where -1 throws.
  EXPECT_EQ(-1, config.rtp_log_filter_);
  EXPECT_EQ(20000, config.rtp_local_port_);
  EXPECT_EQ(20001, config.rtcp_local_port_);
  EXPECT_EQ(250, config.remote_reinvite_delay_ms_);
  EXPECT_EQ("192.168.1.2", config.rtp_local_ip_addr_);
  EXPECT_EQ((Texts{"G722/16000"}), config.codecs_);
  EXPECT_FALSE(config.echo_canceling_);
  EXPECT_FALSE(config.noise_supression_);
  EXPECT_FALSE(config.automatic_gain_control_);
  EXPECT_EQ(2, config.agc_mode_);
  EXPECT_EQ(12, config.agc_gain_narrow_db_);
  // The text says "+6": a leading plus sign is part of a valid number.
  EXPECT_EQ(6, config.agc_gain_wide_db_);
  EXPECT_EQ("192.168.1.3", config.sip_local_ip_addr_);
  EXPECT_EQ(VoipEngineConfig::SIP_TLS_YES, config.sip_tls_);
  EXPECT_TRUE(config.sip_use_tcp_);
  EXPECT_EQ(1800, config.sip_session_timeout_);
  EXPECT_EQ(90, config.sip_session_min_timeout_);
  EXPECT_TRUE(config.sip_session_refresh_update_);
  // The sense is inverted: SipSessionRefreshSDP=no turns the "without SDP" flag on, and yes turns
  // it off.
  EXPECT_TRUE(config.sip_refresh_without_sdp_);
  EXPECT_EQ(VoipEngineConfig::REFRESH_LOCAL, config.sip_session_refresh_mode_);
  EXPECT_EQ(15, config.sip_keep_alive_);
  EXPECT_EQ(20, config.sip_ping_pong_);
  EXPECT_FALSE(config.sip_tls_reconnect_);
  EXPECT_EQ("/etc/norv/sip-ca.pem", config.sip_tls_ca_file_);
  EXPECT_TRUE(config.sip_message_log_);
  EXPECT_EQ("alice", config.sip_auth_user_);
  EXPECT_EQ("s3cret", config.sip_auth_password_);
  EXPECT_EQ("SERVICETYPE_GUARANTEED", config.qos_);
  EXPECT_EQ("/tmp/a.wav", config.playback_path_);
  EXPECT_TRUE(config.playback_loop_);
  EXPECT_TRUE(config.playback_mix_with_mic_);
  EXPECT_EQ(3, config.playback_file_format_);
  EXPECT_FLOAT_EQ(0.5f, config.playback_volume_scaling_);
  EXPECT_EQ("pulse", config.voice_engine_hw_layer_);
  // The only key here that comes from the [QA] section instead of [Audio].
  EXPECT_EQ("USB Mic", config.simulate_audio_device_failure_);
}

// Covers the values whose handling depends on what the record held before, or which leave a trace
// in the log. Each row runs against its own record and its own [Audio] section, so rows can be
// added or reordered freely.
TEST_F(VoipSettingsTest, SectionTable) {
  struct Row {
    const char* name;
    std::string audio;
    // Seeds the record before the read. Without a seed that differs from the expected result, a
    // check could not tell a field that was written from one that was left alone.
    std::function<void(VoipEngineConfig&)> prepare;
    std::function<void(const VoipEngineConfig&)> check;
    // The complete log output expected, in order; an empty list means the reader must log nothing.
    Lines lines;
  };
  const auto none = [](VoipEngineConfig&) {};
  // In the codec rows, an entry needs a name, a slash and a number: "opus/48000/2, pcmu" keeps the
  // first entry, warns about the second and drops the seeded PCMA/8000. The old list goes even
  // when no entry is valid, so "Codecs=" ends with an empty list and one warning. Server entries
  // are not checked that way: "a, b," gives "a", "b" and an empty string.
  const std::vector<Row> rows = {
      {"codecs: the valid one replaces the list", "Codecs=opus/48000/2, pcmu",
       [](VoipEngineConfig& c) { c.codecs_ = {"PCMA/8000"}; },
       [](const VoipEngineConfig& c) { EXPECT_EQ((Texts{"opus/48000/2"}), c.codecs_); },
       {"DEBUG ReadVoipSettings: Adding codec \"opus/48000/2\" from ini-file.",
        "WARN ReadVoipSettings: Invalid codec \"pcmu\" in ini-file. IGNORING."}},
      {"codecs: an empty value clears the list", "Codecs=",
       [](VoipEngineConfig& c) { c.codecs_ = {"PCMA/8000"}; },
       [](const VoipEngineConfig& c) { EXPECT_TRUE(c.codecs_.empty()); },
       {"WARN ReadVoipSettings: Invalid codec \"\" in ini-file. IGNORING."}},
      {"codecs: a slash needs a number after it", "Codecs=G722/;/8000;PCMU/8000",
       none, [](const VoipEngineConfig& c) { EXPECT_EQ((Texts{"PCMU/8000"}), c.codecs_); },
       {"WARN ReadVoipSettings: Invalid codec \"G722/\" in ini-file. IGNORING.",
        "WARN ReadVoipSettings: Invalid codec \"/8000\" in ini-file. IGNORING.",
        "DEBUG ReadVoipSettings: Adding codec \"PCMU/8000\" from ini-file."}},
      {"stun servers: a trailing comma gives an empty last entry", "StunServers=a, b,",
       [](VoipEngineConfig& c) { c.stun_servers_ = {"old"}; },
       [](const VoipEngineConfig& c) { EXPECT_EQ((Texts{"a", "b", ""}), c.stun_servers_); }, {}},
      {"SIP TLS no", "SipTls=no", none,
       [](const VoipEngineConfig& c) { EXPECT_EQ(VoipEngineConfig::SIP_TLS_NO, c.sip_tls_); }, {}},
      {"SIP TLS auto", "SipTls=auto", [](VoipEngineConfig& c) { c.sip_tls_ = 0; },
       [](const VoipEngineConfig& c) { EXPECT_EQ(VoipEngineConfig::SIP_TLS_AUTO, c.sip_tls_); }, {}},
      {"set-only flags are never cleared",
       "VoIPProxyNoUdpAtAll=no\nVoIPProxySimulateNoUdp=No\nVoIPForceSipViaNorvTransport=",
       [](VoipEngineConfig& c) {
         // All three start as true because these keys can only switch a flag on: "no", "No" and an
         // empty value must leave it as it was.
         c.no_udp_at_all_ = true;
         c.simulate_no_udp_ = true;
         c.force_sip_via_transport_ = true;
       },
       [](const VoipEngineConfig& c) {
         EXPECT_TRUE(c.no_udp_at_all_);
         EXPECT_TRUE(c.simulate_no_udp_);
         EXPECT_TRUE(c.force_sip_via_transport_);
       },
       {}},
      {"plain flags are cleared by anything but yes", "EchoCanceling=YES\nSipTlsReconnect=1", none,
       [](const VoipEngineConfig& c) {
         // The word is compared with its case, so "YES" does not count as yes, and neither does
         // "1"; both switch the flag off.
         EXPECT_FALSE(c.echo_canceling_);
         EXPECT_FALSE(c.sip_tls_reconnect_);
       },
       {}},
      {"unknown refresh mode and method words", "SipSessionRefreshMode=sometimes\nSipSessionRefreshMethod=UPDATE\n"
       "SipSessionRefreshSDP=yes",
       [](VoipEngineConfig& c) {
         c.sip_session_refresh_mode_ = VoipEngineConfig::REFRESH_REMOTE;
         c.sip_session_refresh_update_ = true;
         c.sip_refresh_without_sdp_ = true;
       },
       [](const VoipEngineConfig& c) {
         // An unknown mode word keeps the earlier mode, whereas an unknown method word does not
         // keep the earlier method.
         EXPECT_EQ(VoipEngineConfig::REFRESH_REMOTE, c.sip_session_refresh_mode_);
         // "UPDATE" in capitals is not "update", so the flag seeded as true is cleared.
         EXPECT_FALSE(c.sip_session_refresh_update_);
         EXPECT_FALSE(c.sip_refresh_without_sdp_);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VoipEngineConfig config;
    row.prepare(config);
    // Created after the seeding and before the read, so that it holds what the reader logs for
    // this row alone.
    LogCapture log;
    IniText ini("[Audio]\n" + row.audio + "\n");
    ReadVoipSettings(ini.ini(), config);
    row.check(config);
    EXPECT_EQ(row.lines, log.Lines());
  }
}

// Shows that a failed read is not rolled back: fields read before the bad key keep their new
// values, and those after it are never reached. A caller that catches the exception holds a
// half-filled record.
TEST_F(VoipSettingsTest, BadNumbersThrowAfterTheKeysBeforeThem) {
  struct Case {
    const char* key;
    const char* value;
  };
  // Several values sit just past a limit: 65536 is one more than a 16-bit port can hold, and
  // 2147483648 one more than a 32-bit int. The rest are an empty value, a fraction for an integer,
  // plain words, and "inf", which is refused although it is a known spelling of a floating-point
  // value.
  const Case cases[] = {{"SipKeepAlive", "abc"},       {"SipLogLevel", "7.5"},     {"VoIPProxyPort", "65536"},
                        {"VoIPTlsProxyPort", "-1"},    {"RtpLocalPort", ""},       {"AgcMode", "2147483648"},
                        {"file_format", "40000"},      {"volume_scaling", "loud"}, {"volume_scaling", "inf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + std::string("=") + c.value);
    VoipEngineConfig config;
    // Puts the bad key between two good ones, so that the checks below can see on which side of it
    // the reading stopped.
    IniText ini(std::string("[Audio]\nStunServers=first\n") + c.key + "=" + c.value + "\nVoiceEngineHwLayer=alsa\n");
    EXPECT_THROW(ReadVoipSettings(ini.ini(), config), VoipSettingsException);
    EXPECT_EQ((Texts{"first"}), config.stun_servers_);
    EXPECT_EQ("", config.voice_engine_hw_layer_);
  }
}

// Without a record argument the reader fills VoipEngineConfig::Instance(), which is why this
// fixture has to reset it.
TEST_F(VoipSettingsTest, FillsTheProcessWideRecord) {
  IniText ini("[Audio]\nSipPingPong=60\n");
  ReadVoipSettings(ini.ini());
  EXPECT_EQ(60, VoipEngineConfig::Instance().sip_ping_pong_);
}

// Clears the process-wide Flash path around each test, because ReadVideoSettings stores FlashPath
// there as well as in the record it is given.
class VideoSettingsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { process_settings::SetFlashPath(""); }
  void TearDown() override { process_settings::SetFlashPath(""); }
};

TEST_F(VideoSettingsReaderTest, EveryKeyReachesItsField) {
  IniText ini(
      "[Video]\nScene=grid\nStunServer=stun.example.org\nNorvLogLevel=DEBUG\nLogLevel=warning\n"
      "CPUProfile=low\nHardened=no\nUseTls=no\nUseUdp=no\nShowVideoStats=yes\nThreeSpartialLayers=yes\n"
      "ConnectionTimeout=45000\nReconnectDelay=-5\nFlashPath=https://ui.example.org/app\n");
  VideoSettings settings;
  ReadVideoSettings(ini.ini(), settings);

  EXPECT_EQ("grid", settings.scene);
  EXPECT_EQ("stun.example.org", settings.stun_server);
  // The two log levels have separate keys, and their text is kept as written, capitals included.
  EXPECT_EQ("DEBUG", settings.norv_log_level);
  EXPECT_EQ("warning", settings.kit_log_level);
  EXPECT_EQ("low", settings.cpu_profile);
  EXPECT_FALSE(settings.hardened);
  EXPECT_FALSE(settings.use_tls);
  EXPECT_FALSE(settings.use_udp);
  EXPECT_TRUE(settings.show_video_stats);
  EXPECT_TRUE(settings.three_spatial_layers);
  EXPECT_EQ(45000, settings.connection_timeout_ms);
  // A negative delay is stored as it is, neither refused nor raised to zero.
  EXPECT_EQ(-5, settings.reconnect_delay_ms);
  EXPECT_EQ("https://ui.example.org/app", settings.flash_path);
  EXPECT_EQ("https://ui.example.org/app", process_settings::GetFlashPath());
}

// Unlike the VoIP reader, this one must not throw on a malformed number: "abc" and "1.5" leave
// 30000 and 1000 in a fresh record, and the reader goes on to the other keys.
TEST_F(VideoSettingsReaderTest, BadValuesNeverStopTheStart) {
  IniText ini("[Video]\nConnectionTimeout=abc\nReconnectDelay=1.5\nHardened=Yes\nUseTls=yes\n");
  VideoSettings settings;
  // Starts from false so that the check for true proves that UseTls=yes was applied.
  settings.use_tls = false;
  LogCapture log;
  EXPECT_NO_THROW(ReadVideoSettings(ini.ini(), settings));
  EXPECT_EQ(30000, settings.connection_timeout_ms);
  EXPECT_EQ(1000, settings.reconnect_delay_ms);
  // "Yes" with a capital is not yes, so the flag ends up off.
  EXPECT_FALSE(settings.hardened);
  EXPECT_TRUE(settings.use_tls);
  EXPECT_EQ("", process_settings::GetFlashPath());
  // The bad numbers are passed over without a warning, so the log gives no hint of them.
  EXPECT_EQ(Lines{}, log.Lines());
}

TEST_F(VoipSettingsTest, AVeryLongCodecValueIsReadWithoutExhaustingTheStack) {
  // Such a value once overflowed the stack of a recursive pattern matcher.
  const std::string longName(1 << 20, 'a');
  // Each name is 1 << 20, that is 1048576, characters long. Only the first is followed by a slash
  // and a number, so only it may end up in the list.
  IniText ini("[Audio]\nCodecs=" + longName + "/8000 " + longName + "\n");
  VoipEngineConfig config;
  LogCapture log;
  ReadVoipSettings(ini.ini(), config);
  // Must be an ASSERT, since front() on an empty list is undefined.
  ASSERT_EQ(1u, config.codecs_.size());
  EXPECT_EQ(longName + "/8000", config.codecs_.front());
}

}  // namespace
