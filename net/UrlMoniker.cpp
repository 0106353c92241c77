#include "net/UrlMoniker.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include "log/Log.h"
#include "net/TlsContext.h"
#include "platform/Fs.h"
#include "platform/KerberosTicket.h"
#include "platform/ProxyEnvironment.h"

namespace urlmon {

namespace {

std::atomic<long> g_connectTimeout{60000};
std::atomic<long> g_connectRetries{0};
std::atomic<long> g_sendTimeout{30000};
std::atomic<long> g_receiveTimeout{30000};
std::atomic<long> g_maxConnsPerServer{4};

std::mutex g_hookMutex;
std::function<bool(Option, long)> g_hook;

std::atomic<long>* Slot(Option option) {
  switch (option) {
    case CONNECT_TIMEOUT:
      return &g_connectTimeout;
    case CONNECT_RETRIES:
      return &g_connectRetries;
    case SEND_TIMEOUT:
      return &g_sendTimeout;
    case RECEIVE_TIMEOUT:
      return &g_receiveTimeout;
    case MAX_CONNS_PER_SERVER:
      return &g_maxConnsPerServer;
  }
  return nullptr;
}

// Bounds the downloads running at once towards one host:port.
class ServerSlots {
 public:
  void Acquire(const std::string& server) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {
      long limit = g_maxConnsPerServer.load();
      return limit <= 0 || busy_[server] < limit;
    });
    ++busy_[server];
  }
  void Release(const std::string& server) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_[server] <= 0) busy_.erase(server);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, long> busy_;
};

ServerSlots& Slots() {
  // Never destroyed: a download on a worker thread may still end while the
  // process exits.
  static ServerSlots* slots = new ServerSlots;
  return *slots;
}

std::string ServerOf(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Download {
  BindCallback* callback = nullptr;
  CURL* curl = nullptr;
  std::string header_text;
  bool reported = false;
  bool refused_data = false;
  // A proxy's 407 to the Kerberos ticket is not the answer yet: the
  // request goes again without Negotiate.
  bool hold_proxy_refusal = false;

  void Report() {
    if (reported) return;
    reported = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    callback->OnResponse(static_cast<int>(status), header_text);
  }
};

// A response head that offers the proxy's Negotiate.
bool OffersNegotiate(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\nproxy-authenticate: negotiate") != std::string::npos;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t n = size * count;
  // Only the last response's header block counts (proxy 407 rounds, 1xx).
  if (n >= 5 && std::string(data, 5) == "HTTP/") d->header_text.clear();
  d->header_text.append(data, n);
  return n;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t n = size * count;
  if (d->hold_proxy_refusal) {
    long status = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 407) return n;
  }
  d->Report();
  size_t taken = d->callback->OnDataAvailable(data, n);
  if (taken != n) d->refused_data = true;
  return taken;
}

int OnProgress(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
  const auto* options = static_cast<const StreamOptions*>(user);
  // No exception may cross into libcurl: a throwing callback aborts.
  try {
    return options->progress(static_cast<std::uint64_t>(done), static_cast<std::uint64_t>(total)) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// Adds the authorities the process trusts besides the system's (those of
// the settings, as its own TLS connections trust them), then the download's
// own, to the store libcurl has already filled from the system's. Called for
// the TLS to an https:// proxy as well as to the server.
CURLcode AddTrust(CURL*, void* sslContext, void* user) {
  const auto* options = static_cast<const StreamOptions*>(user);
  auto* context = static_cast<SSL_CTX*>(sslContext);
  if (!net::TlsContext::Instance().AddTrustTo(context)) return CURLE_SSL_CACERT_BADFILE;
  if (!options->caFile.empty() && SSL_CTX_load_verify_file(context, options->caFile.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  if (!options->caPath.empty() && SSL_CTX_load_verify_dir(context, options->caPath.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// A session's handle forgets what one download set for itself: pointers
// into that call, and the options only some downloads set. It keeps its
// open connection and what it learnt of the proxy's login (a reset would
// drop that too, and each request would meet the proxy's challenge again).
void ForgetDownload(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, 0L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool SetOption(Option option, long value) {
  std::function<bool(Option, long)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_hook;
  }
  std::atomic<long>* slot = Slot(option);
  if (hook && !hook(option, value)) return false;
  if (!slot || value < 0) return false;
  slot->store(value);
  return true;
}

long GetOption(Option option) {
  std::atomic<long>* slot = Slot(option);
  return slot ? slot->load() : -1;
}

void SetOptionHookForTest(std::function<bool(Option, long)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hook = std::move(hook);
}

int OpenStream(const std::string& url, BindCallback& callback) {
  return OpenStream(url, callback, StreamOptions());
}

int OpenStream(const std::string& url, BindCallback& callback, const StreamOptions& options) {
  GlobalInit();
  int verb = VERB_GET;
  std::string body;
  callback.GetBindInfo(verb, body);
  std::string extra;
  callback.BeginningTransaction(url, extra);

  CURL* curl = options.session ? static_cast<CURL*>(options.session->handle_) : nullptr;
  if (!curl) curl = curl_easy_init();
  if (options.session) options.session->handle_ = curl;
  if (!curl) {
    if (options.transferCode) *options.transferCode = CURLE_FAILED_INIT;
    callback.OnStopBinding(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    return CURLE_FAILED_INIT;
  }
  curl_slist* headers = nullptr;
  std::size_t pos = 0;
  while (pos < extra.size()) {
    std::size_t eol = extra.find("\r\n", pos);
    std::string line = extra.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (!line.empty()) headers = curl_slist_append(headers, line.c_str());
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  headers = curl_slist_append(headers, "Pragma: no-cache");
  headers = curl_slist_append(headers, "Expect:");

  Download d;
  d.callback = &callback;
  d.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  const long connect_timeout = GetOption(CONNECT_TIMEOUT);
  const long receive_timeout = GetOption(RECEIVE_TIMEOUT);
  const long send_timeout = GetOption(SEND_TIMEOUT);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An end (a cancel, a time-out) while the server's name is looked up
  // leaves the library's resolver thread behind rather than waiting for a
  // DNS server that may answer late or never.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.httpsOnly ? "https" : "http,https");
  // The system's authorities come from their hashed folder, read as a chain
  // asks for them, rather than from the bundle of the same authorities,
  // parsed whole for every connection (some 20 ms).
  char* systemFolder = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &systemFolder) == CURLE_OK && systemFolder &&
      plat::fs::IsDirectory(systemFolder)) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options);
  if (options.progress) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &options);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (verb == VERB_POST) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout > 0 ? connect_timeout : 0L);
  if (receive_timeout > 0) {
    // A stall of the receive time-out (whole seconds, at least one) ends the download.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (receive_timeout + 999) / 1000));
  }
  if (options.transferTimeoutMs >= 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.transferTimeoutMs);
  } else if (connect_timeout > 0 && receive_timeout > 0 && send_timeout > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, connect_timeout + send_timeout + receive_timeout);
  }
  // The proxy's login is the one the environment names, for NTLM or Basic.
  // Negotiate (Kerberos) only when the user's ticket serves that proxy: the
  // library picks it first among the offers and, without a token, fails
  // where the proxy would take the login.
  const plat::krb::ProxyTicket ticket = plat::krb::EnvironmentProxyTicket(url);
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH,
                   static_cast<long>(ticket.usable ? CURLAUTH_ANY : CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
  // The library authenticates to a proxy only with a login; a ticket needs
  // none, and an empty one changes no other scheme.
  if (ticket.usable && !ticket.login) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
  d.hold_proxy_refusal = ticket.usable;
  // A proxy variable without a port means the port the client's other
  // connections use (80), not the library's own default (1080).
  if (const long port = plat::http::EnvironmentProxyDefaultPort(url)) curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);

  CURLcode rc = CURLE_OK;
  Slots().Acquire(ServerOf(url));
  for (long attempt = 0;; ++attempt) {
    error_buffer[0] = 0;
    rc = curl_easy_perform(curl);
    // Only a connect refused or unreachable at once is worth another try. A
    // time-out (a name the DNS server holds, a peer that never answers the
    // connect, the handshake or the request) already took its full time,
    // and each try would take it again: the caller (the update check before
    // the meeting window shows, a tunnel's poll) would wait for all of them.
    if (rc != CURLE_COULDNT_CONNECT || attempt >= GetOption(CONNECT_RETRIES)) break;
  }
  if (d.hold_proxy_refusal) {
    d.hold_proxy_refusal = false;
    long proxy_status = 0;
    long connect_status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &proxy_status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (proxy_status == 407 || connect_status == 407) {
      // The proxy refused the ticket (a keytab behind the KDC's key, say):
      // once more with the schemes that take the environment's login.
      LogWarning("[URLMON] the proxy refused the Kerberos ticket; trying its other schemes");
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
      if (!ticket.login) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, nullptr);
      // squid refuses even a good login on the connection whose Negotiate failed.
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
      d.header_text.clear();
      error_buffer[0] = 0;
      rc = curl_easy_perform(curl);
    }
  }
  Slots().Release(ServerOf(url));

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (ticket.proxy && !ticket.usable) {
    long connect_status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if ((status == 407 || connect_status == 407) && OffersNegotiate(d.header_text))
      LogWarning("[URLMON] the proxy asks for Negotiate and no Kerberos ticket serves it: %s", ticket.reason.c_str());
  }
  if (status != 0) d.Report();
  // The library may name the proxy with its login.
  std::string error_text =
      plat::http::MaskUrlCredentials(error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
  int result = status != 0 ? 0 : (rc == CURLE_OK ? -1 : static_cast<int>(rc));
  if (d.refused_data) result = 0;
  if (options.transferCode) *options.transferCode = static_cast<int>(rc);
  callback.OnStopBinding(result, rc == CURLE_OK ? std::string() : error_text);
  curl_slist_free_all(headers);
  if (options.session)
    ForgetDownload(curl);
  else
    curl_easy_cleanup(curl);
  return result;
}

Session::~Session() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

}  // namespace urlmon
