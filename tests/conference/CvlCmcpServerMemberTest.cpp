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
using cmcptest::LineLog;
using cmcptest::PairFixture;
using cmcptest::Recorder;
using cmcptest::SubscriptionRecorder;

// Drives focus-side server members and server subscribers through complete joins, subscriptions,
// notifications and leaves, and checks both ends at once. Conference and Subscriptions stand in
// for the focus application and turn its slot calls into text lines, while Recorder and
// SubscriptionRecorder do the same at the client. Most tests call Join, let Settle run the
// exchanged traffic to its end, and then compare the two sets of lines. Inject takes a shorter
// path and hands a parsed command straight to a focus dialog to read its result code. Handles
// carry reference counts, so a test must give back what it holds before the stacks are torn down.
const char kConference[] = "scip:conf@focus.invalid";

// The caller owns the returned value and has to pass it to CvlUriDestruct, as the loops and test
// ends below do. The parse result is not looked at, so the helper is meant for literals known to
// be well formed.
CvlUri Uri(const char* text) {
  CvlUri u;
  CvlUriParse(text, &u, nullptr);
  return u;
}

// The application's conference handler at the focus: every slot call is a
// line; what the slots answer is set per test. It keeps the last member it
// admitted, with a reference.
struct Conference : LineLog {
  struct Face {
    CvlCmcpConferenceHandler base;  // first: the handler's address is the face's
    Conference* self;
  } face{{&kOps}, this};
  // Holds one reference, replaced at the next admission and given back by TearDown or by the
  // destructor. It is null until a first join has reached the handler.
  CvlCmcpServerMemberHandle* member = nullptr;
  // By default a member is accepted while the admit slot is still running, so a plain Join ends
  // with both sides joined. Tests that need a waiting, refused or stopped member replace this
  // function before they join.
  std::function<bool(CvlCmcpServerMemberHandle*)> admit = [](CvlCmcpServerMemberHandle* m) {
    return CvlCmcpServerMemberAccept(m);
  };
  bool answer = true;  // what the show slots return
  std::vector<std::pair<std::string, std::string>> roster;  // uri, display text
  std::vector<std::string> selected;
  bool withMesh = false;

  // The cast is valid because base is the first field of Face, which makes the two addresses
  // equal; self then leads back to the recorder. Putting a field before base would break every
  // slot.
  static Conference* Of(CvlCmcpConferenceHandler* h) { return reinterpret_cast<Face*>(h)->self; }
  ~Conference() {
    if (member) CvlReferenceCountRelease(member->refs);
  }
  // Writes just the values whose presence bit is set, each with its own leading blank. A width of
  // 640 and a height of 360 turn "on 7" into "on 7 640x360", while a request without parameters
  // stays "on 4" with no trailing blank.
  static std::string Params(const CvlShowParameters* p) {
    std::string out;
    if (p->presenceBits & CVL_SHOW_WINDOW_SIZE)
      out += " " + std::to_string(p->windowWidth) + "x" + std::to_string(p->windowHeight);
    if (p->presenceBits & CVL_SHOW_FRAMES_PER_SEC) out += " fps" + std::to_string(p->framesPerSec);
    return out;
  }
  static const CvlCmcpConferenceHandlerOps kOps;
};

// The entries are matched to the slots by position, so their order has to follow the declaration
// of the ops struct. The lambdas capture nothing, as they must convert to plain function pointers,
// and therefore reach their state through the handler argument.
const CvlCmcpConferenceHandlerOps Conference::kOps = {
    [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle* m, CvlSignalingSession* session, const char* conf,
       const char* meshId) {
      Conference* c = Of(h);
      c->Add(std::string("admit ") + conf + " " + (meshId ? meshId : "NULL") + (session ? " session" : " nosession"));
      // The reference to the previous member goes and one to the new member is taken before admit
      // decides. Thus a member that is refused or stopped inside admit can still be asked for its
      // state afterwards. A test that needs the previous member beyond this point must hold its
      // own reference.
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
      // One line covers the whole list, in list order: a single generation 2 switched on at
      // 640x360 gives "generations 2:on 640x360".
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
      // The line is recorded before this answer, so a test can see that the mesh was asked for
      // even when there is none. The client then gets no mesh event at all, unlike an empty
      // selection, which does arrive as "selected []".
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
      // Source and destination may be null and are written as NULL. Protocol and content are
      // appended as they come and therefore must not be null.
      Of(h)->Add(std::string("generic ") + (src ? src : "NULL") + " " + (dst ? dst : "NULL") + " " + proto + " " +
                 content);
    },
};

// The application's subscription handler: records, and answers result.
struct Subscriptions : LineLog {
  struct Face {
    CvlSignalingSubscriptionHandler base;  // first: the handler's address is the face's
    Subscriptions* self;
  } face{{&kOps}, this};
  // Zero lets the subscription go ahead. Other values refuse it, and the number decides which
  // failure the client sees: 1 becomes "failed 3" and 2 becomes "failed 4".
  int32_t result = 0;
  std::string sessionUri;  // as the subscriber offered it in the last subscribe

  static Subscriptions* Of(CvlSignalingSubscriptionHandler* h) { return reinterpret_cast<Face*>(h)->self; }
  static const CvlSignalingSubscriptionHandlerOps kOps;
};

// Matched by position like the conference slots. The session URI is read inside the subscribe
// call, while the subscription is at hand, and kept as text so that a test can compare it after
// the subscription has ended.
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
  // The sender and the command body go into the XML as they are, without escaping, so callers pass
  // text that is already valid markup. A document that does not parse fails the test and yields
  // -1, which matches none of the expected codes.
  const std::string text = "<commands version=\"5\"><from>" + std::string(from) + "</from>" + commandXml + "</commands>";
  CvlCmcpCommands* doc = CvlCmcpCommandsParse(text.c_str(), text.size(), CvlAllocatorDefault());
  EXPECT_NE(doc, nullptr) << text;
  if (doc == nullptr) return -1;
  CvlCmcpReply reply;
  // The reply starts out as 200 and takes its dialog id from the command. A result of 200
  // therefore also covers a handler that left the reply alone, and tests pair it with the recorded
  // line to show that the command took effect.
  CvlCmcpReplyConstruct(&reply, CvlProtocolHeaderInfoGetDialogId(CvlCmcpCommandGetHeader(doc->command.begin)), 200,
                        nullptr);
  // Calls the dialog's handler directly and passes just the first command of the document. The
  // result can be read as soon as the call returns, with no Settle in between, but it must be
  // copied out before the reply is destroyed.
  dialog->handler->processCommand(dialog, CvlCmcpCommandsGetFromCStr(doc), doc->command.begin, &reply);
  const int32_t result = *CvlCmcpReplyGetResult(&reply);
  CvlCmcpReplyDestruct(&reply);
  CvlCmcpCommandsDelete(doc);
  return result;
}
// The dialog ids are fixed because Inject names the receiving dialog itself, so these numbers do
// not select it.
std::string Command(const std::string& body) {
  return "<command><dialogId><local>9</local><remote>1</remote></dialogId>" + body + "</command>";
}

class CvlCmcpServerMemberTest : public PairFixture {
 protected:
  void SetUp() override {
    PairFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // next lines would use a focus stack that may not exist.
    if (HasFatalFailure()) return;
    CvlCmcpSignalingStackSetConferenceHandler(focus(), &conference_.face.base, nullptr);
    CvlCmcpSignalingStackSetSubscriptionHandler(focus(), &subscriptions_.face.base, nullptr);
  }
  void TearDown() override {
    // Outstanding traffic is run off first, since it may still call into the recorders and handles
    // released below.
    Settle();
    if (m_) CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    // This reference has to go before the base fixture takes the stacks down; the Conference
    // destructor would run later than that. Clearing the pointer keeps the destructor from
    // releasing it a second time.
    if (conference_.member) CvlReferenceCountRelease(conference_.member->refs);
    conference_.member = nullptr;
    PairFixture::TearDown();
  }

  // Overwrites m_ without releasing an earlier membership, so a test that joins repeatedly must
  // release the old one first. The client's session and rec_ are wired in here, which is why
  // events of successive memberships land in the same recorder.
  void Create(const char* meshId = nullptr) {
    m_ = CvlCmcpSignalingStackCreateMembership(client(), kConference, &session_[kClient].face, &rec_.face, meshId);
    ASSERT_NE(m_, nullptr);
  }
  // The client joins; the focus's handler admits as set.
  void Join(const char* meshId = nullptr) {
    // The assertions here and in Create leave only the helper they stand in, not the calling test.
    // Tests therefore check the member or its state again before they rely on it.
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
  // The join alone makes the focus ask for the three initial contents, because the client
  // subscribes to roster, selection and mesh once it is in. The mesh id given here has to come out
  // unchanged at the admit slot and at the member.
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
  // The list is empty on purpose: clearing Bob's selection is a change of its own and must be
  // sent, not dropped as nothing to tell.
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
  // Four events came with the join and four from the calls above. The size is asserted first
  // because stepping four places into a shorter vector would be undefined behaviour.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"changed [] [] [scip:ann@a.invalid]", "selected []", "meshChanged [] [] [m1]",
                                      "generic a NULL X-P hello"}));
  EXPECT_EQ(conference_.Lines().back(), "generic NULL b X-Q there");
  // The participant asks for sources through the client's own operations.
  CvlShowParameters params{};
  // Only the window size is marked as present, so no frame rate may show up in the lines that the
  // focus records.
  params.presenceBits = CVL_SHOW_WINDOW_SIZE;
  params.windowWidth = 640;
  params.windowHeight = 360;
  EXPECT_TRUE(CvlCmcpMembershipShowSourceOn(m_, 7, &params));
  EXPECT_TRUE(CvlCmcpMembershipShowSourceAuto(m_, 8));
  EXPECT_TRUE(CvlCmcpMembershipShowSourceOff(m_, 9));
  EXPECT_TRUE(CvlCmcpMembershipShowSelected(m_, 3));
  const uint32_t ids[] = {2};
  // One generation id with one parameter set must arrive as a list of one entry. The two policy
  // calls that follow come out as plain numbers, with true turning into 1.
  EXPECT_TRUE(CvlCmcpMembershipSetDynamicView(m_, ids, nullptr, true, &params, 1, false));
  EXPECT_TRUE(CvlCmcpMembershipSetSelfViewPolicy(m_, 2));
  EXPECT_TRUE(CvlCmcpMembershipSetDynamicViewPolicy(m_, true));
  Settle();
  const std::vector<std::string> lines = conference_.Lines();
  // The seven client operations above give seven lines, one each and in call order. The four lines
  // of the join and the generic one stand before them and are cut off here.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
            (std::vector<std::string>{"on 7 640x360", "auto 8", "off 9", "audio 3", "generations 2:on 640x360",
                                      "selfView 2", "dynamicView 1"}));
  EXPECT_FALSE(log_.Contains("Response", norv::log::ERROR)) << log_.Dump();
  ASSERT_TRUE(CvlCmcpMembershipLeave(m_));
  Settle();
  EXPECT_EQ(rec_.Events().back(), "left clean");
  // A leave by the participant is reported to the handler with reason 3. The member's state can
  // still be read afterwards because the recorder holds a reference, although the stack no longer
  // lists the dialog.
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

// A generic command carries whatever its protocol needs (a shared document, a
// list of many participants): more than one text of a document may hold.
TEST_F(CvlCmcpServerMemberTest, GenericCommandsLargerThanOneTextArriveWholeBothWays) {
  // Here the accept is sent after the admit slot has returned, so this test also covers sending
  // generic data on a membership that was accepted late.
  conference_.admit = [](CvlCmcpServerMemberHandle*) { return true; };
  Join();
  ASSERT_TRUE(CvlCmcpServerMemberAccept(Member()));
  Settle();
  std::string big;
  // Items are 26 to 29 bytes long depending on their number, so the loop stops after 1418 of them
  // with 40012 bytes. The numbers make a lost or swapped piece visible, and the entity shows
  // whether the content comes back exactly as written, neither unescaped nor escaped twice.
  for (int i = 0; big.size() < 40000; ++i) big += "<item n=\"" + std::to_string(i) + "\">a&amp;b</item>";
  EXPECT_TRUE(CvlCmcpMembershipSendGenericCommand(m_, nullptr, "b", "X-Q", big.c_str()));
  EXPECT_TRUE(CvlCmcpServerMemberSendGenericData(Member(), "a", nullptr, "X-P", big.c_str()));
  Settle();
  // The check for emptiness must come before back(), which is undefined on an empty vector.
  ASSERT_FALSE(conference_.Lines().empty());
  EXPECT_EQ(conference_.Lines().back(), "generic NULL b X-Q " + big);
  ASSERT_FALSE(rec_.Events().empty());
  EXPECT_EQ(rec_.Events().back(), "generic a NULL X-P " + big);
  EXPECT_FALSE(log_.Contains("Maximum content length exceeded", norv::log::ERROR));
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
  // What admit returns and what it did to the member both count. A plain false gives the client
  // "join 3", while a reject or a stop made inside the slot gives "join 6". Stop returns its own
  // result, so the slot may answer true for a member that has already ended, and it is the one
  // case where the handler also hears "terminated 5".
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
    // Clearing the log ties the reply searched for below to the present case; two of the cases
    // expect the same "OK" and two the same "Dialog terminating".
    log_.Clear();
    conference_.admit = c.admit;
    Join();
    ASSERT_NE(Member(), nullptr);
    EXPECT_EQ(MemberState(), c.memberState);
    std::vector<std::string> joins;
    // Other events are filtered out because an accepted client also subscribes and then records
    // "selected []", which says nothing about the admission.
    for (const std::string& e : rec_.Events())
      if (e.rfind("join", 0) == 0) joins.push_back(e);
    EXPECT_EQ(joins, c.client);
    EXPECT_TRUE(log_.Contains(std::string("<--- Response ") ) && log_.Contains(std::string("<conferenceJoin>: ") + c.reply))
        << log_.Dump();
    const std::vector<std::string> lines = conference_.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "terminated 5"), c.terminatedCalled ? 1 : 0);
    if (c.memberState == CVL_CMCPSERVERMEMBERSTATE_TERMINATED) {
      EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u) << "a refused member leaves no table entry";
    }
    // The case cleans up both ends itself. The membership is released and cleared so that the next
    // Join does not overwrite a held handle, and a member still waiting or joined is stopped so
    // that the next case starts with no dialog at the focus.
    CvlCmcpMembershipTerminate(m_);
    CvlReferenceCountRelease(m_->refs);
    m_ = nullptr;
    if (CvlCmcpServerMemberGetState(Member()) != CVL_CMCPSERVERMEMBERSTATE_TERMINATED)
      CvlCmcpServerMemberStop(Member());
    Settle();
    // The recorders are emptied after Settle, not before it, so that lines caused by the cleanup
    // do not count towards the next case.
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
    // The client has its "OK" to the join by now but no decision yet, so it is still authorizing
    // while the member waits for the accept.
    ASSERT_EQ(CvlCmcpMembershipGetState(m_), CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING);
    EXPECT_TRUE(accept ? CvlCmcpServerMemberAccept(Member()) : CvlCmcpServerMemberReject(Member()));
    Settle();
    // A reject that comes after the admission reaches the client as "join 3", whereas one made
    // inside the admit slot gave "join 6" above.
    EXPECT_EQ(rec_.Events().at(0), accept ? "join 0" : "join 3");
    EXPECT_EQ(MemberState(), accept ? CVL_CMCPSERVERMEMBERSTATE_JOINED : CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
    // Both calls need a waiting member. After the first decision they return false whether the
    // member is joined or terminated, so a decision cannot be taken twice.
    EXPECT_FALSE(CvlCmcpServerMemberAccept(Member())) << "a second accept finds no fitting state";
    EXPECT_FALSE(CvlCmcpServerMemberReject(Member()));
    // The lines are taken before the leave below, which ends the joined member through the handler
    // and would add a "terminated" line.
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

// Removed by the focus, the participant joins again over the same session
// while its first member, left LEAVING, is still listed: the new join's
// subscriptions belong to the new member.
TEST_F(CvlCmcpServerMemberTest, AParticipantThatJoinsAgainIsServedByItsNewMember) {
  conference_.roster = {{"scip:ann@a.invalid", "Ann"}};
  Join();
  CvlCmcpServerMemberHandle* first = Member();
  // The recorder drops its reference to this member when the second join is admitted, so the test
  // needs one of its own to look at it later.
  CvlReferenceCountAdd(first->refs);
  ASSERT_TRUE(CvlCmcpServerMemberLeave(first));
  Settle();
  EXPECT_EQ(rec_.Events().back(), "removed 2");
  ASSERT_EQ(CvlCmcpServerMemberGetState(first), CVL_CMCPSERVERMEMBERSTATE_LEAVING);

  // A recorder of its own keeps the second membership's events apart from the "removed 2" of the
  // first. It has to outlive m2, which is released before the end of the test.
  Recorder again;
  CvlCmcpMembershipHandle* m2 = CvlCmcpSignalingStackCreateMembership(
      client(), kConference, &session_[kClient].face, &again.face, nullptr);
  ASSERT_NE(m2, nullptr);
  ASSERT_TRUE(CvlCmcpMembershipJoin(m2));
  Settle();
  CvlCmcpServerMemberHandle* second = Member();
  ASSERT_NE(second, first);
  EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_JOINED);
  CvlVector_CvlCmcpParticipantInfo roster;
  CvlVector_CvlCmcpParticipantInfoConstruct(&roster, nullptr);
  CvlCmcpParticipantInfo bob;
  CvlCmcpParticipantInfoConstruct(&bob, nullptr);
  CvlUriParse("scip:bob@b.invalid", &bob.participantUri, nullptr);
  CvlStringAssignCStr(&bob.displayText, "Bob");
  CvlVector_CvlCmcpParticipantInfoPushBack(&roster, &bob);
  // Both members stand for the same participant, conference and session, so this call tells
  // whether the subscriptions were attached to the right one. The old member has to answer false,
  // and the client must see Bob's roster once.
  EXPECT_TRUE(NotifyRoster(second, &roster)) << "the new member has the new join's subscription";
  EXPECT_FALSE(NotifyRoster(first, &roster));
  Settle();
  EXPECT_EQ(
      again.Events(),
      (std::vector<std::string>{
          "join 0", "roster [scip:ann@a.invalid Ann #11:" + std::to_string(CVL_MEDIA_TYPE_VIDEO) + ":cam]",
          "selected []", "roster [scip:bob@b.invalid Bob]"}));
  CvlCmcpParticipantInfoDestruct(&bob);
  CvlVector_CvlCmcpParticipantInfoDestruct(&roster);
  ASSERT_TRUE(CvlCmcpMembershipLeave(m2));
  Settle();
  EXPECT_EQ(again.Events().back(), "left clean");
  EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
  // The first member is still LEAVING because nothing has answered its leave, so the test ends it
  // itself before giving back its own reference. m2 also needs an explicit release, since TearDown
  // knows only about m_.
  EXPECT_TRUE(CvlCmcpServerMemberStop(first));
  CvlReferenceCountRelease(first->refs);
  CvlReferenceCountRelease(m2->refs);
}

TEST_F(CvlCmcpServerMemberTest, AnAcceptThatFailsEndsTheMemberWithItsReason) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // before the accept is sent
    uint32_t reason;
  };
  // The lambdas capture this and not the membership, because Join creates a new one after the
  // table is built. Reading m_ at the time of the call gives the membership of the current pass.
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
    // The accept returns true although it is going to fail: the value says that it was sent, and
    // the failure comes later through the acknowledgement.
    ASSERT_TRUE(CvlCmcpServerMemberAccept(Member()));
    Settle();
    // With the client deaf no answer ever comes, so the manual clock has to move before the focus
    // gives up.
    Advance(40000 * cmcptest::kMs);  // past any transaction's time-out
    EXPECT_EQ(conference_.Lines().back(), "terminated " + std::to_string(c.reason));
    // The log is not cleared between the passes. The check still holds because the reasons are 1
    // and 3, so a line left by the first pass cannot satisfy the second.
    EXPECT_TRUE(log_.Contains("On AcceptAck reason is " + std::to_string(c.reason))) << log_.Dump();
    EXPECT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
    EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(focus(), kUris[kClient], kConference), nullptr);
    // The client must hear again before the next pass, or its join would never see an answer.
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
  // These commands are valid in themselves and the first two show up as handled later on. Before
  // the accept they are turned away with 404 because of the member's state, and the handler does
  // not hear of them.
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
  // A null line means that the handler must not be called at all. The same show command gives 200
  // or 500 depending on the handler's answer, while an unknown state word gives 402 without asking
  // it. Odd policy values are not refused: a self view policy of 7 is passed on as 0 and a dynamic
  // view policy of 5 as 1. A leave for another conference gives 460 and a second join 407.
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
    // None of the refused commands may disturb the member, and the later cases rely on it still
    // being joined.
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
  // The member is made by hand instead of through a join, so that the handler can be removed
  // between its creation and the join command. The lookup's reference to the remote is given back
  // as soon as the member has been created.
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(focus()), kUris[kClient],
                                                              &session_[kFocus].face);
  ASSERT_NE(remote, nullptr);
  CvlCmcpServerMemberHandle* member = CvlCmcpSignalingStackCreateServerMember(focus(), remote, kConference);
  CvlRemoteEntityRemoveReference(remote);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 1u);
  // With no handler left to ask, the join is answered with 501. The member was already listed at
  // this point, so the refusal also has to take out its dialog and its participant entry.
  CvlCmcpSignalingStackSetConferenceHandler(focus(), nullptr, nullptr);
  EXPECT_EQ(Inject(CvlCmcpServerMemberGetDialog(member), kUris[kClient],
                   Command("<cJoin><c>scip:conf@focus.invalid</c></cJoin>")),
            501);
  EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u);
  EXPECT_EQ(CvlCmcpSignalingStackFindParticipant(focus(), kUris[kClient], kConference), nullptr);
  EXPECT_EQ(CvlCmcpServerMemberGetState(member), CVL_CMCPSERVERMEMBERSTATE_TERMINATED);
  // The admit slot never ran for this member, so the recorder holds nothing and the test's
  // reference is the one to give back.
  CvlReferenceCountRelease(member->refs);
}

TEST_F(CvlCmcpServerMemberTest, AMemberThatCannotBeListedIsNotCreatedAndLeavesNothingListed) {
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(focus()), kUris[kClient],
                                                              &session_[kFocus].face);
  ASSERT_NE(remote, nullptr);
  // Measured while the remote already exists, so its memory is part of the baseline and only what
  // a failed creation leaves behind would show as a difference.
  const size_t before = CvlTestAllocatorLiveBytes(alloc_);
  bool failedOnce = false;
  // Lets the first allocation fail, then the second, and so on, to stop the creation at each of
  // its steps in turn. The sweep ends at the first number that creation no longer reaches, and 200
  // merely bounds the loop.
  for (long k = 1; k < 200; ++k) {
    CvlTestAllocatorFailAt(alloc_, k);
    CvlCmcpServerMemberHandle* member = CvlCmcpSignalingStackCreateServerMember(focus(), remote, kConference);
    // The count is read before the injection is switched off, and it is switched off before the
    // checks, so that allocations made by the checks themselves cannot fail.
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
    // A creation may succeed in spite of a failed allocation, but then the member has to be listed
    // in full. The lookup hands out a reference on the dialog, which has to be released before the
    // member is stopped and the next round starts from an empty table.
    EXPECT_NE(CvlCmcpSignalingStackFindParticipant(focus(), kUris[kClient], kConference), nullptr);
    CvlReferenceCountRelease(CvlCmcpServerMemberGetDialog(member)->refs);  // the lookup's
    CvlCmcpServerMemberStop(member);
    CvlReferenceCountRelease(member->refs);
    if (!failed) break;
  }
  // Guards against an empty proof: if no allocation had failed a creation, the checks for
  // leftovers would never have run.
  EXPECT_TRUE(failedOnce);
  CvlRemoteEntityRemoveReference(remote);
}

// The last document the member wrote, as its DEBUG log shows it.
std::string LastDocument(testsupport::LogCapture& log) {
  std::string last;
  const std::string prefix = "CvlCmcpServerMember: <content";
  for (const std::string& t : log.handler().Texts(norv::log::DEBUG))
    if (t.rfind(prefix, 0) == 0) last = t.substr(prefix.size() - 8);
  return last;
}

TEST_F(CvlCmcpServerMemberTest, NotificationsAreTheDocumentsTheClientReads) {
  Join("m7");  // the handler's initial roster is empty, its selection too
  ASSERT_EQ(MemberState(), CVL_CMCPSERVERMEMBERSTATE_JOINED);
  EXPECT_EQ(rec_.Events(), (std::vector<std::string>{"join 0", "selected []"}))
      << "an empty roster is not sent, an empty selection is";
  // The empty selection is the last document of the join. It consists of the conference alone,
  // with no sp element.
  EXPECT_EQ(LastDocument(log_), "<content version=\"2\"><c>scip:conf@focus.invalid</c></content>");
  CvlVector_CvlCmcpParticipantInfo none;
  CvlVector_CvlCmcpParticipantInfoConstruct(&none, nullptr);
  // Empty and null lists count as success though there is nothing to send. That the client hears
  // nothing of them is shown further down, where the total of five events has no room for them.
  EXPECT_TRUE(NotifyRoster(Member(), &none));
  EXPECT_TRUE(NotifyRosterChange(Member(), nullptr, &none, nullptr));

  CvlVector_CvlCmcpParticipantInfo roster;
  CvlVector_CvlCmcpParticipantInfoConstruct(&roster, nullptr);
  CvlCmcpParticipantInfo ann;
  CvlCmcpParticipantInfoConstruct(&ann, nullptr);
  CvlUriParse("scip:ann@a.invalid", &ann.participantUri, nullptr);
  // The ampersand has to be written as an entity in the document and come back as a plain
  // character in the client's event, which both expectations below check.
  CvlStringAssignCStr(&ann.displayText, "Ann & Co");
  CvlMediaSource source;
  CvlMediaSourceConstruct(&source, CVL_MEDIA_TYPE_AUDIO, 3, nullptr);
  CvlStringAssignCStr(&source.name, "mic");
  source.enabled = true;
  source.secondaryId = 9;
  // The secondary id has a flag of its own beside the value, and this source sets both so that the
  // attribute appears in the document.
  source.hasSecondaryId = true;
  CvlString name, value;
  CvlStringConstructCStr(&name, "k", nullptr);
  CvlStringConstructCStr(&value, "v", nullptr);
  CvlProperty property;
  CvlPropertyConstruct(&property, &name, &value);
  CvlVector_CvlPropertyPushBack(&source.properties, &property);
  CvlVector_CvlMediaSourcePushBack(&ann.sources, &source);
  CvlVector_CvlCmcpParticipantInfoPushBack(&roster, &ann);
  log_.Clear();
  EXPECT_TRUE(NotifyRoster(Member(), &roster));
  // The roster names the conference by "conf", the user part of its URI, whereas the selection
  // document further down carries the whole URI. The roster also has version 4 where the selection
  // has version 2.
  EXPECT_EQ(LastDocument(log_),
            "<content version=\"4\" status=\"full\"><p><uri>scip:ann@a.invalid</uri><dt>Ann &amp; Co</dt><c>conf</c>"
            "<dur>0</dur><evt>join</evt><src id=\"3\" secondaryId=\"9\" name=\"mic\" type=\"" +
                std::string(CvlMediaTypeToString(CVL_MEDIA_TYPE_AUDIO)) +
                "\"><en>true</en><prop><nm>k</nm><val>v</val></prop></src></p></content>");
  EXPECT_TRUE(log_.Contains("Sending a Full Roster to [", norv::log::DEBUG));

  CvlVector_CvlUri uris;
  CvlVector_CvlUriConstruct(&uris, nullptr);
  for (const char* u : {"scip:bob@b.invalid", "scip:cy@c.invalid"}) {
    CvlUri uri = Uri(u);
    CvlVector_CvlUriPushBack(&uris, &uri);
    CvlUriDestruct(&uri);
  }
  // Generations follow the order of the list: Bob comes first and gets 0, Cy gets 1. A different
  // order would therefore be a different document.
  EXPECT_TRUE(NotifySelectedParticipants(Member(), &uris));
  EXPECT_EQ(LastDocument(log_),
            "<content version=\"2\"><c>scip:conf@focus.invalid</c><sp active=\"true\" generation=\"0\">"
            "scip:bob@b.invalid</sp><sp active=\"true\" generation=\"1\">scip:cy@c.invalid</sp></content>");
  // The same list again gives the same document, which is held back with a warning. The caller
  // still gets true, because the client already has this content.
  EXPECT_TRUE(NotifySelectedParticipants(Member(), &uris));
  EXPECT_TRUE(log_.Contains("/selectedparticipant: repeated notify: <", norv::log::WARN)) << log_.Dump();

  CvlVector_CvlCmcpMeshEntry added, updated;
  CvlVector_CvlCmcpMeshEntryConstruct(&added, nullptr);
  CvlVector_CvlCmcpMeshEntryConstruct(&updated, nullptr);
  CvlCmcpMeshEntry mesh;
  CvlCmcpMeshEntryConstruct(&mesh, nullptr);
  CvlStringAssignCStr(&mesh.id, "m2");
  CvlStringAssignCStr(&mesh.gateway, "scip:gw@g.invalid");
  mesh.hasGateway = true;
  CvlVector_CvlCmcpMeshFocus foci;
  CvlVector_CvlCmcpMeshFocusConstruct(&foci, nullptr);
  CvlVector_CvlString contacts;
  CvlVector_CvlStringConstruct(&contacts, nullptr);
  CvlVector_CvlStringPushBackCStr(&contacts, "scip:f1@g.invalid");
  CvlString fid, ftext;
  CvlStringConstructCStr(&fid, "f1", nullptr);
  CvlStringConstructCStr(&ftext, "Focus", nullptr);
  CvlCmcpMeshFocus focus;
  CvlCmcpMeshFocusConstruct(&focus, &fid, &contacts, &ftext, nullptr);
  CvlVector_CvlCmcpMeshFocusPushBack(&foci, &focus);
  CvlCmcpMeshEntrySetFoci(&mesh, &foci, nullptr);
  CvlVector_CvlCmcpMeshEntryPushBack(&added, &mesh);
  CvlVector_CvlString removedFoci;
  CvlVector_CvlStringConstruct(&removedFoci, nullptr);
  CvlVector_CvlStringPushBackCStr(&removedFoci, "f0");
  // The entry that was pushed as m2 is altered and pushed again as m3, and the document must still
  // show m2 as it was. The gateway text remains in the entry, so clearing hasGateway is what keeps
  // it out of m3.
  CvlStringAssignCStr(&mesh.id, "m3");
  mesh.hasGateway = false;
  CvlCmcpMeshEntrySetFoci(&mesh, nullptr, &removedFoci);
  CvlVector_CvlCmcpMeshEntryPushBack(&updated, &mesh);
  CvlVector_CvlString removed;
  CvlVector_CvlStringConstruct(&removed, nullptr);
  CvlVector_CvlStringPushBackCStr(&removed, "m4");
  // The list an entry is in decides its event: added gives "add", updated "update" and removed
  // "remove". Inside an entry the new foci are written as "join" and the removed ones as "leave".
  EXPECT_TRUE(NotifyConferenceFoci(Member(), &added, &updated, &removed));
  EXPECT_EQ(LastDocument(log_),
            "<content status=\"partial\"><p><id>m2</id><gw>scip:gw@g.invalid</gw><f><id>f1</id><ref>Focus</ref>"
            "<evt>join</evt><ct>scip:f1@g.invalid</ct></f><evt>add</evt></p><p><id>m3</id><f><id>f0</id>"
            "<evt>leave</evt></f><evt>update</evt></p><p><id>m4</id><evt>remove</evt></p></content>");
  Settle();
  const std::vector<std::string> events = rec_.Events();
  // Two events stem from the join and three from the notifications. The size is asserted before
  // the indexed checks because reading past the end would be undefined.
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[2], "roster [scip:ann@a.invalid Ann & Co #3:" + std::to_string(CVL_MEDIA_TYPE_AUDIO) + ":mic]");
  EXPECT_EQ(events[3], "selected [scip:bob@b.invalid,scip:cy@c.invalid]") << "the repeat was not sent";
  EXPECT_EQ(events[4], "meshChanged [m2 gw=scip:gw@g.invalid +f1(Focus scip:f1@g.invalid)] [m3 -f0] [m4]");

  // Not joined: nothing goes out and the caller hears it.
  ASSERT_TRUE(CvlCmcpServerMemberLeave(Member()));
  EXPECT_FALSE(NotifyRoster(Member(), &roster));
  EXPECT_FALSE(NotifySelectedParticipants(Member(), &uris));

  CvlVector_CvlStringDestruct(&removed);
  CvlVector_CvlStringDestruct(&removedFoci);
  CvlCmcpMeshFocusDestruct(&focus);
  CvlStringDestruct(&ftext);
  CvlStringDestruct(&fid);
  CvlVector_CvlStringDestruct(&contacts);
  CvlVector_CvlCmcpMeshFocusDestruct(&foci);
  CvlCmcpMeshEntryDestruct(&mesh);
  CvlVector_CvlCmcpMeshEntryDestruct(&updated);
  CvlVector_CvlCmcpMeshEntryDestruct(&added);
  CvlVector_CvlUriDestruct(&uris);
  CvlPropertyDestruct(&property);
  CvlStringDestruct(&value);
  CvlStringDestruct(&name);
  CvlMediaSourceDestruct(&source);
  CvlCmcpParticipantInfoDestruct(&ann);
  CvlVector_CvlCmcpParticipantInfoDestruct(&roster);
  CvlVector_CvlCmcpParticipantInfoDestruct(&none);
}

// Adds a hand-made client subscription to the member fixture. The tests join first, since a
// subscription is sent to the remote entity of the membership's dialog, and it runs beside those
// that the join made by itself.
class CvlCmcpServerSubscriberTest : public CvlCmcpServerMemberTest {
 protected:
  void TearDown() override {
    Settle();
    // The subscription is released before the base class takes down the membership and the stacks
    // it was created on.
    if (s_) CvlReferenceCountRelease(s_->refs);
    s_ = nullptr;
    CvlCmcpServerMemberTest::TearDown();
  }
  // A subscription of the joined client to package on resources.
  void Subscribe(const char* package, std::vector<const char*> resources) {
    CvlVector_CvlString list;
    CvlVector_CvlStringConstruct(&list, nullptr);
    for (const char* r : resources) CvlVector_CvlStringPushBackCStr(&list, r);
    // An earlier subscription is let go here without an unsubscribe, which allows a test to call
    // this helper in a loop. Its recorder is shared, so such tests clear the recorded calls
    // between the rounds.
    if (s_) CvlReferenceCountRelease(s_->refs);
    s_ = CvlCmcpSignalingStackCreateSubscription(client(), CvlCmcpMembershipGetDialog(m_)->remote, package, &list,
                                                 &subs_.face);
    CvlVector_CvlStringDestruct(&list);
    ASSERT_NE(s_, nullptr);
    ASSERT_TRUE(CvlCmcpSubscriptionSubscribe(s_));
    Settle();
  }
  SubscriptionRecorder subs_;
  CvlCmcpSubscriptionHandle* s_ = nullptr;
};

TEST_F(CvlCmcpServerSubscriberTest, TheBuiltInPackagesAreAttachedInAnyLetterCase) {
  Join();
  for (const char* package : {"SELECTEDPARTICIPANT", "SelectedParticipant", "PARTICIPANT", "Mesh"}) {
    SCOPED_TRACE(package);
    // The join has already asked for the initial contents once. Clearing the lines makes the
    // single line counted below belong to this subscription.
    conference_.lines.clear();
    subs_.calls.clear();
    Subscribe(package, {kConference});
    // Mesh becomes active as well, although withMesh is false and the slot reports no content: the
    // lack of something to send does not refuse the subscription.
    EXPECT_EQ(CvlCmcpSubscriptionGetState(s_), CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE);
    ASSERT_EQ(conference_.Lines().size(), 1u) << "the member asked for the initial content";
    EXPECT_TRUE(subscriptions_.Lines().empty()) << "the application's subscription handler is not asked";
  }
}

TEST_F(CvlCmcpServerSubscriberTest, RefusedSubscribesGetTheirCodesAndLeaveNoDialog) {
  Join();
  // Counted after the join, because the member and its own subscriptions already hold dialogs. A
  // refused subscribe has to bring the number back to this value, not to zero.
  const size_t dialogs = CvlCmcpSignalingStackDialogCount(focus());
  struct Case {
    const char* package;
    std::vector<const char*> resources;
    int32_t handlerResult;
    const char* failure;  // the client subscription's slot
    bool handlerAsked;
  };
  // The first three cases are decided by the application's answer. The built-in package is refused
  // before anyone is asked, once for a conference other than the member's and once for naming two
  // resources, so the zero in those rows plays no part.
  const std::vector<Case> cases = {
      {"x-pkg", {kConference}, 1, "failed 3", true},
      {"x-pkg", {kConference}, 2, "failed 4", true},
      {"x-pkg", {kConference}, 5, "failed 7", true},
      {"participant", {"scip:other@focus.invalid"}, 0, "failed 5", false},
      {"participant", {kConference, kConference}, 0, "failed 7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.package) + " " + std::to_string(c.resources.size()));
    subscriptions_.lines.clear();
    subs_.calls.clear();
    subscriptions_.result = c.handlerResult;
    Subscribe(c.package, c.resources);
    EXPECT_EQ(subs_.Calls(), std::vector<std::string>{c.failure});
    // One "subscribed" line without an "ended" line is expected, since the application refused the
    // subscription itself and has nothing to clean up.
    EXPECT_EQ(subscriptions_.Lines(), c.handlerAsked ? std::vector<std::string>{"subscribed scip:client@client.invalid x-pkg"}
                                                     : std::vector<std::string>{})
        << "the end of a refused subscription is not reported";
    EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), dialogs);
  }
}

TEST_F(CvlCmcpServerSubscriberTest, AnApplicationSubscriptionLivesUntilTheUnsubscribe) {
  Join();
  subscriptions_.result = 0;
  Subscribe("x-pkg", {kConference});
  EXPECT_EQ(CvlCmcpSubscriptionGetState(s_), CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE);
  EXPECT_EQ(subscriptions_.sessionUri, kUris[kClient]) << "the session's own URI is offered beside the claim";
  ASSERT_TRUE(CvlCmcpSubscriptionUnsubscribe(s_));
  Settle();
  // The unsubscribe is reported on both sides: the client's slot gets "ended true" and the
  // application hears the end of the package that it had accepted.
  EXPECT_EQ(subs_.Calls(), std::vector<std::string>{"ended true"});
  EXPECT_EQ(subscriptions_.Lines(), (std::vector<std::string>{"subscribed scip:client@client.invalid x-pkg",
                                                              "ended x-pkg"}));
}

TEST_F(CvlCmcpServerSubscriberTest, ASubscriberAnswersBadInputAndSendsNothingOnceEnded) {
  CvlRemoteEntity* remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(focus()),
                                                              kUris[kClient], &session_[kFocus].face);
  ASSERT_NE(remote, nullptr);
  // The subscriber is created directly, without a membership, so that single commands can be
  // injected and its state read after each. The test owns the returned reference and gives it back
  // at the end.
  CvlSignalingIncomingSubscription* s = CvlCmcpSignalingStackCreateServerSubscriber(focus(), remote);
  CvlRemoteEntityRemoveReference(remote);
  ASSERT_NE(s, nullptr);
  CvlCmcpDialog* dialog = CvlCmcpServerSubscriberGetDialog(s);
  const std::string subscribe =
      Command("<sub><rsrc>" + std::string(kConference) + "</rsrc><pkg>x-pkg</pkg><dur>60</dur></sub>");
  // Two kinds of bad input give the same 400 but differ in their effect. A sender that is not a
  // URI leaves the subscriber NEW, so it can still take the next command, whereas a subscribe for
  // two resources terminates it.
  EXPECT_EQ(Inject(dialog, "not a uri", subscribe), 400);
  EXPECT_EQ(CvlCmcpServerSubscriberGetState(s), CVL_CMCPSERVERSUBSCRIBERSTATE_NEW);
  EXPECT_EQ(Inject(dialog, kUris[kClient],
                   Command("<sub><rsrc>scip:a@a.invalid</rsrc><rsrc>scip:b@b.invalid</rsrc><pkg>participant</pkg>"
                           "<dur>60</dur></sub>")),
            400)
      << "two resources";
  EXPECT_EQ(CvlCmcpServerSubscriberGetState(s), CVL_CMCPSERVERSUBSCRIBERSTATE_TERMINATED);
  // A notify sent to the subscriber's side is the wrong kind of command and gets 402, even though
  // the subscription has already ended.
  EXPECT_EQ(Inject(dialog, kUris[kClient], Command("<noti><rsrc>r</rsrc><pkg>p</pkg><evt>e</evt><et>x</et></noti>")),
            402);
  EXPECT_FALSE(CvlCmcpServerSubscriberNotify(s, kConference, "<content/>")) << "an ended subscription sends nothing";
  EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u);
  CvlReferenceCountRelease(s->refs);
}

}  // namespace
