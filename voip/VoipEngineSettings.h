#pragma once
// Every VoIP setting as a plain value: what the process-wide record holds,
// and the copy one call works with.

#include <cstdint>
#include <list>
#include <string>

namespace norv::impl {

struct VoipEngineSettings {
  // Refresher of the SIP session timer.
  enum RefreshMode { REFRESH_NONE = 0, REFRESH_LOCAL = 1, REFRESH_REMOTE = 2, REFRESH_ANY = 3 };
  // Which SIP URI a call uses.
  enum TlsMode { SIP_TLS_YES = 0, SIP_TLS_NO = 1, SIP_TLS_AUTO = 2 };

  std::list<std::string> stun_servers_;
  bool proxy_sip_log_ = true;
  bool proxy_rtp_log_ = true;
  int32_t sip_log_level_ = 7;
  int32_t rtp_log_filter_ = 15;
  // Used as 16 bits; 0 picks a free port.
  int32_t rtp_local_port_ = 0;
  int32_t rtcp_local_port_ = 0;
  std::string rtp_local_ip_addr_;
  // Entries "name/clockrate[/...]"; empty lets the SDP offer use its own.
  std::list<std::string> codecs_;
  std::list<std::string> dtmf_sequences_;
  int32_t dtmf_interval_ms_ = 1000;
  // -1 keeps the voice engine's own gain-control mode.
  int32_t agc_mode_ = -1;
  int32_t agc_gain_narrow_db_ = 9;
  int32_t agc_gain_wide_db_ = 4;
  std::string user_agent_ = "Olvarin/Norv Zederid";
  std::string sip_user_;
  std::list<std::string> aec_off_devices_;
  bool echo_canceling_ = true;
  bool automatic_gain_control_ = true;
  bool noise_supression_ = true;
  bool debug_recording_ = false;
  int32_t aec_mode_ = 0;
  int32_t aecm_mode_ = 0;
  int32_t ns_mode_ = 0;
  int32_t sip_tls_ = SIP_TLS_AUTO;
  bool sip_use_tcp_ = false;
  std::string sip_local_ip_addr_;
  int32_t remote_reinvite_delay_ms_ = 0;
  int32_t sip_session_timeout_ = 0;
  int32_t sip_session_min_timeout_ = 0;
  int32_t sip_session_refresh_mode_ = REFRESH_ANY;
  bool sip_session_refresh_update_ = false;
  bool sip_refresh_without_sdp_ = false;
  // Seconds.
  int32_t sip_keep_alive_ = 30;
  int32_t sip_ping_pong_ = 45;
  bool sip_tls_reconnect_ = true;
  // A PEM file of further certificate authorities SIP over TLS trusts
  // besides the system's; empty: the system's alone.
  std::string sip_tls_ca_file_;
  // Whether the SIP library logs every SIP message it sends and receives.
  bool sip_message_log_ = false;
  // What answers a SIP server's or proxy's digest challenge, in any realm;
  // an empty user answers none.
  std::string sip_auth_user_ = "1000";
  std::string sip_auth_password_ = "7305";
  std::string voice_engine_hw_layer_;
  std::string recording_path_;
  std::string qos_;
  std::string transport_server_address_;
  uint16_t transport_server_port_ = 0;
  std::string tls_transport_server_address_;
  uint16_t tls_transport_server_port_ = 0;
  int32_t transports_ = 15;
  std::string proxy_host_;
  uint16_t proxy_port_ = 0;
  std::string proxy_user_;
  std::string proxy_password_;
  // An https:// proxy: TLS to the proxy, the CONNECT inside it.
  bool proxy_tls_ = false;
  // These three are only ever switched on during a run.
  bool simulate_no_udp_ = false;
  bool no_udp_at_all_ = false;
  bool force_sip_via_transport_ = false;
  bool dead_stream_detection_off_ = false;
  int32_t dead_checks_before_hangup_ = 15;
  int32_t simulated_failure_checks_ = 3;
  std::string playback_path_;
  bool playback_loop_ = false;
  bool playback_mix_with_mic_ = false;
  int16_t playback_file_format_ = 7;
  float playback_volume_scaling_ = 1.0f;
  std::string simulate_audio_device_failure_;
};

}  // namespace norv::impl
