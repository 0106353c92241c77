#pragma once
// The ini section readers of start-up. Each reader looks up its keys in the
// given ini file; an absent key keeps the setting as it was, a present one is
// converted and, where the setting has a log line, logged. None of them ends
// the start. Main thread, during start-up.

class iniFile;
struct HubParameters;
struct MainSettings;
struct RfbLimiterSettings;
struct VncServerSettings;

namespace net {
class TlsContext;
}

// Runs the readers below in their order, then copies the remote exclusion
// period into the process-wide setting. TLS authorities go to the
// process-wide TLS context.
void ReadAllSettings(const iniFile& ini, MainSettings& settings);

// "VNC_Server". A hostip that is not a loopback address is refused (the
// default stays) unless allow_remote_hostip=yes: the listener serves the
// screen without authentication.
void ReadVncServerSettings(const iniFile& ini, VncServerSettings& settings);
// "Norv_Settings".
void ReadProductSettings(const iniFile& ini, MainSettings& settings);
// "Security": use_ssl, then CAfile/CApath into tls whatever use_ssl says:
// the authorities are the ones every TLS client of the process trusts
// besides the system's (proxies, the transport server, the tunnel and the
// downloads speak TLS either way). False when they could not be loaded.
bool ReadSecuritySettings(const iniFile& ini, HubParameters& hub, net::TlsContext& tls);
// "OS_Settings": the I/O strategy, reset to the proactor first.
void ReadOsSettings(const iniFile& ini, MainSettings& settings);
// "Remote_Control".
void ReadRemoteControlSettings(const iniFile& ini, MainSettings& settings);
// "BOSH": the HTTP client tunables; a bad number falls back to the default.
void ReadBoshSettings(const iniFile& ini);
// "RFB_LIMITER".
void ReadRfbLimiterSettings(const iniFile& ini, RfbLimiterSettings& settings);
