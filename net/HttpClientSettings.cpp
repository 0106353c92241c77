#include "net/HttpClientSettings.h"

namespace http_client {

long& BOSH_HTTP_CONNECTIONS() { static long v = 2; return v; }
bool& USE_URL_MON() { static bool v = true; return v; }
bool& FORCE_BOSH() { static bool v = false; return v; }
long& BOSH_OUT_BUF_SIZE() { static long v = 10; return v; }
long& URLMON_CONNECT_TIMEOUT() { static long v = 5000; return v; }
long& URLMON_CONNECT_RETRIES() { static long v = 1; return v; }
long& URLMON_RECEIVE_TIMEOUT() { static long v = 30000; return v; }
long& URLMON_SEND_TIMEOUT() { static long v = 30000; return v; }
bool& URLMON_DEBUG() { static bool v = false; return v; }

}  // namespace http_client
