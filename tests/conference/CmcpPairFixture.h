#pragma once
// A client CMCP stack and a focus CMCP stack on real protocol stacks, each
// with an in-memory SCIP session double to the other: what one side sends
// is delivered to the other stack on the Sockets/Timers loop (or lost, when
// that side is deaf), then reported sent. Time runs on a manual clock.

#include <gtest/gtest.h>

#include <string>

#include "conference/CmcpLoopFixture.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlSignalingSession.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "support/LogCapture.h"

namespace cmcptest {

class PairFixture : public LoopFixture {
 protected:
  static constexpr int kClient = 0;
  static constexpr int kFocus = 1;
  static constexpr const char* kUris[2] = {"scip:client@client.invalid", "scip:focus@focus.invalid"};

  struct Session {
    CvlSignalingSession face;  // first: a handle is its address
    CvlReferenceCount refs;
    PairFixture* test;
    int to;  // the side it delivers to
  };
  struct Carried {
    PairFixture* test;
    int to;
    std::string text;
    CvlSignalingGenericCompletion completion;
    void* data;
  };

  void SetUp() override {
    LoopFixture::SetUp();
    if (HasFatalFailure()) return;
    static const CvlSignalingSessionOps ops = [] {
      CvlSignalingSessionOps o{};
      o.GetRemoteUri = [](CvlSignalingSession* s, CvlString* out) {
        return CvlStringAssignCStr(out, kUris[reinterpret_cast<Session*>(s)->to]) != nullptr;
      };
      o.SendGenericCommandWithCompletion = Send;
      return o;
    }();
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(CvlCmcpSignalingStackConstruct(&stack_[i], &loop_, alloc_), nullptr);
      constructed_ = i + 1;
      ASSERT_TRUE(CvlCmcpSignalingStackAddTunnel(&stack_[i], kUris[i]));
      ASSERT_TRUE(CvlCmcpSignalingStackStart(&stack_[i]));
      CvlReferenceCountConstruct(&session_[i].refs, [](CvlReferenceCount*) {});
      session_[i].face.refs = &session_[i].refs;
      session_[i].face.ops = &ops;
      session_[i].face.reserved = 0;
      session_[i].test = this;
      session_[i].to = 1 - i;
    }
  }

  void TearDown() override {
    Settle();
    for (int i = 0; i < constructed_; ++i) CvlCmcpSignalingStackStop(&stack_[i]);
    Settle();
    for (int i = 0; i < constructed_; ++i) CvlCmcpSignalingStackDestruct(&stack_[i]);
    LoopFixture::TearDown();
  }

  static bool Send(CvlSignalingSession* s, const char* protocol, const char* text, size_t length,
                   CvlSignalingGenericCompletion completion, void* data) {
    auto* session = reinterpret_cast<Session*>(s);
    if (std::string(protocol) != "CMCP") return false;
    PairFixture* t = session->test;
    auto* c = new Carried{t, session->to, std::string(text, length), completion, data};
    ++t->inFlight_;
    if (CvlSocketTimerLoopPost(&t->loop_, Deliver, c)) return true;
    --t->inFlight_;
    delete c;
    return false;
  }
  static void Deliver(void* arg) {
    auto* c = static_cast<Carried*>(arg);
    PairFixture* t = c->test;
    if (!t->deaf_[c->to])
      CvlCmcpSignalingStackProcessTunnelPacket(&t->stack_[c->to], &t->session_[c->to].face, c->text.data(),
                                               c->text.size());
    c->completion(&t->session_[1 - c->to].face, c->data, true);
    delete c;
    --t->inFlight_;
  }

  CvlCmcpSignalingStack* client() { return &stack_[kClient]; }
  CvlCmcpSignalingStack* focus() { return &stack_[kFocus]; }

  testsupport::LogCapture log_;
  CvlCmcpSignalingStack stack_[2];
  int constructed_ = 0;
  Session session_[2];
  bool deaf_[2] = {false, false};  // packets to that side are lost
};

}  // namespace cmcptest
