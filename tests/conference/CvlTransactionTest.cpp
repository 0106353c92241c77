/*
 * Checks the transaction state machine in three ways: a table of every event in every state,
 * retransmission schedules on a manual clock, and single scenarios such as lost connections and
 * repeated requests. A transaction is brought to a state by real event calls, one more event is
 * applied, and its state, warnings, completions, resends and table entry are compared with the
 * expected ones. States are compared as numbers: 0 to 4 are a request's, 5 to 11 a response's, and
 * 12 is the end of both. A recording remote takes what would be sent again, and its mode decides
 * what happens to it.
 */
#include "conference/CvlTransaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/CvlPacket.h"
#include "conference/TransactionFixture.h"
#include "log/LogLevel.h"

namespace {

// Calls with a success flag appear twice, once for each outcome, since the two lead to different
// states.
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
  kConnectionLost,
  kEvents
};

// Indexed by Event, so the order has to match the enum. The text is the function name that the
// warning for an unexpected state contains, which is why the two-outcome calls are listed twice.
const char* const kEventNames[kEvents] = {
    "CvlTransactionOnRcvdRequest", "CvlTransactionQueued",          "CvlTransactionWaitConnected",
    "CvlTransactionSent",          "CvlTransactionSendFailed",      "CvlTransactionSendAcked",
    "CvlTransactionSendAcked",     "CvlTransactionOnConnectComplete", "CvlTransactionOnConnectComplete",
    "CvlTransactionOnRcvdResponse", "CvlTransactionOnRcvdResponseAck", "CvlTransactionDecline",
    "CvlTransactionOnManagerShutdown", "CvlTransactionProcessTimer", "CvlTransactionOnConnectionLost"};

// Where a transaction stands after an event.
enum Table { kIn, kKept, kGone, kAsBefore };

// The full expected outcome of one event in one state. By default the helpers below mean a quiet
// move with the transaction still in its table.
struct Cell {
  int to;            // -1: unchanged
  bool warns;
  int callbacks;     // 0, 1 with null, 2 with the response
  bool resend;
  Table table;
  bool returns;      // of the two events that answer
};

// The event changes nothing; by default it is also reported as unexpected.
constexpr Cell Same(bool warns = true) { return {-1, warns, 0, false, kAsBefore, false}; }
constexpr Cell To(int state) { return {state, false, 0, false, kIn, false}; }
// Ends the transaction and takes its entry away. The argument says whether a completion runs, with
// 1 for one without a response.
constexpr Cell Done(int callbacks = 0) { return {12, false, callbacks, false, kGone, false}; }
constexpr Cell Resend(int state) { return {state, false, 0, true, kIn, false}; }
// Acknowledged: the transaction gives up its entry, and the id alone stays in the table.
constexpr Cell Acked() { return {11, false, 0, false, kKept, false}; }

// Every event in every state, datagram set (responses kept, acknowledged).
Cell Expected(int state, Event event) {
  const bool request = state <= 4;
  switch (event) {
    case kRcvdRequest:
      // Only the first arrival returns true and goes to the owner. In state 9 the response has
      // been sent, so a repeat sends it again.
      if (state == 5) return {6, false, 0, false, kIn, true};
      if (state == 9) return Resend(10);
      return Same();
    case kQueued:
      if (state == 0 || state == 4) return To(2);
      if (state == 6 || state == 10) return To(8);
      return Same();
    case kWaitConnected:
      // 2: a queued request whose packet never left, its connection gone.
      if (state == 0 || state == 2 || state == 4) return To(1);
      if (state == 6 || state == 10) return To(7);
      return Same();
    case kSent:
      // A send may be reported without a preceding queued event, so 0 and 4 lead here as well as
      // 2.
      if (state == 0 || state == 2 || state == 4) return To(3);
      if (state == 6 || state == 8 || state == 10) return To(9);
      return Same();
    case kSendFailed:
      // A request that fails before it was queued or sent has no completion, because the caller
      // learns of it directly. From state 2 or 4 the owner is told through the callback.
      if (state == 0) return Done();
      if (state == 2 || state == 4) return Done(1);
      if (state == 6 || state == 8 || state == 10) return Done();
      return Same();
    case kSendAckedDelivered:
    case kSendAckedLost:
      // Delivery proves only that the peer has the request; its response is still awaited, so
      // nothing changes. A loss ends the request.
      if (state >= 2 && state <= 4) return event == kSendAckedDelivered ? Same(false) : Done(1);
      // A tunnel's failure that overtook the report of the send.
      if (state == 0 && event == kSendAckedLost) return Done(1);
      if (state >= 8 && state <= 10) return Acked();
      // A late report for a transaction that is already done is normal and raises no warning.
      return Same(state != 12);
    case kConnected:
      // The connection the transaction waited for is there, so it is handed to the remote to be
      // sent.
      if (state == 0 || state == 1) return Resend(4);
      if (state == 7) return Resend(10);
      return Same();
    case kNotConnected:
      if (state == 0 || state == 1) return Done(1);
      if (state == 7) return Same(false);  // its keep timer ends it
      return Same();
    case kRcvdResponse:
      // A response ends a request from any of its states, even one whose send has not been
      // reported yet.
      if (request) return {12, false, 2, false, kGone, true};
      return Same();
    case kRcvdResponseAck:
      // An acknowledgement proves that the response arrived, so it counts even while a further
      // send is waiting or queued in states 7, 8 and 10.
      if (state >= 7 && state <= 10) return Acked();
      return Same();
    case kDecline:
      if (state == 6) return Done();
      return Same(false);
    case kManagerShutdown: {
      // The transaction ends from every state. Only requests in states 1 to 4 are expected here
      // and get a completion; the others are ended with a warning.
      Cell cell{12, !(state >= 1 && state <= 4), state >= 1 && state <= 4 ? 1 : 0, false, kGone, false};
      if (state == 11) cell.table = kKept;  // its entry is no longer its own
      return cell;
    }
    case kTimer:
      if (state == 1) return Done(1);
      // The retransmission timer hands the request to the send path, and in state 4 no timer runs
      // until the send is reported.
      if (state == 3) return Resend(4);
      if (state >= 6 && state <= 10) return Done();
      return Same(false);  // no timer of its own: a stale one does nothing
    case kConnectionLost:
      return Same(false);  // a datagram request in state 3 is sent again by its timer
    default:
      return Same();
  }
}

// Brings transactions to a given state and tells what the table holds for them.
class CvlTransactionTableTest : public TransactionTest {
 protected:
  // A transaction in the state, the test holding one reference; the
  // stand-in's send path holds whatever it was handed.
  CvlTransaction* Reach(int state) {
    const bool request = state <= 4 || state == 12;
    CvlTransaction* t = request ? NewRequest(kId) : NewResponse(kId);
    // Held, the remote keeps a transaction it is asked to send again and reports nothing back, so
    // states 4 and 10 stay as they are.
    remote_.SetMode(RecordingRemote::kHeld);
    // States 0 and 5 have no case: they are where a new request and a new response start.
    switch (state) {
      case 1: CvlTransactionWaitConnected(t); break;
      case 2: CvlTransactionQueued(t); break;
      case 3: CvlTransactionSent(t); break;
      case 4:
        CvlTransactionSent(t);
        // The timer's function is called by hand with the transaction's own timer, so the clock
        // need not move.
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
        // Both extra steps start from state 9: a repeated request leads to 10, an acknowledgement
        // to 11.
        if (state == 10) CvlTransactionOnRcvdRequest(t);
        if (state == 11) CvlTransactionOnRcvdResponseAck(t);
        break;
      case 12:
        CvlTransactionSent(t);
        CvlTransactionOnRcvdResponse(t, nullptr);
        break;
    }
    // A wrong start would make the comparison after it meaningless, so the set-up is checked too.
    EXPECT_EQ(CvlTransactionGetState(t), state);
    return t;
  }

  Table Where(CvlTransaction* t) {
    CvlTransactionTable* table = t->isRequest ? &manager_.requests : &manager_.responses;
    CvlHashMapNode* node = CvlHashMapFindUInt32(&table->map, kId);
    if (node == nullptr) return kGone;
    // An entry that no longer points to the transaction is a kept id: the response was
    // acknowledged, and the entry only refuses repeats.
    return node->value == t ? kIn : kKept;
  }

  static constexpr uint32_t kId = 41;
};

TEST_F(CvlTransactionTableTest, EveryEventInEveryState) {
  CvlResponse response;
  ASSERT_NE(CvlResponseConstructCStr(&response, "<r/>", kId, alloc_), nullptr);
  // 13 states with 15 events each, every pair with a new manager so that no entry, timer or kept
  // id carries over.
  for (int state = 0; state <= 12; ++state) {
    for (int e = 0; e < kEvents; ++e) {
      const auto event = static_cast<Event>(e);
      SCOPED_TRACE("state " + std::to_string(state) + ", event " + std::to_string(e) + " " + kEventNames[e]);
      MakeManager();
      ProbeLocks();
      completions_.calls.clear();
      CvlTransaction* t = Reach(state);
      // Cleared again because reaching state 12 has itself run a completion.
      completions_.calls.clear();
      const Table before = Where(t);
      // Reaching state 4 or 10 already caused a resend, so only the difference counts.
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
          // A transaction without a timer gets the address of a local instead, which matches no
          // timer of its own, as with a late expiry.
          CvlTransactionProcessTimer(t->timer != nullptr ? t->timer : reinterpret_cast<CvlTimer*>(&stale), t);
          break;
        }
        case kConnectionLost: CvlTransactionOnConnectionLost(t, 0); break;
        default: break;
      }
      const Cell cell = Expected(state, event);
      EXPECT_EQ(CvlTransactionGetState(t), cell.to < 0 ? state : cell.to);
      std::vector<std::string> warnings = log_.Texts(norv::log::WARN);
      if (cell.warns) {
        // Exactly one warning, with the state before the event, the call and the id.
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
      // Only these two calls return an answer; for the others returned keeps its initial value.
      if (event == kRcvdRequest || event == kRcvdResponse) { EXPECT_EQ(returned, cell.returns); }
      const int finalState = CvlTransactionGetState(t);
      // States 11 and 12 are final, and a timer left behind could fire on a transaction that has
      // ended.
      EXPECT_TRUE(finalState < 11 || t->timer == nullptr) << "an ended transaction keeps a timer";
      // The test's reference has to go before the manager is destroyed.
      CvlTransactionRemoveReference(t);
      DestroyManager();
    }
  }
  // Checked once for all pairs, since both counters add up over the whole loop.
  EXPECT_EQ(completions_.underLock, 0) << "a completion ran under a lock";
  EXPECT_EQ(remote_.callsUnderLock(), 0) << "the remote was called under a lock";
  CvlResponseDestruct(&response);
}

// Sends of request 1 in ms after its creation, with no response ever.
std::vector<int64_t> SendTimes(const std::vector<std::pair<uint32_t, int64_t>>& resends, int64_t created) {
  // The first send is made by the test and not through the remote, so it is added here as time 0.
  std::vector<int64_t> times{0};
  for (const auto& r : resends) times.push_back((r.second - created) / kMs);
  return times;
}

// One row of the schedule test. An initialRtt or maxRto of 0 keeps the value of the chosen set.
struct Schedule {
  const char* name;
  bool datagram;
  int64_t initialRtt, maxRto;
  uint8_t jitter;
  std::vector<int64_t> sends;         // ms after creation
  std::vector<std::string> nextLines;  // the DEBUG lines of the sends
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const Schedule& row, std::ostream* out) { *out << row.name; }

class CvlTransactionScheduleTest : public TransactionTest, public ::testing::WithParamInterface<Schedule> {};

TEST_P(CvlTransactionScheduleTest, RetransmitsWithinTheWindowAndFailsAtTheTimeout) {
  const Schedule& row = GetParam();
  if (!row.datagram) CvlProtocolStackStreamParamsConstruct(&params_);
  if (row.initialRtt) params_.initialRtt = row.initialRtt;
  if (row.maxRto) params_.maxRto = row.maxRto;
  // The parameters have to be final before this call, and the jitter is set on the manager it
  // makes.
  MakeManager();
  SetJitter(row.jitter);
  CvlTransaction* t = NewRequest(1);
  const int64_t created = CvlClockMonotonicNs();
  CvlTransactionSent(t);
  // The table's reference keeps the request alive; from here only timers act on it.
  CvlTransactionRemoveReference(t);
  // Every expected time is a multiple of the step.
  for (int64_t ms = 50; ms < 30000; ms += 50) AdvanceTo(created + ms * kMs);
  // The steps before this are 50 ms so that each timer fires at its own time. A single leap would
  // record the resends at the time of the leap.
  AdvanceTo(created + 30000 * kMs - 1);
  EXPECT_TRUE(completions_.Calls().empty()) << "failed before the request timeout";
  EXPECT_EQ(SendTimes(remote_.resends(), created), row.sends);
  AdvanceTo(created + 30000 * kMs);
  EXPECT_EQ(completions_.Calls(), (std::vector<std::pair<uint32_t, bool>>{{1, false}})) << log_.Dump();
  EXPECT_EQ(log_.Count("CvlProtocolStack: No response received for request 1", norv::log::INFO), 1);
  std::vector<std::string> lines;
  for (const std::string& text : log_.Texts(norv::log::DEBUG))
    if (text.find("Next timeout") != std::string::npos) lines.push_back(text);
  EXPECT_EQ(lines, row.nextLines);
  // Another 30 s show that an ended request is neither sent nor completed again.
  AdvanceTo(created + 60000 * kMs);
  EXPECT_EQ(SendTimes(remote_.resends(), created), row.sends);
  EXPECT_EQ(completions_.Calls().size(), 1u);
  const CvlTransactionStatistics s = Stats();
  EXPECT_EQ(s.requestsSent, 1u);
  // This counts requests that were resent at all, the next line the resends themselves: four sends
  // give 1 and 3.
  EXPECT_EQ(s.requestsResent, row.sends.size() > 1 ? 1u : 0u);
  EXPECT_EQ(s.requestResends, row.sends.size() - 1);
  EXPECT_EQ(s.requestsTimedOut, 1u);
  EXPECT_EQ(remote_.refs(), 0) << "the empty table still holds the remote";
}

// Entry i is the time-out announced by send i + 1, so there is one line for each send and the last
// one names the deadline.
std::vector<std::string> NextLines(const std::vector<int>& at) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < at.size(); ++i)
    lines.push_back("CvlProtocolStack: Send " + std::to_string(i + 1) + " of request 1. Next timeout at " +
                    std::to_string(at[i]) + " ms");
  return lines;
}

// With full jitter the waits are 2, 4 and 5 s, giving sends at 2, 6 and 11 s; three resends are
// the limit, so the last wait runs to 30 s. Without jitter they are 2, 2 and 4 s. In the window
// row the resend at 8 s would wait 16 s, cut to 15, and 23 s lies past the window. The stream set
// allows no resend at all.
INSTANTIATE_TEST_SUITE_P(
    Sets, CvlTransactionScheduleTest,
    ::testing::Values(
        // 2 s, then the doubled estimate (4 s, then 8 s cut to 5 s), then the deadline.
        Schedule{"DatagramFullJitter", true, 0, 0, 255, {0, 2000, 6000, 11000},
                 NextLines({2000, 6000, 11000, 30000})},
        // No jitter: each retransmission waits the estimate before doubling.
        Schedule{"DatagramNoJitter", true, 0, 0, 0, {0, 2000, 4000, 8000}, NextLines({2000, 4000, 8000, 30000})},
        // A retransmission that would fall after the 20 s window waits for the deadline.
        Schedule{"DatagramWindow", true, 8 * kSecond, 15 * kSecond, 255, {0, 8000}, NextLines({8000, 30000})},
        Schedule{"Stream", false, 0, 0, 255, {0}, NextLines({30000})}),
    [](const ::testing::TestParamInfo<Schedule>& info) { return std::string(info.param.name); });

using CvlTransactionEventTest = TransactionTest;

TEST_F(CvlTransactionEventTest, TheOwnersSilenceEndsTheRequestAt29Seconds) {
  MakeManager();
  CvlTransaction* t = NewResponse(7);
  const int64_t created = CvlClockMonotonicNs();
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(t));
  // The limit is appResponseTime, counted from creation; one nanosecond earlier the owner may
  // still answer.
  AdvanceTo(created + 29000 * kMs - 1);
  EXPECT_EQ(CvlTransactionGetState(t), TRANSACTION_RESPONSE_WAIT_APP);
  AdvanceTo(created + 29000 * kMs);
  EXPECT_EQ(log_.Texts(norv::log::ERROR),
            std::vector<std::string>{"CvlProtocolStack: Application did not respond to request 7"});
  EXPECT_EQ(CvlTransactionGetState(t), TRANSACTION_DONE);
  EXPECT_EQ(Stats().requestsWithoutAppResponse, 1u);
  // A response offered later finds the transaction gone.
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 7, false, false), nullptr);
  CvlTransactionRemoveReference(t);
}

TEST_F(CvlTransactionEventTest, AResponseBeforeTheReportOfItsSendCountsTheSendButGivesNoSample) {
  MakeManager();
  CvlTransaction* t = NewRequest(3);
  Advance(100 * kMs);
  EXPECT_TRUE(CvlTransactionOnRcvdResponse(t, nullptr));
  // False here means that the completion had no response object, as null was passed above. It does
  // not mean that the request failed by time-out.
  EXPECT_EQ(completions_.Calls(), (std::vector<std::pair<uint32_t, bool>>{{3, false}}));
  log_.Clear();
  // The report comes after the end and is therefore warned about, yet the send did happen and is
  // counted.
  CvlTransactionSent(t);
  EXPECT_EQ(log_.Texts(norv::log::WARN), std::vector<std::string>{Unexpected(12, "CvlTransactionSent", 3)});
  const CvlTransactionStatistics s = Stats();
  EXPECT_EQ(s.requestsSent, 1u);
  EXPECT_EQ(s.responsesReceived, 1u);
  // At the response no send time was known, so there was nothing to measure a round trip from.
  EXPECT_FALSE(s.rttInitialized);
  EXPECT_EQ(s.rttAverage, 0);
  CvlTransactionRemoveReference(t);
}

TEST_F(CvlTransactionEventTest, ResponsesAreAcknowledgedOnlyWithRetransmissions) {
  for (bool datagram : {true, false}) {
    if (datagram) {
      CvlProtocolStackDatagramParamsConstruct(&params_);
    } else {
      CvlProtocolStackStreamParamsConstruct(&params_);
    }
    MakeManager();
    CvlTransaction* t = NewRequest(1);
    CvlTransactionSent(t);
    // The return value tells the receiver whether to acknowledge. Only a peer that keeps its
    // response for repeats needs that, which the stream set does not do.
    EXPECT_EQ(CvlTransactionOnRcvdResponse(t, nullptr), datagram);
    CvlTransactionRemoveReference(t);
    DestroyManager();
  }
}

TEST_F(CvlTransactionEventTest, ARepeatedRequestSendsTheKeptResponseAgain) {
  MakeManager();
  // In this mode the remote reports a resend as queued and holds the transaction until TakeHeld.
  remote_.SetMode(RecordingRemote::kQueued);
  CvlTransaction* t = NewResponse(9);
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(t));
  CvlTransactionSent(t);
  ASSERT_EQ(CvlTransactionGetState(t), TRANSACTION_RESPONSE_SENT);
  // The repeat goes to the send path, which queues the kept response...
  EXPECT_FALSE(CvlTransactionOnRcvdRequest(t));
  // The state went from sent to resend and, through the remote's report, on to queued.
  ASSERT_EQ(remote_.resends().size(), 1u);
  EXPECT_EQ(CvlTransactionGetState(t), TRANSACTION_RESPONSE_QUEUED);
  // ...and sends it.
  for (CvlTransaction* held : remote_.TakeHeld()) {
    // TakeHeld passes on the remote's references, so each has to be dropped after its send is
    // reported.
    CvlTransactionSent(held);
    CvlTransactionRemoveReference(held);
  }
  EXPECT_EQ(CvlTransactionGetState(t), TRANSACTION_RESPONSE_SENT);
  const CvlTransactionStatistics s = Stats();
  EXPECT_EQ(s.requestsReceived, 1u);
  EXPECT_EQ(s.responsesSent, 1u);
  // Of two sends the first is counted as sent; the second makes one response resent and one
  // resend.
  EXPECT_EQ(s.responsesResent, 1u);
  EXPECT_EQ(s.responseResends, 1u);
  // The keep timer ends it 30 s after creation, counted as timed out.
  AdvanceTo(t->created + 30 * kSecond);
  EXPECT_EQ(CvlTransactionGetState(t), TRANSACTION_DONE);
  EXPECT_EQ(Stats().responsesTimedOut, 1u);
  CvlTransactionRemoveReference(t);
}

// A request written on a connection that is then lost fails once, whether
// the loss comes before or after the report of its send; one written on a
// later connection, or one a retransmission will repeat, is left alone.
TEST_F(CvlTransactionEventTest, ARequestWrittenOnALostConnectionFailsUnlessItWillBeSentAgain) {
  // Each row says which set is used, whether the loss happened before the request was written,
  // whether its send is reported late, and whether the request then fails.
  const struct {
    const char* what;
    bool datagram;
    bool onNextConnection;
    bool reportAfterLoss;
    bool fails;
  } rows[] = {
      {"stream set, lost after the report of the send", false, false, false, true},
      {"stream set, lost before the report of the send", false, false, true, true},
      {"stream set, written on the next connection", false, true, false, false},
      {"datagram set, a retransmission follows", true, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.datagram) {
      CvlProtocolStackDatagramParamsConstruct(&params_);
    } else {
      CvlProtocolStackStreamParamsConstruct(&params_);
    }
    MakeManager();
    ProbeLocks();
    completions_.calls.clear();
    completions_.threads.clear();
    log_.Clear();
    CvlTransaction* t = NewRequest(1);
    uint32_t lost = 0;
    if (row.onNextConnection) {
      // Counting the loss returns the number of the connection that went away. The request below
      // is then written on the next one and must survive.
      lost = CvlTransactionManagerCountConnectionLost(&manager_);
      CvlTransactionManagerOnConnectionLost(&manager_, lost);
    }
    // Noted before the send is reported, so that a loss between the two can still be matched to
    // this request.
    CvlTransactionSetSentOn(t, CvlTransactionManagerGetConnection(&manager_));
    if (!row.reportAfterLoss) CvlTransactionSent(t);
    if (!row.onNextConnection) {
      // The loss is counted first and then announced with its number, so that a report arriving
      // later can see that its connection is gone.
      lost = CvlTransactionManagerCountConnectionLost(&manager_);
      CvlTransactionManagerOnConnectionLost(&manager_, lost);
    }
    if (row.reportAfterLoss) {
      CvlTransactionSent(t);
      // Waits for the timer loop, on whose thread the completion is expected to run.
      Barrier();
      // The sender's call completes nothing: its timer, due at once, does.
      EXPECT_FALSE(completions_.RanOn(std::this_thread::get_id()));
    }
    EXPECT_EQ(CvlTransactionGetState(t), row.fails ? TRANSACTION_DONE : TRANSACTION_REQUEST_SENT);
    const std::vector<std::pair<uint32_t, bool>> failed = {{1, false}};
    const std::vector<std::pair<uint32_t, bool>> none;
    EXPECT_EQ(completions_.Calls(), row.fails ? failed : none);
    EXPECT_EQ(log_.Count("CvlProtocolStack: Connection lost for request 1", norv::log::INFO), row.fails ? 1 : 0);
    EXPECT_EQ(Stats().requestSendFailures, row.fails ? 1u : 0u);
    EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 1, true, false) == nullptr, row.fails)
        << "an ended request leaves the table";
    // The lookup above found the request and added a reference, which has to be returned besides
    // the test's own.
    if (!row.fails) CvlTransactionRemoveReference(t);  // the lookup's
    EXPECT_TRUE(!row.fails || t->timer == nullptr);
    CvlTransactionRemoveReference(t);
    DestroyManager();
  }
  EXPECT_EQ(completions_.underLock, 0) << "a completion ran under a lock";
}

TEST_F(CvlTransactionEventTest, ReferencesAreLoggedAndTheLastOneFreesTheTransaction) {
  MakeManager();
  CvlTransaction* t = NewRequest(5);
  CvlTransactionAddReference(t);
  CvlTransactionRemoveReference(t);
  // The table and the test each hold a reference, so the block is still in use.
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&transactionPool_), 1u);
  // Failing takes the request out of its table, which gives up the table's reference and leaves
  // only the test's.
  CvlTransactionSendFailed(t);
  CvlTransactionRemoveReference(t);
  // The last reference returned the block to the pool. From here t must not be used.
  EXPECT_EQ(CvlBlockPoolLiveBlocks(&transactionPool_), 0u);
  EXPECT_EQ(log_.Texts(norv::log::DEBUG),
            (std::vector<std::string>{
                "CvlProtocolStack: Transaction 5: refs = 2",  // the caller's, besides the table's
                "CvlProtocolStack: Trans mgr added request 5. (count = 1)",
                "CvlProtocolStack: Transaction 5: refs = 3",
                "CvlProtocolStack: Transaction 5: refs = 2",
                "CvlProtocolStack: Transaction 5: refs = 1",
                "CvlProtocolStack: Trans mgr removed request 5. (count = 0)",
                "CvlProtocolStack: Transaction 5: refs = 0",
            }));
  EXPECT_TRUE(completions_.Calls().empty()) << "a synchronous send failure has no callback";
  EXPECT_EQ(Stats().requestSendFailures, 1u);
}

}  // namespace
