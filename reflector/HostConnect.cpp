/*
 * Walks a new host connection through the RFB handshake as a chain of reads: each handler parses
 * the bytes just received, writes its answer and arms the read that leads to the next handler. The
 * slot holds the state between steps, so the handlers must run with the host's slot current. A
 * refused greeting, security type, desktop size or text length goes to HostIO::Fail and the chain
 * stops. After the desktop name the pixel format and encoding list are sent, and HostIO decides
 * whether the host becomes active or waits.
 */
#include "reflector/HostConnect.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "log/LogFunctions.h"
#include "reflector/AsyncIO.h"
#include "reflector/FbInfo.h"
#include "reflector/HostIO.h"
#include "utilities/PrintableText.h"
#include "reflector/PixelFormat.h"
#include "reflector/Reflector.h"

namespace {

constexpr char kVersion[] = "RFB 003.003\n";
constexpr int kVersionLength = 12;

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Takes signed values because pseudo-encodings are negative: -224 goes out as FF FF FF 20.
void Put32(std::uint8_t* p, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

bool Digits(const std::uint8_t* p) {
  for (int i = 0; i < 3; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Expects three bytes that Digits has accepted: "008" gives 0 * 100 + 0 * 10 + 8 = 8.
int Number(const std::uint8_t* p) { return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'); }

}  // namespace

HostConnect::HostConnect(Reflector& reflector, HostIO& hostIO, int compressLevel, int jpegQuality)
    : reflector_(reflector),
      aio_(reflector.GetAsyncIO()),
      fb_(reflector.GetFbInfo()),
      hostIO_(hostIO),
      compressLevel_(compressLevel),
      jpegQuality_(jpegQuality),
      sessId_(reflector.Id()) {}

HostConnect::~HostConnect() = default;

// Host() casts the current slot to HOST_SLOT without a check, which relies on host slots being
// made here.
std::unique_ptr<AIO_SLOT> HostConnect::NewHostSlot() { return std::make_unique<HOST_SLOT>(); }

HOST_SLOT& HostConnect::Host() { return static_cast<HOST_SLOT&>(*aio_.Current()); }

void HostConnect::Accept() {
  LogInfo("Accepted host connection from %d (sessId = %d)", aio_.CurrentId(), sessId_);
  Start();
}

void HostConnect::Start() {
  HOST_SLOT& s = Host();
  s.type = static_cast<int>(SlotKind::Host);
  // Set before the first read, so a host that drops out during the handshake is also reported to
  // HostIO.
  aio_.SetCloseHandler([this] { hostIO_.OnHostClosed(); });
  aio_.SetRead([this] { OnVersion(); }, nullptr, kVersionLength);
}

void HostConnect::OnVersion() {
  HOST_SLOT& s = Host();
  const std::uint8_t* p = s.readBuffer;
  // In the 12 bytes "RFB 003.008\n" the digits sit at 4 to 6 and 8 to 10, the dot at 7 and the
  // newline at 11.
  if (std::memcmp(p, "RFB ", 4) != 0 || !Digits(p + 4) || p[7] != '.' || !Digits(p + 8) || p[11] != '\n') {
    LogError("Wrong greeting data received from host %d (sessId = %d)", s.slotId, sessId_);
    hostIO_.Fail();
    return;
  }
  const int major = Number(p + 4);
  const int minor = Number(p + 8);
  LogInfo("Remote RFB Protocol version is %d.%d for %d (sessId = %d)", major, minor, s.slotId, sessId_);
  if (major != 3) {
    LogError("Wrong protocol version, expected %d.x for %d (sessId = %d)", 3, s.slotId, sessId_);
    hostIO_.Fail();
    return;
  }
  if (minor != 3) LogWarning("Protocol sub-version does not match (ignoring) for %d (sessId = %d)", s.slotId, sessId_);
  // The answer is 3.3 whatever minor version the host offered; in 3.3 the host picks the security
  // type itself and sends it as one 4-byte number.
  aio_.WriteCopy(nullptr, kVersion, kVersionLength);
  aio_.Flush();
  aio_.SetRead([this] { OnSecurity(); }, nullptr, 4);
}

void HostConnect::OnSecurity() {
  HOST_SLOT& s = Host();
  switch (Be32(s.readBuffer)) {
    case 1:
      LogInfo("No authentication required at host side %d (sessId = %d)", s.slotId, sessId_);
      SendClientInit();
      return;
    case 2:
      LogError("VNC authentication requested by host %d (sessId = %d)", s.slotId, sessId_);
      hostIO_.Fail();
      return;
    case 0:
      aio_.SetRead([this] { OnReasonLength(); }, nullptr, 4);
      return;
    default:
      LogError("Unknown authentication scheme requested by host %d (sessId = %d)", s.slotId, sessId_);
      hostIO_.Fail();
      return;
  }
}

void HostConnect::OnReasonLength() {
  HOST_SLOT& s = Host();
  const std::uint32_t length = Be32(s.readBuffer);
  // Compared while still unsigned: a length such as 0xFFFFFFFF would turn negative in textLength
  // and pass a signed test.
  if (length > HostIO::kMaxText) {
    LogError("VNC connection failed with a reason of %u bytes for %d (sessId = %d)", length, s.slotId, sessId_);
    hostIO_.Fail();
    return;
  }
  s.textLength = static_cast<std::int32_t>(length);
  if (length == 0) {
    OnFailureReason();
    return;
  }
  aio_.SetRead([this] { OnFailureReason(); }, nullptr, s.textLength);
}

void HostConnect::OnFailureReason() {
  HOST_SLOT& s = Host();
  // With no text, readBuffer has received no reason bytes, so an empty literal is used instead.
  const char* reason = s.textLength > 0 ? reinterpret_cast<const char*>(s.readBuffer) : "";
  const std::string text = PrintableText(reason, static_cast<std::size_t>(s.textLength));
  LogError("VNC connection failed: %s for %d (sessId = %d)", text.c_str(), s.slotId, sessId_);
  hostIO_.Fail();
}

void HostConnect::SendClientInit() {
  HOST_SLOT& s = Host();
  LogInfo("Requesting %s session for %d (sessId = %d)", "shared", s.slotId, sessId_);
  const std::uint8_t shared = 1;
  aio_.WriteCopy(nullptr, &shared, 1);
  aio_.Flush();
  // The fixed part of ServerInit is 24 bytes: width and height 2 each, pixel format 16, name
  // length 4. The name follows in a read of its own.
  aio_.SetRead([this] { OnServerInit(); }, nullptr, 24);
}

void HostConnect::OnServerInit() {
  HOST_SLOT& s = Host();
  const std::uint8_t* p = s.readBuffer;
  s.hostWidth = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  s.hostHeight = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  LogInfo("Remote desktop geometry is %dx%d for %d (sessId = %d)", s.hostWidth, s.hostHeight, s.slotId, sessId_);
  const ReflectorConfig& config = reflector_.Config();
  if (s.hostWidth == 0 || s.hostHeight == 0 || s.hostWidth > config.maxWidth || s.hostHeight > config.maxHeight) {
    // Refused before anything is allocated for it.
    LogError("Host desktop of %dx%d is beyond %dx%d for %d (sessId = %d)", s.hostWidth, s.hostHeight,
             config.maxWidth, config.maxHeight, s.slotId, sessId_);
    hostIO_.Fail();
    return;
  }
  // Bytes 4 to 19 hold the host's own pixel format, which is passed over because SendPixelFormat
  // sets the one the reflector uses.
  const std::uint32_t length = Be32(p + 20);
  if (length > HostIO::kMaxText) {
    LogError("Remote desktop name of %u bytes refused for %d (sessId = %d)", length, s.slotId, sessId_);
    hostIO_.Fail();
    return;
  }
  s.textLength = static_cast<std::int32_t>(length);
  if (length == 0) {
    OnDesktopName();
    return;
  }
  aio_.SetRead([this] { OnDesktopName(); }, nullptr, s.textLength);
}

void HostConnect::OnDesktopName() {
  HOST_SLOT& s = Host();
  const char* name = s.textLength > 0 ? reinterpret_cast<const char*>(s.readBuffer) : "";
  const std::string text = PrintableText(name, static_cast<std::size_t>(s.textLength));
  LogInfo("Remote desktop name: %s for %d (sessId = %d)", text.c_str(), s.slotId, sessId_);
  try {
    std::string copy(name, static_cast<std::size_t>(s.textLength));
    // The copy is finished before the swap, so running out of memory cannot leave a half-written
    // name. The raw bytes are kept; only the log gets the printable form.
    fb_.name.swap(copy);
  } catch (const std::bad_alloc&) {
    // The old name stays.
  }
  LogInfo("Setting up pixel format for %d (sessId = %d)", s.slotId, sessId_);
  // Format and encodings are written before activation, because activation requests the first full
  // update and the host must encode it their way.
  SendPixelFormat();
  if (requestTight_) LogInfo("Requesting Tight encoding for %d (sessId = %d)", s.slotId, sessId_);
  SendEncodings();
  hostIO_.ActivateOrSwitch();
}

void HostConnect::SendPixelFormat() {
  LogTrace("Sending SetPixelFormat message for %d (sessId = %d)", aio_.CurrentId(), sessId_);
  std::uint8_t message[20] = {0};
  PixelFormatToWire(message + 4, fb_.format);
  aio_.WriteCopy(nullptr, message, sizeof message);
}

void HostConnect::SendEncodings() {
  const int id = aio_.CurrentId();
  const bool withLevel = compressLevel_ >= 0 && compressLevel_ <= 9;
  if (withLevel) {
    LogInfo("Requesting compression level %d for %d (sessId = %d)", compressLevel_, id, sessId_);
    LogInfo("Requesting JPEG quality %d for %d (sessId = %d)", jpegQuality_, id, sessId_);
  }
  // Room for the longest list: six entries, two for the levels and three more. Without a level
  // nine are used, and only those are sent.
  std::int32_t list[11];
  int count = 0;
  for (std::int32_t e : {7, 5, 1, 0, -224, -223}) list[count++] = e;
  if (withLevel) {
    // Level 6 becomes -250, and quality 6 on the next line becomes -26.
    list[count++] = -256 + compressLevel_;
    list[count++] = -32 + jpegQuality_;
  }
  for (std::int32_t e : {-239, -232, -128}) list[count++] = e;
  std::uint8_t message[4 + 4 * 11] = {2, 0, 0, static_cast<std::uint8_t>(count)};
  for (int i = 0; i < count; ++i) Put32(message + 4 + 4 * i, list[i]);
  LogTrace("Sending SetEncodings message for %d (sessId = %d)", id, sessId_);
  aio_.WriteCopy(nullptr, message, 4 + 4 * static_cast<std::size_t>(count));
  aio_.Flush();
}
