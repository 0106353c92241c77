#pragma once
// Serves the web UI's SEND_PLUGIN_LOGS command: the current log file is
// gzipped into the private temporary folder and posted as a multipart form
// to an https URL of an allowed service domain, on a thread of its own, one
// upload at a time. The outcome (LOG_SENT or COMMAND_FAILED) goes back
// through the reply sender to the connection the command came on.
//
// Threads: OnCmd/OnCommand, SendLogFile and SendFile run on the thread that
// dispatches web-UI requests; the upload and its reply run on the upload
// thread; WaitIfNotFinished runs on the thread that closes the controller.
// Must be owned by a std::shared_ptr: the upload thread holds a reference.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/BindStatusCallback.h"

class ActionRequest;

class LogUploader : public std::enable_shared_from_this<LogUploader> {
 public:
  using Sender = std::function<void(const std::string& text, int connectionId)>;
  using Fields = std::map<std::string, std::string>;

  struct Settings {
    // Hosts that may receive logs: a host matches a domain when it equals it
    // or ends with "." and the domain. Empty: none, every upload is refused.
    std::vector<std::string> allowedDomains;
    // Trusted in addition to the system store; may be empty.
    std::string caFile;
    // The process's authorities besides the system's, as
    // CBindStatusCallback::Options::addTrust; may be empty.
    std::function<bool(void* sslContext)> addTrust;
    // An upload that moves no byte for this long has lost its way (the
    // network went, the path fell silent) and fails.
    long stallTimeoutMs = norv::http::CBindStatusCallback::Options().stallTimeoutMs;
  };

  static const char kSuccessReplyPrefix[];  // up to the reported name
  static const char kFailureReply[];
  static const char kReportedName[];    // "PLUGIN"
  static const char kCompressedName[];  // name inside the gzip header

  LogUploader();
  ~LogUploader();
  LogUploader(const LogUploader&) = delete;
  LogUploader& operator=(const LogUploader&) = delete;

  // A reply is dropped while no sender is bound.
  void SetSender(Sender sender);
  void SetSettings(Settings settings);

  // Offered every parsed web-UI request; true when it was this uploader's.
  bool OnCmd(const ActionRequest* request, int connectionId);
  // The same on the request's type, id and param texts.
  bool OnCommand(const std::string& type, const std::string& id, const std::string& param, int connectionId);

  // Blocks until a running upload has ended. At the deadline the upload is
  // given up: its transfer and compression stop at their next check (about
  // a second), it answers COMMAND_FAILED, and the wait ends with it.
  void WaitIfNotFinished(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Throw norv::ExceptionBase<LogUploader> on refusal (busy, no log file,
  // URL not allowed); the outcome of a started upload is replied later.
  void SendLogFile(const std::string& url, const Fields& fields, int connectionId);
  void SendFile(const std::string& file, const std::string& url, const std::string& name,
                const Fields& fields, int connectionId);

  // True for a well-formed https URL whose host is on the allow-list (never
  // when the list is empty).
  static bool IsAllowedUrl(const std::string& url, const std::vector<std::string>& allowedDomains);

 private:
  class Upload;

  void DoSendFile(const std::string& file, const std::string& url, const std::string& name,
                  const Fields& fields, int connectionId);
  void Reply(const std::string& text, int connectionId);
  // With its one WARN line when the URL may not receive logs.
  bool RefusesUrl(const std::string& url);
  static void LogRefusal(const std::string& url, bool noAllowedDomains);

  std::mutex mutex_;
  Sender sender_;
  Settings settings_;
  bool busy_ = false;  // a request now is refused: an upload has not told its outcome yet
  int running_ = 0;    // upload threads not yet past their end
  std::condition_variable idle_;  // running_ became 0
  std::atomic<bool> cancelled_{false};  // set once: no upload goes on after
  std::thread worker_;  // the last upload thread, joined by whoever waits
};
