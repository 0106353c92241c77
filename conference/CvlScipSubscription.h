#pragma once
// This side's subscription to a peer's event package: subscribe, receive
// notifies, unsubscribe; a failed subscribe ends it.

#include "platform/kit/CvlStringVector.h"

struct CvlRemoteEntity;
struct CvlScipSignalingStack;

// The stack's kind for CreateSubscription: a CvlSignalingSubscription of
// remote (which it takes its own reference to) in the stack's table, with
// one reference for the caller; NULL on failure. listener is a
// CvlSignalingSubscriptionListener or NULL.
void* CvlScipSubscriptionCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const char* target,
                                const char* package, const CvlVector_CvlString* resources, void* listener,
                                void* user);
