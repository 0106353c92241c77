/*
 * Runs one download as the callback object of the blocking urlmon::OpenStream and turns the way it
 * ended into a posted outcome. send_request clears the state, checks and builds the URL, then
 * blocks while the layer calls back: GetBindInfo and BeginningTransaction supply the body and
 * headers, OnResponse records the status and announced length, OnDataAvailable collects the body
 * and OnStopBinding picks the code. The outcome goes through answer(), where answered_ lets the
 * first code win.
 */
#include "net/UrlMonikerRequest.h"

#include <cstdlib>
#include <sstream>

#include "net/HttpClientSettings.h"
#include "net/HttpErrorCategory.h"
#include "net/HttpLog.h"
#include "net/ProxyConnectContext.h"
#include "net/UrlMonikerWorker.h"

namespace http_client {

const char wininet_connection_impl::c_wszHeaders[] = "Content-Type: application/norvshare\r\n";

namespace {

bool Debug() { return URLMON_DEBUG(); }

// Decimal digits only, within int; anything else reads as absent (0).
int ReadContentLength(const std::string& text) {
  // Ten digits are enough for the largest int, 2147483647, and keep the sum far inside long long.
  // "4294967296" passes this test but is over the int limit, so it reads as 0 at the end.
  if (text.empty() || text.size() > 10) return 0;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 0x7fffffff ? 0 : static_cast<int>(v);
}

// Accepts an absolute path of printable ASCII without spaces. A space or line break would split
// the request line and '#' would start a fragment, so such characters have to arrive
// percent-encoded.
bool IsValidUri(const std::string& uri) {
  if (uri.empty() || uri[0] != '/') return false;
  for (unsigned char c : uri)
    if (c <= 32 || c >= 127 || c == '#') return false;
  return true;
}

}  // namespace

wininet_connection_impl::wininet_connection_impl() : id_(reinterpret_cast<unsigned long long>(this)) {
  if (Debug()) HttpLog::Line(LogClass::Detail, " [URLMON] wininet_connection_impl crated [ID] %1%", id_);
}

wininet_connection_impl::~wininet_connection_impl() {
  if (Debug()) HttpLog::Line(LogClass::Detail, " [URLMON] wininet_connection_impl destroyed [ID] %1%", id_);
}

void wininet_connection_impl::answer(int code) {
  // Later calls for the same request do nothing, which is why send_request can call this
  // unconditionally after the download.
  if (answered_ || !current_) return;
  answered_ = true;
  PostOutcome(*current_, boost::system::error_code(code, protocol_error_category()));
}

void wininet_connection_impl::send_request(std::shared_ptr<BoshRequest> request,
                                           std::function<bool()> keep_going, urlmon::Session* session) {
  current_ = std::move(request);
  if (!done_)
    HttpLog::Line(LogClass::Error, "[URLMON] Sending request but previouse not done yet [ID] %1%", id_);
  done_ = false;
  answered_ = false;
  // Keeps an earlier reply on this object from mixing with the new one. The counters received and
  // content_length live in the BoshRequest and start at 0 with it.
  parser_.reset();
  receive_buffer_.clear();

  const std::string& uri = current_->request->uri;
  // Host, port and path go into the URL: nothing in them may change where it points.
  // A server named by an IPv6 address stands in brackets in the URL.
  const std::string host = proxy_connect::UriHost(current_->host);
  if (!proxy_connect::IsValidHost(host) || !proxy_connect::IsValidPort(current_->port) || !IsValidUri(uri)) {
    HttpLog::Line(LogClass::Error, "[URLMON]  refused URL for host %1% [ID] %2%", current_->host, id_);
    answer(ACCESS_DENIED);
    done_ = true;
    return;
  }
  const std::string url = "http://" + host + ":" + current_->port + uri;
  if (Debug()) HttpLog::Line(LogClass::Progress, "[URLMON] URLOpenStream %1% [ID] %2%", url, id_);
  urlmon::StreamOptions options;
  options.session = session;
  // Capturing the parameter by reference works because OpenStream blocks until the download is
  // over. An empty keep_going must not be wrapped, since calling it would throw.
  if (keep_going) options.progress = [&keep_going](std::uint64_t, std::uint64_t) { return keep_going(); };
  int rc = urlmon::OpenStream(url, *this, options);
  if (rc != 0)
    HttpLog::Line(LogClass::Error, "[URLMON]  URLOpenStream error %1% [ID] %2%", rc, id_);
  else if (Debug())
    HttpLog::Line(LogClass::Detail, "[URLMON] URLOpenStream %1% DONE [ID] %2%", url, id_);
  // A download that ended without its final callback is still answered.
  answer(ACCESS_DENIED);
  done_ = true;
}

void wininet_connection_impl::Reset() {
  if (current_) {
    PostOutcome(*current_, boost::system::error_code(PARTY_SHUTDOWN, protocol_error_category()));
    // Keeps a later answer() for this request from posting a second outcome.
    answered_ = true;
  }
}

int wininet_connection_impl::GetBindInfo(int& verb, std::string& body) {
  if (Debug()) HttpLog::Line(LogClass::Detail, "[URLMON] GetBindInfo [ID] %1%", id_);
  verb = bind_verb_;
  if (bind_verb_ == urlmon::VERB_POST) {
    body = current_->request->body;
    if (Debug())
      HttpLog::Line(LogClass::Detail, "[URLMON]  Send Data  content length %1% [ID] %2%", body.size(), id_);
  }
  return 0;
}

int wininet_connection_impl::BeginningTransaction(const std::string& url, std::string& extra_headers) {
  if (Debug()) HttpLog::Line(LogClass::Detail, "[URLMON] BeginningTransaction url %1%  [ID] %2%", url, id_);
  extra_headers.clear();
  if (bind_verb_ == urlmon::VERB_POST) extra_headers = c_wszHeaders;
  return 0;
}

int wininet_connection_impl::OnResponse(int status, const std::string& raw_header_text) {
  if (Debug()) HttpLog::Line(LogClass::Detail, "[URLMON] OnResponse %1% [ID] %2%", status, id_);
  http::response& response = *current_->response;
  response.status = status;
  if (!raw_header_text.empty()) {
    std::size_t consumed = 0;
    parser_.parse(response, raw_header_text.data(), raw_header_text.data() + raw_header_text.size(),
                  consumed);
    // The parser fills the same response object, so the status reported by the layer is set again
    // after it and is the one OnStopBinding judges.
    response.status = status;
    // A missing or unreadable length becomes 0, which any received count satisfies; whether the
    // body is whole then rests on the error text alone.
    current_->content_length = ReadContentLength(http::find_header_value("Content-Length", response.headers));
    if (Debug())
      HttpLog::Line(LogClass::Detail, "[URLMON] Content-Length %1% [ID] %2%", current_->content_length, id_);
  }
  if (status != 200) HttpLog::Line(LogClass::Error, "[URLMON] OnResponse %1% [ID] %2%", status, id_);
  return 0;
}

std::size_t wininet_connection_impl::OnDataAvailable(const char* data, std::size_t size) {
  // received never grows past kMaxBody, so this cannot wrap below zero. With 10 bytes of room and
  // 25 offered, 10 are kept and 10 returned, which tells the layer that the rest was not taken.
  const std::size_t room = kMaxBody - static_cast<std::size_t>(current_->received);
  const std::size_t taken = std::min(room, size);
  receive_buffer_.append(data, taken);
  current_->received += static_cast<int>(taken);
  if (Debug()) HttpLog::Line(LogClass::Detail, "[URLMON] got url mon data size %1% [ID] %2%", taken, id_);
  return taken;
}

int wininet_connection_impl::OnStopBinding(int result, const std::string& error_text) {
  if (Debug())
    HttpLog::Line(LogClass::Detail, "[URLMON] OnStopBinding result:%1%  error:%2% [ID] %3%", result,
                  error_text, id_);
  http::response& response = *current_->response;
  // Why no answer came (a refused certificate, of the server or of the
  // proxy, among others) is worth a line of its own whatever the level.
  if (response.status == 0 && !error_text.empty())
    HttpLog::Line(LogClass::Error, "[URLMON]  no response from %1%:%2%: %3% [ID] %4%", current_->host,
                  current_->port, error_text, id_);
  // A transfer that did not end well stopped short of the body's end, which
  // a reply without a length announces nowhere: cut off, or refused past
  // the limit.
  const bool whole = error_text.empty() && current_->received >= current_->content_length;
  if (response.status == 200 && whole) {
    // The body must be in place before answer(), because the handler may run on the strand's
    // thread as soon as the outcome is posted.
    response.body.assign(receive_buffer_.data(), static_cast<std::size_t>(current_->received));
    if (Debug()) HttpLog::Line(LogClass::Detail, "[URLMON]  request done [ID] %1%", id_);
    answer(PROTO_SUCCESS);
  } else if (response.status == 200) {
    // With 100 bytes announced and 60 received, the handler gets FAILED_TO_PARSE together with a
    // response that holds those 60 bytes.
    response.body.assign(receive_buffer_.data(), static_cast<std::size_t>(current_->received));
    answer(FAILED_TO_PARSE);
    HttpLog::Line(LogClass::Error, "[URLMON]  request  need more data [ID] %1%", id_);
  } else {
    HttpLog::Line(LogClass::Error, "[URLMON]  response status is %1%  [ID] %2%", response.status, id_);
    answer(ACCESS_DENIED);
  }
  done_ = true;
  return 0;
}

}  // namespace http_client
