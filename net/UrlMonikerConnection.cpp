/*
 * Hands HTTP requests to a worker thread that downloads them one by one. Each send gathers what
 * the download needs into a BoshRequest that holds no pointer back to the connection, so the
 * download can outlast it. The first send starts the thread, not the constructors.
 */
#include "net/UrlMonikerConnection.h"

#include <sstream>

#include "net/HttpClientSettings.h"
#include "net/HttpLog.h"
#include "net/UrlMonikerWorker.h"

namespace http_client {

namespace {
std::string Address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}
}  // namespace

wininet_connection::wininet_connection(boost::asio::io_context& io, const std::string& host,
                                       const std::string& port)
    : i_connection(io, host, port), worker_(std::make_shared<urlmon_worker>()) {}

wininet_connection::wininet_connection(std::shared_ptr<strand_type> strand, const std::string& host,
                                       const std::string& port)
    : i_connection(std::move(strand), host, port), worker_(std::make_shared<urlmon_worker>()) {
  HttpLog::Line(LogClass::Detail, "[URLMON]  creating wininet_connection %1%", Address(this));
}

wininet_connection::~wininet_connection() {
  HttpLog::Line(LogClass::Detail, "[URLMON]  destroying wininet_connection %1%", Address(this));
  // Does not wait: a download may still be running when this returns, and the thread's own
  // reference keeps the worker alive.
  worker_->Stop();
}

void wininet_connection::set_proxy(const http_proxy_options&) {}

void wininet_connection::send_request(std::shared_ptr<http::request> request, response_handler handler,
                                      int timeout_ms) {
  if (URLMON_DEBUG())
    HttpLog::Line(LogClass::Detail, "[URLMON] send request [wininet_connection] %1%  ", Address(this));
  if (!worker_->started()) {
    // Blocks the caller for up to 500 ms. On false the request is still queued below, and the
    // thread takes it once it is up.
    if (!worker_->Start())
      HttpLog::Line(LogClass::Error, "[URLMON] worker %1% not started", Address(worker_.get()));
    else if (URLMON_DEBUG())
      HttpLog::Line(LogClass::Detail, " [URLMON] the worker %1% started", Address(worker_.get()));
  }
  auto bosh = std::make_shared<BoshRequest>();
  bosh->request = std::move(request);
  bosh->handler = std::move(handler);
  bosh->timeout = timeout_ms;
  bosh->host = host_;
  bosh->port = port_;
  bosh->response = std::make_shared<http::response>();
  bosh->strand = strand_;
  // Taken here, while the io_context is alive; when the download ends it may be gone, too late to
  // ask the strand for it.
  bosh->gate = OutcomeGateOf(*strand_);
  worker_->Post(std::move(bosh));
}

}  // namespace http_client
