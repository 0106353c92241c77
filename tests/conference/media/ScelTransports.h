#pragma once
// A transport manager of the test's own with the kit's real "UDP" and "TCP"
// transports on a Sockets/Timers loop, for translating ICE candidates.

#include <gtest/gtest.h>

#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransportManager.h"
#include "platform/kit/CvlUdpTransport.h"

class ScelTransportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr), nullptr);
    udp_ = CvlUdpTransportCreate(&loop_, nullptr);
    tcp_ = CvlTcpTransportCreate(&loop_, nullptr);
    ASSERT_NE(CvlTransportManagerConstruct(&manager_), nullptr);
    ASSERT_TRUE(CvlTransportManagerRegisterTransport(&manager_, udp_));
    ASSERT_TRUE(CvlTransportManagerRegisterTransport(&manager_, tcp_));
  }
  void TearDown() override {
    CvlTransportManagerDestruct(&manager_);
    CvlTcpTransportDestroy(tcp_);
    CvlUdpTransportDestroy(udp_);
    CvlSocketTimerLoopDestruct(&loop_);
  }

  CvlSocketTimerLoop loop_;
  CvlTransport* udp_ = nullptr;
  CvlTransport* tcp_ = nullptr;
  CvlTransportManager manager_;
};
