#pragma once
// One download of the URL-moniker client: feeds the request to the blocking
// moniker layer and turns its callbacks into the outcome, posted to the
// request's strand. Used on the worker thread only.
#include <functional>
#include <memory>
#include <string>

#include "net/HttpResponseParser.h"
#include "net/UrlMoniker.h"

namespace http_client {

struct BoshRequest;

class wininet_connection_impl : public urlmon::BindCallback {
 public:
  // The socket client's body limit: any reply the server may send fits.
  static constexpr std::size_t kMaxBody = response_parser::kDefaultMaxBody;
  static const char c_wszHeaders[];  // "Content-Type: application/norvshare\r\n"

  wininet_connection_impl();
  ~wininet_connection_impl() override;

  // Blocks until the download has ended and its outcome is posted; a
  // keep_going that turns false gives the download up (checked about once a
  // second while it waits). The session, when given, keeps the connection
  // for the next request.
  void send_request(std::shared_ptr<BoshRequest> request, std::function<bool()> keep_going = {},
                    urlmon::Session* session = nullptr);
  // Answers the current request with "Party shutdown".
  void Reset();
  unsigned long long Id() const { return id_; }

  int GetBindInfo(int& verb, std::string& body) override;
  int BeginningTransaction(const std::string& url, std::string& extra_headers) override;
  int OnResponse(int status, const std::string& raw_header_text) override;
  std::size_t OnDataAvailable(const char* data, std::size_t size) override;
  int OnStopBinding(int result, const std::string& error_text) override;

 private:
  void answer(int code);

  int bind_verb_ = urlmon::VERB_POST;
  std::shared_ptr<BoshRequest> current_;
  std::string receive_buffer_;
  response_parser parser_;
  bool done_ = true;
  bool answered_ = false;
  unsigned long long id_;
};

}  // namespace http_client
