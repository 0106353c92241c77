// Every test program runs the product with a runtime folder of its own
// ($XDG_RUNTIME_DIR), removed when the program ends: what the product keeps
// there (its temporary folder, the TLS authorities of its SIP calls) and
// what the sound and settings libraries keep there stays out of the user's
// folders and out of the shared temporary folder, where nothing would remove
// it. A program started by a test (the marker set) keeps the folder the test
// gave it.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr char kMarker[] = "NORV_TEST_RUNTIME_FOLDER";

class PrivateRuntimeFolder {
 public:
  PrivateRuntimeFolder() {
    if (::getenv(kMarker) != nullptr) return;
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/norv-test-run-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    ::setenv(kMarker, path_.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    // A forked child that exits normally must not take its parent's folder.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
  PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const PrivateRuntimeFolder kFolder;

}  // namespace
