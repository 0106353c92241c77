#pragma once
// This side's subscription to an event package of a peer, as the
// application holds it, and the listener that receives its events.

#include <cstdint>

struct CvlReferenceCount;
struct CvlSignalingSubscription;
struct CvlSignalingSubscriptionListener;

struct CvlSignalingSubscriptionOps {
  // Once; false when it could not be sent.
  bool (*Subscribe)(CvlSignalingSubscription*);
  // Waits for a pending subscribe's answer; false when there is nothing
  // to end or the command could not be sent.
  bool (*Unsubscribe)(CvlSignalingSubscription*);
  // Ends it at once, telling nobody; the listener hears nothing more.
  void (*Stop)(CvlSignalingSubscription*);
};

struct CvlSignalingSubscription {
  CvlReferenceCount* refs;
  const CvlSignalingSubscriptionOps* ops;
};

// Notified: 0 accepts the event; 1 unknown package, 2 package syntax
// error, 3 failure. Terminated reasons: 1 no reply, 2 an unusable reply, 3
// permission denied, 4 unknown package, 5 unknown resource, 7 another
// refusal, 8 another reply.
struct CvlSignalingSubscriptionListenerOps {
  int32_t (*Notified)(CvlSignalingSubscriptionListener*, CvlSignalingSubscription*, const char* resource,
                      const char* event);
  void (*Unsubscribed)(CvlSignalingSubscriptionListener*, CvlSignalingSubscription*, bool acknowledged);
  void (*Terminated)(CvlSignalingSubscriptionListener*, CvlSignalingSubscription*, uint32_t reason);
};

struct CvlSignalingSubscriptionListener {
  const CvlSignalingSubscriptionListenerOps* ops;
};
