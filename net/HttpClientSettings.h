#pragma once
// Process-wide tunables of the HTTP clients (ini section "BOSH").
// Each accessor returns a reference to one process-wide variable. The settings
// reader overwrites them at start-up, before any connection exists; afterwards
// only URLMON_SET_OPTIONS changes BOSH_HTTP_CONNECTIONS (its fallback to 2).
// Not synchronised: written on the start-up thread only.
#include "net/HttpProxyOptions.h"

namespace http_client {

// HTTP connections per BOSH session; the reader makes it even and >= 2.
// Key "bosh_http_connections_count", default 2.
long& BOSH_HTTP_CONNECTIONS();
// Use the URL-moniker client instead of the socket client. Key "use_urlmon", default true.
bool& USE_URL_MON();
// Hub connection goes through the BOSH tunnel from the start. Key "FORCE_BOSH", default false.
bool& FORCE_BOSH();
// Kilobytes; send buffer of the screen-sharing server over BOSH. Key "BOSH_OUT_BUF_SIZE", default 10.
long& BOSH_OUT_BUF_SIZE();
// Milliseconds (the ini gives seconds). Key "URLMON_CONNECT_TIMEOUT", default 5000.
long& URLMON_CONNECT_TIMEOUT();
// Count. Key "URLMON_CONNECT_RETRIES", default 1.
long& URLMON_CONNECT_RETRIES();
// Milliseconds (the ini gives seconds). Key "URLMON_RECEIVE_TIMEOUT", default 30000.
long& URLMON_RECEIVE_TIMEOUT();
// Milliseconds (the ini gives seconds). Key "URLMON_SEND_TIMEOUT", default 30000.
long& URLMON_SEND_TIMEOUT();
// Detail logging of the URL-moniker client. Key "URLMON_DEBUG", default false.
bool& URLMON_DEBUG();

// Applies the URL-moniker settings to the whole process once; later calls
// return the first call's result (non-zero success, 0 failure).
int URLMON_SET_OPTIONS();

}  // namespace http_client

namespace http_client::detail {
// Lets a test run URLMON_SET_OPTIONS's first call again.
void ForgetUrlmonOptionsForTest();
}  // namespace http_client::detail
