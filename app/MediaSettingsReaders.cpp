/*
 * Copies the ini file's "Video", "Audio" and "QA" values into the video settings and the VoIP
 * engine's configuration. SectionReader ties an ini file to one section and converts each value to
 * its field's type; an absent key keeps what the field held, so defaults must be in place before
 * the readers run. The two readers treat bad numbers differently: the video reader carries on,
 * while the audio reader throws VoipSettingsError. Audio keys are applied one by one, so those
 * read before the bad one stay in effect.
 */
#include "app/MediaSettingsReaders.h"

#include <cstdint>
#include <string>

#include "app/ProcessSettings.h"
#include "app/SettingsValues.h"
#include "gui/VideoSettings.h"
#include "log/Log.h"
#include "utilities/IniFile.h"
#include "voip/VoipEngineConfig.h"

using norv::impl::VoipEngineConfig;
using settings_values::IsYes;
using settings_values::GetText;

namespace {

// Keys of one section; every conversion leaves its field alone when the key
// is absent.
class SectionReader {
 public:
  // Keeps a reference and a bare pointer, not copies, so the ini file and the section text must
  // outlive the reader. The readers below pass string literals and use the object only within the
  // call.
  SectionReader(const iniFile& ini, const char* section) : ini_(ini), section_(section) {}

  bool Get(const char* key, std::string& value) const { return GetText(ini_, section_, key, value); }

  void Text(const char* key, std::string& field) const { Get(key, field); }

  // A key that is present decides the flag both ways: any text IsYes doesn't accept turns it off.
  void Flag(const char* key, bool& field) const {
    std::string value;
    if (Get(key, value)) field = IsYes(value);
  }

  // Can only switch a flag on. A "no" in the ini file leaves a field that is already true as it
  // is, unlike Flag.
  void SetOnlyFlag(const char* key, bool& field) const {
    std::string value;
    if (Get(key, value) && IsYes(value)) field = true;
  }

  // Parses into a local first, so a rejected text throws with the field unchanged. The message
  // names section, key and value, which lets the user find the line in the ini file.
  template <typename T, typename Parse>
  void Number(const char* key, T& field, Parse parse) const {
    std::string value;
    if (!Get(key, value)) return;
    T number{};
    if (!parse(value, number)) {
      NORV_THROW(VoipSettingsError, std::string("Invalid number for [") + section_ + "] " + key + ": '" + value + "'");
    }
    field = number;
  }

  // The references bind only to fields of exactly these types, so a field whose width changes
  // stops compiling here instead of being silently narrowed.
  void Int(const char* key, int32_t& field) const { Number(key, field, settings_values::ParseInt32); }
  void Int16(const char* key, int16_t& field) const { Number(key, field, settings_values::ParseInt16); }
  void Port(const char* key, uint16_t& field) const { Number(key, field, settings_values::ParseUint16); }
  void Real(const char* key, float& field) const { Number(key, field, settings_values::ParseFloat); }

 private:
  const iniFile& ini_;
  const char* section_;
};

// The ini list replaces the old one instead of adding to it, and keeps the order of the pieces.
// Invalid pieces are skipped with a warning; when none is valid the list ends up empty and the
// earlier codecs are not restored.
void ReadCodecs(const std::string& value, std::list<std::string>& codecs) {
  codecs.clear();
  for (const std::string& piece : settings_values::SplitList(value)) {
    if (settings_values::IsCodecEntry(piece)) {
      NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << "ReadVoipSettings: Adding codec \"" << piece
                                                      << "\" from ini-file.";
      codecs.push_back(piece);
    } else {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL) << "ReadVoipSettings: Invalid codec \"" << piece
                                                     << "\" in ini-file. IGNORING.";
    }
  }
}

}  // namespace

void ReadVideoSettings(const iniFile& ini, VideoSettings& settings) {
  const SectionReader video(ini, "Video");
  video.Text("Scene", settings.scene);
  video.Text("StunServer", settings.stun_server);
  video.Text("NorvLogLevel", settings.norv_log_level);
  video.Text("LogLevel", settings.kit_log_level);
  video.Text("CPUProfile", settings.cpu_profile);
  video.Flag("Hardened", settings.hardened);
  std::string value;
  // Assigned directly instead of through Flag, which needs a bool&; an absent key still leaves the
  // field alone.
  if (video.Get("UseTls", value)) settings.use_tls = IsYes(value);
  if (video.Get("UseUdp", value)) settings.use_udp = IsYes(value);
  video.Flag("ShowVideoStats", settings.show_video_stats);
  video.Flag("ThreeSpartialLayers", settings.three_spatial_layers);
  // A bad time is ignored: the video layer works with the default.
  if (video.Get("ConnectionTimeout", value)) settings_values::ParseInt32(value, settings.connection_timeout_ms);
  if (video.Get("ReconnectDelay", value)) settings_values::ParseInt32(value, settings.reconnect_delay_ms);
  // The path goes to two places: the caller's settings and the process-wide value behind
  // process_settings. A change to one has to be made to the other as well.
  if (video.Get("FlashPath", value)) {
    settings.flash_path = value;
    process_settings::SetFlashPath(value);
  }
}

// Fills the shared engine configuration; the overload below does the work on whichever
// configuration it is given.
void ReadVoipSettings(const iniFile& ini) { ReadVoipSettings(ini, VoipEngineConfig::Instance()); }

void ReadVoipSettings(const iniFile& ini, VoipEngineConfig& config) {
  const SectionReader audio(ini, "Audio");
  // One buffer serves several keys. It is used only after a Get that succeeded, so the text of an
  // earlier key can't end up in a later field.
  std::string value;
  if (audio.Get("StunServers", value)) {
    const auto pieces = settings_values::SplitList(value);
    // assign replaces the whole server list, so servers set earlier don't survive when the key is
    // present.
    config.stun_servers_.assign(pieces.begin(), pieces.end());
  }
  audio.Flag("ProxySipLog", config.proxy_sip_log_);
  audio.Int("SipLogLevel", config.sip_log_level_);
  audio.Text("VoIPProxyIPAddress", config.transport_server_address_);
  audio.Port("VoIPProxyPort", config.transport_server_port_);
  audio.Text("VoIPTlsProxyIPAddress", config.tls_transport_server_address_);
  audio.Port("VoIPTlsProxyPort", config.tls_transport_server_port_);
  audio.Int("VoIPProxyTransports", config.transports_);
  // These three can be switched on by the ini file but not off, so a value already set in the
  // configuration holds.
  audio.SetOnlyFlag("VoIPProxyNoUdpAtAll", config.no_udp_at_all_);
  audio.SetOnlyFlag("VoIPProxySimulateNoUdp", config.simulate_no_udp_);
  audio.SetOnlyFlag("VoIPForceSipViaNorvTransport", config.force_sip_via_transport_);
  audio.Flag("ProxyRtpLog", config.proxy_rtp_log_);
  audio.Int("RtpLogFilter", config.rtp_log_filter_);
  audio.Int("RtpLocalPort", config.rtp_local_port_);
  audio.Int("RtcpLocalPort", config.rtcp_local_port_);
  audio.Int("RemoteReinviteDelay", config.remote_reinvite_delay_ms_);
  audio.Text("RtpLocalIpAddr", config.rtp_local_ip_addr_);
  if (audio.Get("Codecs", value)) ReadCodecs(value, config.codecs_);
  audio.Flag("EchoCanceling", config.echo_canceling_);
  audio.Flag("NoiseSupression", config.noise_supression_);
  audio.Flag("AutomaticGainControl", config.automatic_gain_control_);
  audio.Int("AgcMode", config.agc_mode_);
  audio.Int("AgcDigitalCompressionGainDbNarrow", config.agc_gain_narrow_db_);
  audio.Int("AgcDigitalCompressionGainDbWide", config.agc_gain_wide_db_);
  audio.Text("SipLocalIpAddr", config.sip_local_ip_addr_);
  // The comparison is exact: "yes" and "auto" pick their modes and every other text, "YES"
  // included, picks SIP_TLS_NO.
  if (audio.Get("SipTls", value)) {
    config.sip_tls_ = value == "yes"    ? VoipEngineConfig::SIP_TLS_YES
                      : value == "auto" ? VoipEngineConfig::SIP_TLS_AUTO
                                        : VoipEngineConfig::SIP_TLS_NO;
  }
  audio.Flag("SipUseTcp", config.sip_use_tcp_);
  audio.Int("SipSessionTimeout", config.sip_session_timeout_);
  audio.Int("SipSessionMinTimeout", config.sip_session_min_timeout_);
  // Only the exact text "update" selects the update method; any other value clears the flag.
  if (audio.Get("SipSessionRefreshMethod", value)) config.sip_session_refresh_update_ = value == "update";
  // The sense is reversed: the key says whether a refresh carries SDP, the field whether it goes
  // without. "no" therefore sets the field to true, and any other text sets it to false.
  if (audio.Get("SipSessionRefreshSDP", value)) config.sip_refresh_without_sdp_ = value == "no";
  // An unknown mode changes nothing and isn't reported, whereas an unknown SipTls value above does
  // reset its field.
  if (audio.Get("SipSessionRefreshMode", value)) {
    if (value == "none") {
      config.sip_session_refresh_mode_ = VoipEngineConfig::REFRESH_NONE;
    } else if (value == "local") {
      config.sip_session_refresh_mode_ = VoipEngineConfig::REFRESH_LOCAL;
    } else if (value == "remote") {
      config.sip_session_refresh_mode_ = VoipEngineConfig::REFRESH_REMOTE;
    } else if (value == "any") {
      config.sip_session_refresh_mode_ = VoipEngineConfig::REFRESH_ANY;
    }
  }
  audio.Int("SipKeepAlive", config.sip_keep_alive_);
  audio.Int("SipPingPong", config.sip_ping_pong_);
  audio.Flag("SipTlsReconnect", config.sip_tls_reconnect_);
  audio.Text("SipTlsCaFile", config.sip_tls_ca_file_);
  audio.Flag("SipMessageLog", config.sip_message_log_);
  audio.Text("SipAuthUser", config.sip_auth_user_);
  audio.Text("SipAuthPassword", config.sip_auth_password_);
  audio.Text("QOS", config.qos_);
  audio.Text("playback_path", config.playback_path_);
  audio.Flag("loop", config.playback_loop_);
  audio.Flag("mix_with_mic", config.playback_mix_with_mic_);
  audio.Int16("file_format", config.playback_file_format_);
  audio.Real("volume_scaling", config.playback_volume_scaling_);
  audio.Text("VoiceEngineHwLayer", config.voice_engine_hw_layer_);

  // Read last and from its own section, so a bad number under "Audio" throws before this value is
  // applied.
  SectionReader(ini, "QA").Text("SimulateAudioDeviceFailure", config.simulate_audio_device_failure_);
}
