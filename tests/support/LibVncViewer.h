#pragma once
// A libvncclient viewer (an RFB client written elsewhere; the including
// test links libvncclient) connected to a server on 127.0.0.1, in one of
// the formats viewers ask for, never JPEG: its picture is compared pixel
// for pixel.

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

// bytesPerPixel 1 means BGR233, as 8-bit viewers ask for it. Null when the
// handshake failed (the library has freed the client then).
inline rfbClient* ConnectLibVncViewer(int port, int bitsPerSample, int samplesPerPixel, int bytesPerPixel,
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
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  client->appData.encodingsString = encodings;
  client->appData.enableJPEG = FALSE;
  client->canHandleNewFBSize = TRUE;
  int argc = 1;
  char name[] = "viewer";
  char* argv[] = {name, nullptr};
  return rfbInitClient(client, &argc, argv) ? client : nullptr;
}

// Ends a viewer of ConnectLibVncViewer; null does nothing.
inline void CloseLibVncViewer(rfbClient* client) {
  if (client == nullptr) return;
  std::free(client->frameBuffer);
  rfbClientCleanup(client);
}

}  // namespace testsupport
