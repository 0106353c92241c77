#pragma once
// A presence publication of this side on a peer, as the application holds
// it, and the listener that hears of its failure.

#include <cstdint>

struct CvlPresence;
struct CvlReferenceCount;
struct CvlSignalingPublication;
struct CvlSignalingPublicationListener;

struct CvlSignalingPublicationOps {
  // Publishes presence, or withdraws it when NULL; false when the
  // publication has failed or the command could not be sent.
  bool (*Publish)(CvlSignalingPublication*, const CvlPresence* presence);
};

struct CvlSignalingPublication {
  CvlReferenceCount* refs;
  const CvlSignalingPublicationOps* ops;
};

// PublishFailed reasons: 0 not sent, 1 no reply, 2 an unusable reply, 3
// permission denied, 4 another refusal (or no grant), 5 a failure of the peer.
struct CvlSignalingPublicationListenerOps {
  void (*PublishFailed)(CvlSignalingPublicationListener*, CvlSignalingPublication*, uint32_t reason);
};

struct CvlSignalingPublicationListener {
  const CvlSignalingPublicationListenerOps* ops;
};
