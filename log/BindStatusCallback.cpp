#include "log/BindStatusCallback.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>

#include "log/Log.h"
#include "platform/KerberosTicket.h"
#include "platform/ProxyEnvironment.h"

namespace norv::http {

namespace {

using norv::log::DEBUG;
using norv::log::ERROR;
using norv::log::GENERAL;
using norv::log::TRACE1;
using norv::log::WARN;

constexpr std::size_t kResponseLogBytes = 1024;

std::string RandomBoundary() {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> digits;
  std::ostringstream out;
  out << std::string(27, '-') << digits(device) << digits(device);
  return out.str();
}

// Everything after the last '/'; the whole path when there is none.
std::string FileNameOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode AddTrust(CURL*, void* sslContext, void* user) {
  const auto& addTrust = *static_cast<const std::function<bool(void*)>*>(user);
  // No exception may cross into libcurl.
  try {
    return addTrust(sslContext) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  } catch (...) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Only the final response's block counts (1xx and the like come first).
  if (n >= 5 && std::string(data, 5) == "HTTP/") headers->clear();
  headers->append(data, n);
  return n;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  static_cast<CBindStatusCallback*>(user)->OnDataAvailable(data, size * count);
  return size * count;
}

// Non-zero aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

CBindStatusCallback::CBindStatusCallback(std::string filePath, Fields fields, Options options)
    : CBindStatusCallback(std::move(filePath), std::move(fields), std::move(options), RandomBoundary()) {}

CBindStatusCallback::CBindStatusCallback(std::string filePath, Fields fields, Options options,
                                         std::string boundary)
    : filePath_(std::move(filePath)),
      fields_(std::move(fields)),
      options_(std::move(options)),
      boundary_(std::move(boundary)) {
  if (filePath_.empty()) {
    NORV_LOG(ERROR, GENERAL) << "norv::http::CBindStatusCallback::CBindStatusCallback"
                             << ": "
                             << " No file to send";
    NORV_THROW(http_exception, "Upload failed. No file to send");
  }
}

std::string CBindStatusCallback::UrlForLog(const std::string& url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return url;
  const std::size_t fragment = url.find('#', query);
  return url.substr(0, query) + "?***" +
         (fragment == std::string::npos ? std::string() : url.substr(fragment));
}

std::string CBindStatusCallback::AdditionalHeaders() const {
  return "Content-Type: multipart/form-data; boundary=" + boundary_ + "\r\n" + "Accept: */*" + "\r\n";
}

bool CBindStatusCallback::BuildBody(std::string& body) const {
  static const char* const kName = "norv::http::CBindStatusCallback::GetBindInfo: ";
  NORV_LOG(TRACE1, GENERAL) << kName;
  body.clear();
  for (const auto& [name, value] : fields_) {
    // A field holding the boundary would end the part early and let the
    // sender forge parts; a line break in a name would forge headers.
    if (name.find(boundary_) != std::string::npos || value.find(boundary_) != std::string::npos ||
        name.find_first_of("\r\n\"") != std::string::npos) {
      NORV_LOG(ERROR, GENERAL) << kName << "[URLMON_LOGUPLOAD]  refusing field " << name
                               << ": it holds the boundary or a forbidden character";
      return false;
    }
    NORV_LOG(DEBUG, GENERAL) << kName << " Sending field: " << name << " ==> " << value;
    body += "--" + boundary_ + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  const std::string fileName = FileNameOf(filePath_);
  NORV_LOG(DEBUG, GENERAL) << kName << " Sending field=>filedata; filename=>  " << fileName;
  body += "--" + boundary_ + "\r\n";
  body += "Content-Disposition: form-data; name=\"filedata\"; filename=\"" + fileName + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";

  std::ifstream in(filePath_, std::ios::binary);
  if (!in) {
    NORV_LOG(ERROR, GENERAL) << kName << "[URLMON_LOGUPLOAD]  failed to open the logs file: " << filePath_;
    return false;
  }
  body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    NORV_LOG(ERROR, GENERAL) << kName << "[URLMON_LOGUPLOAD]  failed to read the logs file: " << filePath_;
    return false;
  }
  body += "\r\n--" + boundary_ + "--";
  NORV_LOG(DEBUG, GENERAL) << kName << "[URLMON_LOGUPLOAD]  Send Data  content length: " << body.size();
  return true;
}

void CBindStatusCallback::OnResponse(long status, const std::string& responseHeaders) {
  status_ = status;
  NORV_LOG(DEBUG, GENERAL) << "norv::http::CBindStatusCallback::OnResponse: "
                           << "[URLMON_LOGUPLOAD] OnResponse " << status
                           << " szResponseHeaders:" << responseHeaders
                           << " szRequestHeaders:" << AdditionalHeaders();
}

void CBindStatusCallback::OnDataAvailable(const char* data, std::size_t size) {
  NORV_LOG(DEBUG, GENERAL) << "norv::http::CBindStatusCallback::OnDataAvailable: "
                           << "[URLMON_LOGUPLOAD] dwSize:" << size;
  if (responseHead_.size() < kResponseLogBytes) {
    const std::size_t take = std::min(size, kResponseLogBytes - responseHead_.size());
    responseHead_.append(data, take);
    NORV_LOG(DEBUG, GENERAL) << "norv::http::CBindStatusCallback::OnDataAvailable: "
                             << "[URLMON_LOGUPLOAD] data:" << std::string(data, take);
  }
}

bool CBindStatusCallback::send_request(const std::string& url) {
  static const char* const kName = "norv::http::CBindStatusCallback::send_request: ";
  NORV_LOG(DEBUG, GENERAL) << kName << "[URLMON_LOGUPLOAD] URLOpenStream: " << UrlForLog(url);
  status_ = 0;
  responseHead_.clear();

  std::string body;
  if (!BuildBody(body)) {
    NORV_LOG(ERROR, GENERAL) << kName << " [URLMON_LOGUPLOAD]  URLOpenStream Failed: no request body";
    return false;
  }
  const std::string headerText = AdditionalHeaders();
  NORV_LOG(DEBUG, GENERAL) << "norv::http::CBindStatusCallback::BeginningTransaction: "
                           << "[URLMON_LOGUPLOAD] Url:" << UrlForLog(url);
  NORV_LOG(DEBUG, GENERAL) << "norv::http::CBindStatusCallback::BeginningTransaction: "
                           << " [URLMON_LOGUPLOAD]   send headers:" << headerText;

  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) {
    NORV_LOG(ERROR, GENERAL) << kName << " [URLMON_LOGUPLOAD]  URLOpenStream Failed: "
                             << curl_easy_strerror(CURLE_FAILED_INIT);
    return false;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary_).c_str());
  headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  headers = curl_slist_append(headers, "Expect:");

  std::string responseHeaders;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Giving the upload up while the server's name is looked up leaves the
  // library's resolver thread behind rather than waiting for a DNS server
  // that may answer late or never.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  // Logs carry session data: nothing but verified TLS, and no redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
  if (options_.addTrust) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options_.addTrust);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &responseHeaders);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options_.transferTimeoutMs);
  if (options_.stallTimeoutMs > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (options_.stallTimeoutMs + 999) / 1000));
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
  // A proxy variable without a port means the port the client's other
  // connections use (80), not the library's own default (1080).
  if (const long port = plat::http::EnvironmentProxyDefaultPort(url)) curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
  if (options_.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options_.cancel);
  }

  CURLcode rc = curl_easy_perform(curl);
  long connectStatus = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  if (ticket.usable && connectStatus == 407) {
    // The proxy refused the ticket (a keytab behind the KDC's key, say):
    // once more, on a fresh connection (squid refuses even a good login on
    // the one whose Negotiate failed), with the schemes that take the
    // environment's login.
    NORV_LOG(WARN, GENERAL) << kName
                            << " [URLMON_LOGUPLOAD] the proxy refused the Kerberos ticket; trying its other schemes";
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
    if (!ticket.login) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, nullptr);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    responseHeaders.clear();
    errorBuffer[0] = 0;
    rc = curl_easy_perform(curl);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) OnResponse(status, responseHeaders);
  const std::string errorText =
      plat::http::MaskUrlCredentials(errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
  NORV_LOG(DEBUG, GENERAL) << "norv::http::CBindStatusCallback::OnStopBinding: "
                           << "[URLMON_LOGUPLOAD]  hresult:" << static_cast<int>(rc)
                           << " message:" << (rc == CURLE_OK ? std::string() : errorText);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    NORV_LOG(ERROR, GENERAL) << kName << " [URLMON_LOGUPLOAD]  URLOpenStream Failed: " << static_cast<int>(rc)
                             << " " << errorText;
    return false;
  }
  if (status < 200 || status > 299) {
    // The server answered but did not take the file.
    NORV_LOG(ERROR, GENERAL) << kName << " [URLMON_LOGUPLOAD]  URLOpenStream Failed: HTTP status " << status;
    return false;
  }
  NORV_LOG(DEBUG, GENERAL) << kName << "[URLMON_LOGUPLOAD] URLOpenStream Done";
  return true;
}

bool UploadFile(const std::string& filePath, const CBindStatusCallback::Fields& fields,
                const std::string& url, const CBindStatusCallback::Options& options) {
  try {
    CBindStatusCallback callback(filePath, fields, options);
    return callback.send_request(url);
  } catch (const std::exception&) {
    return false;  // already logged where it was thrown
  }
}

}  // namespace norv::http
