/*
 * Moves ini values into the settings structures passed in, into process-wide values reached
 * through accessor functions, and into the TLS context. A reader fetches a key's text with
 * GetText, converts it and stores it, so a default set elsewhere survives an absent key; the
 * OpenGL switch and the I/O strategy are instead reset here. Numbers follow two policies: the BOSH
 * values must be numeric as a whole or a fallback is used, while the limiter and remote control
 * values take whatever leading digits there are. ReadAllSettings runs the readers and then
 * publishes the exclusion period.
 */
#include "app/SettingsReaders.h"

#include <cstdint>
#include <string>

#include "app/MainSettings.h"
#include "app/ProcessSettings.h"
#include "app/RfbLimiterSettings.h"
#include "app/SettingsValues.h"
#include "log/Log.h"
#include "net/HttpClientSettings.h"
#include "net/LoopbackHost.h"
#include "net/TlsContext.h"
#include "utilities/IniFile.h"

using settings_values::IsYes;
using settings_values::GetText;

namespace {

// A "BOSH" number: the whole text, else the fallback.
long BoshNumber(const std::string& value, long fallback) {
  // "12" gives 12, while "12x", an empty text or a number beyond 32 bits gives the fallback.
  int32_t number = 0;
  return settings_values::ParseInt32(value, number) ? number : fallback;
}

// Seconds in the ini file, milliseconds in the tunable and the fallback.
void ReadBoshTimeout(const iniFile& ini, const char* key, long fallbackMs, long& tunable) {
  // An absent key leaves the tunable alone; the fallback is only for text that is present but not
  // a number. With a fallback of 5000, "8" stores 8000 and "8s" stores 5000.
  std::string value;
  if (!GetText(ini, "BOSH", key, value)) return;
  int32_t seconds = 0;
  // 64-bit arithmetic: a large number of seconds must not wrap.
  tunable = settings_values::ParseInt32(value, seconds) ? static_cast<long>(seconds) * 1000 : fallbackMs;
  LogDebug("[BOSH] %s : %ld", key, tunable);
}

}  // namespace

void ReadAllSettings(const iniFile& ini, MainSettings& settings) {
  ReadVncServerSettings(ini, settings.vnc_server);
  ReadProductSettings(ini, settings);
  // The result is not used: authorities that fail to load are logged by the reader, and start-up
  // goes on.
  ReadSecuritySettings(ini, settings.hub_parameters, net::TlsContext::Instance());
  ReadOsSettings(ini, settings);
  ReadRemoteControlSettings(ini, settings);
  // Has to follow ReadRemoteControlSettings. It also runs when the ini has no such key, so the
  // process-wide value then takes the default held in settings.
  process_settings::RemoteExclusionPeriod() = settings.remote_exclusion_period;
  ReadBoshSettings(ini);
  ReadRfbLimiterSettings(ini, process_settings::RfbLimiter());
}

void ReadVncServerSettings(const iniFile& ini, VncServerSettings& settings) {
  static const char kSection[] = "VNC_Server";
  std::string value;
  if (GetText(ini, kSection, "VNCServer", value)) {
    // This key is switched by "on", not by "yes" as most others are; any other text turns the
    // server off.
    settings.enabled = value == "on";
    LogDebug("VNC Server: %s", value.c_str());
  }
  if (GetText(ini, kSection, "hostip", value)) {
    LogDebug("HOST IP : %s", value.c_str());
    std::string allow;
    const bool allowRemote = GetText(ini, kSection, "allow_remote_hostip", allow) && IsYes(allow);
    // A loopback address is accepted without looking at the permission, and allowRemote is then
    // not set even if the ini grants it.
    if (IsLoopbackHost(value)) {
      settings.hostip = value;
    } else if (allowRemote) {
      LogWarning("VNC Server listens on the non-loopback address %s: anyone who reaches it sees the screen",
                 value.c_str());
      settings.hostip = value;
      settings.allowRemote = true;
    } else {
      // The refused address is dropped and the earlier hostip stays in force, so the log line
      // names both.
      LogWarning("VNC Server refuses the non-loopback address %s (allow_remote_hostip is not yes); keeping %s",
                 value.c_str(), settings.hostip.c_str());
    }
  }
  if (GetText(ini, kSection, "port", value)) {
    // Kept as text; this reader does not check that it is a number.
    settings.port = value;
    LogDebug("Port: %s", value.c_str());
  }
  if (GetText(ini, kSection, "encoding", value)) {
    using namespace process_settings;
    // An unknown name matches no branch and leaves the current encoding, although the line below
    // still logs the text from the ini.
    if (value == "tight") {
      DefaultRfbEncoding() = RFB_ENCODING_TIGHT;
    } else if (value == "zlib") {
      DefaultRfbEncoding() = RFB_ENCODING_ZLIB;
    } else if (value == "raw") {
      DefaultRfbEncoding() = RFB_ENCODING_RAW;
    }
    LogDebug("encoding: %s", value.c_str());
  }
}

void ReadProductSettings(const iniFile& ini, MainSettings& settings) {
  static const char kSection[] = "Norv_Settings";
  std::string value;
  if (GetText(ini, kSection, "appshare", value)) {
    settings.appshare = IsYes(value);
    LogDebug("Show App Sharing menu : %s", value.c_str());
  }
  if (GetText(ini, kSection, "skip_update", value)) {
    settings.skip_update = IsYes(value);
    LogDebug("Skip automatic plugin update : %s", value.c_str());
  }
  if (GetText(ini, kSection, "hub_disconnect_action", value)) {
    // A reference to the process-wide value, so the assignments below take effect at once. A word
    // other than "quit" or "stop" changes nothing, and the log line prints the number in force
    // afterwards rather than the ini text.
    auto& action = process_settings::HubDisconnectAction();
    if (value == "quit") {
      action = process_settings::HUB_DISCONNECT_QUIT;
    } else if (value == "stop") {
      action = process_settings::HUB_DISCONNECT_STOP;
    }
    LogDebug("%s : %d", "hub_disconnect_action", action.load());
  }
  if (GetText(ini, kSection, "use_open_gl", value)) {
    process_settings::UseOpenGlCapture() = IsYes(value);
    LogDebug("Use OpenGL : %s", value.c_str());
  } else {
    // Unlike the other keys here, an absent one forces the value to false instead of keeping what
    // was set.
    process_settings::UseOpenGlCapture() = false;
  }
  if (GetText(ini, kSection, "DisablePingPong", value)) {
    process_settings::PingPongDisabled() = IsYes(value);
  }
  if (GetText(ini, kSection, "enable_silent_browser", value)) {
    process_settings::SilentBrowser() = IsYes(value);
    LogDebug("enable_silent_browser is %s", value.c_str());
  }
  if (GetText(ini, kSection, "utm_campaign", value)) {
    process_settings::SetUtmCampaign(value);
    LogDebug("utm_campaign is %s", value.c_str());
  }
}

bool ReadSecuritySettings(const iniFile& ini, HubParameters& hub, net::TlsContext& tls) {
  static const char kSection[] = "Security";
  std::string value;
  if (GetText(ini, kSection, "use_ssl", value)) {
    // Compared without regard to case, so "YES" turns it on too, whereas IsYes accepts lower case
    // only.
    hub.use_ssl = CString(value).CompareNoCase("yes") == 0;
    LogDebug("USE SSL: %s", value.c_str());
  }

  std::string file;
  std::string folder;
  const bool hasFile = GetText(ini, kSection, "CAfile", file);
  const bool hasFolder = GetText(ini, kSection, "CApath", folder);
  // Having nothing to load counts as success.
  if (!hasFile && !hasFolder) return true;

  // An empty value is passed as a null pointer, the same as a key that is absent.
  const bool loaded = tls.LoadTrustedCa(file.empty() ? nullptr : file.c_str(),
                                        folder.empty() ? nullptr : folder.c_str());
  if (!loaded) {
    // One result covers both sources, so when both were given both are reported, whichever of them
    // failed.
    if (!file.empty()) LogError("Failed to load Cetrification Authorities file: %s", file.c_str());
    if (!folder.empty()) LogError("Failed to configure Cetrification Authorities path: %s", folder.c_str());
    return false;
  }
  if (!file.empty()) LogInfo("Loaded Cetrification Authorities file: %s", file.c_str());
  if (!folder.empty()) LogInfo("Configured Cetrification Authorities path: %s", folder.c_str());
  return true;
}

void ReadOsSettings(const iniFile& ini, MainSettings& settings) {
  // Done before the look-up, so an absent key or an unrecognized word ends up with the proactor
  // whatever the structure held before.
  settings.io_strategy = MainSettings::IO_PROACTOR;
  std::string value;
  if (!GetText(ini, "OS_Settings", "io_strategy", value)) return;
  if (value == "proactor") {
    settings.io_strategy = MainSettings::IO_PROACTOR;
  } else if (value == "reactor") {
    settings.io_strategy = MainSettings::IO_REACTOR;
  } else {
    LogWarning("Unrecognized option value for %s: '%s'", "io_strategy", value.c_str());
  }
  LogDebug("io strategy is : %s", value.c_str());
}

void ReadRemoteControlSettings(const iniFile& ini, MainSettings& settings) {
  std::string value;
  if (!GetText(ini, "Remote_Control", "remote_exclusion_period", value)) return;
  const int32_t period = settings_values::AtoI(value);
  // Zero is replaced by 2, and so is text without leading digits, because AtoI turns it into 0.
  // "5" stays 5.
  settings.remote_exclusion_period = period == 0 ? 2 : period;
  LogDebug("Read remote exclusion period %s", value.c_str());
}

void ReadBoshSettings(const iniFile& ini) {
  static const char kSection[] = "BOSH";
  std::string value;
  if (GetText(ini, kSection, "bosh_http_connections_count", value)) {
    long count = BoshNumber(value, 2);
    // The lower bound comes before the rounding to an even number, so the result is at least 2: 1
    // becomes 2, 3 becomes 2 and 7 becomes 6.
    if (count < 2) count = 2;
    count -= count % 2;
    http_client::BOSH_HTTP_CONNECTIONS() = count;
    LogDebug("[BOSH] bosh_http_connections_count : %ld", count);
  }
  if (GetText(ini, kSection, "use_urlmon", value)) {
    http_client::USE_URL_MON() = IsYes(value);
    LogDebug("[BOSH] use_urlmon: %s", value.c_str());
  }
  if (GetText(ini, kSection, "URLMON_DEBUG", value)) {
    http_client::URLMON_DEBUG() = IsYes(value);
    LogDebug("[BOSH] URLMON_DEBUG: %s", value.c_str());
  }
  if (GetText(ini, kSection, "FORCE_BOSH", value)) {
    http_client::FORCE_BOSH() = IsYes(value);
    LogDebug("[BOSH] FORCE_BOSH: %s", value.c_str());
  }
  if (GetText(ini, kSection, "BOSH_OUT_BUF_SIZE", value)) {
    // The fallback of 10 is in the same unit as the ini value, kilobytes according to the log
    // line.
    http_client::BOSH_OUT_BUF_SIZE() = BoshNumber(value, 10);
    LogDebug("[BOSH] BOSH_OUT_BUF_SIZE: %s kb", value.c_str());
  }
  // The fallbacks here are milliseconds although the ini keys hold seconds: 5000 corresponds to a
  // value of "5".
  ReadBoshTimeout(ini, "URLMON_CONNECT_TIMEOUT", 5000, http_client::URLMON_CONNECT_TIMEOUT());
  ReadBoshTimeout(ini, "URLMON_RECEIVE_TIMEOUT", 30000, http_client::URLMON_RECEIVE_TIMEOUT());
  ReadBoshTimeout(ini, "URLMON_SEND_TIMEOUT", 30000, http_client::URLMON_SEND_TIMEOUT());
  if (GetText(ini, kSection, "URLMON_CONNECT_RETRIES", value)) {
    http_client::URLMON_CONNECT_RETRIES() = BoshNumber(value, 1);
    LogDebug("[BOSH] URLMON_CONNECT_RETRIES : %ld", http_client::URLMON_CONNECT_RETRIES());
  }
}

// Each field is a separate atomic, so a sending thread that reads during this call may see some
// new values beside old ones.
void ReadRfbLimiterSettings(const iniFile& ini, RfbLimiterSettings& settings) {
  static const char kSection[] = "RFB_LIMITER";
  std::string value;
  if (GetText(ini, kSection, "ENABLE_RFB_LIMITER", value)) {
    settings.enabled = IsYes(value);
    LogInfo("ENABLE_RFB_LIMITER: %s", value.c_str());
  }
  if (GetText(ini, kSection, "LIMIT_SEND_KBS", value)) {
    // "256kb" gives 256. Text without leading digits gives 0, which does not switch the limit off
    // but makes every send during a call slow down.
    settings.send_limit_kbs = settings_values::AtoI(value);
    LogInfo("LIMIT_SEND_KBS: %s", value.c_str());
  }
  if (GetText(ini, kSection, "RFB_DELAY", value)) {
    settings.delay = settings_values::AtoI(value);
    LogInfo("RFB_DELAY: %s", value.c_str());
  }
}
