#pragma once
// Posts one file and a set of form fields to an https URL as a
// multipart/form-data body whose bytes this class lays down itself, so the
// wire form stays exactly what the upload server expects. The peer's
// certificate chain (system store plus an optional extra CA file) and host
// name are always verified. One object serves one upload on one thread.

#include <atomic>
#include <functional>
#include <map>
#include <string>

namespace norv::http {

// Tag of the exceptions thrown here (norv::ExceptionBase<http_exception>).
struct http_exception {};

class CBindStatusCallback {
 public:
  using Fields = std::map<std::string, std::string>;

  struct Options {
    std::string caFile;  // trusted in addition to the system store; may be empty
    // Adds more authorities to the transfer's OpenSSL context (an SSL_CTX*,
    // filled from the system store); false fails the transfer. May be empty.
    std::function<bool(void* sslContext)> addTrust;
    long connectTimeoutMs = 30000;
    long transferTimeoutMs = 10 * 60 * 1000;
    // A transfer during which no byte moves for this long (a lost network,
    // a silent path) fails then instead of at the transfer's time-out; 0
    // waits for that time-out. Whole seconds, at least one.
    long stallTimeoutMs = 30000;
    // When given and set, the transfer ends at its next progress check
    // (about once a second) as a failure.
    const std::atomic<bool>* cancel = nullptr;
  };

  // Throws ExceptionBase<http_exception> "Upload failed. No file to send"
  // when filePath is empty. The boundary is 27 '-' and random digits.
  CBindStatusCallback(std::string filePath, Fields fields, Options options);
  // The same with a given boundary (golden bodies in tests).
  CBindStatusCallback(std::string filePath, Fields fields, Options options, std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "Content-Type: multipart/form-data; boundary=<b>\r\nAccept: */*\r\n"
  std::string AdditionalHeaders() const;
  // The whole body. False (logged) when the file can't be read or a field
  // carries the boundary or a line break in its name.
  bool BuildBody(std::string& body) const;

  // Blocks until the transfer has ended. True only when a response with a
  // 2xx status arrived; every other outcome is logged and gives false.
  bool send_request(const std::string& url);
  // Status of the last response; 0 when none arrived.
  long status() const { return status_; }

  // The URL as log lines show it: its query, which may carry a session
  // token, masked as "?***".
  static std::string UrlForLog(const std::string& url);

  // Called from the transfer, on the calling thread.
  void OnResponse(long status, const std::string& responseHeaders);
  void OnDataAvailable(const char* data, std::size_t size);

 private:
  std::string filePath_;
  Fields fields_;
  Options options_;
  std::string boundary_;
  std::string responseHead_;  // first bytes of the response body, for the log
  long status_ = 0;
};

// Constructs the callback and sends; false on any failure (also a throw).
bool UploadFile(const std::string& filePath, const CBindStatusCallback::Fields& fields,
                const std::string& url, const CBindStatusCallback::Options& options);

}  // namespace norv::http
