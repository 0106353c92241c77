#pragma once
// Two CMCP stacks on a Sockets/Timers loop of their own, each with a SCIP
// session double to the other (support/CmcpSessionPair.h).

#include <future>

#include "conference/CvlReferenceCount.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "support/CmcpSessionPair.h"

namespace bench {

// Returns once the loop has run what was posted before (and what that
// posted, a few rounds deep).
inline void RunPosted(CvlSocketTimerLoop* loop) {
  for (int i = 0; i < 3; ++i) {
    std::promise<void> drained;
    if (!CvlSocketTimerLoopPost(
            loop, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &drained))
      break;
    drained.get_future().wait();
  }
}

struct Dialog {
  CvlReferenceCount refs;
  CvlCmcpDialog dialog;
};

struct CmcpPair : testsupport::CmcpSessionPair {
  // Side 1 uses second when given, else the same allocator as side 0.
  explicit CmcpPair(CvlAllocator* allocator = nullptr, CvlAllocator* second = nullptr) {
    CvlCmcpSignalingStackInitialize();
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    CvlAllocator* own = allocator ? allocator : CvlAllocatorDefault();
    Start(&loop, own, second ? second : own);
  }
  ~CmcpPair() {
    Stop();
    // What is still on the loop reaches stopped stacks, not destructed ones.
    RunPosted(&loop);
    Destruct();
    CvlSocketTimerLoopDestruct(&loop);
    CvlCmcpSignalingStackUninitialize();
  }
  CvlSocketTimerLoop loop;
};

}  // namespace bench
