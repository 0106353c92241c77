#pragma once
// A Sockets/Timers loop with one built-in transport, the sockets a test
// makes on it (destroyed at the end) and a recorder of what it reports.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kit/KitTransportRecorder.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"

// Create and Destroy make and free the transport (CvlTcpTransportCreate, ...).
template <CvlTransport* (*Create)(CvlSocketTimerLoop*, CvlAllocator*), void (*Destroy)(CvlTransport*)>
class KitTransportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr), nullptr);
    transport_ = Create(&loop_, nullptr);
    ASSERT_NE(transport_, nullptr);
  }
  void TearDown() override {
    for (auto& [socket, connection] : connections_) socket->ops->destroyConnection(socket, connection);
    for (CvlSocket* s : sockets_) transport_->ops->destroySocket(transport_, s);
    if (loop_.impl) CvlSocketTimerLoopDestruct(&loop_);
    Destroy(transport_);
  }
  // A socket on the local address text (NULL: one that only connects out).
  CvlSocket* Socket(const char* local) {
    CvlTransportAddress address;
    if (local) {
      EXPECT_TRUE(CvlTransportAddressConstructFromText(&address, transport_, local, nullptr)) << local;
    } else {
      CvlTransportAddressConstruct(&address, transport_, nullptr);
    }
    CvlSocket* s = transport_->ops->createSocket(transport_, &address);
    CvlTransportAddressDestruct(&address);
    if (s) sockets_.push_back(s);
    return s;
  }
  // A socket that reports to the recorder.
  CvlSocket* Listening(const char* local) {
    CvlSocket* s = Socket(local);
    EXPECT_NE(s, nullptr);
    if (s) {
      EXPECT_TRUE(s->ops->listen(s, recorder_.handler()));
    }
    return s;
  }
  std::string Local(CvlSocket* s) {
    CvlTransportAddress address;
    EXPECT_TRUE(s->ops->localAddress(s, &address));
    char text[80] = {};
    CvlTransportAddressToText(&address, text, sizeof text);
    CvlTransportAddressDestruct(&address);
    return text;
  }
  // A connection destroyed at the end unless forgotten first.
  CvlConnection* Connect(CvlSocket* from, const std::string& to, int* status) {
    CvlTransportAddress address;
    EXPECT_TRUE(CvlTransportAddressConstructFromText(&address, transport_, to.c_str(), nullptr)) << to;
    CvlConnection* c = from->ops->createConnection(from, &address, this, status);
    CvlTransportAddressDestruct(&address);
    if (c) connections_.push_back({from, c});
    return c;
  }
  void Forget(CvlConnection* c) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
      if (it->second == c) {
        connections_.erase(it);
        return;
      }
  }

  CvlSocketTimerLoop loop_;
  CvlTransport* transport_ = nullptr;
  KitTransportRecorder recorder_{&loop_};
  std::vector<CvlSocket*> sockets_;
  std::vector<std::pair<CvlSocket*, CvlConnection*>> connections_;
};
