#include "gui/UpdateDownload.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "app/SignatureCheck.h"
#include "net/UrlMoniker.h"
#include "platform/Fs.h"

namespace sswtl {
namespace {

bool IsHttps(const std::string& url) {
    static const char kScheme[] = "https://";
    if (url.size() <= sizeof kScheme - 1) return false;
    for (std::size_t i = 0; i < sizeof kScheme - 1; ++i) {
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != kScheme[i]) return false;
    }
    return true;
}

// Writes what arrives straight into the file.
class FileSink : public urlmon::BindCallback {
public:
    explicit FileSink(int fd) : fd_(fd) {}

    int GetBindInfo(int& verb, std::string& body) override {
        verb = urlmon::VERB_GET;
        body.clear();
        return 0;
    }
    int BeginningTransaction(const std::string&, std::string& extra) override {
        extra = "Cache-Control: no-cache\r\n";
        return 0;
    }
    int OnResponse(int status, const std::string&) override {
        status_ = status;
        return 0;
    }
    std::size_t OnDataAvailable(const char* data, std::size_t size) override {
        // Only the body of a good answer goes into the file.
        if (status_ < 200 || status_ > 299) return 0;
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed_ = true;
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
        return size;
    }
    int OnStopBinding(int, const std::string& errorText) override {
        transferFailed_ = !errorText.empty();
        return 0;
    }

    int status() const { return status_; }
    bool writeFailed() const { return writeFailed_; }
    bool transferFailed() const { return transferFailed_; }

private:
    const int fd_;
    int status_ = 0;
    bool writeFailed_ = false;
    bool transferFailed_ = false;
};

}  // namespace

int DownloadToFile(const std::string& url, const std::string& path, const DownloadOptions& options,
                   const DownloadProgress& progress, const std::atomic<bool>* cancel, mode_t mode) {
    if (!IsHttps(url)) return kDownloadNotHttps;
    if (cancel && cancel->load()) return kDownloadCancelled;
    // The folder is private; a file left there by an earlier run goes.
    std::remove(path.c_str());
    const int fd = plat::fs::CreateExclusive(path, mode);
    if (fd < 0) return kDownloadFileError;

    urlmon::StreamOptions stream;
    stream.httpsOnly = true;
    stream.caFile = options.caFile;
    stream.caPath = options.caPath;
    // A package may take long on a slow line; stalls still end it.
    stream.transferTimeoutMs = 0;
    bool cancelled = false;
    int lastPercent = -1;
    stream.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (cancel && cancel->load()) {
            cancelled = true;
            return false;
        }
        if (options.bytes) options.bytes(done, total);
        if (progress && total > 0) {
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != lastPercent) {
                lastPercent = percent;
                progress(percent);
            }
        }
        return true;
    };

    FileSink sink(fd);
    const int transport = urlmon::OpenStream(url, sink, stream);
    const bool closed = ::close(fd) == 0;

    int result = kDownloadOk;
    if (cancelled) {
        result = kDownloadCancelled;
    } else if (sink.status() != 0 && (sink.status() < 200 || sink.status() > 299)) {
        result = sink.status();
    } else if (sink.writeFailed() || !closed) {
        result = kDownloadFileError;
    } else if (transport != 0) {
        result = transport;
    } else if (sink.transferFailed() || sink.status() == 0) {
        // A response came but the body did not arrive whole.
        result = 18;  // libcurl's "partial file"
    }
    if (result != kDownloadOk) std::remove(path.c_str());
    return result;
}

int DownloadSignedFile(const std::string& url, const std::string& query, const std::string& path,
                       const DownloadOptions& options, const std::string& publicKeyPem,
                       const DownloadProgress& progress, const std::atomic<bool>* cancel, mode_t mode) {
    int result = DownloadToFile(url + query, path, options, progress, cancel, mode);
    if (result != kDownloadOk) return result;
    const std::string signaturePath = path + ".sig";
    DownloadOptions signatureOptions = options;
    signatureOptions.bytes = nullptr;  // progress covers the package only
    result = DownloadToFile(url + ".sig" + query, signaturePath, signatureOptions, nullptr, cancel);
    if (result == kDownloadOk && !VerifyFileSignature(path, signaturePath, publicKeyPem)) {
        result = kDownloadBadSignature;
    }
    if (result != kDownloadOk) {
        std::remove(path.c_str());
        std::remove(signaturePath.c_str());
    }
    return result;
}

}  // namespace sswtl
