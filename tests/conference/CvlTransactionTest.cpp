#include "conference/CvlTransaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/CvlPacket.h"
#include "conference/TransactionFixture.h"
#include "log/LogLevel.h"

namespace {

enum Event {
  kRcvdRequest,
  kQueued,
  kWaitConnected,
  kSent,
  kSendFailed,
  kSendAckedDelivered,
  kSendAckedLost,
  kConnected,
  kNotConnected,
  kRcvdResponse,
  kRcvdResponseAck,
  kDecline,
  kManagerShutdown,
  kTimer,
  kEvents
};

const char* const kEventNames[kEvents] = {
    "CvlTransactionOnRcvdRequest", "CvlTransactionQueued",          "CvlTransactionWaitConnected",
    "CvlTransactionSent",          "CvlTransactionSendFailed",      "CvlTransactionSendAcked",
    "CvlTransactionSendAcked",     "CvlTransactionOnConnectComplete", "CvlTransactionOnConnectComplete",
    "CvlTransactionOnRcvdResponse", "CvlTransactionOnRcvdResponseAck", "CvlTransactionDecline",
    "CvlTransactionOnManagerShutdown", "CvlTransactionProcessTimer"};

// Where a transaction stands after an event.
enum Table { kIn, kKept, kGone, kAsBefore };

struct Cell {
  int to;            // -1: unchanged
  bool warns;
  int callbacks;     // 0, 1 with null, 2 with the response
  bool resend;
  Table table;
  bool returns;      // of the two events that answer
};

constexpr Cell Same(bool warns = true) { return {-1, warns, 0, false, kAsBefore, false}; }
constexpr Cell To(int state) { return {state, false, 0, false, kIn, false}; }
constexpr Cell Done(int callbacks = 0) { return {12, false, callbacks, false, kGone, false}; }
constexpr Cell Resend(int state) { return {state, false, 0, true, kIn, false}; }
constexpr Cell Acked() { return {11, false, 0, false, kKept, false}; }

// Every event in every state, datagram set (responses kept, acknowledged).
Cell Expected(int state, Event event) {
  const bool request = state <= 4;
  switch (event) {
    case kRcvdRequest:
      if (state == 5) return {6, false, 0, false, kIn, true};
      if (state == 9) return Resend(10);
      return Same();
    case kQueued:
      if (state == 0 || state == 4) return To(2);
      if (state == 6 || state == 10) return To(8);
      return Same();
    case kWaitConnected:
      if (state == 0 || state == 4) return To(1);
      if (state == 6 || state == 10) return To(7);
      return Same();
    case kSent:
      if (state == 0 || state == 2 || state == 4) return To(3);
      if (state == 6 || state == 8 || state == 10) return To(9);
      return Same();
    case kSendFailed:
      if (state == 0) return Done();
      if (state == 2 || state == 4) return Done(1);
      if (state == 6 || state == 8 || state == 10) return Done();
      return Same();
    case kSendAckedDelivered:
    case kSendAckedLost:
      if (state >= 2 && state <= 4) return event == kSendAckedDelivered ? Same(false) : Done(1);
      if (state >= 8 && state <= 10) return Acked();
      return Same(state != 12);
    case kConnected:
      if (state == 0 || state == 1) return Resend(4);
      if (state == 7) return Resend(10);
      return Same();
    case kNotConnected:
      if (state == 0 || state == 1) return Done(1);
      if (state == 7) return Same(false);  // its keep timer ends it
      return Same();
    case kRcvdResponse:
      if (request) return {12, false, 2, false, kGone, true};
      return Same();
    case kRcvdResponseAck:
      if (state >= 7 && state <= 10) return Acked();
      return Same();
    case kDecline:
      if (state == 6) return Done();
      return Same(false);
    case kManagerShutdown: {
      Cell cell{12, !(state >= 1 && state <= 4), state >= 1 && state <= 4 ? 1 : 0, false, kGone, false};
      if (state == 11) cell.table = kKept;  // its entry is no longer its own
      return cell;
    }
    case kTimer:
      if (state == 1) return Done(1);
      if (state == 3) return Resend(4);
      if (state >= 6 && state <= 10) return Done();
      return Same(false);  // no timer of its own: a stale one does nothing
    default:
      return Same();
  }
}

class CvlTransactionTableTest : public TransactionTest {
 protected:
  // A transaction in the state, the test holding one reference; the
  // stand-in's send path holds whatever it was handed.
  CvlTransaction* Reach(int state) {
    const bool request = state <= 4 || state == 12;
    CvlTransaction* t = request ? NewRequest(kId) : NewResponse(kId);
    remote_.SetMode(RecordingRemote::kHeld);
    switch (state) {
      case 1: CvlTransactionWaitConnected(t); break;
      case 2: CvlTransactionQueued(t); break;
      case 3: CvlTransactionSent(t); break;
      case 4:
        CvlTransactionSent(t);
        CvlTransactionProcessTimer(t->timer, t);
        break;
      case 6: CvlTransactionOnRcvdRequest(t); break;
      case 7:
        CvlTransactionOnRcvdRequest(t);
        CvlTransactionWaitConnected(t);
        break;
      case 8:
        CvlTransactionOnRcvdRequest(t);
        CvlTransactionQueued(t);
        break;
      case 9:
      case 10:
      case 11:
        CvlTransactionOnRcvdRequest(t);
        CvlTransactionSent(t);
        if (state == 10) CvlTransactionOnRcvdRequest(t);
        if (state == 11) CvlTransactionOnRcvdResponseAck(t);
        break;
      case 12:
        CvlTransactionSent(t);
        CvlTransactionOnRcvdResponse(t, nullptr);
        break;
    }
    EXPECT_EQ(CvlTransactionGetState(t), state);
    return t;
  }

  Table Where(CvlTransaction* t) {
    CvlTransactionTable* table = t->isRequest ? &manager_.requests : &manager_.responses;
    CvlHashMapNode* node = CvlHashMapFindUInt32(&table->map, kId);
    if (node == nullptr) return kGone;
    return node->value == t ? kIn : kKept;
  }

  static constexpr uint32_t kId = 41;
};

TEST_F(CvlTransactionTableTest, EveryEventInEveryState) {
  CvlResponse response;
  ASSERT_NE(CvlResponseConstructCStr(&response, "<r/>", kId, alloc_), nullptr);
  for (int state = 0; state <= 12; ++state) {
    for (int e = 0; e < kEvents; ++e) {
      const auto event = static_cast<Event>(e);
      SCOPED_TRACE("state " + std::to_string(state) + ", event " + std::to_string(e) + " " + kEventNames[e]);
      MakeManager();
      completions_.calls.clear();
      CvlTransaction* t = Reach(state);
      completions_.calls.clear();
      const Table before = Where(t);
      const size_t resendsBefore = remote_.resends().size();
      log_.Clear();
      bool returned = false;
      switch (event) {
        case kRcvdRequest: returned = CvlTransactionOnRcvdRequest(t); break;
        case kQueued: CvlTransactionQueued(t); break;
        case kWaitConnected: CvlTransactionWaitConnected(t); break;
        case kSent: CvlTransactionSent(t); break;
        case kSendFailed: CvlTransactionSendFailed(t); break;
        case kSendAckedDelivered: CvlTransactionSendAcked(t, true); break;
        case kSendAckedLost: CvlTransactionSendAcked(t, false); break;
        case kConnected: CvlTransactionOnConnectComplete(t, true); break;
        case kNotConnected: CvlTransactionOnConnectComplete(t, false); break;
        case kRcvdResponse: returned = CvlTransactionOnRcvdResponse(t, &response); break;
        case kRcvdResponseAck: CvlTransactionOnRcvdResponseAck(t); break;
        case kDecline: CvlTransactionDecline(t); break;
        case kManagerShutdown: CvlTransactionOnManagerShutdown(t); break;
        case kTimer: {
          int stale = 0;
          CvlTransactionProcessTimer(t->timer != nullptr ? t->timer : reinterpret_cast<CvlTimer*>(&stale), t);
          break;
        }
        default: break;
      }
      const Cell cell = Expected(state, event);
      EXPECT_EQ(CvlTransactionGetState(t), cell.to < 0 ? state : cell.to);
      std::vector<std::string> warnings = log_.Texts(norv::log::WARN);
      if (cell.warns) {
        EXPECT_EQ(warnings, std::vector<std::string>{Unexpected(state, kEventNames[e], kId)});
      } else {
        EXPECT_TRUE(warnings.empty()) << log_.Dump();
      }
      const auto calls = completions_.Calls();
      if (cell.callbacks == 0) {
        EXPECT_TRUE(calls.empty());
      } else {
        EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{kId, cell.callbacks == 2}}));
      }
      EXPECT_EQ(remote_.resends().size() - resendsBefore, cell.resend ? 1u : 0u);
      EXPECT_EQ(Where(t), cell.table == kAsBefore ? before : cell.table);
      if (event == kRcvdRequest || event == kRcvdResponse) EXPECT_EQ(returned, cell.returns);
      const int finalState = CvlTransactionGetState(t);
      EXPECT_TRUE(finalState < 11 || t->timer == nullptr) << "an ended transaction keeps a timer";
      CvlTransactionRemoveReference(t);
      DestroyManager();
    }
  }
  CvlResponseDestruct(&response);
}

}  // namespace
