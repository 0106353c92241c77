/*
 * Keeps process-wide HTTP settings that callers read and assign through references, and hands five
 * of them to urlmon. URLMON_SET_OPTIONS does so once and remembers the result, so values must be
 * assigned before its first call to have an effect there. The mutex guards that one-time step, not
 * the settings themselves.
 */
#include "net/HttpClientSettings.h"

namespace http_client {

// A function-local static is set up at the first call, so other static initialisers can use it
// too.
long& BOSH_HTTP_CONNECTIONS() {
  static long v = 2;
  return v;
}
bool& USE_URL_MON() {
  static bool v = true;
  return v;
}
bool& FORCE_BOSH() {
  static bool v = false;
  return v;
}
long& BOSH_OUT_BUF_SIZE() {
  static long v = 10;
  return v;
}
long& URLMON_CONNECT_TIMEOUT() {
  static long v = 5000;
  return v;
}
long& URLMON_CONNECT_RETRIES() {
  static long v = 1;
  return v;
}
long& URLMON_RECEIVE_TIMEOUT() {
  static long v = 30000;
  return v;
}
long& URLMON_SEND_TIMEOUT() {
  static long v = 30000;
  return v;
}
bool& URLMON_DEBUG() {
  static bool v = false;
  return v;
}

}  // namespace http_client

#include <mutex>

#include "net/HttpLog.h"
#include "net/UrlMoniker.h"

namespace http_client {

namespace {
std::mutex g_urlmonMutex;
bool g_urlmonApplied = false;
int g_urlmonResult = 0;

bool ApplyStep(urlmon::Option option, long value, const char* done, const char* failed) {
  if (urlmon::SetOption(option, value)) {
    HttpLog::Line(LogClass::Progress, done, value);
    return true;
  }
  HttpLog::Line(LogClass::Failure, failed);
  return false;
}
}  // namespace

int URLMON_SET_OPTIONS() {
  std::lock_guard<std::mutex> lock(g_urlmonMutex);
  // Later calls get the first result, even if settings have changed since.
  if (g_urlmonApplied) return g_urlmonResult;
  // Set before the steps, so a failed option isn't tried again.
  g_urlmonApplied = true;
  // The results of these four steps are ignored: a failure is logged and the next option still
  // gets its turn.
  ApplyStep(urlmon::CONNECT_TIMEOUT, URLMON_CONNECT_TIMEOUT(),
            "[URLMON] SetConnectionOption INTERNET_OPTION_CONNECT_TIMEOUT %1%",
            "Setting INTERNET_OPTION_CONNECT_TIMEOUT failed");
  ApplyStep(urlmon::CONNECT_RETRIES, URLMON_CONNECT_RETRIES(),
            "[URLMON] SetConnectionOption INTERNET_OPTION_CONNECT_RETRIES %1%",
            "Setting INTERNET_OPTION_CONNECT_RETRIES failed");
  ApplyStep(urlmon::RECEIVE_TIMEOUT, URLMON_RECEIVE_TIMEOUT(),
            "[URLMON] SetConnectionOption INTERNET_OPTION_RECEIVE_TIMEOUT %1%",
            "Setting INTERNET_OPTION_RECEIVE_TIMEOUT failed");
  ApplyStep(urlmon::SEND_TIMEOUT, URLMON_SEND_TIMEOUT(),
            "[URLMON] SetConnectionOption INTERNET_OPTION_SEND_TIMEOUT %1%",
            "Setting INTERNET_OPTION_SEND_TIMEOUT failed");
  // Only this step decides the result; the default of 2 connections asks for 4.
  bool ok = ApplyStep(
      urlmon::MAX_CONNS_PER_SERVER, 2 * BOSH_HTTP_CONNECTIONS(),
      "[URLMON] SetConnectionOption INTERNET_OPTION_MAX_CONNS_PER_SERVER %1% = 2*BOSH_HTTP_CONNECTIONS",
      "Setting INTERNET_OPTION_MAX_CONNS_PER_SERVER  failed. Fallback to 2");
  // Written back to the shared setting, so later readers also see 2.
  if (!ok) BOSH_HTTP_CONNECTIONS() = 2;
  g_urlmonResult = ok ? 1 : 0;
  return g_urlmonResult;
}

namespace detail {
// The next URLMON_SET_OPTIONS applies everything again, but a connection count lowered to 2 stays
// lowered.
void ForgetUrlmonOptionsForTest() {
  std::lock_guard<std::mutex> lock(g_urlmonMutex);
  g_urlmonApplied = false;
  g_urlmonResult = 0;
}
}  // namespace detail

}  // namespace http_client
