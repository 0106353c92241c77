#include "launchers/starter/CURLMon.h"

#include <algorithm>
#include <cerrno>

#include "gui/UpdateDownload.h"
#include "launchers/starter/ByteSize.h"
#include "launchers/starter/InstallError.h"
#include "net/UrlMoniker.h"

namespace launcher {

namespace {

// Far above any launch-URL reply; a peer that sends more is cut off.
constexpr std::size_t kMaxReply = 1 << 20;

constexpr int kCurlUnsupportedProtocol = 1;
constexpr int kCurlMalformedUrl = 3;
constexpr int kCurlCouldNotResolve = 6;
constexpr int kCurlCouldNotConnect = 7;
constexpr int kCurlTimedOut = 28;

// Transfer failures as the launcher reports them: a time-out, or an
// address that leads nowhere.
int ReportedCode(int transport) {
  switch (transport) {
    case kCurlTimedOut: return kTimedOut;
    case kCurlUnsupportedProtocol:
    case kCurlMalformedUrl:
    case kCurlCouldNotResolve:
    case kCurlCouldNotConnect: return kNameNotResolved;
    default: return kTimedOut;
  }
}

class ReplyReader final : public urlmon::BindCallback {
 public:
  explicit ReplyReader(std::string& reply) : reply_(reply) {}
  int GetBindInfo(int& verb, std::string& body) override {
    verb = urlmon::VERB_GET;
    body.clear();
    return 0;
  }
  int BeginningTransaction(const std::string&, std::string&) override { return 0; }
  int OnResponse(int status, const std::string&) override {
    status_ = status;
    return 0;
  }
  // The reply's text ends at a NUL byte, as a C string would.
  std::size_t OnDataAvailable(const char* data, std::size_t size) override {
    if (ended_) return size;
    const char* nul = std::find(data, data + size, '\0');
    const std::size_t take = std::min<std::size_t>(std::size_t(nul - data), kMaxReply - reply_.size());
    reply_.append(data, take);
    if (nul != data + size) ended_ = true;
    return reply_.size() >= kMaxReply && !ended_ ? take : size;
  }
  int OnStopBinding(int, const std::string& errorText) override {
    errorText_ = errorText;
    return 0;
  }
  int status() const { return status_; }
  const std::string& errorText() const { return errorText_; }

 private:
  std::string& reply_;
  int status_ = 0;
  bool ended_ = false;
  std::string errorText_;
};

}  // namespace

void CURLMon::Reset() {
  reply_.clear();
  errorText_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  progressText_.clear();
  percent_ = -1;
  state_ = kIdle;
  // A cancel stays: the user asked to end the whole run, not one request.
}

int CURLMon::OpenStream(const std::string& url) {
  Reset();
  state_ = kReading;
  ReplyReader reader(reply_);
  urlmon::StreamOptions stream;
  stream.httpsOnly = true;
  stream.caFile = options_.caFile;
  stream.caPath = options_.caPath;
  stream.progress = [this](std::uint64_t, std::uint64_t) { return !cancel_.load(); };
  const int transport = cancel_ ? -1 : urlmon::OpenStream(url, reader, stream);
  if (cancel_) {
    reply_.clear();
    state_ = kCancelled;
    return 0;
  }
  if (transport == 0 && reader.status() >= 200 && reader.status() <= 299) {
    state_ = kCompleted;
    return 0;
  }
  errorText_ = !reader.errorText().empty()
                   ? reader.errorText()
                   : sswtl::DownloadFailureText(transport == 0 ? reader.status() : transport);
  reply_.clear();
  state_ = kFailed;
  return transport == 0 ? kNameNotResolved : ReportedCode(transport);
}

int CURLMon::DownloadToFile(const std::string& url, const std::string& path) {
  Reset();
  state_ = kDownloading;
  sswtl::DownloadOptions download;
  download.caFile = options_.caFile;
  download.caPath = options_.caPath;
  download.bytes = [this](std::uint64_t done, std::uint64_t total) { OnProgress(done, total); };
  int fileError = 0;
  download.fileError = &fileError;
  std::uint64_t received = 0;
  download.received = &received;
  const int result = sswtl::DownloadSignedFile(url, "", path, download, options_.releaseKey, nullptr, &cancel_);
  if (result == sswtl::kDownloadOk) {
    state_ = kCompleted;
    return 0;
  }
  if (result == sswtl::kDownloadCancelled) {
    state_ = kCancelled;
    return 0;
  }
  state_ = kFailed;
  errorText_ = sswtl::DownloadFailureText(result, fileError, received);
  // The package could not be stored here (a full disk, a folder that cannot
  // be written): the system's reason, not a fault of the address.
  if (result == sswtl::kDownloadFileError) return fileError != 0 ? fileError : EIO;
  // The service may well be reached: the user hears that the package is
  // not the service's own.
  if (result == sswtl::kDownloadBadSignature) return kPackageNotSigned;
  // Answers other than 2xx and refused addresses mean this package is not
  // to be had here.
  if (result == kCurlTimedOut || result == sswtl::kDownloadStalled) return kTimedOut;
  return kNameNotResolved;
}

void CURLMon::Cancel() { cancel_ = true; }

void CURLMon::GetProgress(std::string& text, int& percent) const {
  if (state_ != kDownloading) return;
  std::lock_guard<std::mutex> lock(mutex_);
  text = progressText_;
  percent = percent_;
}

void CURLMon::FormatProgress(std::uint64_t done, std::uint64_t total, std::string& text, int& percent) {
  if (total != 0) {
    text = "Downloaded " + StrFormatByteSize(done) + " of " + StrFormatByteSize(total);
    const double share = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    percent = std::clamp(static_cast<int>(share), 0, 100);
  } else {
    text = "Downloaded " + StrFormatByteSize(done) + " (total size unknown)";
    percent = -1;
  }
}

void CURLMon::OnProgress(std::uint64_t done, std::uint64_t total) {
  if (state_ != kDownloading) return;
  std::lock_guard<std::mutex> lock(mutex_);
  FormatProgress(done, total, progressText_, percent_);
}

}  // namespace launcher
