#pragma once
// The generic face of a signalling stack, whatever protocol it speaks:
// through it the local participant creates sessions, memberships,
// subscriptions and publications and registers the handlers of incoming
// ones. The interface object's address is passed to every operation.

#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlUri.h"

struct CvlCmcpMembershipHandle;
struct CvlCmcpMembershipListener;
struct CvlSignalingSession;
struct CvlSignalingSessionListener;
struct CvlSignalingStack;

struct CvlSignalingStackOps {
  // Appends the listener URIs, in the order they were added.
  bool (*GetListenerUris)(CvlSignalingStack*, CvlVector_CvlUri* out);
  // A new outgoing session towards target, or NULL; one reference for the caller.
  CvlSignalingSession* (*CreateSession)(CvlSignalingStack*, const CvlUri* target, CvlSignalingSessionListener*);
  // A client membership of conference over session (meshId NULL without
  // one), or NULL; one reference for the caller.
  CvlCmcpMembershipHandle* (*CreateMembership)(CvlSignalingStack*, const char* conference,
                                               CvlSignalingSession* session, CvlCmcpMembershipListener* listener,
                                               const char* meshId);
  void* (*CreateSubscription)(CvlSignalingStack*, const CvlUri* target, const char* package,
                              const CvlVector_CvlString* resources, void* listener);
  void* (*CreatePublication)(CvlSignalingStack*, const CvlUri* target, void* listener);
  // With a URI: the handler of sessions addressed to it (NULL removes it);
  // without: the default handler.
  void (*SetSessionHandler)(CvlSignalingStack*, CvlSignalingSessionListener* handler, const CvlUri* localUri);
  void (*SetConferenceHandler)(CvlSignalingStack*, void* handler, void* user);
  void (*SetSubscriptionHandler)(CvlSignalingStack*, void* handler, void* user);
  void (*SetPublicationHandler)(CvlSignalingStack*, void* handler);
};

struct CvlSignalingStack {
  const CvlSignalingStackOps* ops;
};
