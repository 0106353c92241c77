#pragma once
// The updater's downloads: an https URL into a new file of the private
// temporary folder, the peer's certificate chain (the system store plus the
// configured CA file and folder) and host name verified, with progress and
// an abort that takes effect at once. Blocking; one call per thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace sswtl {

struct DownloadOptions {
    std::string caFile;  // may be empty
    std::string caPath;  // may be empty
    // Bytes so far and the total (0 while unknown), on the downloading
    // thread, beside the percentages; may be empty.
    std::function<void(std::uint64_t done, std::uint64_t total)> bytes;
    // Receives the errno of the failed file operation when the result is
    // kDownloadFileError (a full disk, a folder that cannot be written); may
    // be null.
    int* fileError = nullptr;
    // Receives how many bytes of the answer's body were stored, also when
    // the download failed; may be null.
    std::uint64_t* received = nullptr;
};

// Results other than kDownloadOk: a libcurl code (below 100), the status of
// an answer other than 2xx (100 to 599), or one of these.
constexpr int kDownloadOk = 0;
constexpr int kDownloadNotHttps = 0x1001;
constexpr int kDownloadCancelled = 0x1002;
constexpr int kDownloadFileError = 0x1003;
// The updater's own: a file whose detached signature does not verify.
constexpr int kDownloadBadSignature = 0x1004;
// The answer's body stopped coming for the receive time-out: a time-out,
// and the part that came is no file.
constexpr int kDownloadStalled = 0x1005;

// Why a download failed, for the log: the result's codes mix the server's
// HTTP statuses, the transfer library's codes and the ones above, so the
// number alone misleads. fileError: the errno of a kDownloadFileError;
// received: the bytes a kDownloadStalled stored before it stalled.
std::string DownloadFailureText(int result, int fileError = 0, std::uint64_t received = 0);

// Percent of the whole while the size is known; called on the downloading
// thread only when the percentage changes.
using DownloadProgress = std::function<void(int percent)>;

// Downloads url to path: a file there is replaced by a new one made with
// O_EXCL | O_NOFOLLOW and the given mode; after a failure no file is left.
// cancel (may be null) is watched during the whole download.
int DownloadToFile(const std::string& url, const std::string& path, const DownloadOptions& options,
                   const DownloadProgress& progress, const std::atomic<bool>* cancel, mode_t mode = 0600);

// Downloads url + query to path and, once its answer is in, url + ".sig" +
// query to path + ".sig", checking the detached signature against
// publicKeyPem as the package arrives: kDownloadOk only when it verifies
// (else kDownloadBadSignature, or the failed download's result), and then no
// file is left behind. Progress covers the package.
int DownloadSignedFile(const std::string& url, const std::string& query, const std::string& path,
                       const DownloadOptions& options, const std::string& publicKeyPem,
                       const DownloadProgress& progress, const std::atomic<bool>* cancel, mode_t mode = 0600);

}  // namespace sswtl
