#pragma once
// Process-wide settings that the ini readers set at start-up and other
// subsystems read from any thread. Each accessor returns the one instance,
// created with its default on first use.

#include <atomic>
#include <string>

struct RfbLimiterSettings;

namespace process_settings {

// What happens when the screen-sharing hub goes away.
enum HubDisconnectActions { HUB_DISCONNECT_QUIT = 0, HUB_DISCONNECT_STOP = 1 };
// RFB encodings the sharing session may default to.
enum RfbEncodings { RFB_ENCODING_RAW = 0, RFB_ENCODING_ZLIB = 6, RFB_ENCODING_TIGHT = 7 };

std::atomic<int>& HubDisconnectAction();     // default HUB_DISCONNECT_STOP
std::atomic<bool>& UseOpenGlCapture();       // default false
std::atomic<bool>& PingPongDisabled();       // default false
std::atomic<bool>& SilentBrowser();          // default true
std::atomic<int>& DefaultRfbEncoding();      // default RFB_ENCODING_TIGHT
std::atomic<int>& RemoteExclusionPeriod();   // seconds, default 2
RfbLimiterSettings& RfbLimiter();

// Campaign value handed to the web UI's launch parameters; default "0".
std::string UtmCampaign();
void SetUtmCampaign(const std::string& value);

// Override of the web UI's base address; empty (no override) by default.
std::string GetFlashPath();
void SetFlashPath(const std::string& path);

}  // namespace process_settings
