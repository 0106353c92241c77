#pragma once
// HTTP connection on the blocking URL-moniker layer: each request is one
// download on the connection's worker thread; outcomes are posted to the
// connection's strand in request order. Codes ("BOSH Protocol"): 0 status
// 200 with the whole body, 1 any other status or no response, 8 body shorter
// than announced, cut off, or over the socket client's body limit, 4 the
// connection went away first.
// Callers use the strand; the proxy comes from the environment.
#include <memory>
#include <string>

#include "net/HttpIConnection.h"

namespace http_client {

class urlmon_worker;

class wininet_connection : public i_connection, public std::enable_shared_from_this<wininet_connection> {
 public:
  wininet_connection(boost::asio::io_context& io, const std::string& host, const std::string& port);
  wininet_connection(std::shared_ptr<strand_type> strand, const std::string& host, const std::string& port);
  wininet_connection(const wininet_connection&) = delete;
  wininet_connection& operator=(const wininet_connection&) = delete;
  ~wininet_connection() override;

  // Does nothing: the proxy comes from the environment.
  void set_proxy(const http_proxy_options& options) override;
  void send_request(std::shared_ptr<http::request> request, response_handler handler,
                    int timeout_ms) override;

 private:
  std::shared_ptr<urlmon_worker> worker_;
};

}  // namespace http_client
