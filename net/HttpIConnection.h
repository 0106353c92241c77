#pragma once
// One HTTP connection of the BOSH tunnel client: requests go in with
// send_request; each outcome comes back through its handler, on the
// connection's strand, in the order the requests were sent. Callers call
// set_proxy and send_request from that strand.
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>

#include "net/HttpProxyOptions.h"
#include "net/HttpRequest.h"
#include "net/HttpResponse.h"
#include "net/HttpResponseParser.h"

namespace http_client {

// Value 0 of the code means success whatever its category. The response is
// null when the request failed before a response existed.
using response_handler =
    std::function<void(const boost::system::error_code&, const std::shared_ptr<http::response>&)>;

using strand_type = boost::asio::io_context::strand;

class i_connection {
 public:
  // Makes a strand of its own on io.
  i_connection(boost::asio::io_context& io, const std::string& host, const std::string& port);
  // Shares the creator's strand, so the creator and its connections are serialised.
  i_connection(std::shared_ptr<strand_type> strand, const std::string& host, const std::string& port);
  i_connection(const i_connection&) = default;
  i_connection& operator=(const i_connection&) = delete;
  virtual ~i_connection() = default;

  virtual void set_proxy(const http_proxy_options& options) = 0;
  // timeout_ms <= 0: no time-out.
  virtual void send_request(std::shared_ptr<http::request> request, response_handler handler,
                            int timeout_ms) = 0;

 protected:
  std::shared_ptr<strand_type> strand_;
  strand_type* strand_ptr_;
  std::string host_;
  std::string port_;
  http_proxy_options proxy_;
  bool proxy_enabled_ = false;
  std::string host_port_;
  std::shared_ptr<http::response> current_response_;
  response_parser parser_;
};

}  // namespace http_client
