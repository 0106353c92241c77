// A host that sends what hurt the reflector before, over a real loopback
// connection, while libvncclient viewers (an independent RFB client) watch
// the reflector on real sockets: after each of the host's updates every
// viewer's stream is still readable and its picture equals the reflector's
// framebuffer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/LogCapture.h"
#include "tests/reflector/LoopbackSession.h"

using namespace reflector_test;

namespace {

// Both ends of a loopback TCP connection: the reflector's host slot and the
// test's scripted host.
bool ConnectedPair(int* reflectorEnd, int* hostEnd) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  *reflectorEnd = ok ? testsupport::ConnectLoopback(ntohs(addr.sin_port)) : -1;
  *hostEnd = *reflectorEnd >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) ::close(listener);
  return *hostEnd >= 0;
}

class ScriptedHost {
 public:
  explicit ScriptedHost(int fd) : fd_(fd), drain_([this] { Drain(); }) {}
  ~ScriptedHost() {
    ::shutdown(fd_, SHUT_RDWR);
    drain_.join();
    ::close(fd_);
  }
  bool Send(const HostBytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  // What the reflector sends its host (requests) is read and dropped.
  void Drain() {
    std::uint8_t buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }
  int fd_;
  std::thread drain_;
};

HostBytes Pattern(int x0, int y0, int w, int h) {
  HostBytes b = UpdateHeader(1);
  AppendBytes(b, RectHeader(x0, y0, w, h, 0));
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      AppendPixel(b, std::uint32_t((x * 40) & 0xFF) << 16 | ((y * 9) & 0xFF) << 8 | (x ^ y));
  return b;
}

HostBytes Copy(unsigned x, unsigned y, unsigned w, unsigned h, unsigned sx, unsigned sy) {
  HostBytes b = RectHeader(x, y, w, h, 1);
  Append16(b, sx);
  Append16(b, sy);
  return b;
}

HostBytes TightJpeg(unsigned x, unsigned y, unsigned w, unsigned h, const HostBytes& image) {
  HostBytes b = RectHeader(x, y, w, h, 7);
  b.push_back(0x90);
  AppendBytes(b, CompactLength(image.size()));
  AppendBytes(b, image);
  return b;
}

class HostileHost : public ::testing::Test {
 protected:
  void SetUp() override {
    log.SetLevel(norv::log::TRACE1);
    ReflectorConfig config;
    config.badJpegFolder = dumps.path();
    config.maxBadJpegDumps = 0;
    session = std::make_unique<HostSession>(config);
    ASSERT_TRUE(session->reflector);
    int reflectorEnd = -1, hostEnd = -1;
    ASSERT_TRUE(ConnectedPair(&reflectorEnd, &hostEnd));
    host = std::make_unique<ScriptedHost>(hostEnd);
    ASSERT_TRUE(session->AttachFd(reflectorEnd));
    HostBytes handshake{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n', 0, 0, 0, 1};
    AppendBytes(handshake, ServerInit(64, 48, "hostile"));
    ASSERT_TRUE(host->Send(handshake));
    ASSERT_TRUE(session->watch->WaitRequests(1));  // the full request of an active host
    session->listener = std::make_unique<ViewerListener>(session->reflector);
    for (const char* encodings : {"copyrect hextile", "copyrect raw", "copyrect tight"})
      viewers.push_back(std::make_unique<Viewer>(session->listener->Port(), encodings));
  }
  void TearDown() override {
    viewers.clear();
    host.reset();
    session.reset();
  }

  // Sends an update, waits until the reflector has taken it whole, then
  // until every viewer shows the framebuffer.
  void Deliver(const HostBytes& update, int w, int h) {
    const int requests = session->watch->Requests();
    ASSERT_TRUE(host->Send(update));
    ASSERT_TRUE(session->watch->WaitRequests(requests + 1)) << log.Dump();
    Picture expected;
    {
      auto lock = session->reflector->Enter();
      expected = session->Framebuffer(w, h);
    }
    ASSERT_FALSE(expected.empty());
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (viewers[i]->WaitFor([&](const Picture& p) { return p == expected; })) continue;
      const Picture last = viewers[i]->Last();
      std::size_t at = 0;
      while (at < last.size() && at < expected.size() && last[at] == expected[at]) ++at;
      FAIL() << "viewer " << i << ": " << last.size() << " pixels, first difference at " << at % w << ","
             << at / w << "\n"
             << log.Dump();
    }
  }

  testsupport::LogCapture log;
  testsupport::TempDir dumps;
  std::unique_ptr<HostSession> session;
  std::unique_ptr<ScriptedHost> host;
  std::vector<std::unique_ptr<Viewer>> viewers;
};

TEST_F(HostileHost, ViewersFollowMovesSizeChangesAndBadImages) {
  SCOPED_TRACE("a picture");
  Deliver(Pattern(0, 0, 30, 28), 64, 48);

  SCOPED_TRACE("moved twice");
  // The same area moved twice by one offset in one update.
  HostBytes moves = UpdateHeader(2);
  AppendBytes(moves, Copy(0, 4, 30, 20, 0, 0));
  AppendBytes(moves, Copy(0, 8, 30, 20, 0, 4));
  Deliver(moves, 64, 48);

  SCOPED_TRACE("crossing");
  // Two moves of one offset in one band, the right one onto the left one's
  // source.
  HostBytes band = Pattern(0, 0, 64, 48);
  Deliver(band, 64, 48);
  HostBytes crossing = UpdateHeader(2);
  AppendBytes(crossing, Copy(0, 10, 10, 10, 20, 5));
  AppendBytes(crossing, Copy(25, 10, 10, 10, 45, 5));
  Deliver(crossing, 64, 48);

  SCOPED_TRACE("resize");
  // A desktop size with a rectangle after it in the same update.
  HostBytes resize = UpdateHeader(2);
  AppendBytes(resize, RectHeader(0, 0, 80, 60, -223));
  AppendBytes(resize, RectHeader(70, 50, 10, 10, 0));
  for (int i = 0; i < 100; ++i) AppendPixel(resize, 0x00A0B0C0u + i);
  Deliver(resize, 80, 60);

  SCOPED_TRACE("images");
  // Images that hung the decoder or read past its stand-in marker, then a
  // fill: the session goes on.
  HostBytes images = UpdateHeader(3);
  AppendBytes(images,
              TightJpeg(0, 0, 8, 8, HostBytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  AppendBytes(images, TightJpeg(8, 0, 8, 8, HostBytes{0xFF, 0xD8, 0xFF, 0xC4}));
  AppendBytes(images, RectHeader(20, 20, 30, 30, 7));
  AppendBytes(images, HostBytes{0x80, 0x12, 0x34, 0x56});
  Deliver(images, 80, 60);
}

}  // namespace
