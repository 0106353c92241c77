#pragma once
// HostConnect: the handshake of the reflector as an RFB 3.3 client of a
// host (version, security, ClientInit, ServerInit, desktop name), then the
// pixel format and encodings the reflector wants; HostIO takes the
// connection from there. Only hosts that ask for no authentication are
// served. A desktop name or failure reason longer than HostIO::kMaxText and
// a desktop larger than the reflector's maximum close the slot.
//
// One per reflector, a session part; its handlers run inside the
// reflector's locked entries with the host slot current.

#include <memory>

#include "reflector/SessionParts.h"

class AsyncIO;
class HostIO;
class Reflector;
struct FB_INFO;
struct HOST_SLOT;

class HostConnect : public SessionPart, public IHostProtocol {
 public:
  // compressLevel 0..9 also asks for that level and JPEG quality
  // jpegQuality; any other level asks for neither.
  HostConnect(Reflector& reflector, HostIO& hostIO, int compressLevel, int jpegQuality);
  ~HostConnect() override;

  // IHostProtocol
  std::unique_ptr<AIO_SLOT> NewHostSlot() override;
  void Accept() override;

 private:
  HOST_SLOT& Host();
  void Start();
  void OnVersion();
  void OnSecurity();
  void OnReasonLength();
  void OnFailureReason();
  void SendClientInit();
  void OnServerInit();
  void OnDesktopName();
  void SendPixelFormat();
  void SendEncodings();

  Reflector& reflector_;
  AsyncIO& aio_;
  FB_INFO& fb_;
  HostIO& hostIO_;
  const int requestTight_ = 1;
  const int compressLevel_;
  const int jpegQuality_;
  const int sessId_;
};
