#pragma once
// The launcher's requests: the launch-URL query read into memory, and the
// package download to a file with its signature checked, both blocking on
// the worker's thread, with progress the window reads every 250 ms and a
// cancel it may ask for at any time. One request at a time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace launcher {

class CURLMon {
 public:
  enum State { kIdle = 0, kReading = 1, kDownloading = 2, kCompleted = 3, kFailed = 4, kCancelled = 5 };

  struct Options {
    // Trusted in addition to the system store.
    std::string caFile;
    std::string caPath;
    // The PEM key every package's detached signature must verify with;
    // empty refuses every package.
    std::string releaseKey;
  };

  explicit CURLMon(Options options) : options_(std::move(options)) {}
  CURLMon(const CURLMon&) = delete;
  CURLMon& operator=(const CURLMon&) = delete;

  // The reply of an https GET into Reply(). 0 when it completed or was
  // cancelled (State() tells), else a failure code (see InstallError.h).
  int OpenStream(const std::string& url);
  // url into path, then url + ".sig" beside it, kept only when the
  // signature verifies. 0 when completed or cancelled, else a failure code.
  int DownloadToFile(const std::string& url, const std::string& path);
  // Ends the running request; one asked for between requests ends the next.
  void Cancel();
  bool Cancelled() const { return cancel_.load(); }

  // The download's progress text and percent (-1 unknown); the caller's
  // values stay when no download runs.
  void GetProgress(std::string& text, int& percent) const;

  int GetState() const { return state_.load(); }
  const std::string& Reply() const { return reply_; }
  // Why the last request failed, for the log: what the transfer library
  // said, else the server's HTTP status or the download's own reason; ""
  // after a success or a cancel.
  const std::string& ErrorText() const { return errorText_; }

  // Progress of the download: bytes so far and the total (0 unknown).
  void OnProgress(std::uint64_t done, std::uint64_t total);
  // The progress line and percent for those counts.
  static void FormatProgress(std::uint64_t done, std::uint64_t total, std::string& text, int& percent);

 private:
  void Reset();

  Options options_;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> cancel_{false};
  std::string reply_;
  std::string errorText_;
  mutable std::mutex mutex_;
  std::string progressText_;
  int percent_ = -1;
};

}  // namespace launcher
