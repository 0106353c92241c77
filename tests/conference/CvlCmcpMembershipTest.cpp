// The client membership and its subscriptions against a scripted focus,
// through the CMCP stack, its tunnel over a SCIP session double and the real
// protocol stacks; time-outs on the manual clock.

#include "conference/cmcp/CvlCmcpMembership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpSubscription.h"
#include "conference/media/CvlShowParameters.h"
#include "conference/CmcpFocusFixture.h"
#include "conference/CmcpRecorder.h"
#include "log/LogLevel.h"

namespace {

using cmcptest::FocusFixture;
using cmcptest::Received;
using cmcptest::Recorder;
using cmcptest::SubscriptionRecorder;
using cmcptest::UriText;

// A notify handed to the subscription as the stack would route it; the
// reply's result.
int32_t InjectNotify(CvlCmcpSubscriptionHandle* s, const char* package, const std::string& event) {
  // The subscription's handler is called directly, past the tunnel and the stack's lookup of the
  // dialog, and it runs on the calling thread. The threaded tests below depend on that: a listener
  // that blocks holds up the thread that injected the notify.
  CvlCmcpCommand command;
  CvlCmcpReply reply;
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, 1, nullptr);
  CvlCmcpNotify n;
  CvlCmcpNotifyConstructCStr(&n, "r", package, event.c_str(), "e", nullptr);
  CvlCmcpCommandBody body;
  CvlCmcpCommandBodyConstructNotify(&body, &n, nullptr);
  CvlCmcpCommandConstruct(&command, &id, &body, nullptr);
  // The reply starts out as 200, so a handler that leaves it untouched counts as having accepted
  // the notify.
  CvlCmcpReplyConstruct(&reply, &id, 200, nullptr);
  s->ops->ProcessCommand(CvlCmcpSubscriptionGetDialog(s), "f", &command, &reply);
  const int32_t result = *CvlCmcpReplyGetResult(&reply);
  CvlCmcpReplyDestruct(&reply);
  CvlCmcpCommandDestruct(&command);
  CvlCmcpCommandBodyDestruct(&body);
  CvlCmcpNotifyDestruct(&n);
  CvlProtocolDialogIdDestruct(&id);
  return result;
}

const char kConference[] = "scip:conf@focus.invalid";

// Keeps at most one membership in m_, together with the reference its creation returned. Tests
// that create several in a loop release each one and set m_ to null themselves; TearDown releases
// whatever is left, so a release without the null would drop the reference twice.
class CvlCmcpMembershipTest : public FocusFixture {
 protected:
  void TearDown() override {
    // Queued deliveries run out first, while the membership and the recorder they report to still
    // exist.
    Settle();
    if (m_) CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    FocusFixture::TearDown();
  }

  // Without a meshId the membership has two subscriptions, participant and selectedparticipant;
  // with one it has mesh as a third. Tests that count subscribes or unsubscribes depend on this
  // choice.
  void Create(const char* meshId = nullptr) {
    m_ = CvlCmcpSignalingStackCreateMembership(&client_, kConference, &session_.face, &rec_.face, meshId);
    ASSERT_NE(m_, nullptr);
  }
  // Created, joined and accepted; the subscriptions answered.
  void Joined(const char* meshId = nullptr) {
    Create(meshId);
    // The answer to the join takes the membership no further than AUTHORIZING. It becomes JOINED
    // through a separate command that the focus sends, which is why Accept follows once the answer
    // has been delivered.
    ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
    Settle();
    ASSERT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING);
    Accept();
    ASSERT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_JOINED);
  }
  uint32_t MyId() { return CvlCmcpMembershipGetDialog(m_)->localId; }
  // The tests number the focus's side of a dialog 500 above the client's: the client's dialog 3 is
  // 503 at the focus. The client's id comes first because it is the one addressed.
  void Accept() { FocusSends(FocusFixture::Command(MyId(), 500 + MyId(), "<cAcc></cAcc>")); }
  // A notify from the focus to the client's subscription of package.
  void Notify(const char* package, const std::string& event) {
    // A subscription has a dialog of its own, so the notify is addressed to that id and not to the
    // membership's.
    CvlCmcpSubscriptionHandle* s = CvlCmcpMembershipGetSubscription(m_, package);
    ASSERT_NE(s, nullptr);
    FocusSends(FocusFixture::Command(CvlCmcpSubscriptionGetDialog(s)->localId, 500 + CvlCmcpSubscriptionGetDialog(s)->localId,
                                     "<noti><rsrc>" + std::string(kConference) + "</rsrc><pkg>" + package +
                                         "</pkg><evt>" + Escape(event) + "</evt><et>e1</et></noti>"));
  }
  // The event is itself XML but travels as the text of an element, so its markup must not be read
  // as part of the command. Escaping the less-than sign and the ampersand is enough for that in
  // element text.
  static std::string Escape(const std::string& xml) {
    std::string out;
    for (char c : xml) out += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
  }
  // The result codes of the last response the focus got.
  std::string ResultsOfLast() {
    // Codes are joined by blanks in document order: replies of 200 and 403 give "200 403", and a
    // response without a result gives an empty string. Comparing with "200" therefore also checks
    // that there was exactly one reply.
    std::string out;
    static const std::regex result("result=\"([0-9]+)\"");
    const std::string text = LastResponse();
    for (std::sregex_iterator i(text.begin(), text.end(), result), end; i != end; ++i)
      out += (out.empty() ? "" : " ") + (*i)[1].str();
    return out;
  }

  Recorder rec_;
  CvlCmcpMembershipHandle* m_ = nullptr;
};

TEST_F(CvlCmcpMembershipTest, AMembershipOverAnIdleSessionIsAddressedByItsTagAlone) {
  // With no remote address on the session, the remote's URI is nothing but the tag parameter and
  // 16 hexadecimal digits. regex_match has to cover the whole string, so an address in front of
  // the tag would fail; the local URI, by contrast, keeps the client's address.
  session_.remoteUri.clear();
  Create();
  const CvlRemoteEntity* remote = CvlCmcpMembershipGetDialog(m_)->remote;
  EXPECT_TRUE(std::regex_match(std::string(CvlStringCStr(&remote->uri)), std::regex(";tag=[0-9A-F]{16}")))
      << CvlStringCStr(&remote->uri);
  EXPECT_TRUE(std::regex_match(std::string(CvlStringCStr(&remote->localUri)),
                               std::regex(std::string(cmcptest::kClientUri) + ";tag=[0-9A-F]{16}")))
      << CvlStringCStr(&remote->localUri);
  // Both memberships share the session and the conference, so the tag is what tells their remotes
  // apart.
  CvlCmcpMembershipHandle* second =
      CvlCmcpSignalingStackCreateMembership(&client_, kConference, &session_.face, &rec_.face, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STRNE(CvlStringCStr(&CvlCmcpMembershipGetDialog(second)->remote->uri), CvlStringCStr(&remote->uri))
      << "each membership draws its own tag";
  CvlReferenceCountRelease(second->refs);
}

TEST_F(CvlCmcpMembershipTest, AJoinIsSentOnceAndTheAcceptStartsTheSubscriptions) {
  Create("m7");
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  // The second call is refused at once, before the first join has been answered, and the count
  // below shows that it sent nothing.
  EXPECT_FALSE(CvlCmcpMembershipJoin(m_));
  Settle();
  const std::vector<Received> joins = CommandsOf(CVLCMCPCOMMANDBODY_conferenceJoin);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].body, "<cJoin><c>" + std::string(kConference) + "</c><mid>m7</mid></cJoin>");
  EXPECT_TRUE(CommandsOf(CVLCMCPCOMMANDBODY_subscribe).empty()) << "nothing is subscribed before the accept";
  EXPECT_TRUE(rec_.Events().empty());
  Accept();
  EXPECT_EQ(ResultsOfLast(), "200");
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"join 0"});
  std::vector<std::string> packages;
  // The order of the subscribes is checked as well as their number. Mesh comes last and is there
  // because the membership was created with a mesh id.
  for (const Received& r : CommandsOf(CVLCMCPCOMMANDBODY_subscribe)) packages.push_back(r.package);
  EXPECT_EQ(packages, (std::vector<std::string>{"participant", "selectedparticipant", "mesh"}));
  EXPECT_NE(CommandsOf(CVLCMCPCOMMANDBODY_subscribe).at(0).body.find("<dur>3600</dur>"), std::string::npos);
}

TEST_F(CvlCmcpMembershipTest, AnAcceptBeforeTheJoinsAnswerJoinsAtOnce) {
  // kHold keeps the join's answer back until Release, so the focus's accept overtakes it.
  Answer([](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_conferenceJoin ? kHold : Ok(r, 0); });
  Create();
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  Accept();
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_JOINED);
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"join 0"});
  EXPECT_EQ(CommandsOf(CVLCMCPCOMMANDBODY_subscribe).size(), 2u);
  // The late 200 would normally lead to AUTHORIZING. Here it must neither take a JOINED membership
  // back nor report the join a second time.
  Release([](const Received& r) { return Ok(r, 0); });
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_JOINED);
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"join 0"});
}

TEST_F(CvlCmcpMembershipTest, EachWayAJoinEndsGivesItsResult) {
  struct Case {
    const char* what;
    std::function<std::string(const Received&)> answer;
    uint32_t result;
    const char* line;  // an ERROR line the completion logs, or ""
  };
  // The results sort the ways to fail: 1 for no answer, 2 for an answer that cannot be used, 3 to
  // 6 for the refusals 403, 460, 560 and 488, and 7 for the 500. The first two kinds of text, no
  // answer and a version mismatch, also leave an ERROR line, while a 200 without an id does not.
  const std::vector<Case> cases = {
      {"no response", [](const Received&) { return std::string(kNoAnswer); }, 1,
       "CvlCmcpSignaling: No response received for conferenceJoin. (Request 1)"},
      {"200 without the focus's id", [](const Received& r) { return Reply(r, 200, 0); }, 2, ""},
      {"a version mismatch",
       [](const Received&) {
         return std::string("<replies version=\"5\"><from>scip:f</from><verMis id=\"x\" currentVersion=\"4\"/>"
                            "</replies>");
       },
       2, "CvlCmcpSignaling: Bogus response received for conferenceJoin. (Request 1)"},
      {"403", [](const Received& r) { return Reply(r, 403, 0); }, 3, ""},
      {"403 then 200: only the first reply counts",
       [](const Received& r) { return Reply(r, 403, 0) + Reply(r, 200, 44); }, 3, ""},
      {"460", [](const Received& r) { return Reply(r, 460, 0); }, 4, ""},
      {"560", [](const Received& r) { return Reply(r, 560, 0); }, 5, ""},
      {"488", [](const Received& r) { return Reply(r, 488, 0); }, 6, ""},
      {"500", [](const Received& r) { return Reply(r, 500, 0); }, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One fixture serves all nine cases. Without the two clears, an event or an ERROR line left by
    // an earlier case could satisfy or spoil a later one.
    log_.Clear();
    rec_.events.clear();
    Answer(c.answer);
    Create();
    ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
    Settle();
    // Time moves on the manual clock after the request has gone out. In the cases that were
    // answered, the jump also shows that no late time-out adds a second event.
    Advance(40000 * cmcptest::kMs);  // past any transaction's time-out
    EXPECT_EQ(rec_.Events(), std::vector<std::string>{"join " + std::to_string(c.result)});
    EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_TERMINATED);
    if (*c.line) {
      const std::vector<std::string> errors = log_.Texts(norv::log::ERROR);
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.line), errors.end()) << log_.Dump();
    }
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
  }
}

TEST_F(CvlCmcpMembershipTest, AConferenceRejectRefusesTheJoin) {
  Create();
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  // A reject sent as a command ends in the same result, 3, as a 403 in answer to the join.
  FocusSends(Command(MyId(), 500 + MyId(), "<cRej></cRej>"));
  EXPECT_EQ(ResultsOfLast(), "200");
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"join 3"});
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_TERMINATED);
  // An accept is a command the membership knows, so a refusal by its state would read 407. The 404
  // shows that the lookup of the dialog failed before any state was asked.
  FocusSends(Command(MyId(), 500 + MyId(), "<cAcc></cAcc>"));
  EXPECT_EQ(ResultsOfLast(), "404") << "the dialog left the table";
}

// Walks one membership through its states and sends it commands that do and do not fit. A known
// command at the wrong time gets 407, as do the leave while authorizing and the second accept; a
// show, which a client does not take from the focus, gets 402.
TEST_F(CvlCmcpMembershipTest, TheFocusCommandsAreAnsweredByTheState) {
  Create();
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  FocusSends(Command(MyId(), 500 + MyId(), "<cLeave><c>x</c></cLeave>"));
  EXPECT_EQ(ResultsOfLast(), "407") << "a leave while authorizing";
  FocusSends(Command(MyId(), 500 + MyId(), "<cShow><sid>1</sid><state>on</state></cShow>"));
  EXPECT_EQ(ResultsOfLast(), "402");
  // The focus sees 200 here even though the client's listener hears nothing, so the result alone
  // does not prove a delivery.
  FocusSends(Command(MyId(), 500 + MyId(), "<genc protocol=\"p\"><content>c</content></genc>"));
  EXPECT_EQ(ResultsOfLast(), "200");
  EXPECT_TRUE(rec_.Events().empty()) << "a generic command while authorizing is ignored";
  Accept();
  FocusSends(Command(MyId(), 500 + MyId(), "<cAcc></cAcc>"));
  EXPECT_EQ(ResultsOfLast(), "407");
  FocusSends(Command(MyId(), 500 + MyId(), "<genc protocol=\"p\" source=\"s\"><content>c</content></genc>"));
  // The leave carries reason 9, yet the event expected below is "removed 2". Being removed also
  // sends no unsubscribe, although the subscriptions were started by the accept.
  FocusSends(Command(MyId(), 500 + MyId(), "<cLeave><c>x</c><rsn>9</rsn></cLeave>"));
  EXPECT_EQ(ResultsOfLast(), "200");
  // NULL marks the attribute that the generic command left out; the source, the protocol and the
  // content are passed on as sent.
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"join 0", "generic s NULL p c", "removed 2"}));
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_TERMINATED);
  EXPECT_TRUE(CommandsOf(CVLCMCPCOMMANDBODY_unsubscribe).empty());
}

TEST_F(CvlCmcpMembershipTest, WhileLeavingTheFocusCommandsAreRefusedAsTerminating) {
  for (const char* body : {"<cAcc></cAcc>", "<cRej></cRej>", "<cLeave><c>x</c></cLeave>"}) {
    SCOPED_TRACE(body);
    rec_.events.clear();
    // With the join's answer held, the leave cannot be sent yet and stays pending, which is the
    // state the three commands have to meet.
    Answer([](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_conferenceJoin ? kHold : Ok(r, 0); });
    Create();
    ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
    Settle();
    ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
    // While the leave waits for the join, the focus's command ends it.
    FocusSends(Command(MyId(), 500 + MyId(), body));
    // The command is refused and still has an effect: the client wanted to leave anyway, so the
    // membership ends at once and reports a clean leave instead of a reject or a removal.
    EXPECT_EQ(ResultsOfLast(), "405");
    EXPECT_EQ(rec_.Events(), std::vector<std::string>{"left clean"});
    EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_TERMINATED);
    Release([](const Received& r) { return Ok(r, 0); });
    EXPECT_EQ(rec_.Events(), std::vector<std::string>{"left clean"}) << "the join's late answer changes nothing";
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
  }
  // The second half meets the other leaving state: the membership was joined and its leave is on
  // the way but unanswered. The focus's own leave is again refused with 405, and together with the
  // late answer it must produce a single left event.
  rec_.events.clear();
  Answer([](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_conferenceLeave ? kHold : Ok(r, 0); });
  Joined();
  ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
  Settle();
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_LEAVING);
  FocusSends(Command(MyId(), 500 + MyId(), "<cLeave><c>x</c></cLeave>"));
  EXPECT_EQ(ResultsOfLast(), "405");
  Release([](const Received& r) { return Ok(r, 0); });
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"join 0", "left clean"}));
}

TEST_F(CvlCmcpMembershipTest, ALeaveFromJoinedEndsEverySubscriptionThenTheMembership) {
  struct Case {
    const char* what;
    std::function<std::string(const Received&)> leaveAnswer;
    const char* event;
  };
  // Any answer makes the leave clean, even a 481, since the focus has been heard from. Silence
  // until the time-out is what makes it unclean.
  const std::vector<Case> cases = {
      {"answered 200", [](const Received& r) { return Ok(r, 0); }, "left clean"},
      {"answered with an error", [](const Received& r) { return Reply(r, 481, 0); }, "left clean"},
      {"not answered", [](const Received&) { return std::string(kNoAnswer); }, "left unclean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.events.clear();
    Answer([&c](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_conferenceLeave ? c.leaveAnswer(r) : Ok(r, 0); });
    Joined("m1");
    // Commands pile up over the three cases, so the unsubscribes are counted as a difference:
    // three for each leave, mesh included.
    const size_t before = CommandsOf(CVLCMCPCOMMANDBODY_unsubscribe).size();
    ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
    // The first leave has already changed the state, so a second one is refused instead of sending
    // another command.
    EXPECT_FALSE(CvlCmcpMembershipLeave(m_));
    Settle();
    Advance(40000 * cmcptest::kMs);
    EXPECT_EQ(CommandsOf(CVLCMCPCOMMANDBODY_unsubscribe).size() - before, 3u);
    EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"join 0", c.event}));
    EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_TERMINATED);
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
  }
}

// A leave asked for before the join is answered cannot name the focus's dialog yet. It is parked
// as LEAVEPENDING, and the join's outcome decides whether anything is sent.
TEST_F(CvlCmcpMembershipTest, ALeaveWhileJoiningWaitsForTheJoin) {
  for (bool joinSucceeds : {true, false}) {
    SCOPED_TRACE(joinSucceeds ? "the join succeeds" : "the join fails");
    rec_.events.clear();
    Answer([](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_conferenceJoin ? kHold : Ok(r, 0); });
    Create();
    ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
    Settle();
    const size_t sent = Commands().size();
    ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
    Settle();
    EXPECT_EQ(Commands().size(), sent) << "nothing is sent before the join's answer";
    EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_LEAVEPENDING);
    Release([joinSucceeds](const Received& r) { return joinSucceeds ? Ok(r, 0) : Reply(r, 403, 0); });
    // After a successful join the focus has a member to let go, so one leave goes out. After the
    // 403 there is nothing to leave and the membership just ends; the client sees "left clean"
    // either way.
    EXPECT_EQ(CommandsOf(CVLCMCPCOMMANDBODY_conferenceLeave).size(), joinSucceeds ? 1u : 0u);
    EXPECT_EQ(rec_.Events(), std::vector<std::string>{"left clean"}) << "and no join event";
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    Answer(nullptr);
    // The list is shared with the fixture's other threads, hence the lock. It must be emptied
    // because the leaves are counted absolutely: the one sent in the first round would break the
    // expected 0 of the second.
    std::lock_guard<std::mutex> hold(mutex_);
    received_.clear();
  }
}

// The leave from AUTHORIZING completes and is reported like any other.
TEST_F(CvlCmcpMembershipTest, ALeaveWhileAuthorizingEndsWithTheLeftEvent) {
  Create();
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
  Settle();
  EXPECT_EQ(CommandsOf(CVLCMCPCOMMANDBODY_conferenceLeave).size(), 1u);
  // The subscriptions start with the accept, which never came, so there is none to end.
  EXPECT_TRUE(CommandsOf(CVLCMCPCOMMANDBODY_unsubscribe).empty());
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"left clean"});
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_TERMINATED);
}

// A mesh subscription the focus refuses has nothing to end at the leave.
TEST_F(CvlCmcpMembershipTest, ALeaveCountsASubscriptionThatNeverBecameActiveAsEnded) {
  // The focus refuses the mesh subscribe with 470, and the other two become active. The leave then
  // sends two unsubscribes and must not wait for a third end that will not come.
  Answer([](const Received& r) {
    return r.kind == CVLCMCPCOMMANDBODY_subscribe && r.package == "mesh" ? Reply(r, 470, 0) : Ok(r, 0);
  });
  Joined("m1");
  ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
  Settle();
  EXPECT_EQ(CommandsOf(CVLCMCPCOMMANDBODY_unsubscribe).size(), 2u);
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"join 0", "left clean"}));
}

// A client that leaves as soon as it hears it is accepted: the accept must
// not go on to subscribe to a conference the client has already left.
TEST_F(CvlCmcpMembershipTest, ALeaveFromInsideTheJoinEventSubscribesToNothing) {
  Create("m1");
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  bool leaveSent = false;
  // The hook runs inside the delivery of the event, that is, while the accept is still being
  // processed. The leave therefore changes the state between the join event and the step that
  // would send the subscribes.
  rec_.during = [&](const std::string& line) {
    if (line == "join 0") leaveSent = CvlCmcpMembershipLeave(m_);
  };
  Accept();
  // The hook refers to leaveSent on this stack frame, so it is taken out as soon as it has done
  // its work.
  rec_.during = nullptr;
  EXPECT_TRUE(leaveSent);
  EXPECT_EQ(CommandsOf(CVLCMCPCOMMANDBODY_conferenceLeave).size(), 1u);
  EXPECT_TRUE(CommandsOf(CVLCMCPCOMMANDBODY_subscribe).empty());
  for (const char* package : {"participant", "selectedparticipant", "mesh"})
    EXPECT_NE(CvlCmcpSubscriptionGetState(CvlCmcpMembershipGetSubscription(m_, package)),
              CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE)
        << package;
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"join 0", "left clean"}));
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_TERMINATED);
}

// Follows a notify of each package to the listener's event. The status picks the event, full for
// the whole list and partial for changes; within a partial one, each entry's own verb sorts it
// into the joined, updated or left list.
TEST_F(CvlCmcpMembershipTest, EachPackagesNotifiesBecomeItsEvents) {
  Joined("m1");
  const std::string roster =
      "<content version=\"4\" status=\"full\"><p><uri>scip:a@x.invalid</uri><dt>A</dt><c>c</c><dur>0</dur>"
      "<evt>join</evt><src id=\"5\" type=\"video\" name=\"cam\"></src></p>"
      "<p><uri>scip:b@x.invalid</uri><dt>B</dt><c>c</c><dur>0</dur><evt>join</evt>"
      "<src id=\"6\" type=\"hologram\"></src></p></content>";  // a type outside the list: unknown (5)
  Notify("participant", roster);
  EXPECT_EQ(ResultsOfLast(), "200");
  // The three entries land in three lists: c joins, a is updated with the new text A2, and b
  // leaves, for which the event carries the URI alone.
  Notify("participant",
         "<content status=\"partial\"><p><uri>scip:c@x.invalid</uri><dt>C</dt><c>c</c><dur>0</dur><evt>join</evt></p>"
         "<p><uri>scip:a@x.invalid</uri><dt>A2</dt><c>c</c><dur>0</dur><evt>update</evt></p>"
         "<p><uri>scip:b@x.invalid</uri><dt>B</dt><c>c</c><dur>0</dur><evt>leave</evt></p></content>");
  Notify("selectedparticipant",
         "<content><c>c</c><sp generation=\"0\">scip:b@x.invalid</sp><sp generation=\"1\">scip:a@x.invalid</sp>"
         "</content>");
  // In the expected text, f1 joins with its reference F and the two values c1 and c2, and f0,
  // whose verb is leave, appears with a minus sign.
  Notify("mesh",
         "<content status=\"full\"><p><id>m1</id><gw>g</gw><f><id>f1</id><ref>F</ref><evt>join</evt><ct>c1</ct>"
         "<ct>c2</ct></f><f><id>f0</id><evt>leave</evt></f><evt>add</evt></p></content>");
  Notify("mesh", "<content status=\"partial\"><p><id>m2</id><evt>update</evt></p><p><id>m1</id><evt>remove</evt></p>"
                 "</content>");
  EXPECT_EQ(rec_.Events(),
            (std::vector<std::string>{
                "join 0",
                "roster [scip:a@x.invalid A #5:0:cam,scip:b@x.invalid B #6:5:]",
                "changed [scip:c@x.invalid C] [scip:a@x.invalid A2] [scip:b@x.invalid]",
                "selected [scip:b@x.invalid,scip:a@x.invalid]",
                "mesh [m1 gw=g +f1(F c1 c2) -f0]",
                "meshChanged [] [m2] [m1]",
            }));
}

TEST_F(CvlCmcpMembershipTest, ANotifyWhileAuthorizingIsAnsweredButNotDelivered) {
  Create();
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  // The focus subscribes nothing yet; reach the subscription directly.
  CvlCmcpSubscriptionHandle* s = CvlCmcpMembershipGetSubscription(m_, "participant");
  // The subscription is active in its own right while its membership is still AUTHORIZING. It is
  // then the membership that holds the event back, after the subscription has answered 200.
  ASSERT_TRUE(CvlCmcpSubscriptionSubscribe(s));
  Settle();
  Notify("participant",
         "<content status=\"full\"><p><uri>scip:a@x.invalid</uri><dt>A</dt><c>c</c><dur>0</dur><evt>join</evt></p>"
         "</content>");
  EXPECT_EQ(ResultsOfLast(), "200");
  EXPECT_TRUE(rec_.Events().empty());
}

TEST_F(CvlCmcpMembershipTest, PackagesThatDoNotReadAreSyntaxErrors) {
  Joined();
  // Broken in different ways: XML cut off in the middle, no text at all, a participant whose URI
  // does not parse, a selected participant of just x, and a document padded with 2 MiB (2 << 20 =
  // 2097152) of blanks.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"participant", "<content status=\"full\"><p><uri>"},
      {"participant", ""},
      {"participant",
       "<content status=\"full\"><p><uri>not a uri</uri><dt>A</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>"},
      {"selectedparticipant", "<content><sp generation=\"0\">x</sp></content>"},
      {"participant", "<content status=\"full\">" + std::string(2 << 20, ' ') + "</content>"},
  };
  for (const auto& b : bad) {
    Notify(b.first, b.second);
    EXPECT_EQ(ResultsOfLast(), "471") << b.second.substr(0, 80);
  }
  // Nothing was delivered from any of them, not even in part, and the join stays the one event.
  EXPECT_EQ(rec_.Events(), std::vector<std::string>{"join 0"});
}

TEST_F(CvlCmcpMembershipTest, TheShowCommandsAndTheDynamicView) {
  Create();
  // A show has to name the focus's dialog, whose id arrives with the join. Before that the call
  // returns false and logs an ERROR line instead of sending a command without it.
  EXPECT_FALSE(CvlCmcpMembershipShowSourceOff(m_, 4)) << "refused before the focus's id is known";
  EXPECT_TRUE(log_.Contains("CvlCmcpSignaling: conferenceShow missing remote dialog ID", norv::log::ERROR));
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  Accept();
  CvlShowParameters params{};
  // The bits say which fields of the parameters are set, so the bandwidth is the one field that is
  // written.
  params.presenceBits = CVL_SHOW_BANDWIDTH;
  params.bandwidth = 500;
  // Only the ids 0 to 15 are written. Of this pair, 3 appears in the command and 20 is dropped,
  // although both are switched on.
  const uint32_t ids[] = {3, 20};
  const bool on[] = {true, true};
  const std::vector<std::pair<std::function<bool()>, std::string>> cases = {
      {[&] { return CvlCmcpMembershipShowSourceOn(m_, 4, &params); },
       "<cShow><sid>4</sid><state>on</state><p><bw>500</bw></p></cShow>"},
      {[&] { return CvlCmcpMembershipShowSourceAuto(m_, 4); }, "<cShow><sid>4</sid><state>auto</state></cShow>"},
      {[&] { return CvlCmcpMembershipShowSourceOff(m_, 4); }, "<cShow><sid>4</sid><state>off</state></cShow>"},
      {[&] { return CvlCmcpMembershipShowSelected(m_, 3); },
       "<cShowSel><aud><ct>3</ct><pl>loudestSpeaker</pl></aud></cShowSel>"},
      {[&] { return CvlCmcpMembershipSetSelfViewPolicy(m_, 7); }, "<cShowSel><vid policy=\"Show Self\"></vid></cShowSel>"},
      {[&] { return CvlCmcpMembershipSetSelfViewPolicy(m_, 2); },
       "<cShowSel><vid policy=\"Show Self If No Other\"></vid></cShowSel>"},
      {[&] { return CvlCmcpMembershipSetDynamicViewPolicy(m_, true); },
       "<cShowSel><vid dynamicViewPolicy=\"Show Even If Statically Viewed\"></vid></cShowSel>"},
      {[&] { return CvlCmcpMembershipSetDynamicView(m_, ids, on, false, nullptr, 2, false); },
       "<cShowSel><vid><gen id=\"3\" state=\"on\"></gen></vid></cShowSel>"},
  };
  for (const auto& c : cases) {
    // Each call has to add exactly one command; comparing the last body alone would miss a call
    // that sent two.
    const size_t before = Commands().size();
    ASSERT_TRUE(c.first());
    Settle();
    ASSERT_EQ(Commands().size(), before + 1);
    EXPECT_EQ(Commands().back().body, c.second);
  }
  // The last argument asks for the complete list: all 16 ids are written, and those not named are
  // turned off. With the same input as above, 3 is on, the other 15 are off and 20 is still left
  // out.
  ASSERT_TRUE(CvlCmcpMembershipSetDynamicView(m_, ids, on, false, nullptr, 2, true));
  Settle();
  std::string rest = "<cShowSel><vid>";
  for (int g = 0; g < 16; ++g)
    rest += "<gen id=\"" + std::to_string(g) + "\" state=\"" + (g == 3 ? "on" : "off") + "\"></gen>";
  EXPECT_EQ(Commands().back().body, rest + "</vid></cShowSel>");
}

TEST_F(CvlCmcpMembershipTest, GenericCommandsGoOnlyWhileJoiningOrJoined) {
  Create();
  EXPECT_FALSE(CvlCmcpMembershipSendGenericCommand(m_, nullptr, nullptr, "p", "c"));
  ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
  Settle();
  // Refused before the join and again while the accept is outstanding; the same call goes through
  // once the membership is JOINED.
  EXPECT_FALSE(CvlCmcpMembershipSendGenericCommand(m_, nullptr, nullptr, "p", "c")) << "authorizing";
  Accept();
  ASSERT_TRUE(CvlCmcpMembershipSendGenericCommand(m_, "s", nullptr, "p", "<pw>hunter2</pw>"));
  Settle();
  EXPECT_EQ(Commands().back().kind, static_cast<uint32_t>(CVLCMCPCOMMANDBODY_genericCommand));
  // A client membership offers requests and settings through its operations but refuses both, even
  // when joined.
  EXPECT_EQ(m_->ops->SendRequest(m_, 1), false);
  EXPECT_EQ(m_->ops->SendSetting(m_, "x"), false);
}

// Every text the stack logs as sent or received passes the redaction.
TEST_F(CvlCmcpMembershipTest, SentAndReceivedTextsAreRedacted) {
  Joined();
  ASSERT_TRUE(CvlCmcpMembershipSendGenericCommand(m_, nullptr, nullptr, "p", "<pw>hunter2</pw>"));
  // Written out by hand because the auth element sits beside the command's body, not inside it.
  // The secret thus has to be masked in a received text, as the password is in a sent one.
  FocusSends("<command><dialogId><local>" + std::to_string(500 + MyId()) + "</local><remote>" + std::to_string(MyId()) +
             "</remote></dialogId><auth>s3cret</auth><genc protocol=\"p\"><content>c</content></genc></command>");
  const std::string all = log_.Dump();
  for (const std::string& line : log_.Texts())
    if (line.find("hunter2") != std::string::npos || line.find("s3cret") != std::string::npos) ADD_FAILURE() << line;
  // Shows that the documents were logged at all. Without this and the asterisks below, a stack
  // that logged nothing would pass the checks for the missing secrets.
  EXPECT_TRUE(log_.Contains("CvlCmcpSignaling: <commands")) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_NE(all.find("***"), std::string::npos);
}

// Eight threads inject notifies at the same time, odd ones to selectedparticipant and even ones to
// participant. The membership has to merge both subscriptions into one queue that calls the
// listener once at a time and keeps each thread's own order.
TEST_F(CvlCmcpMembershipTest, EventsArriveOneAtATimeInQueueOrderFromManyThreads) {
  Joined();
  // Notifies of one subscription reach the membership one at a time, so the
  // threads take turns between two subscriptions.
  CvlCmcpSubscriptionHandle* selected = CvlCmcpMembershipGetSubscription(m_, "selectedparticipant");
  CvlCmcpSubscriptionHandle* roster = CvlCmcpMembershipGetSubscription(m_, "participant");
  constexpr int kThreads = 8, kEach = 125;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string uri = "scip:t" + std::to_string(t) + "@x.invalid:" + std::to_string(i + 1);
        if (t % 2)
          EXPECT_EQ(InjectNotify(selected, "selectedparticipant",
                                 "<content><c>c</c><sp generation=\"0\">" + uri + "</sp></content>"),
                    200);
        else
          EXPECT_EQ(InjectNotify(roster, "participant",
                                 "<content status=\"full\"><p><uri>" + uri +
                                     "</uri><dt>D</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>"),
                    200);
      }
    });
  for (auto& t : threads) t.join();
  const std::vector<std::string> events = rec_.Events();
  // One join and 8 * 125 = 1000 notifies, 1001 in all. They are read without a Settle, so
  // whichever thread drains the queue must have emptied it before its own call returns.
  ASSERT_EQ(events.size(), 1u + kThreads * kEach);
  EXPECT_FALSE(rec_.overlapped);
  // Each thread's notifies were queued in its order.
  std::vector<int> last(kThreads, 0);
  for (size_t i = 1; i < events.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(events[i], m, std::regex("scip:t([0-9])@x.invalid:([0-9]+)"))) << events[i];
    const int t = std::stoi(m[1]), n = std::stoi(m[2]);
    EXPECT_EQ(n, last[t] + 1) << events[i];
    last[t] = n;
  }
}

// A slot may call the membership; after Terminate (here from inside a
// slot) nothing is delivered, not even what was already queued; the last
// handle may go while a slot runs.
TEST_F(CvlCmcpMembershipTest, TerminateSilencesQueuedEventsAndTheHandleMayGoMidDelivery) {
  Joined();
  CvlCmcpSubscriptionHandle* s = CvlCmcpMembershipGetSubscription(m_, "selectedparticipant");
  std::mutex gate;
  std::condition_variable cv;
  bool inSlot = false, go = false;
  // The hook needs a copy of the pointer, because m_ is set to null below while the slot is still
  // blocked.
  CvlCmcpMembershipHandle* m = m_;
  // Blocks the delivery of the first event until the test sets go, then terminates the membership
  // from inside its own callback. Waiting on cv gives up the mutex, so the test can take it to set
  // the flag.
  rec_.during = [&](const std::string& line) {
    if (line.find("first") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(gate);
    inSlot = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    CvlCmcpMembershipTerminate(m);
  };
  auto inject = [&](const char* who) {
    const std::string event = std::string("<content><c>c</c><sp generation=\"0\">scip:") + who + "@x.invalid</sp></content>";
    InjectNotify(s, "selectedparticipant", event.c_str());
  };
  CvlReferenceCountAdd(s->refs);  // the subscription outlives the membership here
  // The delivery runs on the thread that injects, so it needs one of its own; the test would
  // otherwise block itself.
  std::thread deliverer([&] { inject("first"); });
  {
    std::unique_lock<std::mutex> lock(gate);
    // The test goes on only when the slot is known to be running. The next notify is then sure to
    // be queued behind it and not delivered first.
    ASSERT_TRUE(cv.wait_for(lock, testsupport::kHangLimit, [&] { return inSlot; }));
  }
  // Another subscription's notify is queued behind the slot that runs.
  EXPECT_EQ(InjectNotify(CvlCmcpMembershipGetSubscription(m_, "participant"), "participant",
                         "<content status=\"full\"><p><uri>scip:b@x.invalid</uri><dt>B</dt><c>c</c><dur>0</dur>"
                         "<evt>join</evt></p></content>"),
            200);
  // The slot is still inside the membership at this point, so the delivery has to keep it alive by
  // itself until the callback returns.
  CvlReferenceCountRelease(m_->refs);  // the client's last handle
  m_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(gate);
    go = true;
  }
  cv.notify_all();
  deliverer.join();
  // The roster event was accepted with 200 before the Terminate and is still missing here: what is
  // queued at that moment is dropped. Terminate reports no left event either.
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"join 0", "selected [scip:first@x.invalid]"}));
  CvlReferenceCountRelease(s->refs);
}

TEST_F(CvlCmcpMembershipTest, ACreationThatRunsOutOfMemoryLeavesNothingBehind) {
  // Makes allocation 1 fail, then 2, and so on, until a run gets through without reaching the
  // failing one. The starting value of 1 just gets the loop going, and the limit of 1000 stops it
  // should creation never succeed.
  long failures = 1;
  for (long k = 1; failures > 0; ++k) {
    ASSERT_LT(k, 1000);
    CvlTestAllocatorFailAt(alloc_, k);
    CvlCmcpMembershipHandle* m =
        CvlCmcpSignalingStackCreateMembership(&client_, kConference, &session_.face, &rec_.face, "m1");
    failures = CvlTestAllocatorFailures(alloc_);
    CvlTestAllocatorNoFailure(alloc_);
    if (m == nullptr) {
      // A null result is acceptable only when an allocation really failed, and by then any dialog
      // already registered must be gone from the table again.
      EXPECT_GT(failures, 0);
      EXPECT_EQ(CvlCmcpSignalingStackDialogCount(&client_), 0u) << "allocation " << k;
    } else {
      // With a mesh id the membership registers its own dialog and one for each of three
      // subscriptions, 1 + 3 = 4. Terminate and the last release have to remove all of them
      // without waiting for the focus.
      EXPECT_EQ(CvlCmcpSignalingStackDialogCount(&client_), 4u) << "the membership and three subscriptions";
      CvlCmcpMembershipTerminate(m);
      CvlReferenceCountRelease(m->refs);
      EXPECT_EQ(CvlCmcpSignalingStackDialogCount(&client_), 0u);
    }
    Settle();
  }
}

// ---------------------------------------------------------------------------
// The participant multimap of the stack.

struct Member {
  CvlReferenceCount refs;
  CvlCmcpDialog dialog;
};

class CvlCmcpStackTest : public FocusFixture {};

TEST_F(CvlCmcpStackTest, ParticipantsAreFoundByTheirSessionAndConference) {
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&client_),
                                                              cmcptest::kFocusUri, &session_.face);
  ASSERT_NE(remote, nullptr);
  Member a{}, b{};
  for (Member* m : {&a, &b}) {
    // The members live on the stack, so reaching zero must not free anything; the callback is
    // empty for that reason.
    CvlReferenceCountConstruct(&m->refs, [](CvlReferenceCount*) {});
    CvlCmcpDialogConstruct(&m->dialog, CvlCmcpSignalingStackNextDialogId(&client_), &m->refs, remote, &client_,
                           nullptr);
  }
  ASSERT_TRUE(CvlCmcpSignalingStackAddParticipant(&client_, &a.dialog, "scip:c1@f"));
  ASSERT_TRUE(CvlCmcpSignalingStackAddParticipant(&client_, &b.dialog, "scip:c2@f"));
  // One reference from the construction and one held by the multimap entry.
  EXPECT_EQ(CvlReferenceCountGet(&a.refs), 2);
  EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(&client_, cmcptest::kFocusUri, "scip:c2@f"), &b.dialog);
  EXPECT_EQ(CvlReferenceCountGet(&b.refs), 3) << "found with a reference";
  CvlReferenceCountRelease(&b.refs);
  // Both parts of the key have to match: the first lookup has a known focus but an unknown
  // conference, the second a known conference at another focus.
  EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(&client_, cmcptest::kFocusUri, "scip:c3@f"), nullptr);
  EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(&client_, "scip:other@f", "scip:c1@f"), nullptr);

  // A second member of the same conference over the same session, on a
  // remote of its own: each remote finds its own member.
  CvlRemoteEntity* other = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&client_),
                                                             "scip:focus@focus.invalid;tag=2", &session_.face);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other, remote);
  Member c{};
  CvlReferenceCountConstruct(&c.refs, [](CvlReferenceCount*) {});
  CvlCmcpDialogConstruct(&c.dialog, CvlCmcpSignalingStackNextDialogId(&client_), &c.refs, other, &client_, nullptr);
  ASSERT_TRUE(CvlCmcpSignalingStackAddParticipant(&client_, &c.dialog, "scip:c1@f"));
  for (Member* m : {&a, &c}) {
    // a and c share the focus and the conference, so those two alone cannot tell them apart; the
    // remote passed as the last argument does. A hit brings a reference, which the test gives back
    // each time.
    CvlCmcpDialog* found =
        CvlCmcpSignalingStackFindParticipant(&client_, cmcptest::kFocusUri, "scip:c1@f", m->dialog.remote);
    EXPECT_EQ(found, &m->dialog);
    if (found) CvlReferenceCountRelease(found->refs);
  }
  CvlCmcpSignalingStackRemoveParticipant(&client_, &c.dialog, "scip:c1@f");
  EXPECT_EQ(CvlReferenceCountGet(&c.refs), 1);
  CvlCmcpDialogDestruct(&c.dialog);
  CvlRemoteEntityRemoveReference(other);

  // A member under another conference has no entry: nothing is released.
  CvlCmcpSignalingStackRemoveParticipant(&client_, &a.dialog, "scip:c2@f");
  EXPECT_EQ(CvlReferenceCountGet(&a.refs), 2);
  EXPECT_EQ(CvlReferenceCountGet(&b.refs), 2);
  CvlCmcpSignalingStackRemoveParticipant(&client_, &a.dialog, "scip:c1@f");
  EXPECT_EQ(CvlReferenceCountGet(&a.refs), 1);
  // Removing the same member again finds no entry and must leave the count at 1, the reference the
  // test itself holds.
  CvlCmcpSignalingStackRemoveParticipant(&client_, &a.dialog, "scip:c1@f");
  EXPECT_EQ(CvlReferenceCountGet(&a.refs), 1);
  EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(&client_, cmcptest::kFocusUri, "scip:c1@f"), nullptr);

  // An insert that runs out of memory is logged and takes no reference.
  for (long k = 1; k <= 3; ++k) {
    log_.Clear();
    CvlTestAllocatorFailAt(alloc_, k);
    const bool added = CvlCmcpSignalingStackAddParticipant(&client_, &a.dialog, "scip:c9@f");
    const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
    CvlTestAllocatorNoFailure(alloc_);
    EXPECT_EQ(added, !failed) << k;
    EXPECT_EQ(log_.Contains("CvlCmcpSignaling: Multimap Insert failed when adding " + std::string(cmcptest::kFocusUri),
                            norv::log::ERROR),
              failed)
        << k;
    EXPECT_EQ(CvlReferenceCountGet(&a.refs), added ? 2 : 1) << k;
    if (added) CvlCmcpSignalingStackRemoveParticipant(&client_, &a.dialog, "scip:c9@f");
  }
  // The stack's end drops what the multimap still holds.
  CvlCmcpSignalingStackStop(&client_);
  CvlCmcpDialogDestruct(&a.dialog);
  CvlRemoteEntityRemoveReference(remote);
  // The stop has already released the entry of b, taking its count from 2 to 1. This removal
  // therefore finds nothing and must not release a second time.
  CvlCmcpSignalingStackRemoveParticipant(&client_, &b.dialog, "scip:c2@f");
  EXPECT_EQ(CvlReferenceCountGet(&b.refs), 1);
  CvlCmcpDialogDestruct(&b.dialog);
}

// ---------------------------------------------------------------------------
// Subscriptions on their own.

class CvlCmcpSubscriptionTest : public FocusFixture {
 protected:
  void TearDown() override {
    Settle();
    if (s_) CvlReferenceCountRelease(s_->refs);
    FocusFixture::TearDown();
  }
  // A subscription of the conference on the client's remote for the focus.
  CvlCmcpSubscriptionHandle* NewSubscription() {
    CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&client_),
                                                                cmcptest::kFocusUri, &session_.face);
    if (remote == nullptr) return nullptr;
    CvlVector_CvlString resources;
    CvlVector_CvlStringConstruct(&resources, nullptr);
    CvlVector_CvlStringPushBackCStr(&resources, kConference);
    CvlCmcpSubscriptionHandle* s =
        CvlCmcpSignalingStackCreateSubscription(&client_, remote, "participant", &resources, &rec_.face);
    CvlVector_CvlStringDestruct(&resources);
    CvlRemoteEntityRemoveReference(remote);
    return s;
  }
  void Create() { ASSERT_NE(s_ = NewSubscription(), nullptr); }
  uint32_t Id() { return CvlCmcpSubscriptionGetDialog(s_)->localId; }
  void NotifyFromFocus(const std::string& event) {
    FocusSends(Command(Id(), 500 + Id(),
                       "<noti><rsrc>r</rsrc><pkg>participant</pkg><evt>" + event + "</evt><et>t</et></noti>"));
  }
  std::string LastResult() {
    // When no result is found the whole response is returned, so that a failed comparison shows
    // what came instead.
    std::smatch m;
    const std::string text = LastResponse();
    return std::regex_search(text, m, std::regex("result=\"([0-9]+)\"")) ? m[1].str() : text;
  }

  SubscriptionRecorder rec_;
  CvlCmcpSubscriptionHandle* s_ = nullptr;
};

TEST_F(CvlCmcpSubscriptionTest, AFailedSubscribeReportsItsReason) {
  struct Case {
    std::function<std::string(const Received&)> answer;
    uint32_t reason;
  };
  // The reasons follow the membership's pattern with codes of their own: 1 for silence, 2 for a
  // 200 without an id, then 403, 470 and 472 as 3, 4 and 5, a 404 as 7 and the 500 as 8.
  const std::vector<Case> cases = {
      {[](const Received&) { return std::string(kNoAnswer); }, 1},
      {[](const Received& r) { return Reply(r, 200, 0); }, 2},
      {[](const Received& r) { return Reply(r, 403, 0); }, 3},
      {[](const Received& r) { return Reply(r, 470, 0); }, 4},
      {[](const Received& r) { return Reply(r, 472, 0); }, 5},
      {[](const Received& r) { return Reply(r, 404, 0); }, 7},
      {[](const Received& r) { return Reply(r, 500, 0); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    rec_.calls.clear();
    Answer(c.answer);
    Create();
    ASSERT_TRUE(CvlCmcpSubscriptionSubscribe(s_));
    // Refused because the first subscribe has already moved the state on; the single call recorded
    // below confirms it.
    EXPECT_FALSE(CvlCmcpSubscriptionSubscribe(s_));
    Settle();
    Advance(40000 * cmcptest::kMs);
    EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"failed " + std::to_string(c.reason)});
    EXPECT_EQ(CvlCmcpSubscriptionGetState(s_), CVL_CMCPSUBSCRIPTIONSTATE_TERMINATED);
    CvlReferenceCountRelease(s_->refs);
    s_ = nullptr;
  }
}

TEST_F(CvlCmcpSubscriptionTest, AnUnsubscribeRightAfterTheSubscribeWaitsForItsAnswer) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    rec_.calls.clear();
    Answer([](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_subscribe ? kHold : Ok(r, 0); });
    Create();
    ASSERT_TRUE(CvlCmcpSubscriptionSubscribe(s_));
    // There is no Settle in between, so the unsubscribe comes while the subscribe is unanswered.
    // It is accepted but kept back, since the focus's id arrives with that answer.
    ASSERT_TRUE(CvlCmcpSubscriptionUnsubscribe(s_));
    Settle();
    EXPECT_TRUE(CommandsOf(CVLCMCPCOMMANDBODY_unsubscribe).empty());
    Release([succeeds](const Received& r) { return succeeds ? Ok(r, 0) : Reply(r, 403, 0); });
    EXPECT_EQ(CommandsOf(CVLCMCPCOMMANDBODY_unsubscribe).size(), succeeds ? 1u : 0u);
    // Having asked for the end, the listener hears "ended" in both rounds, with false when there
    // was nothing to unsubscribe. The refused subscribe is not also reported as "failed 3".
    EXPECT_EQ(rec_.Calls(), std::vector<std::string>{succeeds ? "ended true" : "ended false"});
    CvlReferenceCountRelease(s_->refs);
    s_ = nullptr;
    std::lock_guard<std::mutex> hold(mutex_);
    received_.clear();
  }
}

TEST_F(CvlCmcpSubscriptionTest, NotifiesAreDeliveredWhileSubscribingOrActiveOnly) {
  // The subscribe is held and anything else is answered with 481, which later becomes the
  // unsubscribe's answer.
  Answer([](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_subscribe ? kHold : Reply(r, 481, 0); });
  Create();
  ASSERT_TRUE(CvlCmcpSubscriptionSubscribe(s_));
  Settle();
  // Before the subscribe's answer the focus's id is not known: address it
  // as the subscribe's answer would have.
  NotifyFromFocus("early");
  EXPECT_EQ(LastResult(), "200");
  Release([](const Received& r) { return Ok(r, 0); });
  // The notifies differ in their text alone, yet "bad" is answered with 471 and "oops" with 500,
  // and both are recorded as delivered. The listener's verdict thus becomes the result that the
  // focus sees.
  NotifyFromFocus("bad");
  EXPECT_EQ(LastResult(), "471");
  NotifyFromFocus("oops");
  EXPECT_EQ(LastResult(), "500");
  FocusSends(Command(Id(), 500 + Id(), "<cAcc></cAcc>"));
  EXPECT_EQ(LastResult(), "402");
  ASSERT_TRUE(CvlCmcpSubscriptionUnsubscribe(s_));
  Settle();
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"notify r early", "notify r bad", "notify r oops",
                                                     "ended true"}))
      << "an unsubscribe answered with an error still ended with a reply";
}

TEST_F(CvlCmcpSubscriptionTest, ANotifyAfterTerminateIsAnsweredAndNotDelivered) {
  Create();
  ASSERT_TRUE(CvlCmcpSubscriptionSubscribe(s_));
  Settle();
  // Terminate is silent: unlike an unsubscribe, it brings the listener no ended call, and the list
  // of calls stays empty to the end.
  CvlCmcpSubscriptionTerminate(s_);
  // Still reachable through its id until the focus learns: handed in directly.
  EXPECT_EQ(InjectNotify(s_, "participant", "late"), 200);
  NotifyFromFocus("later");
  EXPECT_EQ(LastResult(), "404") << "the dialog left the table";
  EXPECT_TRUE(rec_.Calls().empty());
}

// Dialogs made, used and dropped on several threads while the loop
// delivers their answers and time-outs: nothing is left and nothing races.
TEST_F(CvlCmcpSubscriptionTest, DialogsComeAndGoWhileTheirRequestsAreAnswered) {
  // Requests whose sender id is divisible by 3 get no answer, so time-outs and replies occur side
  // by side.
  Answer([](const Received& r) { return r.sender % 3 == 0 ? std::string(kNoAnswer) : Ok(r, 0); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        CvlCmcpSubscriptionHandle* s = NewSubscription();
        ASSERT_NE(s, nullptr);
        CvlCmcpSubscriptionSubscribe(s);
        // Each ends by its unsubscribe, by Terminate, or both.
        const bool unsubscribed = (i + t) % 2 && CvlCmcpSubscriptionUnsubscribe(s);
        if (!unsubscribed || (i + t) % 3 == 0) CvlCmcpSubscriptionTerminate(s);
        // The test's reference goes while requests may still be open, so their answers can arrive
        // after the caller has let go.
        CvlReferenceCountRelease(s->refs);
      }
    });
  for (auto& t : threads) t.join();
  Settle();
  Advance(40000 * cmcptest::kMs);
  // The second jump is for requests that were sent while the first one ran; they need a full
  // time-out of their own.
  Advance(40000 * cmcptest::kMs);
  EXPECT_EQ(CvlCmcpSignalingStackDialogCount(&client_), 0u) << "every subscription reached its end";
}

TEST_F(CvlCmcpSubscriptionTest, AFailureNeverOvertakesANotifyBeingDelivered) {
  Answer([](const Received& r) { return r.kind == CVLCMCPCOMMANDBODY_subscribe ? kHold : Ok(r, 0); });
  Create();
  ASSERT_TRUE(CvlCmcpSubscriptionSubscribe(s_));
  Settle();
  std::mutex gate;
  std::condition_variable cv;
  bool inside = false, go = false;
  // Holds the notify inside the listener until go is set, which opens the window in which the
  // failure could overtake it.
  rec_.inNotify = [&] {
    std::unique_lock<std::mutex> lock(gate);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  std::thread notifier([&] {
    InjectNotify(s_, "participant", "blocked");
  });
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(cv.wait_for(lock, testsupport::kHangLimit, [&] { return inside; }));
  }
  // The 403 is processed while the listener is still busy. It must be queued and the loop must
  // return, or this call would wait for a flag that is set further down.
  Release([](const Received& r) { return Reply(r, 403, 0); });
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"notify r blocked"}) << "the failure waits";
  {
    std::lock_guard<std::mutex> lock(gate);
    go = true;
  }
  cv.notify_all();
  notifier.join();
  // Read right after the join of the notifier, so the waiting failure has to be delivered before
  // that thread's call returns. Its reason is 3, as for any 403.
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"notify r blocked", "failed 3"}));
}

}  // namespace
