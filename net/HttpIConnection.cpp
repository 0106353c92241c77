/*
 * Sets up a connection's starting state, on a new strand or a shared one.
 */
#include "net/HttpIConnection.h"

namespace http_client {

i_connection::i_connection(boost::asio::io_context& io, const std::string& host, const std::string& port)
    : i_connection(std::make_shared<strand_type>(io), host, port) {}

// strand_ptr_ is read from strand_, which is declared before it, because the parameter has already
// been moved from.
i_connection::i_connection(std::shared_ptr<strand_type> strand, const std::string& host,
                           const std::string& port)
    : strand_(std::move(strand)),
      strand_ptr_(strand_.get()),
      host_(host),
      port_(port),
      current_response_(std::make_shared<http::response>()) {}

}  // namespace http_client
