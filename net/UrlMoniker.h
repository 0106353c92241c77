#pragma once
// A small blocking "URL moniker" layer on libcurl: process-wide options and
// one blocking download per OpenStream call, reported through a callback
// object on the calling thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace urlmon {

enum Option {
  CONNECT_TIMEOUT = 2,       // milliseconds
  CONNECT_RETRIES = 3,       // count: connects tried again after one refused at once; a time-out is never repeated
  SEND_TIMEOUT = 5,          // milliseconds
  RECEIVE_TIMEOUT = 6,       // milliseconds without received data
  MAX_CONNS_PER_SERVER = 73  // concurrent downloads per host:port
};

// Stores a process-wide value; false for an unknown option or a value below 0
// (or what a test hook decides). Thread-safe.
bool SetOption(Option option, long value);
long GetOption(Option option);

// Tests decide each SetOption's outcome (and see the calls); null restores
// the normal behaviour.
void SetOptionHookForTest(std::function<bool(Option, long)> hook);

enum Verb { VERB_GET = 0, VERB_POST = 1 };

// The callbacks of one download, all called on the thread in OpenStream.
struct BindCallback {
  virtual ~BindCallback() = default;
  // Verb and body of the request.
  virtual int GetBindInfo(int& verb, std::string& body) = 0;
  // Extra request header lines, each ended by "\r\n".
  virtual int BeginningTransaction(const std::string& url, std::string& extra_headers) = 0;
  // Status and raw header text of the final response.
  virtual int OnResponse(int status, const std::string& raw_header_text) = 0;
  // Returns how many bytes it took; taking fewer ends the download.
  virtual std::size_t OnDataAvailable(const char* data, std::size_t size) = 0;
  // Always called once when the download ends; status is 0 when no response came.
  virtual int OnStopBinding(int result, const std::string& error_text) = 0;
};

// Blocking download of an http or https URL (peer verification stays on for
// https, and for an https:// proxy, against the system's authorities plus
// those of the process-wide net::TlsContext). Proxy from the environment (http_proxy, no_proxy). Returns 0 when a
// response arrived, else a non-zero transport failure code; OnStopBinding is
// called in both cases, with an error text when the transfer did not end
// well (also after a response arrived).
int OpenStream(const std::string& url, BindCallback& callback);

struct StreamOptions;

// The connection a run of downloads keeps between them, as a browser keeps
// its connection to a server alive: without it every download opens its own
// (a connect, and a proxy's login, for each request: two to four round trips
// where one does). Holds what it learnt of a proxy's login too. One thread
// at a time; it closes with the object.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  friend int OpenStream(const std::string& url, BindCallback& callback, const StreamOptions& options);
  void* handle_ = nullptr;  // the library's handle, made by the first download
};

// What one download may ask beyond the process-wide options.
struct StreamOptions {
  // Nothing but https (redirects stay off either way).
  bool httpsOnly = false;
  // Trusted in addition to the system's and the process's; either may be empty.
  std::string caFile;
  std::string caPath;
  // Limit of the whole transfer in milliseconds: -1 the process-wide rule
  // (the sum of the three time-outs), 0 none.
  long transferTimeoutMs = -1;
  // Called on the downloading thread as bytes arrive and at least about once
  // a second while waiting for them (total 0 while unknown); false aborts
  // the download at once, as a failure.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
  // Reuses the session's connection when it still fits; none: a connection
  // of the download's own.
  Session* session = nullptr;
  // Receives the transfer library's code for how the transfer ended (0:
  // whole), also when an answer came first and its body then stalled; may
  // be null.
  int* transferCode = nullptr;
};
int OpenStream(const std::string& url, BindCallback& callback, const StreamOptions& options);

}  // namespace urlmon
