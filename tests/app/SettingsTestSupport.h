#pragma once
// Helpers of the settings reader tests: an ini file made from text, a log
// engine that keeps the records, a certificate made by the openssl command,
// and the process-wide settings put back to their defaults.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProcessSettings.h"
#include "app/RfbLimiterSettings.h"
#include "net/HttpClientSettings.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"

namespace app_test {

// Lines() gives "LEVEL text" of what was logged since the last call.
using testsupport::LogCapture;

// An ini file loaded from text, in its own folder.
class IniText {
 public:
  explicit IniText(const std::string& content) {
    ini_.SetPath(dir_.Write("settings.ini", content));
    ini_.Load();
  }
  const iniFile& ini() const { return ini_; }

 private:
  testsupport::TempDir dir_;
  iniFile ini_;
};

using testsupport::RunProgram;

// A self-signed certificate (PEM) at certPath, its key at keyPath.
inline void MakeCertificate(const std::string& certPath, const std::string& keyPath) {
  ASSERT_EQ(0, RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", keyPath, "-out", certPath, "-subj", "/CN=Settings Test CA", "-days", "1"}));
}

// Puts every process-wide setting the readers write back to its default.
inline void ResetProcessSettings() {
  using namespace process_settings;
  HubDisconnectAction() = HUB_DISCONNECT_STOP;
  UseOpenGlCapture() = false;
  PingPongDisabled() = false;
  SilentBrowser() = true;
  DefaultRfbEncoding() = RFB_ENCODING_TIGHT;
  RemoteExclusionPeriod() = 2;
  // The limiter's own defaults: a test that runs after this one in the
  // same process expects them.
  const RfbLimiterSettings limiter;
  RfbLimiter().enabled = limiter.enabled.load();
  RfbLimiter().delay = limiter.delay.load();
  RfbLimiter().send_limit_kbs = limiter.send_limit_kbs.load();
  SetUtmCampaign("0");
  SetFlashPath("");
  http_client::BOSH_HTTP_CONNECTIONS() = 2;
  http_client::USE_URL_MON() = true;
  http_client::FORCE_BOSH() = false;
  http_client::BOSH_OUT_BUF_SIZE() = 10;
  http_client::URLMON_CONNECT_TIMEOUT() = 5000;
  http_client::URLMON_CONNECT_RETRIES() = 1;
  http_client::URLMON_RECEIVE_TIMEOUT() = 30000;
  http_client::URLMON_SEND_TIMEOUT() = 30000;
  http_client::URLMON_DEBUG() = false;
}

}  // namespace app_test
