#pragma once
// A client CMCP stack and a focus CMCP stack on real protocol stacks, each
// with an in-memory SCIP session double to the other (see
// support/CmcpSessionPair.h). Time runs on a manual clock.

#include <gtest/gtest.h>

#include "conference/CmcpLoopFixture.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "support/CmcpSessionPair.h"
#include "support/LogCapture.h"

namespace cmcptest {

class PairFixture : public LoopFixture {
 protected:
  static constexpr int kClient = testsupport::CmcpSessionPair::kClient;
  static constexpr int kFocus = testsupport::CmcpSessionPair::kFocus;
  static constexpr const char* const* kUris = testsupport::CmcpSessionPair::kUris;

  void SetUp() override {
    LoopFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pair_.Start(&loop_, alloc_, alloc_, &inFlight_));
  }

  void TearDown() override {
    Settle();
    pair_.Stop();
    Settle();
    pair_.Destruct();
    LoopFixture::TearDown();
  }

  CvlCmcpSignalingStack* client() { return &pair_.stack[kClient]; }
  CvlCmcpSignalingStack* focus() { return &pair_.stack[kFocus]; }

  testsupport::LogCapture log_;
  testsupport::CmcpSessionPair pair_;
  testsupport::CmcpSessionPair::Session (&session_)[2] = pair_.session;
  bool (&deaf_)[2] = pair_.deaf;  // packets to that side are lost
};

}  // namespace cmcptest
