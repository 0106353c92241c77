// The updater's download on a server's reply: an HTTPS server in this
// process (a certificate made at start, trusted through the download's CA
// file) answers the download's request with the reply the input builds,
// ends TLS and closes; the download runs on a thread of its own.
//
// Input: a mode byte (bits 0-2: how the body is framed: its exact length,
// none (it ends with the connection), a larger length, a smaller length,
// chunks, chunks cut short, or raw bytes that are the whole reply), two
// bytes of status, then the body (or the raw reply).
//
// Checked against the reply as built: a 2xx reply whose body arrives whole
// gives success and a file holding exactly that body (a smaller length: its
// first bytes); another status gives that status; a body cut short gives
// the partial-file code; whatever the reply, a failure leaves no file, and
// a success leaves one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "gui/UpdateDownload.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "tests/fuzz/FuzzSockets.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;

enum Framing { kExact, kNoLength, kLarger, kSmaller, kChunked, kChunksCut, kRaw, kFramings };

constexpr int kPartialFile = 18;  // the transfer library's code

// The authority, the server's certificate and context, and the listener,
// made once per process.
struct Tls {
  Tls() {
    const testsupport::TestCa::Leaf leaf = ca.Issue("server");
    context = SSL_CTX_new(TLS_server_method());
    Check(context && SSL_CTX_use_certificate_chain_file(context, leaf.certPath.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(context, leaf.keyPath.c_str(), SSL_FILETYPE_PEM) == 1);
    listener = fuzzsupport::LoopbackListener(port);
  }
  testsupport::TestCa ca;
  SSL_CTX* context = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
};

// Its folder goes as the process exits.
Tls& Shared() {
  static Tls tls;
  return tls;
}

// Waits for fd to be readable (or writable); false at the hang limit.
bool Wait(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(fuzzsupport::kSocketLimit).count())) == 1;
}

// One connection: the handshake, the request's head, the reply, the end of
// TLS. A client that gives up early ends it sooner; nothing here decides.
void Serve(int fd, const std::string& reply) {
  const timeval limit{std::chrono::seconds(fuzzsupport::kSocketLimit).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(Shared().context);
  Check(ssl != nullptr);
  SSL_set_fd(ssl, fd);
  const auto step = [&](int result) {
    if (result > 0) return 1;
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ) return Wait(fd, POLLIN) ? 0 : -1;
    if (error == SSL_ERROR_WANT_WRITE) return Wait(fd, POLLOUT) ? 0 : -1;
    return -1;
  };
  int state = 0;
  while ((state = step(SSL_accept(ssl))) == 0) {
  }
  std::string head;
  while (state > 0 && head.find("\r\n\r\n") == std::string::npos) {
    char chunk[4096];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    state = step(n);
    if (n > 0) head.append(chunk, static_cast<std::size_t>(n));
    if (state == 0) state = 1;
  }
  for (std::size_t at = 0; state > 0 && at < reply.size();) {
    const int n = SSL_write(ssl, reply.data() + at, static_cast<int>(reply.size() - at));
    state = step(n);
    if (n > 0) at += static_cast<std::size_t>(n);
    if (state == 0) state = 1;
  }
  if (state > 0) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  close(fd);
}

struct Expected {
  bool known = false;  // raw replies: only the file's rule holds
  int result = 0;
  std::string file;
};

std::string Chunked(const std::string& body, std::size_t piece, bool cut) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += body.substr(at, n) + "\r\n";
  }
  if (cut) {
    // Within the last chunk, or before the closing one.
    if (!body.empty()) out.resize(out.size() - 3);
    return out;
  }
  return out + "0\r\n\r\n";
}

void Run(const std::uint8_t* data, std::size_t size) {
  const int framing = data[0] % kFramings;
  // Statuses the transfer library gives no meaning of its own (no interim
  // replies, no bodiless ones).
  int status = 200 + (data[1] | (data[2] << 8)) % 400;
  if (status == 204 || status == 304) status = 200;
  if (data[2] & 0x80) status = 200;
  const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
  Expected expected;
  expected.known = framing != kRaw;
  const bool good = status >= 200 && status <= 299;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  std::string reply;
  switch (framing) {
    case kExact:
      reply = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      expected.file = body;
      break;
    case kNoLength:
      reply = head + "Connection: close\r\n\r\n" + body;
      expected.file = body;
      break;
    case kLarger:
      reply = head + "Content-Length: " + std::to_string(body.size() + 1 + data[0] / kFramings) + "\r\n\r\n" +
              body;
      expected.result = kPartialFile;
      break;
    case kSmaller: {
      const std::size_t length = body.empty() ? 0 : body.size() - 1 - (data[0] / kFramings) % body.size();
      reply = head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
      expected.file = body.substr(0, length);
      break;
    }
    case kChunked:
      reply = head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, 1 + data[0] / kFramings, false);
      expected.file = body;
      break;
    case kChunksCut:
      reply = head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, 1 + data[0] / kFramings, true);
      expected.result = kPartialFile;
      break;
    case kRaw:
      reply = body;
      break;
  }
  if (!good) {
    expected.result = status;
    expected.file.clear();
  }

  Tls& tls = Shared();
  testsupport::TempDir folder;
  const std::string path = folder.File("package");
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port) + "/package";
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};
  std::thread download([&] {
    result = sswtl::DownloadToFile(url, path, {tls.ca.caPath(), std::string(), {}}, nullptr, nullptr);
    done = true;
  });
  // One connection is served; one that comes after (a retry) is closed.
  bool served = false;
  const auto end = std::chrono::steady_clock::now() + fuzzsupport::kSocketLimit;
  while (!done) {
    Check(std::chrono::steady_clock::now() < end);
    pollfd p{tls.listener, POLLIN, 0};
    if (poll(&p, 1, 5) != 1) continue;
    const int fd = accept4(tls.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (served) {
      close(fd);
      continue;
    }
    served = true;
    Serve(fd, reply);
  }
  download.join();

  struct stat info {};
  const bool file = stat(path.c_str(), &info) == 0;
  Check(file == (result == sswtl::kDownloadOk));
  if (!expected.known) return;
  if (expected.result == kPartialFile) {
    // A cut body fails; how the library names it depends on where it was cut.
    Check(result != sswtl::kDownloadOk && result != sswtl::kDownloadFileError);
    return;
  }
  Check(result == expected.result);
  if (file) Check(testsupport::ReadFile(path) == expected.file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 256 * 1024) return 0;
  Run(data, size);
  return 0;
}
