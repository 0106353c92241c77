#pragma once
// The hub's side of a share in the end-to-end tests: the web UI's command
// messages and the hub's RFB viewer, libvncclient (an RFB client written
// elsewhere) on the hub connection's socket.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/HangLimit.h"
#include "support/LibVncViewer.h"

namespace apptest {

// A picture as 0xRRGGBB pixels, rows top down.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// A web UI command.
inline std::string Command(const std::string& id, const std::string& param = std::string()) {
  return "<norv><req><type>COMMAND</type><id>" + id + "</id><param>" + param + "</param></req></norv>";
}

inline int g_viewerTag;

// The hub's RFB viewer: libvncclient on the hub connection's socket, after
// the hub handshake. Served from the test's thread.
class HubViewer {
 public:
  // Takes the socket (closed with the viewer); runs the RFB handshake once
  // the reflector speaks, and asks for the whole picture.
  explicit HubViewer(int fd) {
    testsupport::SilenceLibVncClient();
    client_ = testsupport::MakeLibVncViewer(8, 3, 4, "tight hextile copyrect raw");
    client_->sock = fd;
    // The cursor comes as its own shape, as the desktop's picture has none.
    client_->appData.useRemoteCursor = TRUE;
    client_->FinishedFrameBufferUpdate = [](rfbClient* c) {
      ++static_cast<HubViewer*>(rfbClientGetClientData(c, &g_viewerTag))->updates_;
    };
    rfbClientSetClientData(client_, &g_viewerTag, this);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kHangLimit).count())) <= 0) {
      error_ = "the reflector never spoke";
      return;
    }
    error_ = testsupport::HandshakeLibVncViewer(client_);
  }
  ~HubViewer() { testsupport::CloseLibVncViewer(client_); }
  HubViewer(const HubViewer&) = delete;
  HubViewer& operator=(const HubViewer&) = delete;

  const std::string& error() const { return error_; }

  // Serves the reflector's messages until done() holds; it is asked after
  // every finished update and whenever the reflector is quiet. False when
  // the connection ends or the limit passes first.
  bool ServeUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    int seen = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      const int ready = WaitForMessage(client_, 500000);
      if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client_))) {
        error_ = "the hub connection ended";
        return false;
      }
      if ((ready == 0 || updates_ != seen) && done()) return true;
      seen = updates_;
    }
    error_ = "time limit";
    return false;
  }

  // Serves until the far end closes the connection.
  bool ServeUntilClosed() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const int ready = WaitForMessage(client_, 500000);
      if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client_))) return true;
    }
    return false;
  }

  bool MovePointer(int x, int y) { return SendPointerEvent(client_, x, y, 0); }
  // A key event as the hub's viewer sends it: an X keysym.
  bool Key(std::uint32_t keysym, bool down) { return SendKeyEvent(client_, keysym, down ? TRUE : FALSE); }

  Picture Current() const {
    Picture picture;
    picture.width = client_->width;
    picture.height = client_->height;
    const rfbPixelFormat& f = client_->format;
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(client_->frameBuffer);
    picture.pixels.resize(std::size_t(picture.width) * picture.height);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
      const std::uint32_t p = pixels[i];
      picture.pixels[i] = ((p >> f.redShift) & 0xFF) << 16 | ((p >> f.greenShift) & 0xFF) << 8 | ((p >> f.blueShift) & 0xFF);
    }
    return picture;
  }

 private:
  rfbClient* client_ = nullptr;
  std::string error_;
  int updates_ = 0;
};

}  // namespace apptest
