#pragma once
// An incoming subscription as the application sees it, and the handler the
// stacks hand new ones to. Handler calls come on the socket-loop thread
// under the stack's handler lock.

#include <cstdint>

#include "platform/kit/CvlStringVector.h"

struct CvlReferenceCount;
struct CvlSignalingIncomingSubscription;
struct CvlSignalingSubscriptionHandler;
struct CvlUri;

struct CvlSignalingIncomingSubscriptionOps {
  // Sends one event to the subscriber, not waiting for its reply; false
  // when it could not be sent.
  bool (*Notify)(CvlSignalingIncomingSubscription*, const char* resource, const char* event);
  // Ends it without telling the subscriber; the handler hears of it.
  void (*Terminate)(CvlSignalingIncomingSubscription*);
};

struct CvlSignalingIncomingSubscription {
  CvlReferenceCount* refs;
  const CvlSignalingIncomingSubscriptionOps* ops;
};

// Subscribed: 0 takes the subscription; 1 permission denied, 2 unknown
// package, 3 unknown resource, 4 server error, 5 bad request.
struct CvlSignalingSubscriptionHandlerOps {
  int32_t (*Subscribed)(CvlSignalingSubscriptionHandler*, CvlSignalingIncomingSubscription*,
                        const CvlUri* subscriber, const char* package, const CvlVector_CvlString* resources);
  void (*SubscriptionEnded)(CvlSignalingSubscriptionHandler*, CvlSignalingIncomingSubscription*,
                            const CvlUri* subscriber, const char* package,
                            const CvlVector_CvlString* resources);
};

struct CvlSignalingSubscriptionHandler {
  const CvlSignalingSubscriptionHandlerOps* ops;
};
