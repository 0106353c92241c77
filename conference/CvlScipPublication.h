#pragma once
// This side's presence publication on a peer: publish, modify by the tag
// the peer granted, withdraw; a failed reply ends it.

struct CvlRemoteEntity;
struct CvlScipSignalingStack;

// The stack's kind for CreatePublication: a CvlSignalingPublication of
// remote (which it takes its own reference to) in the stack's table, with
// one reference for the caller; NULL on failure. listener is a
// CvlSignalingPublicationListener or NULL.
void* CvlScipPublicationCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const char* target,
                               void* listener, void* user);
