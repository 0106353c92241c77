#include "gui/UpdateDownload.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/SignatureStream.h"
#include "net/UrlMoniker.h"
#include "platform/Fs.h"
#include "platform/Text.h"

namespace sswtl {
namespace {

bool IsHttps(const std::string& url) {
    static const char kScheme[] = "https://";
    return url.size() > sizeof kScheme - 1 && plat::text::AsciiStartsWithNoCase(url, kScheme);
}

// Checks a package's detached signature while the package arrives. Once
// the package's good answer is in (so the requests keep their order), a
// thread of its own fetches the signature and then hashes the package in
// blocks copied as the bytes come. Bytes that would have to wait for a
// signature not yet in are not kept: they are read back from the file at
// the end, as is everything when the signature comes late.
class StreamCheck {
public:
    // fetch downloads the signature: a download result, and the signature
    // when it is kDownloadOk.
    using Fetch = std::function<int(std::string& signature)>;

    StreamCheck(Fetch fetch, std::string publicKeyPem, std::string path)
        : fetch_(std::move(fetch)), publicKeyPem_(std::move(publicKeyPem)), path_(std::move(path)) {
        for (auto& block : blocks_) free_.push_back(&block);
    }
    ~StreamCheck() { Close(); }
    StreamCheck(const StreamCheck&) = delete;
    StreamCheck& operator=(const StreamCheck&) = delete;

    // Called inside the transfer library's callbacks, which no exception may
    // cross: without a thread the check runs whole in Finish.
    void Start() {
        if (thread_.joinable() || startFailed_) return;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            startFailed_ = true;
        }
    }

    void Add(const char* data, std::size_t size) {
        while (size > 0 && !overflow_) {
            if (!filling_ && !(filling_ = TakeFree())) {
                overflow_ = true;
                break;
            }
            const std::size_t take = std::min(size, kBlockSize - filling_->size);
            std::memcpy(filling_->data.get() + filling_->size, data, take);
            filling_->size += take;
            data += take;
            size -= take;
            if (filling_->size == kBlockSize) HandOver();
        }
    }

    // Once the whole package has been written: kDownloadOk when it
    // verifies, else the signature download's result or kDownloadBadSignature.
    int Finish() {
        Start();
        if (startFailed_) {
            if (filling_) HandOver();
            closed_ = true;
            Run();
        }
        Close();
        if (fetched_ != kDownloadOk) return fetched_;
        return verified_ ? kDownloadOk : kDownloadBadSignature;
    }

    // Waits for the signature's thread, if it runs; what it found is dropped
    // unless Finish asks for it.
    void Close() {
        if (!thread_.joinable()) return;
        if (filling_) HandOver();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    static constexpr std::size_t kBlockSize = 1 << 20;
    static constexpr std::size_t kBlocks = 8;

    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    // Null when no block is free and the signature is not in yet.
    Block* TakeFree() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (free_.empty() && !ready_) return nullptr;
        changed_.wait(lock, [this] { return !free_.empty(); });
        Block* block = free_.back();
        free_.pop_back();
        if (!block->data) block->data = std::make_unique<char[]>(kBlockSize);
        block->size = 0;
        return block;
    }

    void HandOver() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            full_.push_back(filling_);
        }
        filling_ = nullptr;
        changed_.notify_all();
    }

    void Run() {
        std::string signature;
        const int fetched = fetch_(signature);
        std::unique_ptr<SignatureStream> check;
        if (fetched == kDownloadOk) check = std::make_unique<SignatureStream>(signature, publicKeyPem_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fetched_ = fetched;
            ready_ = true;
        }
        changed_.notify_all();
        std::uint64_t hashed = 0;
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !full_.empty() || closed_; });
                if (full_.empty()) break;
                block = full_.front();
                full_.erase(full_.begin());
            }
            if (check) check->Update(block->data.get(), block->size);
            hashed += block->size;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                free_.push_back(block);
            }
            changed_.notify_all();
        }
        if (!check) return;
        // The download has ended (closed_ was seen under the lock), so
        // overflow_ is settled.
        if (overflow_ && !HashFileFrom(hashed, *check)) return;
        verified_ = check->Finish();
    }

    bool HashFileFrom(std::uint64_t offset, SignatureStream& check) {
        std::ifstream in(path_, std::ios::binary);
        if (!in.seekg(static_cast<std::streamoff>(offset))) return false;
        std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBlockSize);
        while (in) {
            in.read(buffer.get(), kBlockSize);
            check.Update(buffer.get(), static_cast<std::size_t>(in.gcount()));
        }
        return in.eof();
    }

    const Fetch fetch_;
    const std::string publicKeyPem_;
    const std::string path_;
    Block blocks_[kBlocks];
    Block* filling_ = nullptr;
    bool overflow_ = false;
    bool startFailed_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block*> free_;
    std::vector<Block*> full_;
    bool ready_ = false;
    bool closed_ = false;
    int fetched_ = kDownloadOk;
    bool verified_ = false;
    std::thread thread_;
};

// Writes what arrives straight into the file (and to the hasher, when the
// download is checked as it goes).
class FileSink : public urlmon::BindCallback {
public:
    FileSink(int fd, StreamCheck* check) : fd_(fd), check_(check) {}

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
        if (check_ && status_ >= 200 && status_ <= 299) check_->Start();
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
                writeErrno_ = n < 0 ? errno : EIO;
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
        written_ += size;
        if (check_) check_->Add(data, size);
        return size;
    }
    int OnStopBinding(int, const std::string& errorText) override {
        transferFailed_ = !errorText.empty();
        return 0;
    }

    int status() const { return status_; }
    bool writeFailed() const { return writeFailed_; }
    int writeErrno() const { return writeErrno_; }
    bool transferFailed() const { return transferFailed_; }
    std::uint64_t written() const { return written_; }

private:
    const int fd_;
    StreamCheck* const check_;
    int status_ = 0;
    bool writeFailed_ = false;
    int writeErrno_ = 0;
    bool transferFailed_ = false;
    std::uint64_t written_ = 0;
};

// check, when given, sees every byte of the body as it is written.
// fileError receives the errno of a kDownloadFileError.
int Download(const std::string& url, const std::string& path, const DownloadOptions& options,
             const DownloadProgress& progress, const std::atomic<bool>* cancel, mode_t mode,
             StreamCheck* check, int& fileError) {
    if (!IsHttps(url)) return kDownloadNotHttps;
    if (cancel && cancel->load()) return kDownloadCancelled;
    // The folder is private; a file left there by an earlier run goes.
    std::remove(path.c_str());
    const int fd = plat::fs::CreateExclusive(path, mode);
    if (fd < 0) {
        fileError = errno;
        return kDownloadFileError;
    }

    urlmon::StreamOptions stream;
    stream.httpsOnly = true;
    stream.caFile = options.caFile;
    stream.caPath = options.caPath;
    // A package may take long on a slow line; stalls still end it.
    stream.transferTimeoutMs = 0;
    int transferCode = 0;
    stream.transferCode = &transferCode;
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

    FileSink sink(fd, check);
    const int transport = urlmon::OpenStream(url, sink, stream);
    const bool closed = ::close(fd) == 0;
    const int closeErrno = closed ? 0 : errno;

    int result = kDownloadOk;
    if (cancelled) {
        result = kDownloadCancelled;
    } else if (sink.status() != 0 && (sink.status() < 200 || sink.status() > 299)) {
        result = sink.status();
    } else if (sink.writeFailed() || !closed) {
        result = kDownloadFileError;
        fileError = sink.writeFailed() ? sink.writeErrno() : closeErrno;
    } else if (transport != 0) {
        result = transport;
    } else if (sink.transferFailed() && transferCode == CURLE_OPERATION_TIMEDOUT) {
        // Without a limit on the whole transfer, only the stall bound ends one in time.
        result = kDownloadStalled;
    } else if (sink.transferFailed() || sink.status() == 0) {
        // A response came but the body did not arrive whole.
        result = 18;  // libcurl's "partial file"
    }
    if (options.received) *options.received = sink.written();
    if (result != kDownloadOk) std::remove(path.c_str());
    return result;
}

}  // namespace

std::string DownloadFailureText(int result, int fileError, std::uint64_t received) {
    switch (result) {
        case kDownloadOk: return "no failure";
        case kDownloadNotHttps: return "not an https address";
        case kDownloadCancelled: return "cancelled";
        case kDownloadFileError: return std::strerror(fileError != 0 ? fileError : EIO);
        case kDownloadBadSignature: return "its signature does not verify with the release key";
        case kDownloadStalled:
            return "the download stalled (timed out) after " + std::to_string(received) + " bytes";
        default: break;
    }
    if (result >= 100 && result <= 599) return "the server answered HTTP status " + std::to_string(result);
    return curl_easy_strerror(static_cast<CURLcode>(result));
}

int DownloadToFile(const std::string& url, const std::string& path, const DownloadOptions& options,
                   const DownloadProgress& progress, const std::atomic<bool>* cancel, mode_t mode) {
    int fileError = 0;
    const int result = Download(url, path, options, progress, cancel, mode, nullptr, fileError);
    if (result == kDownloadFileError && options.fileError) *options.fileError = fileError;
    return result;
}

int DownloadSignedFile(const std::string& url, const std::string& query, const std::string& path,
                       const DownloadOptions& options, const std::string& publicKeyPem,
                       const DownloadProgress& progress, const std::atomic<bool>* cancel, mode_t mode) {
    const std::string signaturePath = path + ".sig";
    DownloadOptions signatureOptions = options;
    signatureOptions.bytes = nullptr;  // progress covers the package only
    signatureOptions.received = nullptr;
    const std::string signatureUrl = url + ".sig" + query;
    // The signature's is set on the check's thread, read once that has ended.
    int packageError = 0;
    int signatureError = 0;
    StreamCheck check(
        [&](std::string& signature) {
            const int result = Download(signatureUrl, signaturePath, signatureOptions, nullptr, cancel, 0600,
                                        nullptr, signatureError);
            if (result != kDownloadOk) return result;
            return plat::fs::ReadAll(signaturePath, signature) ? kDownloadOk : kDownloadBadSignature;
        },
        publicKeyPem, path);
    int result = Download(url + query, path, options, progress, cancel, mode, &check, packageError);
    if (result == kDownloadOk) {
        result = check.Finish();
    } else {
        check.Close();  // before its files go
    }
    if (result == kDownloadFileError && options.fileError) {
        *options.fileError = packageError != 0 ? packageError : signatureError;
    }
    if (result != kDownloadOk) {
        std::remove(path.c_str());
        std::remove(signaturePath.c_str());
    }
    return result;
}

}  // namespace sswtl
