// The focus side of memberships and subscriptions against the client
// membership, both on real CMCP and protocol stacks joined by SCIP session
// doubles; time-outs on the manual clock.

#include "conference/cmcp/CvlCmcpServerMember.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "conference/CmcpPairFixture.h"
#include "conference/CmcpRecorder.h"
#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpConferenceHandler.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpServerSubscriber.h"
#include "conference/cmcp/CvlCmcpSubscription.h"
#include "conference/media/CvlMediaType.h"
#include "conference/media/CvlShowParameters.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlStringVector.h"

namespace {

using cmcptest::Infos;
using cmcptest::PairFixture;
using cmcptest::Recorder;

const char kConference[] = "scip:conf@focus.invalid";

CvlUri Uri(const char* text) {
  CvlUri u;
  CvlUriParse(text, &u, nullptr);
  return u;
}

// The application's conference handler at the focus: every slot call is a
// line; what the slots answer is set per test. It keeps the last member it
// admitted, with a reference.
struct Conference {
  CvlCmcpConferenceHandler face{&kOps};
  std::mutex mutex;
  std::vector<std::string> lines;
  CvlCmcpServerMemberHandle* member = nullptr;
  std::function<bool(CvlCmcpServerMemberHandle*)> admit = [](CvlCmcpServerMemberHandle* m) {
    return CvlCmcpServerMemberAccept(m);
  };
  bool answer = true;  // what the show slots return
  std::vector<std::pair<std::string, std::string>> roster;  // uri, display text
  std::vector<std::string> selected;
  bool withMesh = false;

  static Conference* Of(CvlCmcpConferenceHandler* h) { return reinterpret_cast<Conference*>(h); }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex);
    return lines;
  }
  ~Conference() {
    if (member) CvlReferenceCountRelease(member->refs);
  }
  static std::string Params(const CvlShowParameters* p) {
    std::string out;
    if (p->presenceBits & CVL_SHOW_WINDOW_SIZE)
      out += " " + std::to_string(p->windowWidth) + "x" + std::to_string(p->windowHeight);
    if (p->presenceBits & CVL_SHOW_FRAMES_PER_SEC) out += " fps" + std::to_string(p->framesPerSec);
    return out;
  }
  static const CvlCmcpConferenceHandlerOps kOps;
};

const CvlCmcpConferenceHandlerOps Conference::kOps = {
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle* m, CvlSignalingSession* session, const char* conf,
       const char* meshId) {
      Conference* c = Of(h);
      c->Add(std::string("admit ") + conf + " " + (meshId ? meshId : "NULL") + (session ? " session" : " nosession"));
      if (c->member) CvlReferenceCountRelease(c->member->refs);
      CvlReferenceCountAdd(m->refs);
      c->member = m;
      return c->admit(m);
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t reason) {
      Of(h)->Add("terminated " + std::to_string(reason));
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t id, const CvlShowParameters* p) {
      Of(h)->Add("on " + std::to_string(id) + Params(p));
      return Of(h)->answer;
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, const CvlVector_CvlCmcpGenerationInfo* list) {
      std::string line = "generations";
      for (const CvlCmcpGenerationInfo* g = list->begin; g != list->end; ++g)
        line += " " + std::to_string(g->id) + (g->on ? ":on" : ":off") + Params(&g->params);
      Of(h)->Add(line);
      return Of(h)->answer;
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t n) { Of(h)->Add("audio " + std::to_string(n)); },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t id) {
      Of(h)->Add("auto " + std::to_string(id));
      return Of(h)->answer;
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t id) {
      Of(h)->Add("off " + std::to_string(id));
      return Of(h)->answer;
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t p) {
      Of(h)->Add("selfView " + std::to_string(p));
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, uint32_t p) {
      Of(h)->Add("dynamicView " + std::to_string(p));
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, CvlVector_CvlCmcpParticipantInfo* out) {
      Conference* c = Of(h);
      c->Add("initial roster");
      for (const auto& p : c->roster) {
        CvlCmcpParticipantInfo info;
        CvlCmcpParticipantInfoConstruct(&info, nullptr);
        CvlUriParse(p.first.c_str(), &info.participantUri, nullptr);
        CvlStringAssignCStr(&info.displayText, p.second.c_str());
        CvlMediaSource source;
        CvlMediaSourceConstruct(&source, CVL_MEDIA_TYPE_VIDEO, 11, nullptr);
        CvlStringAssignCStr(&source.name, "cam");
        CvlVector_CvlMediaSourcePushBack(&info.sources, &source);
        CvlMediaSourceDestruct(&source);
        CvlVector_CvlCmcpParticipantInfoPushBack(out, &info);
        CvlCmcpParticipantInfoDestruct(&info);
      }
      return true;
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, CvlVector_CvlUri* out) {
      Conference* c = Of(h);
      c->Add("initial selected");
      for (const std::string& s : c->selected) {
        CvlUri u = Uri(s.c_str());
        CvlVector_CvlUriPushBack(out, &u);
        CvlUriDestruct(&u);
      }
      return true;
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, CvlVector_CvlCmcpMeshEntry* out) {
      Conference* c = Of(h);
      c->Add("initial mesh");
      if (!c->withMesh) return false;
      CvlCmcpMeshEntry e;
      CvlCmcpMeshEntryConstruct(&e, nullptr);
      CvlStringAssignCStr(&e.id, "m1");
      CvlVector_CvlCmcpMeshEntryPushBack(out, &e);
      CvlCmcpMeshEntryDestruct(&e);
      return true;
    },
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, const char* src, const char* dst, const char* proto,
       const char* content) {
      Of(h)->Add(std::string("generic ") + (src ? src : "NULL") + " " + (dst ? dst : "NULL") + " " + proto + " " +
                 content);
    },
};

// The application's subscription handler: records, and answers result.
struct Subscriptions {
  CvlSignalingSubscriptionHandler face{&kOps};
  std::mutex mutex;
  std::vector<std::string> lines;
  int32_t result = 0;
  std::string sessionUri;  // as the subscriber offered it in the last subscribe

  static Subscriptions* Of(CvlSignalingSubscriptionHandler* h) { return reinterpret_cast<Subscriptions*>(h); }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex);
    return lines;
  }
  static const CvlSignalingSubscriptionHandlerOps kOps;
};

const CvlSignalingSubscriptionHandlerOps Subscriptions::kOps = {
    [](CvlSignalingSubscriptionHandler* h, CvlSignalingIncomingSubscription* s, const CvlUri* from, const char* pkg,
       const CvlVector_CvlString*) {
      CvlString uri;
      CvlStringConstruct(&uri, nullptr);
      CvlCmcpServerSubscriberGetSessionUri(s, &uri);
      Of(h)->sessionUri = CvlStringCStr(&uri);
      CvlStringDestruct(&uri);
      Of(h)->Add("subscribed " + cmcptest::UriText(from) + " " + pkg);
      return Of(h)->result;
    },
    [](CvlSignalingSubscriptionHandler* h, CvlSignalingIncomingSubscription*, const CvlUri*, const char* pkg,
       const CvlVector_CvlString*) { Of(h)->Add(std::string("ended ") + pkg); },
};

// A command handed to a focus-side dialog as the stack routes it; the
// reply's result.
int32_t Inject(CvlCmcpDialog* dialog, const char* from, const std::string& commandXml) {
  const std::string text = "<commands version=\"5\"><from>" + std::string(from) + "</from>" + commandXml + "</commands>";
  CvlCmcpCommands* doc = CvlCmcpCommandsParse(text.c_str(), text.size(), CvlAllocatorDefault());
  EXPECT_NE(doc, nullptr) << text;
  if (doc == nullptr) return -1;
  CvlCmcpReply reply;
  CvlCmcpReplyConstruct(&reply, CvlProtocolHeaderInfoGetDialogId(CvlCmcpCommandGetHeader(doc->command.begin)), 200,
                        nullptr);
  dialog->handler->processCommand(dialog, CvlCmcpCommandsGetFromCStr(doc), doc->command.begin, &reply);
  const int32_t result = *CvlCmcpReplyGetResult(&reply);
  CvlCmcpReplyDestruct(&reply);
  CvlCmcpCommandsDelete(doc);
  return result;
}
std::string Command(const std::string& body) {
  return "<command><dialogId><local>9</local><remote>1</remote></dialogId>" + body + "</command>";
}

class CvlCmcpServerMemberTest : public PairFixture {
 protected:
  void SetUp() override {
    PairFixture::SetUp();
    if (HasFatalFailure()) return;
    CvlCmcpSignalingStackSetConferenceHandler(focus(), &conference_.face, nullptr);
    CvlCmcpSignalingStackSetSubscriptionHandler(focus(), &subscriptions_.face, nullptr);
  }
  void TearDown() override {
    Settle();
    if (m_) CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    if (conference_.member) CvlReferenceCountRelease(conference_.member->refs);
    conference_.member = nullptr;
    PairFixture::TearDown();
  }

  void Create(const char* meshId = nullptr) {
    m_ = CvlCmcpSignalingStackCreateMembership(client(), kConference, &session_[kClient].face, &rec_.face, meshId);
    ASSERT_NE(m_, nullptr);
  }
  // The client joins; the focus's handler admits as set.
  void Join(const char* meshId = nullptr) {
    Create(meshId);
    ASSERT_TRUE(CvlCmcpMembershipJoin(m_));
    Settle();
  }
  CvlCmcpServerMemberHandle* Member() { return conference_.member; }
  uint32_t MemberState() { return CvlCmcpServerMemberGetState(Member()); }
  CvlCmcpDialog* MemberDialog() { return CvlCmcpServerMemberGetDialog(Member()); }

  Recorder rec_;
  Conference conference_;
  Subscriptions subscriptions_;
  CvlCmcpMembershipHandle* m_ = nullptr;
};

TEST_F(CvlCmcpServerMemberTest, AParticipantJoinsFollowsTheConferenceAndLeavesCleanly) {
  conference_.roster = {{"scip:ann@a.invalid", "Ann"}, {"scip:bob@b.invalid", "Bob"}};
  conference_.selected = {"scip:bob@b.invalid"};
  conference_.withMesh = true;
  Join("m7");
  ASSERT_NE(Member(), nullptr);
  EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_JOINED);
  EXPECT_STREQ(CvlCmcpServerMemberGetMeshId(Member()), "m7");
  EXPECT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_JOINED);
  EXPECT_EQ(conference_.Lines(),
            (std::vector<std::string>{"admit scip:conf@focus.invalid m7 session", "initial roster", "initial selected",
                                      "initial mesh"}));
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{
                               "join 0",
                               "roster [scip:ann@a.invalid Ann #11:" + std::to_string(CVL_MEDIA_TYPE_VIDEO) +
                                   ":cam,scip:bob@b.invalid Bob #11:" + std::to_string(CVL_MEDIA_TYPE_VIDEO) + ":cam]",
                               "selected [scip:bob@b.invalid]",
                               "mesh [m1]",
                           }));
  // Changes reach the client's slots in the order they were sent.
  CvlVector_CvlCmcpParticipantInfo none;
  CvlVector_CvlCmcpParticipantInfoConstruct(&none, nullptr);
  CvlVector_CvlUri left;
  CvlVector_CvlUriConstruct(&left, nullptr);
  CvlUri ann = Uri("scip:ann@a.invalid");
  CvlVector_CvlUriPushBack(&left, &ann);
  EXPECT_TRUE(NotifyRosterChange(Member(), &none, nullptr, &left));
  CvlVector_CvlUri picked;
  CvlVector_CvlUriConstruct(&picked, nullptr);
  EXPECT_TRUE(NotifySelectedParticipants(Member(), &picked));
  CvlVector_CvlString gone;
  CvlVector_CvlStringConstruct(&gone, nullptr);
  CvlString m1;
  CvlStringConstructCStr(&m1, "m1", nullptr);
  CvlVector_CvlStringPushBack(&gone, &m1);
  EXPECT_TRUE(NotifyConferenceFoci(Member(), nullptr, nullptr, &gone));
  EXPECT_TRUE(CvlCmcpServerMemberSendGenericData(Member(), "a", nullptr, "X-P", "hello"));
  EXPECT_TRUE(CvlCmcpMembershipSendGenericCommand(m_, nullptr, "b", "X-Q", "there"));
  Settle();
  const std::vector<std::string> events = rec_.Events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"changed [] [] [scip:ann@a.invalid]", "selected []", "meshChanged [] [] [m1]",
                                      "generic a NULL X-P hello"}));
  EXPECT_EQ(conference_.Lines().back(), "generic NULL b X-Q there");
  // The participant asks for sources through the client's own operations.
  CvlShowParameters params{};
  params.presenceBits = CVL_SHOW_WINDOW_SIZE;
  params.windowWidth = 640;
  params.windowHeight = 360;
  EXPECT_TRUE(CvlCmcpMembershipShowSourceOn(m_, 7, &params));
  EXPECT_TRUE(CvlCmcpMembershipShowSourceAuto(m_, 8));
  EXPECT_TRUE(CvlCmcpMembershipShowSourceOff(m_, 9));
  EXPECT_TRUE(CvlCmcpMembershipShowSelected(m_, 3));
  const uint32_t ids[] = {2};
  EXPECT_TRUE(CvlCmcpMembershipSetDynamicView(m_, ids, nullptr, true, &params, 1, false));
  EXPECT_TRUE(CvlCmcpMembershipSetSelfViewPolicy(m_, 2));
  EXPECT_TRUE(CvlCmcpMembershipSetDynamicViewPolicy(m_, true));
  Settle();
  const std::vector<std::string> lines = conference_.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
            (std::vector<std::string>{"on 7 640x360", "auto 8", "off 9", "audio 3", "generations 2:on 640x360",
                                      "selfView 2", "dynamicView 1"}));
  EXPECT_FALSE(log_.Contains("Response", norv::log::ERROR)) << log_.Dump();
  ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
  Settle();
  EXPECT_EQ(rec_.Events().back(), "left clean");
  EXPECT_EQ(conference_.Lines().back(), "terminated 3");
  EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
  EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u) << "the member and its subscriptions are gone";
  EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(focus(), cmcptest::PairFixture::kUris[kClient], kConference),
            nullptr);
  CvlStringDestruct(&m1);
  CvlVector_CvlStringDestruct(&gone);
  CvlVector_CvlUriDestruct(&picked);
  CvlUriDestruct(&ann);
  CvlVector_CvlUriDestruct(&left);
  CvlVector_CvlCmcpParticipantInfoDestruct(&none);
}

TEST_F(CvlCmcpServerMemberTest, EachWayOfAdmittingEndsAsTheHandlerDecided) {
  struct Case {
    const char* what;
    std::function<bool(CvlCmcpServerMemberHandle*)> admit;
    uint32_t memberState;
    std::vector<std::string> client;  // the client's events
    const char* reply;                // the focus's answer to the join, in the client's log
    bool terminatedCalled;
  };
  const std::vector<Case> cases = {
      {"accept inside admit", [](CvlCmcpServerMemberHandle* m) { return CvlCmcpServerMemberAccept(m); },
       CVL_CMCPSERVERMEMBERSTATE_JOINED, {"join 0"}, "OK", false},
      {"admit only", [](CvlCmcpServerMemberHandle*) { return true; }, CVL_CMCPSERVERMEMBERSTATE_WAITACCEPT, {}, "OK",
       false},
      {"refused", [](CvlCmcpServerMemberHandle*) { return false; }, CVL_CMCPSERVERMEMBERSTATE_TERMINATED, {"join 3"},
       "Permission denied", false},
      {"reject inside admit", [](CvlCmcpServerMemberHandle* m) { return !CvlCmcpServerMemberReject(m); },
       CVL_CMCPSERVERMEMBERSTATE_TERMINATED, {"join 6"}, "Dialog terminating", false},
      {"stop inside admit", [](CvlCmcpServerMemberHandle* m) { return CvlCmcpServerMemberStop(m); },
       CVL_CMCPSERVERMEMBERSTATE_TERMINATED, {"join 6"}, "Dialog terminating", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    conference_.admit = c.admit;
    Join();
    ASSERT_NE(Member(), nullptr);
    EXPECT_EQ(MemberState(), c.memberState);
    std::vector<std::string> joins;
    for (const std::string& e : rec_.Events())
      if (e.rfind("join", 0) == 0) joins.push_back(e);
    EXPECT_EQ(joins, c.client);
    EXPECT_TRUE(log_.Contains(std::string("<--- Response ") ) && log_.Contains(std::string("<conferenceJoin>: ") + c.reply))
        << log_.Dump();
    const std::vector<std::string> lines = conference_.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "terminated 5"), c.terminatedCalled ? 1 : 0);
    if (c.memberState == CVL_CMCPSERVERMEMBERSTATE_TERMINATED)
      EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u) << "a refused member leaves no table entry";
    CvlCmcpMembershipTerminate(m_);
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    if (CvlCmcpServerMemberGetState(Member()) != CVL_CMCPSERVERMEMBERSTATE_TERMINATED)
      CvlCmcpServerMemberStop(Member());
    Settle();
    rec_.events.clear();
    conference_.lines.clear();
  }
}
TEST_F(CvlCmcpServerMemberTest, AWaitingMemberIsAcceptedOrRejectedLater) {
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept" : "reject");
    conference_.admit = [](CvlCmcpServerMemberHandle*) { return true; };
    Join();
    ASSERT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_WAITACCEPT);
    ASSERT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING);
    EXPECT_TRUE(accept ? CvlCmcpServerMemberAccept(Member()) : CvlCmcpServerMemberReject(Member()));
    Settle();
    EXPECT_EQ(rec_.Events().at(0), accept ? "join 0" : "join 3");
    EXPECT_EQ(MemberState(), accept ? CVL_CMCPSERVERMEMBERSTATE_JOINED : CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
    EXPECT_FALSE(CvlCmcpServerMemberAccept(Member())) << "a second accept finds no fitting state";
    EXPECT_FALSE(CvlCmcpServerMemberReject(Member()));
    const std::vector<std::string> lines = conference_.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("terminated", 0) == 0; }),
              0) << "neither ends the member through the handler";
    if (accept) {
      ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
      Settle();
      EXPECT_EQ(rec_.Events().back(), "left clean");
    }
    EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u);
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    rec_.events.clear();
    conference_.lines.clear();
  }
}

TEST_F(CvlCmcpServerMemberTest, AnAcceptThatFailsEndsTheMemberWithItsReason) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // before the accept is sent
    uint32_t reason;
  };
  const std::vector<Case> cases = {
      {"no response", [this] { deaf_[kClient] = true; }, 1},
      {"the participant has gone: 404",
       [this] { CvlCmcpMembershipTerminate(m_); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conference_.admit = [](CvlCmcpServerMemberHandle*) { return true; };
    Join();
    c.meanwhile();
    ASSERT_TRUE(CvlCmcpServerMemberAccept(Member()));
    Settle();
    Advance(40000 * cmcptest::kMs);  // past any transaction's time-out
    EXPECT_EQ(conference_.Lines().back(), "terminated " + std::to_string(c.reason));
    EXPECT_TRUE(log_.Contains("On AcceptAck reason is " + std::to_string(c.reason))) << log_.Dump();
    EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
    EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(focus(), kUris[kClient], kConference), nullptr);
    deaf_[kClient] = false;
    CvlCmcpMembershipTerminate(m_);
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    Settle();
    conference_.lines.clear();
  }
}

TEST_F(CvlCmcpServerMemberTest, TheParticipantsCommandsAreAnsweredByStateAndHandler) {
  conference_.admit = [](CvlCmcpServerMemberHandle*) { return true; };
  Join();
  const char* from = kUris[kClient];
  const std::string show = Command("<cShow><sid>4</sid><state>on</state></cShow>");
  const std::string generic = Command("<genc protocol=\"X\"><cnt>c</cnt></genc>");
  const std::string selected = Command("<cShowSel><vid><gen id=\"0\" state=\"on\"></gen></vid></cShowSel>");
  for (const std::string& command : {show, generic, selected})
    EXPECT_EQ(Inject(MemberDialog(), from, command), 404) << "waiting for the accept: " << command;
  EXPECT_EQ(conference_.Lines().size(), 1u) << "only the admission reached the handler";
  ASSERT_TRUE(CvlCmcpServerMemberAccept(Member()));
  Settle();
  struct Case {
    std::string command;
    bool answer;
    int32_t result;
    const char* line;
  };
  const std::vector<Case> cases = {
      {show, true, 200, "on 4"},
      {show, false, 500, "on 4"},
      {Command("<cShow><sid>4</sid><state>sideways</state></cShow>"), true, 402, nullptr},
      {Command("<cShow><sid>5</sid><state>off</state></cShow>"), false, 500, "off 5"},
      {selected, false, 500, "generations 0:on"},
      {Command("<cShowSel><vid policy=\"7\"></vid></cShowSel>"), true, 200, "selfView 0"},
      {Command("<cShowSel><vid dynamicViewPolicy=\"5\"></vid></cShowSel>"), true, 200, "dynamicView 1"},
      {Command("<cAcc></cAcc>"), true, 402, nullptr},
      {Command("<cLeave><c>scip:other@focus.invalid</c></cLeave>"), true, 460, nullptr},
      {Command("<cJoin><c>scip:conf@focus.invalid</c></cJoin>"), true, 407, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    conference_.lines.clear();
    conference_.answer = c.answer;
    EXPECT_EQ(Inject(MemberDialog(), from, c.command), c.result);
    EXPECT_EQ(conference_.Lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_JOINED);
  }
  // After the focus's own leave, the participant's leave still ends it.
  ASSERT_TRUE(CvlCmcpServerMemberLeave(Member()));
  EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_LEAVING);
  EXPECT_FALSE(CvlCmcpServerMemberSendGenericData(Member(), nullptr, nullptr, "X", "late"));
  EXPECT_TRUE(log_.Contains("Could not send data <late> - server member not in joined state", norv::log::ERROR));
  conference_.lines.clear();
  EXPECT_EQ(Inject(MemberDialog(), from, Command("<cLeave><c>scip:conf@focus.invalid</c></cLeave>")), 200);
  EXPECT_EQ(conference_.Lines(), std::vector<std::string>{"terminated 3"});
  EXPECT_EQ(Inject(MemberDialog(), from, Command("<cLeave><c>scip:conf@focus.invalid</c></cLeave>")), 404);
  EXPECT_EQ(conference_.Lines().size(), 1u) << "the handler hears the end once";
}

TEST_F(CvlCmcpServerMemberTest, AJoinWhoseHandlerWentAwayLeavesNothingBehind) {
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(focus()), kUris[kClient],
                                                              &session_[kFocus].face);
  ASSERT_NE(remote, nullptr);
  CvlCmcpServerMemberHandle* member = CvlCmcpSignalingStackCreateServerMember(focus(), remote, kConference);
  CvlRemoteEntityRemoveReference(remote);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 1u);
  CvlCmcpSignalingStackSetConferenceHandler(focus(), nullptr, nullptr);
  EXPECT_EQ(Inject(CvlCmcpServerMemberGetDialog(member), kUris[kClient],
                   Command("<cJoin><c>scip:conf@focus.invalid</c></cJoin>")),
            501);
  EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u);
  EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(focus(), kUris[kClient], kConference), nullptr);
  EXPECT_EQ(CvlCmcpServerMemberGetState(member), CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
  CvlReferenceCountRelease(member->refs);
}

TEST_F(CvlCmcpServerMemberTest, AMemberThatCannotBeListedIsNotCreatedAndLeavesNothingListed) {
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(focus()), kUris[kClient],
                                                              &session_[kFocus].face);
  ASSERT_NE(remote, nullptr);
  const size_t before = CvlTestAllocatorLiveBytes(alloc_);
  bool failedOnce = false;
  for (long k = 1; k < 200; ++k) {
    CvlTestAllocatorFailAt(alloc_, k);
    CvlCmcpServerMemberHandle* member = CvlCmcpSignalingStackCreateServerMember(focus(), remote, kConference);
    const bool failed = CvlTestAllocatorFailures(alloc_) > 0;
    CvlTestAllocatorNoFailure(alloc_);
    if (member == nullptr) {
      failedOnce = true;
      EXPECT_TRUE(failed);
      EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u) << "allocation " << k;
      EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(focus(), kUris[kClient], kConference), nullptr);
      EXPECT_EQ(CvlTestAllocatorLiveBytes(alloc_), before) << "allocation " << k;
      continue;
    }
    EXPECT_NE(CvlCmcpSignalingStackFindParticipant(focus(), kUris[kClient], kConference), nullptr);
    CvlReferenceCountRelease(CvlCmcpServerMemberGetDialog(member)->refs);  // the lookup's
    CvlCmcpServerMemberStop(member);
    CvlReferenceCountRelease(member->refs);
    if (!failed) break;
  }
  EXPECT_TRUE(failedOnce);
  CvlRemoteEntityRemoveReference(remote);
}

}  // namespace
