#pragma once
// Two CMCP stacks on one Sockets/Timers loop, each with a SCIP session
// double that delivers what it carries to the other stack on the loop (or
// parks it, when asked to).

#include <future>
#include <string>
#include <vector>

#include "conference/CvlProtocolStack.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlSignalingSession.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlSocketTimerLoop.h"

namespace bench {

// Two CMCP stacks, each side's session delivering to the other stack.

struct CmcpPair;

struct Session {
  CvlSignalingSession face;
  CvlReferenceCount refs;
  CmcpPair* pair;
  int to;  // index of the stack it delivers to
};

struct Carried {
  CmcpPair* pair;
  int to;
  std::string text;
  Session* from;
  CvlSignalingGenericCompletion completion;
  void* data;
};

struct Dialog {
  CvlReferenceCount refs;
  CvlCmcpDialog dialog;
};

const char* const kUris[] = {"scip:a@a.invalid", "scip:b@b.invalid"};

struct CmcpPair {
  // Side 1 uses second when given, else the same allocator as side 0.
  explicit CmcpPair(CvlAllocator* allocator = nullptr, CvlAllocator* second = nullptr) {
    CvlCmcpSignalingStackInitialize();
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    static const CvlSignalingSessionOps ops = [] {
      CvlSignalingSessionOps o{};
      o.GetRemoteUri = [](CvlSignalingSession* s, CvlString* out) {
        return CvlStringAssignCStr(out, kUris[reinterpret_cast<Session*>(s)->to]) != nullptr;
      };
      o.SendGenericCommandWithCompletion = Send;
      return o;
    }();
    for (int i = 0; i < 2; ++i) {
      CvlAllocator* own = i == 1 && second ? second : allocator;
      CvlCmcpSignalingStackConstruct(&stack[i], &loop, own ? own : CvlAllocatorDefault());
      CvlCmcpSignalingStackAddTunnel(&stack[i], kUris[i]);
      CvlCmcpSignalingStackStart(&stack[i]);
      CvlReferenceCountConstruct(&session[i].refs, [](CvlReferenceCount*) {});
      session[i].face = {&session[i].refs, &ops, 0};
      session[i].pair = this;
      session[i].to = 1 - i;
    }
  }
  ~CmcpPair() {
    for (CvlCmcpSignalingStack& s : stack) CvlCmcpSignalingStackStop(&s);
    // What is still on the loop reaches stopped stacks, not destructed ones.
    for (int i = 0; i < 3; ++i) {
      std::promise<void> drained;
      if (!CvlSocketTimerLoopPost(
              &loop, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &drained))
        break;
      drained.get_future().wait();
    }
    for (Carried* c : parked) delete c;  // their transactions failed with the stop
    for (CvlCmcpSignalingStack& s : stack) CvlCmcpSignalingStackDestruct(&s);
    CvlSocketTimerLoopDestruct(&loop);
    CvlCmcpSignalingStackUninitialize();
  }
  static bool Send(CvlSignalingSession* s, const char*, const char* text, size_t length,
                   CvlSignalingGenericCompletion completion, void* data) {
    auto* session = reinterpret_cast<Session*>(s);
    auto* c = new Carried{session->pair, session->to, std::string(text, length), session, completion, data};
    if (session->pair->park) {
      session->pair->parked.push_back(c);
      return true;
    }
    return CvlSocketTimerLoopPost(&session->pair->loop, Deliver, c);
  }
  static void Deliver(void* arg) {
    auto* c = static_cast<Carried*>(arg);
    CvlCmcpSignalingStackProcessTunnelPacket(&c->pair->stack[c->to], &c->pair->session[c->to].face, c->text.data(),
                                             c->text.size());
    c->completion(&c->from->face, c->data, true);
    delete c;
  }
  // Side i's remote entity for the other side, with a reference.
  CvlRemoteEntity* RemoteFrom(int i) {
    return CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&stack[i]), kUris[1 - i],
                                             &session[i].face);
  }
  CvlSocketTimerLoop loop;
  CvlCmcpSignalingStack stack[2];
  Session session[2];
  bool park = false;  // set before sending: packets are kept, never delivered
  std::vector<Carried*> parked;
};


}  // namespace bench
