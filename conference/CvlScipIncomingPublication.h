#pragma once
// A peer's presence publication on this side: made by the stack for a
// publish that opens a dialog; its later publishes modify, refresh or
// remove it, and it is removed when its granted expiry passes unrefreshed.

#include <cstdint>

struct CvlRemoteEntity;
struct CvlScipCommand;
struct CvlScipDialog;
struct CvlScipSignalingStack;

// The stack's kind for a publish without a remote number: in the table,
// with one reference for the caller; NULL on failure.
CvlScipDialog* CvlScipIncomingPublicationCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                const CvlScipCommand* command, void* user);

// What a publish asks for, by which of presence, ifMatch and expire it
// carries (expire NULL: absent).
enum CvlScipPublishKind : uint32_t {
  CVLSCIPPUBLISH_INVALID = 0,
  CVLSCIPPUBLISH_INITIAL = 1,
  CVLSCIPPUBLISH_MODIFY = 2,
  CVLSCIPPUBLISH_REFRESH = 3,
  CVLSCIPPUBLISH_REMOVE = 4,
};
CvlScipPublishKind CvlScipIncomingPublicationClassify(bool presence, bool ifMatch, const uint32_t* expire);
// The expiry granted for a requested one (NULL: absent); 0 when it is too
// brief.
uint32_t CvlScipIncomingPublicationGrant(const uint32_t* expire);
constexpr uint32_t kCvlScipPublicationMinExpire = 900;
