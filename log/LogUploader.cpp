/*
 * Answers the web UI's request for the log. OnCommand reads the target URL and extra fields,
 * SendLogFile asks the engine for the current log path, and SendFile starts a worker thread. There
 * DoSendFile runs an Upload, which gzips the log into a temporary file and sends it, then replies
 * with the outcome. busy_ admits one upload at a time, while running_ counts threads that have not
 * finished their last steps; both change under mutex_, which is released before logging or
 * replying. WaitIfNotFinished collects the worker and cancels it when a deadline passes.
 */
#include "log/LogUploader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "controller/ActionRequest.h"
#include "log/BindStatusCallback.h"
#include "log/Log.h"
#include "log/LogEngine.h"
#include "platform/DomainList.h"
#include "platform/Fs.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace {

using norv::log::DEBUG;
using norv::log::ERROR;
using norv::log::GENERAL;
using norv::log::NOTICE;
using norv::log::TRACE1;
using norv::log::WARN;

// Block size for reading the log and for collecting zlib output. The cancel flag is looked at once
// per block read.
constexpr std::size_t kBufferSize = 4096;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Copied from the request under the same names, and only when present; the receiver gets no entry
// for a missing one.
const char* const kOptionalFields[] = {"session", "email", "attendee_name", "zederidId", "instance", "reqId"};

// Text of the first <tag>...</tag> (or empty for <tag/>) in source, found by
// plain text search as the web-UI protocol does everywhere.
bool FindTagContent(const std::string& source, const std::string& tag, std::string& out) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  // Both tags are searched from the start of source, so a closing tag ahead of the opening one
  // gives an empty value rather than a failure. With tag url at the very start and content abc,
  // from is 5 and end is 8, so out becomes abc.
  const std::size_t begin = source.find(open);
  const std::size_t end = source.find(close);
  if (begin != std::string::npos && end != std::string::npos) {
    const std::size_t from = begin + open.size();
    out = end >= from ? source.substr(from, end - from) : std::string();
    return true;
  }
  // An empty element counts as found, so OnCommand passes such a field on with an empty value.
  if (source.find("<" + tag + "/>") != std::string::npos) {
    out.clear();
    return true;
  }
  return false;
}

}  // namespace

// Only the front of the reply: DoSendFile appends the reported name and the closing tags.
const char LogUploader::kSuccessReplyPrefix[] =
    "<norv><res><type>COMMAND</type><id>LOG_SENT</id><param><what>";
const char LogUploader::kFailureReply[] =
    "<norv><res><type>ERR_NORMAL</type><id>COMMAND_FAILED</id><action></action></res>"
    "<details>SEND_LOG</details></norv>";
// SendLogFile passes this as the name, so the success reply carries it instead of the path of the
// log.
const char LogUploader::kReportedName[] = "PLUGIN";
const char LogUploader::kCompressedName[] = "Norv_Zederid.log";

// One upload attempt; lives on the upload thread. Its destructor removes the
// temporary file.
class LogUploader::Upload {
 public:
  Upload(std::string file, std::string url, std::string name, Fields fields,
         norv::http::CBindStatusCallback::Options options);
  ~Upload() { CleanUp(); }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // The order matters, because Send uploads the file CompressLog wrote. Either step throws on
  // failure, and the destructor then still removes the temporary file.
  void Run() {
    CompressLog();
    Send();
  }

 private:
  void CompressLog();
  void Send();
  void CleanUp() noexcept;

  std::string file_;
  std::string url_;
  std::string name_;
  Fields fields_;
  norv::http::CBindStatusCallback::Options options_;
  std::string tmpFile_;
  bool created_ = false;  // only a file this attempt created is removed
};

LogUploader::Upload::Upload(std::string file, std::string url, std::string name, Fields fields,
                            norv::http::CBindStatusCallback::Options options)
    : file_(std::move(file)),
      url_(std::move(url)),
      name_(std::move(name)),
      fields_(std::move(fields)),
      options_(std::move(options)) {
  // The compressed copy goes to the private per-user folder rather than next
  // to the log, so nobody else can plant a file or link under its name.
  const std::string dir = plat::fs::TempDir();
  const std::size_t slash = file_.find_last_of('/');
  // A log "run.log" at second 100 becomes "run.log_100.z". The folder is joined without a
  // separator, so it has to end in a slash. Without a folder tmpFile_ stays empty, and CompressLog
  // reports that as a failure.
  const std::string base = slash == std::string::npos ? file_ : file_.substr(slash + 1);
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (!dir.empty()) tmpFile_ = dir + base + "_" + std::to_string(seconds) + ".z";

  // Throwing here skips the destructor, which is harmless as nothing has been created yet.
  if (!plat::fs::IsRegularFile(file_)) {
    NORV_LOG(ERROR, GENERAL) << "LogUploader::Upload::Upload"
                             << " No such file: " << Quoted(file_) << ". "
                             << "Cannot upload non-existant file!";
    NORV_THROW(LogUploader, "No such [target] file!");
  }
}

void LogUploader::Upload::CompressLog() {
  // The log says which file failed and why: a full or read-only temporary
  // folder is the user's to mend.
  plat::UniqueFd in(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    // Saved at once, since building the message can overwrite errno.
    const int error = errno;
    NORV_THROW(LogUploader, "Failed to open log-file " + Quoted(file_) + " for read: " + FormatErrno(error));
  }
  if (tmpFile_.empty())
    NORV_THROW(LogUploader, "Failed to open tmp compressed log-file for write: no private folder");
  plat::UniqueFd out(plat::fs::CreateExclusive(tmpFile_, 0600));
  if (out.get() < 0) {
    const int error = errno;
    NORV_THROW(LogUploader, "Failed to open tmp compressed log-file " + Quoted(tmpFile_) +
                                " for write: " + FormatErrno(error));
  }
  // Set only after the create succeeded, so CleanUp leaves alone a file that was already there and
  // made the create fail.
  created_ = true;

  // Never returns. The log gets the file names and the exact cause, while the exception carries
  // just a general text. Without a text of its own, the message comes from zError.
  auto fail = [this](int code, const char* text) {
    NORV_LOG(ERROR, GENERAL) << "Compression of " << Quoted(file_) << " --> " << Quoted(tmpFile_)
                             << " failed with zlib error << " << code << ": " << (text ? text : zError(code));
    NORV_THROW(LogUploader, "Compression failed");
  };

  z_stream zs{};
  // Adding 16 to the window size of 15 makes zlib write a gzip wrapper instead of its own, which
  // matches the content_type of gzip that OnCommand sets.
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Outside the try block on purpose: a failed init leaves no stream for deflateEnd to release.
  if (rc != Z_OK) fail(rc, zs.msg);
  // Whatever the run's file is called, the receiver sees one fixed name and
  // no time stamp.
  gz_header header{};
  header.time = 0;
  header.os = 3;
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>(kCompressedName));
  header.comment = Z_NULL;
  header.extra = Z_NULL;
  // zlib keeps the pointer and writes the header during a later deflate call, so header has to
  // live as long as the stream is in use.
  deflateSetHeader(&zs, &header);

  std::vector<unsigned char> inBuffer(kBufferSize);
  std::vector<unsigned char> outBuffer(kBufferSize);
  int flush = Z_NO_FLUSH;
  try {
    do {
      if (options_.cancel != nullptr && options_.cancel->load()) NORV_THROW(LogUploader, "Upload given up");
      const ssize_t n = ::read(in.get(), inBuffer.data(), inBuffer.size());
      if (n < 0) {
        // The jump goes to the loop condition; flush is still Z_NO_FLUSH there, so the read is
        // simply tried again.
        if (errno == EINTR) continue;
        fail(Z_ERRNO, FormatErrno(errno).c_str());
      }
      zs.next_in = inBuffer.data();
      zs.avail_in = static_cast<uInt>(n);
      // A read of 0 bytes is the end of the log. That last round has no input and only makes
      // deflate write out what it still holds, so an empty log also yields a complete gzip file.
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer may mean more output is waiting, so deflate runs again until it
      // leaves room. If the 4096 bytes were filled exactly, the extra call may return Z_BUF_ERROR
      // with nothing written; that is no failure, hence the test for Z_STREAM_ERROR alone.
      do {
        zs.next_out = outBuffer.data();
        zs.avail_out = static_cast<uInt>(outBuffer.size());
        rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) fail(rc, zs.msg);
        const std::size_t have = outBuffer.size() - zs.avail_out;
        if (!plat::fs::WriteAll(out.get(), outBuffer.data(), have)) fail(Z_ERRNO, FormatErrno(errno).c_str());
      } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    // Anything but Z_STREAM_END after the finishing round means the gzip trailer was not written
    // and the file is incomplete.
    if (rc != Z_STREAM_END) fail(rc, zs.msg);
    // Closing can report a write error that was delayed until now, so it is checked before the
    // file is sent.
    if (!out.Close()) fail(Z_ERRNO, FormatErrno(errno).c_str());
  } catch (...) {
    // The zlib state has no destructor. Every throw in the loop, including giving up and the ones
    // from fail, passes here to release it.
    deflateEnd(&zs);
    throw;
  }
  deflateEnd(&zs);
}

void LogUploader::Upload::Send() {
  // The same options carry the cancel flag into the transfer. A false result becomes an exception,
  // which DoSendFile turns into the failure reply.
  if (!norv::http::UploadFile(tmpFile_, fields_, url_, options_)) {
    NORV_LOG(DEBUG, GENERAL) << "Upload upload of file " << Quoted(tmpFile_) << " to "
                             << Quoted(norv::http::CBindStatusCallback::UrlForLog(url_)) << " ";
    NORV_THROW(LogUploader, "Upload failed");
  }
  NORV_LOG(NOTICE, GENERAL) << "Uploaded compressed log-file to "
                            << Quoted(norv::http::CBindStatusCallback::UrlForLog(url_)) << ".";
}

void LogUploader::Upload::CleanUp() noexcept {
  try {
    if (tmpFile_.empty() || !created_) return;
    NORV_LOG(TRACE1, GENERAL) << "LogUploader::Upload::CleanUp"
                              << " Removing temporary file " << Quoted(tmpFile_) << ".";
    // A file that is already gone is what was wanted. Other errors are thrown only to reach the
    // handlers below, which log them, since nothing may leave a destructor.
    if (::unlink(tmpFile_.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("Failed to remove " + Quoted(tmpFile_) + " " + FormatErrno(errno));
    }
  } catch (const std::exception& e) {
    NORV_LOG(ERROR, GENERAL) << "LogUploader::Upload::CleanUp"
                             << "Caught exception: " << e.what();
  } catch (...) {
    NORV_LOG(ERROR, GENERAL) << "LogUploader::Upload::CleanUp"
                             << "Caught unknown exception: ";
  }
}

LogUploader::LogUploader() = default;

LogUploader::~LogUploader() {
  // Not joinable when no upload was started or WaitIfNotFinished has taken the thread. An ended
  // but unjoined thread is still joinable, and destroying it in that state would terminate the
  // process.
  if (!worker_.joinable()) return;
  // The upload thread may hold the last reference; it can't join itself.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void LogUploader::SetSender(Sender sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = std::move(sender);
}

void LogUploader::SetSettings(Settings settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = std::move(settings);
}

void LogUploader::Reply(const std::string& text, int connectionId) {
  Sender sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sender is copied under the lock and called outside it, so it may call back into this
    // object without deadlocking on mutex_.
    sender = sender_;
  }
  if (sender) sender(text, connectionId);
}

bool LogUploader::OnCmd(const ActionRequest* request, int connectionId) {
  return request != nullptr && OnCommand(request->m_type, request->m_id, request->m_param, connectionId);
}

// True means the command was dealt with here, even if the upload was refused or could not start.
// True after a successful start says nothing about the outcome, which comes later from the upload
// thread through Reply.
bool LogUploader::OnCommand(const std::string& type, const std::string& id, const std::string& param,
                            int connectionId) {
  if (type != "COMMAND") return false;
  NORV_LOG(TRACE1, GENERAL) << "LogUploader::OnCmd"
                            << " Checking out command " << Quoted(id) << ".";
  if (id != "SEND_PLUGIN_LOGS") return false;
  try {
    std::string url;
    if (!FindTagContent(param, "url", url)) {
      NORV_LOG(DEBUG, GENERAL) << "missing tag: url";
      throw std::runtime_error("missing tag: url");
    }
    Fields fields;
    for (const char* name : kOptionalFields) {
      std::string value;
      if (FindTagContent(param, name, value)) fields[name] = value;
    }
    fields["content_type"] = "gzip";
    // Refused here with a direct reply and no exception. SendFile tests the URL again with the
    // settings in force at that moment.
    if (!RefusesUrl(url)) {
      SendLogFile(url, fields, connectionId);
    } else {
      Reply(kFailureReply, connectionId);
    }
    return true;
  } catch (const norv::ExceptionBase<LogUploader>& e) {
    NORV_LOG(ERROR, GENERAL) << "LogUploader::OnCmd"
                             << " Caught exception: " << e.what();
    Reply(kFailureReply, connectionId);
    return true;
  } catch (const std::exception& e) {
    // Other failures, such as a missing url element, send no reply and report the command as not
    // handled.
    NORV_LOG(ERROR, GENERAL) << "LogUploader::OnCmd"
                             << " Caught exception: " << e.what();
    return false;
  }
}

void LogUploader::SendLogFile(const std::string& url, const Fields& fields, int connectionId) {
  norv::log::LogEngine* engine = norv::log::LogEngine::Instance();
  // Thrown with another tag than LogUploader, so the handler in OnCommand that answers with
  // kFailureReply does not take it.
  if (!engine) NORV_THROW(norv::log::LogEventHandler, "No LogEngine instance");
  const std::string path = engine->GetLogFilePath();
  // The web UI waits for an answer, so a missing log is a failure, not silence.
  if (path.empty()) NORV_THROW(LogUploader, "No current log file");
  SendFile(path, url, kReportedName, fields, connectionId);
}

void LogUploader::SendFile(const std::string& file, const std::string& url, const std::string& name,
                           const Fields& fields, int connectionId) {
  // The thread's lambda copies this pointer, which keeps the object alive until DoSendFile has
  // returned. The uploader must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  // Decided under the lock and acted on after it. The URL is tested before busy_, so a disallowed
  // one is reported as such even during an upload.
  enum class Refusal { kNone, kUrl, kBusy, kNoThread } refusal = Refusal::kNone;
  std::vector<std::string> allowedDomains;
  std::thread finished;
  std::string threadError;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logs carry session data: they go only to verified hosts of the service.
    allowedDomains = settings_.allowedDomains;
    if (!IsAllowedUrl(url, allowedDomains)) {
      refusal = Refusal::kUrl;
    } else if (busy_) {
      refusal = Refusal::kBusy;
    } else {
      busy_ = true;
      ++running_;
      // Assigning to a thread that is still joinable terminates the process, so the old one is
      // moved out first. It may still be in its last steps, because busy_ falls before running_
      // does; running_ can then be 2 for a moment.
      finished = std::move(worker_);  // an earlier upload that has ended
      try {
        worker_ = std::thread([self, file, url, name, fields, connectionId] {
          self->DoSendFile(file, url, name, fields, connectionId);
        });
      } catch (const std::system_error& e) {
        // Nothing runs, so the uploader stays idle and the UI hears a failure.
        busy_ = false;
        --running_;
        refusal = Refusal::kNoThread;
        threadError = e.what();
      }
    }
  }
  if (refusal == Refusal::kNoThread) {
    if (finished.joinable()) finished.join();
    NORV_THROW(LogUploader, "Cannot start the upload: " + threadError);
  }
  // Log lines may travel to the web UI: none is written under the lock.
  if (refusal == Refusal::kUrl) {
    LogRefusal(url, allowedDomains.empty());
    NORV_THROW(LogUploader, "Upload URL not allowed");
  }
  if (refusal == Refusal::kBusy) {
    NORV_LOG(WARN, GENERAL) << "LogUploader::SendFile"
                            << " Can not send log. I'm busy processing an earlier request!";
    NORV_THROW(LogUploader, "I'm already busy uploading a log-file");
  }
  NORV_LOG(DEBUG, GENERAL) << "LogUploader::SendFile"
                           << " Scheduling upload of " << Quoted(file) << " " << name << ".";
  // Joined only with mutex_ released, since the ending thread needs that lock to lower running_.
  if (finished.joinable()) finished.join();
}

void LogUploader::DoSendFile(const std::string& file, const std::string& url, const std::string& name,
                             const Fields& fields, int connectionId) {
  NORV_LOG(TRACE1, GENERAL) << "LogUploader::DoSendFile"
                            << " Entering.";
  NORV_LOG(DEBUG, GENERAL) << "LogUploader::DoSendFile"
                           << " Preparing to upload " << Quoted(file) << " " << name << ".";
  norv::http::CBindStatusCallback::Options options;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options.caFile = settings_.caFile;
    options.addTrust = settings_.addTrust;
    options.stallTimeoutMs = settings_.stallTimeoutMs;
  }
  // Points into this object, which the thread's own reference keeps alive for the whole upload.
  options.cancel = &cancelled_;
  std::string reply;
  try {
    std::unique_ptr<Upload> upload = std::make_unique<Upload>(file, url, name, fields, options);
    upload->Run();
    NORV_LOG(DEBUG, GENERAL) << "LogUploader::DoSendFile"
                             << " Uploaded " << Quoted(file) << " " << name << ".";
    upload.reset();  // the temporary file goes before the UI hears the outcome
    reply = std::string(kSuccessReplyPrefix) + name + "</what></param></res></norv>\n";
  } catch (const std::exception& e) {
    NORV_LOG(ERROR, GENERAL) << "LogUploader::DoSendFile"
                             << "Caught exception: " << e.what();
    reply = kFailureReply;
  }
  {
    // The web UI may ask again as soon as it has the outcome.
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  try {
    Reply(reply, connectionId);
  } catch (const std::exception& e) {  // nothing may leave the upload thread
    NORV_LOG(ERROR, GENERAL) << "LogUploader::DoSendFile"
                             << "Caught exception: " << e.what();
  }
  NORV_LOG(TRACE1, GENERAL) << "LogUploader::DoSendFile"
                            << " Leaving.";
  {
    // Lowered after the reply and the last log line, so a waiter that sees 0 knows both are behind
    // it.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

void LogUploader::WaitIfNotFinished(std::chrono::steady_clock::time_point deadline) {
  static const char* const kName = "LogUploader::WaitIfNotFinished";
  NORV_LOG(TRACE1, GENERAL) << kName << " Entering.";
  std::thread worker;
  bool running = false;
  {
    // The count and the thread are taken together. Once worker_ is moved out, joining it is this
    // call's duty, and a concurrent SendFile finds nothing to reap.
    std::lock_guard<std::mutex> lock(mutex_);
    running = running_ > 0;
    worker = std::move(worker_);
  }
  if (running && worker.joinable()) {
    NORV_LOG(DEBUG, GENERAL) << kName << " I will wait for my worker-thread to finish whatever it's doing.";
    bool ended;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Tests running_ and not busy_, which is already false while the reply is still being sent.
      const auto idle = [this] { return running_ == 0; };
      // The largest time point stands for no deadline at all.
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        idle_.wait(lock, idle);
        ended = true;
      } else {
        ended = idle_.wait_until(lock, deadline, idle);
      }
    }
    if (!ended) {
      // The caller can't wait longer (shutdown has a hard limit): the upload
      // ends now as a failure rather than being cut off by the process end.
      NORV_LOG(WARN, GENERAL) << kName << " Giving up the upload still running.";
      // CompressLog sees the flag before its next read, and the transfer gets it through its
      // options. The join below still waits for the thread to react, so this call can return
      // somewhat after the deadline.
      cancelled_ = true;
    }
    worker.join();
    NORV_LOG(DEBUG, GENERAL) << kName << " Worker thread is finished.";
  } else {
    if (worker.joinable()) worker.join();  // ended already; only reaped here
    NORV_LOG(TRACE1, GENERAL) << kName << " No worker to wait for.";
  }
  NORV_LOG(TRACE1, GENERAL) << kName << " Leaving.";
}

bool LogUploader::RefusesUrl(const std::string& url) {
  std::vector<std::string> allowedDomains;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the test and the log line run without the lock.
    allowedDomains = settings_.allowedDomains;
  }
  if (IsAllowedUrl(url, allowedDomains)) return false;
  LogRefusal(url, allowedDomains.empty());
  return true;
}

void LogUploader::LogRefusal(const std::string& url, bool noAllowedDomains) {
  if (noAllowedDomains) {
    NORV_LOG(WARN, GENERAL) << "LogUploader::SendFile"
                            << " Refusing to upload to "
                            << Quoted(norv::http::CBindStatusCallback::UrlForLog(url))
                            << ": no upload host is allowed (no web_ui_domains, no launch URL).";
  } else {
    NORV_LOG(WARN, GENERAL) << "LogUploader::SendFile"
                            << " Refusing to upload to "
                            << Quoted(norv::http::CBindStatusCallback::UrlForLog(url))
                            << ": not an https URL of an allowed host.";
  }
}

bool LogUploader::IsAllowedUrl(const std::string& url, const std::vector<std::string>& allowedDomains) {
  static const std::string kScheme = "https://";
  if (url.size() <= kScheme.size() || !plat::text::AsciiStartsWithNoCase(url, kScheme)) return false;
  // The bytes are taken as unsigned: a signed char would make those from 0x80 up negative and
  // reject them as controls.
  for (unsigned char c : url) {
    // No blanks, controls or backslashes: parsers disagree on such URLs.
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  const std::size_t start = kScheme.size();
  // The authority ends at the first slash, question mark or hash, or at the end of the URL. With
  // "host:8443/up" after the scheme, authority is "host:8443" and host becomes "host".
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information could make the visible host differ from the real one.
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  // A bracketed host contains colons itself, so it is cut after the closing bracket, which is
  // kept: "[v6]:8443" gives "[v6]". An unclosed bracket is refused.
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return plat::http::HostInDomains(host, allowedDomains);
}
