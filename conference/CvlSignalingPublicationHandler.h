#pragma once
// The handler the stacks hand incoming presence publications to. Calls
// come on the socket-loop thread or the timer loop, under the stack's
// handler lock.

#include <cstdint>

struct CvlPresence;
struct CvlSignalingPublicationHandler;

// Published and Modified: 0 takes the presence; 1 permission denied, 2
// server error, 3 bad request.
struct CvlSignalingPublicationHandlerOps {
  int32_t (*Published)(CvlSignalingPublicationHandler*, const CvlPresence* presence);
  int32_t (*Modified)(CvlSignalingPublicationHandler*, const CvlPresence* presence);
  // The entity withdrawn, or whose publication ran out unrefreshed.
  void (*Removed)(CvlSignalingPublicationHandler*, const char* entity);
};

struct CvlSignalingPublicationHandler {
  const CvlSignalingPublicationHandlerOps* ops;
};
