// The encoders as session parts: each reads what it needs of a viewer's
// protocol record, so the encoders themselves stay free of the protocol.

#include <cstdlib>
#include <memory>
#include <vector>

#include "reflector/ClientIO.h"
#include "reflector/EncodeHextile.h"
#include "reflector/EncodeTight.h"
#include "reflector/FbInfo.h"
#include "reflector/Reflector.h"

namespace {

class HextilePart : public EncodeHextile, public IRectEncoder {
 public:
  using EncodeHextile::EncodeHextile;

  bool EncodeRect(CL_SLOT& viewer, const FB_RECT& rect, std::vector<std::uint8_t>& out) override {
    return EncodeHextileRect(viewer, viewer.Has(CL_SLOT::kBgr233), rect, out);
  }
};

class TightPart : public EncodeTight, public IRectEncoder {
 public:
  using EncodeTight::EncodeRect;
  using EncodeTight::EncodeTight;

  bool EncodeRect(CL_SLOT& viewer, const FB_RECT& rect, std::vector<std::uint8_t>& out) override {
    // The streams live in the viewer's record from its first Tight
    // rectangle on; a record holding another encoder's state starts afresh.
    auto* streams = dynamic_cast<TightStreams*>(viewer.encoderState.get());
    if (!streams) {
      auto fresh = std::make_unique<TightStreams>();
      streams = fresh.get();
      viewer.encoderState = std::move(fresh);
    }
    const TightViewer tight{viewer,         viewer.formatId, viewer.compressLevel, viewer.jpegQuality,
                            viewer.Has(CL_SLOT::kLastRectOk), *streams};
    return EncodeRect(tight, rect, out);
  }
};

}  // namespace

std::unique_ptr<SessionPart> MakeEncoderPart(PartKind kind, Reflector& reflector) {
  if (kind == PartKind::EncodeHextile) return std::make_unique<HextilePart>(reflector.Id());
  if (kind != PartKind::EncodeTight) return nullptr;
  const FB_INFO* fb = &reflector.GetFbInfo();
  const ReflectorConfig& config = reflector.Config();
  auto tight = std::make_unique<TightPart>([fb] { return fb->View(); }, reflector.Id(), config.useCache,
                                           config.jpegOnly);
  if (auto* hextile = dynamic_cast<EncodeHextile*>(reflector.GetPart(PartKind::EncodeHextile)))
    tight->FollowTileInvalidation(*hextile);
  // The part lives and dies inside the reflector.
  tight->SetEncodedCounter(
      [&reflector](std::uint64_t pixels, std::uint64_t micros) { reflector.AddEncoded(pixels, micros); });
  return tight;
}
