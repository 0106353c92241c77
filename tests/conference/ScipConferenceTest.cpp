// A conference between two scip-endpoint processes on 127.0.0.1: client A
// joins at focus B over a SCIP session, through socat relaying A's
// connection to B and dumping both directions. What each side's listener
// hears is checked on their event lines, and what went over the wire on the
// dumps: every SCIP packet is well-formed XML, and CMCP travels only as
// escaped content of generic commands of protocol "CMCP".

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "conference/CvlPacketStreamFramer.h"
#include "conference/ScipEndpointProcess.h"
#include "platform/kit/CvlAllocator.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace {

using Endpoint = conferencetest::ScipEndpointProcess;
using testsupport::kHangLimit;

const char kConference[] = "scip:conf@focus.invalid";

// socat relaying one connection from a port of its own to B's, each
// direction dumped to a file.
class Relay {
 public:
  Relay(const testsupport::TempDir& dir, uint16_t to) : toB_(dir.File("a-to-b")), toA_(dir.File("b-to-a")) {
    // The port may be taken between choosing and binding: choose again.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
      process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
          "socat", "-d", "-d", "-r", toB_, "-R", toA_,
          "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr", "TCP:127.0.0.1:" + std::to_string(to)});
      if (!process_->ok() || !process_->ReadUntil("listening on", kHangLimit)) process_.reset();
    }
  }
  bool ok() const { return process_ != nullptr; }
  uint16_t port() const { return port_; }
  // socat ends with the connection it relays.
  int WaitForExit() { return process_->WaitForExit(kHangLimit); }
  const std::string& output() const { return process_->output(); }
  std::string ToB() const { return testsupport::ReadFile(toB_); }
  std::string ToA() const { return testsupport::ReadFile(toA_); }

 private:
  std::string toB_, toA_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  uint16_t port_ = 0;
};

// The packets of a dumped stream, cut by the stack's own framing; a
// malformed stream fails the test.
std::vector<std::string> Packets(const std::string& stream) {
  CvlPacketStreamFramer framer;
  EXPECT_NE(CvlPacketStreamFramerConstruct(&framer, true, CvlAllocatorDefault()), nullptr);
  std::vector<std::string> packets;
  const bool read = CvlPacketStreamFramerReceive(
      &framer.framer, reinterpret_cast<const uint8_t*>(stream.data()), stream.size(),
      [](CvlFramer*, const uint8_t* bytes, size_t count, bool complete, void* user) {
        if (complete) static_cast<std::vector<std::string>*>(user)->emplace_back(reinterpret_cast<const char*>(bytes), count);
      },
      &packets);
  EXPECT_TRUE(read);
  EXPECT_EQ(CvlStringLength(&framer.buffer), 0u) << "a packet cut off at the end";
  CvlPacketStreamFramerDestruct(&framer);
  return packets;
}

std::string Unescaped(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities)
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), character);
  return text;
}

// xmllint's verdict on each document, in one run.
void ExpectWellFormed(const testsupport::TempDir& dir, const std::string& prefix, const std::vector<std::string>& documents) {
  std::vector<std::string> argv = {"xmllint", "--noout"};
  for (size_t i = 0; i < documents.size(); ++i)
    argv.push_back(dir.Write(prefix + std::to_string(i) + ".xml", documents[i]));
  testsupport::ChildProcess xmllint(argv);
  ASSERT_TRUE(xmllint.ok());
  EXPECT_EQ(xmllint.WaitForExit(kHangLimit), 0) << prefix << ": " << xmllint.output();
}

// Splits one SCIP packet into its generic commands' protocol and content
// (as written, escaped) and what is left without them.
struct Generic {
  std::string protocol, content;
};
std::string WithoutGenerics(std::string packet, std::vector<Generic>* generics) {
  const std::string open = "<genCmd protocol=\"", end = "</genCmd>";
  for (size_t at; (at = packet.find(open)) != std::string::npos;) {
    const size_t quote = packet.find('"', at + open.size());
    const size_t close = packet.find(end, at);
    if (quote == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << "a generic command cut off: " << packet;
      break;
    }
    const std::string element = packet.substr(at, close - at);
    const size_t cnt = element.find("<cnt>");
    generics->push_back({packet.substr(at + open.size(), quote - at - open.size()),
                         cnt == std::string::npos ? "" : element.substr(cnt + 5, element.rfind("</cnt>") - cnt - 5)});
    packet.erase(at, close + end.size() - at);
  }
  return packet;
}

class ScipConferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = std::make_unique<Endpoint>(dir_, "b", "tokB-c0nf");
    ASSERT_TRUE(b_->ok()) << b_->output();
    relay_ = std::make_unique<Relay>(dir_, b_->port());
    ASSERT_TRUE(relay_->ok());
    a_ = std::make_unique<Endpoint>(dir_, "a", "tokA-c0nf");
    ASSERT_TRUE(a_->ok()) << a_->output();
  }
  void TearDown() override {
    for (Endpoint* e : {a_.get(), b_.get()}) {
      if (e == nullptr) continue;
      EXPECT_EQ(e->Quit(), 0) << e->output();
      EXPECT_NE(e->output().find("\nbye\n"), std::string::npos) << e->output();
    }
  }
  // A's session s1 to B through the relay, answered and accepted: B calls
  // it in1.
  void Establish() {
    ASSERT_EQ(a_->Do("session open s1 " + RelayedB() + " 1000"), "ok");
    ASSERT_TRUE(b_->WaitEvent("event session in1 initiated focus=0"));
    ASSERT_EQ(b_->Do("session caps in1 2000"), "ok");
    ASSERT_TRUE(a_->WaitEvent("event session s1 remote-updated offer=0"));
    ASSERT_EQ(b_->Do("session accept in1"), "ok");
    ASSERT_TRUE(a_->WaitEvent("event session s1 accepted"));
  }
  // B's URI as A reaches it: through the relay.
  std::string RelayedB() const {
    std::string uri = b_->uri();
    const std::string port = ":" + std::to_string(b_->port()) + ";";
    return uri.replace(uri.find(port), port.size(), ":" + std::to_string(relay_->port()) + ";");
  }
  // A's membership events, without the "event client c1 " in front.
  std::vector<std::string> ClientEvents() const {
    std::vector<std::string> events;
    const std::string prefix = "event client c1 ";
    for (const std::string& e : a_->events())
      if (e.rfind(prefix, 0) == 0) events.push_back(e.substr(prefix.size()));
    return events;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Endpoint> b_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Endpoint> a_;
};

TEST_F(ScipConferenceTest, AClientJoinsFollowsTheConferenceAndLeavesThroughARecordedRelay) {
  // B serves a conference of two, with a mesh; it admits, then accepts.
  ASSERT_EQ(b_->Do("focus serve"), "ok");
  ASSERT_EQ(b_->Do("focus admit wait"), "ok");
  ASSERT_EQ(b_->Do("focus initial roster scip:ann@a.invalid,Ann,11:video:cam,12:audio:mic scip:bob@b.invalid,Bob"),
            "ok");
  ASSERT_EQ(b_->Do("focus initial selected scip:bob@b.invalid"), "ok");
  ASSERT_EQ(b_->Do("focus initial mesh m1,gw=gw1,f=f1/One/scip:f1@m.invalid/scip:f1b@m.invalid"), "ok");

  Establish();
  if (HasFatalFailure()) return;

  // A joins with a meshId over the session; B's handler hears it there.
  ASSERT_EQ(a_->Do("client join c1 s1 " + std::string(kConference) + " mesh7"), "ok");
  ASSERT_TRUE(b_->WaitEvent(std::string("event focus m1 0 admit ") + kConference + " mesh7 session=in1"));
  // Admitted once the slot has returned: waiting for the accept.
  ASSERT_TRUE(b_->WaitLog("Moving to WaitAccept on Join"));
  EXPECT_EQ(b_->Do("focus info m1"), "ok state=3 mesh=mesh7");
  ASSERT_EQ(b_->Do("focus accept m1"), "ok");
  ASSERT_TRUE(a_->WaitEvent("event client c1 0 join 0"));
  ASSERT_TRUE(a_->WaitEvent("event client c1 3 "));
  ASSERT_TRUE(a_->WaitEvent("event client c1 5 "));
  ASSERT_TRUE(a_->WaitEvent("event client c1 6 "));
  std::vector<std::string> events = ClientEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "0 join 0");
  // The three subscriptions each get their first notify; in whichever order.
  std::sort(events.begin() + 1, events.end());
  EXPECT_EQ(events[1], "3 roster [scip:ann@a.invalid Ann #11:0:cam #12:1:mic,scip:bob@b.invalid Bob]");
  EXPECT_EQ(events[2], "5 selected [scip:bob@b.invalid]");
  EXPECT_EQ(events[3], "6 mesh [m1 gw=gw1 +f1(One scip:f1@m.invalid scip:f1b@m.invalid)]");

  // B's changes reach A's slots in the order B made them.
  ASSERT_EQ(b_->Do("focus change m1 +scip:cy@c.invalid,Cy,3:video:screen ~scip:bob@b.invalid,Bobby -scip:ann@a.invalid"),
            "ok");
  ASSERT_EQ(b_->Do("focus selected m1 scip:cy@c.invalid scip:bob@b.invalid"), "ok");
  ASSERT_EQ(b_->Do("focus foci m1 +m2,f=f2/Two ~m1,gw=gw9,x=f1 -m3"), "ok");
  ASSERT_TRUE(a_->WaitEvent("event client c1 7 "));
  events = ClientEvents();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{
                "4 roster-change +[scip:cy@c.invalid Cy #3:0:screen] ~[scip:bob@b.invalid Bobby] -[scip:ann@a.invalid]",
                "5 selected [scip:cy@c.invalid,scip:bob@b.invalid]",
                "7 mesh-change +[m2 +f2(Two)] ~[m1 gw=gw9 -f1] -[m3]"}));

  // A's presence reaches B as A stamped it for sending.
  const std::string stamped = a_->Do("client publish p1 " + RelayedB() +
                                     " scip:a@a.invalid t1,open,scip:a@a.invalid,5,busy,here t2,closed,scip:a2@a.invalid,1"
                                     " note=hello");
  ASSERT_EQ(stamped.rfind("ok entity=scip:a@a.invalid tuples=[t1 open scip:a@a.invalid/5 (busy@1|here@1) ts=", 0), 0u)
      << stamped;
  ASSERT_TRUE(b_->WaitEvent("event focus - presence published "));
  for (const std::string& e : b_->events()) {
    if (e.rfind("event focus - presence published ", 0) == 0) {
      EXPECT_EQ(e.substr(e.find("entity=")), stamped.substr(3));
    }
  }

  // Generic commands both ways, and what A asks to see.
  ASSERT_EQ(a_->Do("client generic c1 - scip:bob@b.invalid X-Chat hello focus"), "ok");
  ASSERT_EQ(b_->Do("focus generic m1 scip:bob@b.invalid - X-Chat hello client"), "ok");
  ASSERT_EQ(a_->Do("client show c1 11 on 640x360"), "ok");
  ASSERT_EQ(a_->Do("client selected c1 3"), "ok");
  EXPECT_TRUE(b_->WaitEvent("event focus m1 12 generic - scip:bob@b.invalid X-Chat hello focus"));
  EXPECT_TRUE(a_->WaitEvent("event client c1 8 generic scip:bob@b.invalid - X-Chat hello client"));
  EXPECT_TRUE(b_->WaitEvent("event focus m1 2 show-on 11 640x360"));
  EXPECT_TRUE(b_->WaitEvent("event focus m1 4 audio 3"));

  // A leaves: its leave completes cleanly, and B's member ends as left.
  ASSERT_EQ(a_->Do("client leave c1"), "ok");
  EXPECT_TRUE(a_->WaitEvent("event client c1 1 left clean"));
  EXPECT_TRUE(b_->WaitEvent("event focus m1 1 terminated 3"));
  EXPECT_EQ(b_->Do("focus info m1"), "ok state=6 mesh=mesh7");
  ASSERT_EQ(a_->Do("session terminate s1"), "ok");
  EXPECT_TRUE(a_->WaitEvent("event session s1 terminate-completed"));
  for (const std::string& e : b_->events()) EXPECT_EQ(e.find("generic CMCP"), std::string::npos) << e;

  // Both end, and with them the relayed connection.
  EXPECT_EQ(a_->Quit(), 0) << a_->output();
  EXPECT_EQ(b_->Quit(), 0) << b_->output();
  EXPECT_EQ(relay_->WaitForExit(), 0) << relay_->output();
  std::vector<std::string> scip, cmcp;
  for (const std::string& stream : {relay_->ToB(), relay_->ToA()}) {
    for (const std::string& packet : Packets(stream)) {
      scip.push_back(packet);
      std::vector<Generic> generics;
      const std::string rest = WithoutGenerics(packet, &generics);
      for (const Generic& g : generics) {
        const bool tunnelled = g.content.find("packet") != std::string::npos;
        EXPECT_EQ(tunnelled, g.protocol == "CMCP") << g.protocol << " " << g.content;
        if (g.protocol != "CMCP") continue;
        EXPECT_EQ(g.content.rfind("&lt;packet ", 0), 0u) << g.content;
        EXPECT_EQ(g.content.find('<'), std::string::npos) << g.content;
        cmcp.push_back(Unescaped(g.content));
      }
      // Beside its generic commands, a SCIP packet holds one packet: its own.
      EXPECT_EQ(conferencetest::Occurrences(rest, "packet "), 1u) << packet;
    }
  }
  EXPECT_GT(scip.size(), 20u);
  EXPECT_GT(cmcp.size(), 10u);
  ExpectWellFormed(dir_, "scip", scip);
  ExpectWellFormed(dir_, "cmcp", cmcp);
}

// Joins the focus refuses or rejects, and a member the focus removes, each
// on a membership of its own over one session.
TEST_F(ScipConferenceTest, TheFocusRefusesRejectsAndRemovesParticipants) {
  ASSERT_EQ(b_->Do("focus serve"), "ok");
  Establish();
  if (HasFatalFailure()) return;

  // Refused by the admit slot: the join is answered 403.
  ASSERT_EQ(b_->Do("focus admit refuse"), "ok");
  ASSERT_EQ(a_->Do("client join c1 s1 " + std::string(kConference)), "ok");
  EXPECT_TRUE(a_->WaitEvent("event client c1 0 join 3"));
  EXPECT_TRUE(b_->WaitEvent(std::string("event focus m1 0 admit ") + kConference + " - session=in1"));
  EXPECT_EQ(b_->Do("focus accept m1"), "error refused");

  // Admitted, then rejected: a conferenceReject ends the join.
  ASSERT_EQ(b_->Do("focus admit wait"), "ok");
  ASSERT_EQ(a_->Do("client join c2 s1 " + std::string(kConference)), "ok");
  ASSERT_TRUE(b_->WaitEvent("event focus m2 0 admit "));
  ASSERT_TRUE(b_->WaitLog("Moving to WaitAccept on Join"));
  ASSERT_EQ(b_->Do("focus reject m2"), "ok");
  EXPECT_TRUE(a_->WaitEvent("event client c2 0 join 3"));

  // Joined, then removed by the focus; the member ends once stopped.
  ASSERT_EQ(b_->Do("focus admit accept"), "ok");
  ASSERT_EQ(a_->Do("client join c3 s1 " + std::string(kConference)), "ok");
  ASSERT_TRUE(a_->WaitEvent("event client c3 0 join 0"));
  ASSERT_EQ(b_->Do("focus leave m3"), "ok");
  EXPECT_TRUE(a_->WaitEvent("event client c3 2 removed 2"));
  EXPECT_EQ(a_->Do("client leave c3"), "error refused");
  ASSERT_EQ(b_->Do("focus stop m3"), "ok");
  EXPECT_TRUE(b_->WaitEvent("event focus m3 1 terminated 5"));

  // Neither refused nor rejected member told the handler it ended.
  for (const std::string& e : b_->events()) {
    EXPECT_EQ(e.find("event focus m1 1 "), std::string::npos) << e;
    EXPECT_EQ(e.find("event focus m2 1 "), std::string::npos) << e;
  }
}

}  // namespace
