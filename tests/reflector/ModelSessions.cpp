/*
 * Turns a byte string into a session of one reflector with four model viewers, and returns the
 * first fault found or an empty string. The bytes are either what a host sends after its
 * handshake, or a script of framebuffer changes, cursor calls and viewer messages. Both kinds of
 * session connect one viewer per encoding set, play the bytes, let Settle serve and check the
 * viewers, and finish with End. No thread is started here, and pixels are written directly only
 * under the reflector's lock.
 */
#include "tests/reflector/ModelSessions.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "reflector/AsyncIO.h"
#include "reflector/FbInfo.h"
#include "reflector/HostIO.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/Reflector.h"
#include "tests/reflector/ModelViewer.h"
#include "vnc_server/IParticipantManager.h"

namespace testsupport {

namespace {

class Owner : public IParticipantManager {
 public:
  void ParticipantRemoved(const std::shared_ptr<IParticipant>&) override {}
  std::string GetSessionName() override { return "model"; }
};

// The host's side: what the reflector sends it is dropped.
class HostPeer : public IParticipant {
 public:
  // The completion runs inside the call, so no send to the host is left pending when OnData
  // returns.
  void Send(const void*, std::size_t, Completion completion) override {
    if (completion) completion();
  }
  void Run(std::function<void()> function) override { function(); }
  std::string GetToken() override { return "Model Host"; }
};

// Viewers of every encoding family the reflector serves, each with the
// pseudo-encodings that change how updates end.
const std::vector<std::int32_t> kEncodings[] = {
    {1, 0},                          // raw and moves, exact counts, fixed size
    {5, 1, -223},                    // Hextile, desktop size
    {7, -224, -223, -239, -232, 1},  // Tight with LastRect, cursor, moves
    {7, 5, -239},                    // Tight without LastRect: Hextile
};

ReflectorConfig ModelConfig() {
  ReflectorConfig config;
  config.compressLevel = 6;
  config.jpegQuality = 5;
  // Above the largest size a script can ask for, which is 127 by 97.
  config.maxWidth = 320;
  config.maxHeight = 240;
  config.badJpegFolder = "/nonexistent/model-jpeg-dumps";
  config.maxBadJpegDumps = 0;
  return config;
}

// Writes 16-bit values high byte first, as RFB sends them: 0x2018 becomes 0x20, 0x18. Higher bits
// are dropped, so a 32-bit field takes two entries.
std::vector<std::uint8_t> Be(std::initializer_list<unsigned> halves) {
  std::vector<std::uint8_t> b;
  for (unsigned v : halves) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  return b;
}

// Serves every viewer until nothing is owed, then checks each.
std::string Settle(Reflector& reflector, std::vector<std::shared_ptr<ModelViewer>>& viewers) {
  // A host that stopped inside a rectangle has written part of it.
  FB_RECT unsettled{};
  bool hostActive = false;
  {
    auto lock = reflector.Enter();
    if (auto* host = dynamic_cast<HostIO*>(reflector.GetPart(PartKind::HostIO))) {
      hostActive = host->ActiveHost() != nullptr;
      // Copied while the lock is held, because the checks below run after it is released.
      unsettled = host->Rect();
    }
  }
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    // What is already owed goes out first. The request then asks for an update on top of that, and
    // the second Serve delivers it before the comparison.
    viewers[i]->Serve();
    viewers[i]->Request(true);
    viewers[i]->Serve();
    // The rectangle counts only while a host slot is active; otherwise Check gets null.
    std::string fault = viewers[i]->Check(reflector, hostActive ? &unsettled : nullptr);
    if (!fault.empty()) return "viewer " + std::to_string(i) + ": " + fault;
  }
  return "";
}

void End(Reflector& reflector, std::vector<std::shared_ptr<ModelViewer>>& viewers) {
  {
    auto lock = reflector.Enter();
    reflector.GetAsyncIO().CloseAll();
  }
  for (auto& v : viewers) v->Close();
}

}  // namespace

// The first byte sets the pace and the rest is the host's stream. With a size of 0 the bytes are
// not read, and only the handshake is played.
std::string RunHostStream(const std::uint8_t* bytes, std::size_t size) {
  auto reflector = Reflector::Create(std::make_shared<Owner>(), ModelConfig());
  if (!reflector) return "no reflector";
  auto hostPeer = std::make_shared<HostPeer>();
  auto host = reflector->NewHostSlot(hostPeer);
  // RFB 3.3, where the server picks the security type itself: the four bytes after the version are
  // type 1, no authentication.
  std::vector<std::uint8_t> handshake{'R', 'F', 'B', ' ',  '0', '0', '3', '.',
                                      '0', '0', '3', '\n', 0,   0,   0,   1};
  // ServerInit for a 64 by 48 desktop: 32 bits per pixel, depth 24, little-endian true colour,
  // maxima of 255, and shifts 16, 8 and 0. The closing 0, 4 is the name's length and must match
  // the four letters appended below.
  const std::vector<std::uint8_t> init =
      Be({64, 48, 0x2018, 0x0001, 0x00FF, 0x00FF, 0x00FF, 0x1008, 0x0000, 0x0000, 0, 4});
  handshake.insert(handshake.end(), init.begin(), init.end());
  handshake.insert(handshake.end(), {'h', 'o', 's', 't'});
  host->OnData(handshake.data(), handshake.size());

  std::vector<std::shared_ptr<ModelViewer>> viewers;
  for (const auto& encodings : kEncodings) {
    viewers.push_back(std::make_shared<ModelViewer>(encodings));
    viewers.back()->Connect(*reflector);
  }
  // The low six bits give a chunk of 1 to 64 bytes and bit 6 turns switching on, so the two are
  // independent: 0x45 means chunks of 6 with switching. A chunk is at least 1, or the loop would
  // not advance.
  const std::size_t chunk = size > 0 ? 1 + bytes[0] % 64 : 1;
  const bool switching = size > 0 && (bytes[0] & 0x40) != 0;
  const std::size_t kinds = sizeof kEncodings / sizeof kEncodings[0];
  std::size_t step = 0;
  for (std::size_t at = 1; at < size; at += chunk, ++step) {
    host->OnData(bytes + at, std::min(chunk, size - at));
    // Viewers may change their encodings while the host's update streams.
    if (switching) viewers[step % kinds]->SetEncodings(kEncodings[(step / kinds + step) % kinds]);
    // Serving after every chunk lets viewers take updates while a host rectangle may be only
    // partly received.
    for (auto& v : viewers) v->Serve();
  }
  std::string fault = Settle(*reflector, viewers);
  End(*reflector, viewers);
  host->Close();
  return fault;
}

std::string RunViewerScript(const std::uint8_t* bytes, std::size_t size) {
  auto reflector = Reflector::Create(std::make_shared<Owner>(), ModelConfig());
  if (!reflector) return "no reflector";
  auto fb = reflector->GetFrameBuffer();
  fb->Resize(64, 48);
  std::vector<std::shared_ptr<ModelViewer>> viewers;
  for (const auto& encodings : kEncodings) {
    viewers.push_back(std::make_shared<ModelViewer>(encodings));
    viewers.back()->Connect(*reflector);
  }
  std::uint32_t paint = 1;
  std::size_t at = 0;
  // Gives 0 once the bytes run out, so an operation cut off at the end still completes with zero
  // operands.
  const auto next = [&]() -> unsigned { return at < size ? bytes[at++] : 0; };
  // A rectangle inside the framebuffer from four operand bytes.
  const auto box = [&](FB_RECT* r) {
    auto lock = reflector->Enter();
    const FB_INFO& info = reflector->GetFbInfo();
    // At least 1, because both are divisors below.
    const int w = std::max<int>(1, info.width), h = std::max<int>(1, info.height);
    const int x = static_cast<int>(next()) % w, y = static_cast<int>(next()) % h;
    r->x = static_cast<std::uint16_t>(x);
    r->y = static_cast<std::uint16_t>(y);
    // As x is below w, the divisor is at least 1 and the right edge stays inside. At width 64,
    // bytes 200 and 100 give x = 8 and a width of 1 + 100 % 56 = 45, ending at 53.
    r->w = static_cast<std::uint16_t>(1 + static_cast<int>(next()) % (w - x));
    r->h = static_cast<std::uint16_t>(1 + static_cast<int>(next()) % (h - y));
  };
  while (at < size) {
    const unsigned op = next();
    // The high four bits pick the viewer and the low four the operation: 0x27 changes the
    // encodings of viewer 2. Values 11 to 15 fall to the default and serve it.
    const std::size_t viewer = (op >> 4) % viewers.size();
    switch (op & 0x0F) {
      case 0: {  // resize
        const int w = 8 + static_cast<int>(next()) % 120, h = 8 + static_cast<int>(next()) % 90;
        fb->Resize(w, h);
        break;
      }
      case 1:
      case 2: {  // a change painted, a flat one or a busy one
        FB_RECT r{};
        box(&r);
        {
          auto lock = reflector->Enter();
          FB_INFO& info = reflector->GetFbInfo();
          // Steps a generator whose unsigned overflow wraps, so successive paints differ; the
          // first flat colour is 0xC67EA6. The busy kind mixes in the position to vary the pixels.
          paint = paint * 1103515245u + 12345u;
          for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
              info.Pixels()[std::size_t(y) * info.allocWidth + x] =
                  (op & 0x0F) == 1 ? paint & 0xFFFFFF
                                   : (paint ^ std::uint32_t(x * 7919 + y * 104729)) & 0xFFFFFF;
        }
        // Reported after the pixels are written and the lock is released.
        fb->RectChanged(&r);
        break;
      }
      case 3: {  // a move within the framebuffer, as the capture saw it
        FB_RECT r{};
        box(&r);
        int sx, sy;
        {
          auto lock = reflector->Enter();
          FB_INFO& info = reflector->GetFbInfo();
          // The box fits the framebuffer, so the divisor is at least 1 and the source area fits
          // too.
          sx = static_cast<int>(next()) % (info.width - r.w + 1);
          sy = static_cast<int>(next()) % (info.height - r.h + 1);
          // The whole source is read before anything is written, since source and destination may
          // overlap.
          std::vector<std::uint32_t> copy;
          for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x)
              copy.push_back(info.Pixels()[std::size_t(sy + y) * info.allocWidth + sx + x]);
          for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x)
              info.Pixels()[std::size_t(r.y + y) * info.allocWidth + r.x + x] =
                  copy[std::size_t(y) * r.w + x];
        }
        // Encoding 1 is CopyRect: the box is the destination, and src_x and src_y are the source's
        // top left corner.
        r.enc = 1;
        r.src_x = static_cast<std::int16_t>(sx);
        r.src_y = static_cast<std::int16_t>(sy);
        fb->RectChanged(&r);
        break;
      }
      case 4:
        fb->UpdateComplete();
        break;
      case 5: {
        const int w = 1 + static_cast<int>(next()) % 16, h = 1 + static_cast<int>(next()) % 16;
        // Four bytes a pixel, then one bit a pixel with rows rounded up to whole bytes: 9 by 2
        // takes 72 + 4 = 76.
        std::vector<std::uint8_t> image(std::size_t(w) * h * 4 + std::size_t((w + 7) / 8) * h, 0x5A);
        fb->SetCursorShape(image.data(), static_cast<int>(image.size()), w, h, 0, 0);
        break;
      }
      case 6:
        fb->SetCursorPos(static_cast<int>(next()), static_cast<int>(next()));
        break;
      case 7:
        viewers[viewer]->SetEncodings(kEncodings[next() % (sizeof kEncodings / sizeof kEncodings[0])]);
        break;
      case 8:
        viewers[viewer]->Request(true);
        break;
      case 9:
        viewers[viewer]->Request(false);
        break;
      case 10: {  // a request for part of the screen
        FB_RECT r{};
        box(&r);
        // An RFB FramebufferUpdateRequest, type 3, with the incremental flag set; the area follows
        // as four 16-bit values.
        std::vector<std::uint8_t> request{3, 1};
        const std::vector<std::uint8_t> area = Be({r.x, r.y, r.w, r.h});
        request.insert(request.end(), area.begin(), area.end());
        viewers[viewer]->SendBytes(request);
        break;
      }
      default:
        viewers[viewer]->Serve();
        break;
    }
    for (auto& v : viewers)
      if (!v->fault().empty()) break;
  }
  // Completes changes reported since the script's last operation 4, before the viewers are
  // compared.
  fb->UpdateComplete();
  std::string fault = Settle(*reflector, viewers);
  End(*reflector, viewers);
  return fault;
}

}  // namespace testsupport
