#pragma once
// A libvncclient viewer (an RFB client written elsewhere; the including
// test links libvncclient) in one of the formats viewers ask for, never
// JPEG: its picture is compared pixel for pixel. It connects to a server
// on 127.0.0.1, or runs on a socket the test connected itself.

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "support/HangLimit.h"

namespace testsupport {

inline void IgnoreLibVncClientText(const char*, ...) {}

// The library reports every step on stderr; the tests say themselves what
// went wrong.
inline void SilenceLibVncClient() {
  rfbClientLog = IgnoreLibVncClientText;
  rfbClientErr = IgnoreLibVncClientText;
}

// A viewer not yet connected; bytesPerPixel 1 means BGR233, as 8-bit
// viewers ask for it. Null when the library can't make one.
inline rfbClient* MakeLibVncViewer(int bitsPerSample, int samplesPerPixel, int bytesPerPixel,
                                   const char* encodings) {
  rfbClient* client = rfbGetClient(bitsPerSample, samplesPerPixel, bytesPerPixel);
  if (client == nullptr) return nullptr;
  if (bytesPerPixel == 1) {
    client->format.depth = 8;
    client->format.redMax = 7;
    client->format.greenMax = 7;
    client->format.blueMax = 3;
    client->format.redShift = 0;
    client->format.greenShift = 3;
    client->format.blueShift = 6;
  }
  client->appData.encodingsString = encodings;
  client->appData.enableJPEG = FALSE;
  client->canHandleNewFBSize = TRUE;
  return client;
}

// A viewer of MakeLibVncViewer connected to the port on 127.0.0.1. Null
// when the handshake failed (the library has freed the client then).
inline rfbClient* ConnectLibVncViewer(int port, int bitsPerSample, int samplesPerPixel, int bytesPerPixel,
                                      const char* encodings) {
  rfbClient* client = MakeLibVncViewer(bitsPerSample, samplesPerPixel, bytesPerPixel, encodings);
  if (client == nullptr) return nullptr;
  std::free(client->serverHost);  // the library's empty default
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  int argc = 1;
  char name[] = "viewer";
  char* argv[] = {name, nullptr};
  return rfbInitClient(client, &argc, argv) ? client : nullptr;
}

// Runs the RFB handshake of a viewer of MakeLibVncViewer on the stream
// socket in client->sock, which the test connected (the viewer closes it),
// and asks for the whole picture, as the library's own start does after it
// connected. Empty when that went well, else what failed.
inline std::string HandshakeLibVncViewer(rfbClient* client) {
  if (!SetNonBlocking(client->sock) || !InitialiseRFBConnection(client)) return "RFB handshake failed";
  client->width = client->si.framebufferWidth;
  client->height = client->si.framebufferHeight;
  // Every later request, which the library makes after each update, covers
  // the whole picture.
  client->updateRect.x = 0;
  client->updateRect.y = 0;
  client->updateRect.w = client->width;
  client->updateRect.h = client->height;
  if (!client->MallocFrameBuffer(client) || !SetFormatAndEncodings(client) ||
      !SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, FALSE)) {
    return "the first update request failed";
  }
  return std::string();
}

// The pixel a viewer of format f holds for the 0xRRGGBB pixel rgb, rounded
// as a server translates it.
inline std::uint32_t InViewerFormat(const rfbPixelFormat& f, std::uint32_t rgb) {
  const std::uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return ((r * f.redMax + 127) / 255) << f.redShift | ((g * f.greenMax + 127) / 255) << f.greenShift |
         ((b * f.blueMax + 127) / 255) << f.blueShift;
}

// The pixel at x,y of a viewer's picture, in its own format.
inline std::uint32_t ViewerPixel(const rfbClient* client, int x, int y) {
  const rfbPixelFormat& f = client->format;
  const int bytes = f.bitsPerPixel / 8;
  const std::uint8_t* q = client->frameBuffer + (std::size_t(y) * client->width + x) * bytes;
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint32_t(q[i]) << (8 * (f.bigEndian ? bytes - 1 - i : i));
  return value;
}

// Handles the server's messages to a connected viewer until shows() holds;
// it is asked after each message and whenever the server is quiet. Empty
// then, else why not: the connection ended, a message the library could not
// handle, or what the last shows() left in *why when the limit passed.
inline std::string ServeLibVncViewerUntil(rfbClient* client, const std::function<bool(std::string* why)>& shows,
                                          std::chrono::milliseconds limit = kHangLimit) {
  std::string why = "nothing received";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int ready = WaitForMessage(client, 100000);
    if (ready < 0) return "connection lost";
    if (ready > 0 && !HandleRFBServerMessage(client)) return "the viewer could not handle a message";
    if (shows(&why)) return std::string();
  }
  return why;
}

// Ends a viewer of ConnectLibVncViewer or MakeLibVncViewer; null does
// nothing.
inline void CloseLibVncViewer(rfbClient* client) {
  if (client == nullptr) return;
  std::free(client->frameBuffer);
  rfbClientCleanup(client);
}

}  // namespace testsupport
