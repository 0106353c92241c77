#pragma once
// Two SCIP signalling stacks, A and B, listening on 127.0.0.1 over the kit's
// TCP transport on one Sockets/Timers loop, started; `target` is B's
// listener URI for A's sessions. Release the sessions and other dialogs
// after Stop and before the pair goes.

#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingStack.h"
#include "conference/ScipListener.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportManager.h"
#include "platform/kit/CvlUri.h"

namespace bench {

struct ScipTcpPair {
  // Each side's stack takes its own allocator (NULL: the default).
  explicit ScipTcpPair(CvlAllocator* aAllocator = nullptr, CvlAllocator* bAllocator = nullptr) {
    CvlScipSignalingStackInitialize();
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    tcp = CvlTcpTransportCreate(&loop, nullptr);
    CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), tcp);
    CvlScipSignalingStackConstruct(&a, &loop, aAllocator);
    CvlScipSignalingStackConstruct(&b, &loop, bAllocator);
    ListenScip(&a, tcp, "a");
    ListenScip(&b, tcp, "b");
    CvlScipSignalingStackStart(&a);
    CvlScipSignalingStackStart(&b);
    CvlUriConstructScip(&target, "b", "127.0.0.1", ScipPort(&b), "TCP", nullptr);
  }
  ~ScipTcpPair() {
    Stop();
    CvlUriDestruct(&target);
    // The stacks go while the loop runs: a tunnel remote freed on the
    // stack's own thread releases its session, whose timers are the loop's.
    CvlScipSignalingStackDestruct(&a);
    CvlScipSignalingStackDestruct(&b);
    CvlSocketTimerLoopDestruct(&loop);
    CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), tcp);
    CvlTcpTransportDestroy(tcp);
    CvlScipSignalingStackUninitialize();
  }
  void Stop() {
    CvlScipSignalingStackStop(&a);
    CvlScipSignalingStackStop(&b);
  }
  CvlSignalingStack* FaceA() { return CvlScipSignalingStackGetSignalingStack(&a); }
  CvlSignalingStack* FaceB() { return CvlScipSignalingStackGetSignalingStack(&b); }

  CvlSocketTimerLoop loop;
  CvlTransport* tcp;
  CvlScipSignalingStack a, b;
  CvlUri target;
};

}  // namespace bench
