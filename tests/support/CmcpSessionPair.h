#pragma once
// Two CMCP stacks on one Sockets/Timers loop, a client (side 0) and a focus
// (side 1), each with an in-memory SCIP session double to the other: a
// CMCP packet one side sends is delivered to the other stack on the loop,
// then reported sent. Packets to a deaf side are lost (still reported
// sent); with park set, every packet is kept, never delivered, and fails
// at Stop. The owner runs the loop: Start, Stop, let the loop run what was
// posted, then Destruct.

#include <atomic>
#include <string>
#include <vector>

#include "conference/CvlProtocolStack.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlSignalingSession.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlSocketTimerLoop.h"

namespace testsupport {

class CmcpSessionPair {
 public:
  static constexpr int kClient = 0;
  static constexpr int kFocus = 1;
  static constexpr const char* kUris[2] = {"scip:client@client.invalid", "scip:focus@focus.invalid"};

  struct Session {
    CvlSignalingSession face;  // first: a handle is its address
    CvlReferenceCount refs;
    CmcpSessionPair* pair;
    int to;  // the side it delivers to
  };

  // Constructs both stacks with their tunnels and starts them; false at the
  // first step that fails (Stop and Destruct still undo what was done).
  // inFlight, when given, counts the deliveries posted and not yet run.
  bool Start(CvlSocketTimerLoop* loop, CvlAllocator* client, CvlAllocator* focus,
             std::atomic<int>* inFlight = nullptr) {
    loop_ = loop;
    inFlight_ = inFlight ? inFlight : &ownInFlight_;
    static const CvlSignalingSessionOps ops = [] {
      CvlSignalingSessionOps o{};
      o.GetRemoteUri = [](CvlSignalingSession* s, CvlString* out) {
        return CvlStringAssignCStr(out, kUris[reinterpret_cast<Session*>(s)->to]) != nullptr;
      };
      o.SendGenericCommandWithCompletion = Send;
      return o;
    }();
    for (int i = 0; i < 2; ++i) {
      CvlReferenceCountConstruct(&session[i].refs, [](CvlReferenceCount*) {});
      session[i].face.refs = &session[i].refs;
      session[i].face.ops = &ops;
      session[i].face.reserved = 0;
      session[i].pair = this;
      session[i].to = 1 - i;
    }
    for (int i = 0; i < 2; ++i) {
      if (CvlCmcpSignalingStackConstruct(&stack[i], loop, i == kClient ? client : focus) == nullptr) return false;
      constructed_ = i + 1;
      if (!CvlCmcpSignalingStackAddTunnel(&stack[i], kUris[i]) || !CvlCmcpSignalingStackStart(&stack[i]))
        return false;
    }
    return true;
  }
  // The parked packets fail first, as a session's commands do when it
  // ends: otherwise their transactions would wait for them for ever.
  void Stop() {
    for (Carried* c : parked_) {
      c->completion(&session[1 - c->to].face, c->data, false);
      delete c;
    }
    parked_.clear();
    for (int i = 0; i < constructed_; ++i) CvlCmcpSignalingStackStop(&stack[i]);
  }
  // Once the loop has run what was posted.
  void Destruct() {
    for (int i = 0; i < constructed_; ++i) CvlCmcpSignalingStackDestruct(&stack[i]);
    constructed_ = 0;
  }

  // Side i's remote entity for the other side, with a reference.
  CvlRemoteEntity* RemoteFrom(int i) {
    return CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&stack[i]), kUris[1 - i],
                                             &session[i].face);
  }

  CvlCmcpSignalingStack stack[2];
  Session session[2];
  bool deaf[2] = {false, false};
  bool park = false;  // set before sending

 private:
  struct Carried {
    CmcpSessionPair* pair;
    int to;
    std::string text;
    CvlSignalingGenericCompletion completion;
    void* data;
  };

  static bool Send(CvlSignalingSession* s, const char* protocol, const char* text, size_t length,
                   CvlSignalingGenericCompletion completion, void* data) {
    auto* from = reinterpret_cast<Session*>(s);
    if (std::string(protocol) != "CMCP") return false;
    CmcpSessionPair* p = from->pair;
    auto* c = new Carried{p, from->to, std::string(text, length), completion, data};
    if (p->park) {
      p->parked_.push_back(c);
      return true;
    }
    ++*p->inFlight_;
    if (CvlSocketTimerLoopPost(p->loop_, Deliver, c)) return true;
    --*p->inFlight_;
    delete c;
    return false;
  }
  static void Deliver(void* arg) {
    auto* c = static_cast<Carried*>(arg);
    CmcpSessionPair* p = c->pair;
    if (!p->deaf[c->to])
      CvlCmcpSignalingStackProcessTunnelPacket(&p->stack[c->to], &p->session[c->to].face, c->text.data(),
                                               c->text.size());
    c->completion(&p->session[1 - c->to].face, c->data, true);
    delete c;
    --*p->inFlight_;
  }

  CvlSocketTimerLoop* loop_ = nullptr;
  std::atomic<int> ownInFlight_{0};
  std::atomic<int>* inFlight_ = &ownInFlight_;
  int constructed_ = 0;
  std::vector<Carried*> parked_;
};

}  // namespace testsupport
