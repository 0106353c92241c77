// Two scip-endpoint processes A and B over TCP on 127.0.0.1: a session with
// everything it carries, a subscription, a publication and the end; then a
// hostile peer's bytes at B while A's session goes on. Each endpoint logs
// to a file of its own, checked for the stack's lines and for tokens. Their
// clocks are manual: no refresh or watchdog fires unless a test moves one.
//
// Then a conference between them: client A joins at focus B over a session
// opened with full capabilities, through socat relaying A's connection to B
// and dumping both directions.
// What each side's listener hears is checked on their event lines, and what
// went over the wire on the dumps: every SCIP packet is well-formed XML, and
// CMCP travels only as escaped content of generic commands of protocol
// "CMCP".

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conference/CuttingRelay.h"
#include "kit/KitWait.h"
#include "conference/CvlPacketStreamFramer.h"
#include "conference/CvlScipReplyCode.h"
#include "platform/kit/CvlBase64.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace {

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One endpoint process: its answers in order, its events as they come.
class Endpoint {
 public:
  Endpoint(const testsupport::TempDir& dir, const std::string& name, const std::string& token)
      : log_(dir.File(name + ".log")),
        process_({NORV_SCIP_ENDPOINT, "--name", name, "--token", token, "--log", log_, "--clock", "manual"}) {
    std::string ready;
    if (process_.ok() && NextLine({"ready"}, &ready)) {
      std::istringstream words(ready);
      std::string word;
      words >> word >> port_ >> uri_;
    }
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& uri() const { return uri_; }

  // The answer line of one command.
  std::string Do(const std::string& command) {
    if (!process_.Write(command + "\n")) return "(not written)";
    std::string answer;
    return NextLine({"ok", "error"}, &answer) ? answer : "(no answer) " + process_.output();
  }
  // The "caps" lines a command prints before its answer, and that answer.
  std::string DoCaps(const std::string& command, std::string* answer) {
    *answer = Do(command);
    std::string lines;
    while (!caps_.empty()) {
      lines += caps_.front() + "\n";
      caps_.pop_front();
    }
    return lines;
  }
  // Until count event lines hold text.
  bool WaitEvent(const std::string& text, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    for (;;) {
      size_t seen = 0;
      for (const std::string& e : events_) seen += e.find(text) != std::string::npos;
      if (seen >= count) return true;
      if (!ReadLine(deadline)) return false;
    }
  }
  const std::vector<std::string>& events() const { return events_; }
  std::string Log() const { return testsupport::ReadFile(log_); }
  // Until the log holds text count times: the file is read again each
  // time it is written to.
  bool WaitLog(const std::string& text, size_t count = 1) const {
    return WaitLogUntil([&](const std::string& log) { return Occurrences(log, text) >= count; });
  }
  // Until done holds for the log.
  template <typename Done>
  bool WaitLogUntil(Done done) const {
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, log_.c_str(), IN_MODIFY) < 0) {
      if (watch >= 0) close(watch);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    bool found;
    while (!(found = done(Log()))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{watch, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char events[4096];
      if (read(watch, events, sizeof events) <= 0) break;
    }
    close(watch);
    return found;
  }
  // Quits and returns the exit status (a sanitizer's report makes it
  // non-zero); what it printed last is in output().
  int Quit() {
    if (quit_) return status_;
    quit_ = true;
    process_.Write("quit\n");
    process_.CloseInput();
    return status_ = process_.WaitForExit(testsupport::kHangLimit);
  }
  const std::string& output() const { return process_.output(); }

 private:
  // The next line that is no event and is one of words or starts with it
  // and a space; events met meanwhile are kept.
  bool NextLine(std::initializer_list<const char*> words, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    for (;;) {
      while (!others_.empty()) {
        std::string l = others_.front();
        others_.pop_front();
        for (const std::string word : words) {
          if (l == word || l.rfind(word + " ", 0) == 0) {
            *line = l;
            return true;
          }
        }
      }
      if (!ReadLine(deadline)) return false;
    }
  }
  // Reads until one more whole line is there and files it.
  bool ReadLine(std::chrono::steady_clock::time_point deadline) {
    size_t end;
    while ((end = process_.output().find('\n', consumed_)) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process_.ReadAtLeast(process_.output().size() + 1, left)) return false;
    }
    std::string line = process_.output().substr(consumed_, end - consumed_);
    consumed_ = end + 1;
    if (line.rfind("event ", 0) == 0)
      events_.push_back(line);
    else if (line.rfind("caps ", 0) == 0)
      caps_.push_back(line.substr(5));
    else
      others_.push_back(line);
    return true;
  }

  std::string log_;
  testsupport::ChildProcess process_;
  size_t consumed_ = 0;
  std::vector<std::string> events_;
  std::deque<std::string> others_;
  std::deque<std::string> caps_;
  uint16_t port_ = 0;
  std::string uri_;
  bool quit_ = false;
  int status_ = -1;
};

const char kTokenA[] = "tokA-5ecret-Q";
const char kTokenB[] = "tokB-5ecret-Z";

std::string CmcpJoin(const std::string& from) {
  return "<commands version=\"5\"><from>" + from +
         "</from><command><dialogId><local>7</local></dialogId><cJoin><c>conf@focus</c></cJoin></command></commands>";
}

// The endpoint's URI with another port: a relay's in front of it.
std::string AtPort(const Endpoint& e, uint16_t port) {
  std::string uri = e.uri();
  const std::string own = ":" + std::to_string(e.port()) + ";";
  return uri.replace(uri.find(own), own.size(), ":" + std::to_string(port) + ";");
}

// A and B, with a relay in front of B that cuts the connection once A's
// bytes hold the cut text (an empty one cuts only when the test says).
struct RelayedPair {
  explicit RelayedPair(const std::string& cut) : relay(b.port(), cut) {}
  void ExpectReady() const {
    ASSERT_TRUE(b.ok()) << b.output();
    ASSERT_NE(relay.port(), 0);
    ASSERT_TRUE(a.ok()) << a.output();
  }

  testsupport::TempDir dir;
  Endpoint b{dir, "b", "tokB-c0nf"};
  CuttingRelay relay;
  Endpoint a{dir, "a", "tokA-c0nf"};
};

// A's session s1 to B at target, answered and accepted: B calls it in1.
void EstablishSession(Endpoint& a, Endpoint& b, const std::string& target, const std::string& capsA,
                      const std::string& capsB) {
  ASSERT_EQ(a.Do("session open s1 " + target + " " + capsA), "ok");
  ASSERT_TRUE(b.WaitEvent("event session in1 initiated focus=0"));
  ASSERT_EQ(b.Do("session caps in1 " + capsB), "ok");
  ASSERT_TRUE(a.WaitEvent("event session s1 remote-updated offer=0"));
  ASSERT_EQ(b.Do("session accept in1"), "ok");
  ASSERT_TRUE(a.WaitEvent("event session s1 accepted"));
}

// The dumps of s1 at A and in1 at B, full samples with B the focus: each
// side's local equals the other's remote. Returns A's local then B's.
std::string ExpectCapabilitiesCrossed(Endpoint& a, Endpoint& b) {
  std::string answers[4];
  const std::string localA = a.DoCaps("session caps s1 local", &answers[0]);
  const std::string remoteB = b.DoCaps("session caps in1 remote", &answers[1]);
  const std::string localB = b.DoCaps("session caps in1 local", &answers[2]);
  const std::string remoteA = a.DoCaps("session caps s1 remote", &answers[3]);
  for (const std::string& answer : answers) EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  EXPECT_EQ(answers[0], "ok " + std::to_string(Occurrences(localA, "\n")));
  EXPECT_NE(localA.find("connections[001].mediaKeys[001].key="), std::string::npos) << localA;
  EXPECT_NE(localB.find("focus=true\n"), std::string::npos) << localB;
  EXPECT_NE(localA, localB);
  EXPECT_EQ(localA, remoteB);
  EXPECT_EQ(localB, remoteA);
  return localA + localB;
}

class ScipEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Endpoint>(dir_, "a", kTokenA);
    b_ = std::make_unique<Endpoint>(dir_, "b", kTokenB);
    ASSERT_TRUE(a_->ok()) << a_->output();
    ASSERT_TRUE(b_->ok()) << b_->output();
  }
  // Both end cleanly: the stacks stop, every dialog goes, nothing leaks.
  void TearDown() override {
    for (Endpoint* e : {a_.get(), b_.get()}) {
      EXPECT_EQ(e->Quit(), 0) << e->output();
      EXPECT_NE(e->output().find("\nbye\n"), std::string::npos) << e->output();
    }
  }
  // A's session s1 to B, answered and accepted: B calls it in1.
  void Establish(const std::string& capsA = "1000", const std::string& capsB = "2000") {
    EstablishSession(*a_, *b_, b_->uri(), capsA, capsB);
  }
  // A re-initiates s1, B answers with its own capabilities and accepts.
  void Reinitiate(const std::string& capsA, const std::string& capsB) {
    ASSERT_EQ(a_->Do("session caps s1 " + capsA), "ok");
    ASSERT_TRUE(b_->WaitEvent("event session in1 remote-updated offer=1"));
    ASSERT_EQ(b_->Do("session caps in1 " + capsB), "ok");
    ASSERT_TRUE(a_->WaitEvent("event session s1 remote-updated offer=0", 2));
    ASSERT_EQ(b_->Do("session accept-update in1 yes"), "ok");
    ASSERT_TRUE(a_->WaitEvent("event session s1 update-accepted 1"));
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Endpoint> a_, b_;
};

TEST_F(ScipEndpointTest, TwoEndpointsCarrySessionsSubscriptionsAndPublications) {
  Establish();
  EXPECT_EQ(a_->Do("session info s1"), "ok state=active local=1 remote=1 bandwidth=2000");
  EXPECT_EQ(b_->Do("session info in1"), "ok state=active local=1 remote=1 bandwidth=1000");

  // Show and hide reach B's listener.
  ASSERT_EQ(a_->Do("session show s1 5 15"), "ok");
  ASSERT_EQ(a_->Do("session hide s1 7"), "ok");
  ASSERT_TRUE(b_->WaitEvent("event session in1 hide 7"));
  EXPECT_TRUE(b_->WaitEvent("event session in1 show 5 fps=15"));

  ASSERT_NO_FATAL_FAILURE(Reinitiate("3000", "2500"));
  EXPECT_EQ(a_->Do("session info s1"), "ok state=active local=1 remote=1 bandwidth=2500");
  EXPECT_EQ(b_->Do("session info in1"), "ok state=active local=1 remote=1 bandwidth=3000");

  // Generic commands both ways, each with its reply.
  ASSERT_EQ(a_->Do("session generic s1 X-Chat hello from a"), "ok");
  ASSERT_EQ(b_->Do("session generic in1 X-Chat hello from b"), "ok");
  EXPECT_TRUE(b_->WaitEvent("event session in1 generic X-Chat hello from a"));
  EXPECT_TRUE(a_->WaitEvent("event session s1 generic X-Chat hello from b"));
  EXPECT_TRUE(a_->WaitEvent("event session s1 generic-done ok"));
  EXPECT_TRUE(b_->WaitEvent("event session in1 generic-done ok"));

  // CMCP requests go to the other side's CMCP stack, which answers them
  // (no conference handler there: "Not implemented").
  ASSERT_EQ(a_->Do("cmcp request s1 " + b_->uri() + " " + CmcpJoin("scip:a")), "ok");
  ASSERT_EQ(b_->Do("cmcp request in1 " + a_->uri() + " " + CmcpJoin("scip:b")), "ok");
  EXPECT_TRUE(a_->WaitEvent("event cmcp s1 answer " + b_->uri() + " 501:7/-"));
  EXPECT_TRUE(b_->WaitEvent("event cmcp in1 answer " + a_->uri() + " 501:7/-"));
  EXPECT_TRUE(b_->WaitLog("CvlCmcpSignaling: <--- Request 1 <conferenceJoin>"));
  for (const std::string& e : b_->events()) EXPECT_EQ(e.find("generic CMCP"), std::string::npos) << e;

  // A subscribes to B's participants and hears B's notifies; its
  // listener's verdict is the reply B gets.
  ASSERT_EQ(a_->Do("sub open w1 " + b_->uri() + " participants r:1 r:2"), "ok");
  ASSERT_TRUE(b_->WaitEvent("event insub insub1 subscribed participants r:1,r:2 from " + a_->uri() + " verdict=0"));
  ASSERT_EQ(b_->Do("insub notify insub1 r:1 first"), "ok");
  ASSERT_TRUE(a_->WaitEvent("event sub w1 notified r:1 first verdict=0"));
  ASSERT_EQ(a_->Do("sub verdict 1"), "ok");
  ASSERT_EQ(b_->Do("insub notify insub1 r:2 second"), "ok");
  ASSERT_TRUE(a_->WaitEvent("event sub w1 notified r:2 second verdict=1"));
  EXPECT_TRUE(b_->WaitLog(std::string("<notify>: ") + CvlScipReplyCodeToString(CVLSCIP_UNKNOWN_PACKAGE)));
  ASSERT_EQ(a_->Do("sub unsubscribe w1"), "ok");
  EXPECT_TRUE(a_->WaitEvent("event sub w1 unsubscribed 1"));
  EXPECT_TRUE(b_->WaitEvent("event insub insub1 ended participants r:1,r:2"));

  // A publishes presence on B, then withdraws it by the granted tag.
  ASSERT_EQ(a_->Do("pub open p1 " + b_->uri()), "ok");
  ASSERT_EQ(a_->Do("pub publish p1 pres:alice"), "ok");
  ASSERT_TRUE(b_->WaitEvent("event pubhandler - published pres:alice verdict=0"));
  ASSERT_TRUE(a_->WaitLog("<publish>: " + std::string(CvlScipReplyCodeToString(CVLSCIP_OK))));
  ASSERT_EQ(a_->Do("pub withdraw p1"), "ok");
  EXPECT_TRUE(b_->WaitEvent("event pubhandler - removed pres:alice"));
  EXPECT_TRUE(a_->WaitLog("<publish>: " + std::string(CvlScipReplyCodeToString(CVLSCIP_OK)), 2));
  for (const std::string& e : a_->events()) EXPECT_EQ(e.find("event pub p1 failed"), std::string::npos) << e;

  // A ends the session; B hears the peer's terminate.
  ASSERT_EQ(a_->Do("session terminate s1"), "ok");
  EXPECT_TRUE(a_->WaitEvent("event session s1 terminate-completed"));
  EXPECT_TRUE(b_->WaitEvent("event session in1 terminated remote terminated"));
  EXPECT_EQ(b_->Do("session info in1").rfind("ok state=terminated ", 0), 0u);

  // Once both have ended, their logs hold the stack's lines, and URIs only
  // with their tokens masked.
  EXPECT_EQ(a_->Quit(), 0) << a_->output();
  EXPECT_EQ(b_->Quit(), 0) << b_->output();
  const std::string logA = a_->Log(), logB = b_->Log();
  for (const char* line : {"CvlScipSignaling: Added listener: scip:a@127.0.0.1:",
                           "CvlScipSessionDialog: Received accept for the initiate from ",
                           "CvlScipSessionDialog: Received accept for the re-initiate from ",
                           "CvlScipSessionDialog: Received an terminate-ack for session [1/1/"})
    EXPECT_NE(logA.find(line), std::string::npos) << line;
  for (const char* line : {"CvlScipSignaling: Added listener: scip:b@127.0.0.1:",
                           "CvlScipSessionDialog: Received an accept-ack from ",
                           "CvlScipSessionDialog: Received a show command from ",
                           "CvlScipSessionDialog: Received a re-initiate from ",
                           "CvlScipSessionDialog: Received terminate for session [1/1/"})
    EXPECT_NE(logB.find(line), std::string::npos) << line;
  // Every command and reply of the subscription and publication, both ways.
  const struct {
    const std::string* log;
    const char* pattern;
  } exchanges[] = {
      {&logA, "CvlScipSignaling: ---> Request [0-9]+ <subscribe>"},
      {&logA, "CvlScipSignaling: <--- Response [0-9]+ <subscribe>: OK"},
      {&logA, "CvlScipSignaling: <--- Request [0-9]+ <notify>"},
      {&logA, "CvlScipSignaling: ---> Response [0-9]+ <notify>: Unknown package"},
      {&logA, "CvlScipSignaling: <--- Response [0-9]+ <unsubscribe>: OK"},
      {&logA, "CvlScipSignaling: ---> Request [0-9]+ <publish>"},
      {&logB, "CvlScipSignaling: <--- Request [0-9]+ <subscribe>"},
      {&logB, "CvlScipSignaling: ---> Request [0-9]+ <notify>"},
      {&logB, "CvlScipSignaling: <--- Request [0-9]+ <unsubscribe>"},
      {&logB, "CvlScipSignaling: ---> Response [0-9]+ <publish>: OK"},
  };
  for (const auto& x : exchanges) EXPECT_TRUE(std::regex_search(*x.log, std::regex(x.pattern))) << x.pattern;
  for (const std::string* log : {&logA, &logB}) {
    EXPECT_NE(log->find("norv-token=***"), std::string::npos);
    EXPECT_EQ(log->find(kTokenA), std::string::npos);
    EXPECT_EQ(log->find(kTokenB), std::string::npos);
  }
}

// Dumps of full capabilities, each side's local against the other's remote.
TEST_F(ScipEndpointTest, FullCapabilitiesArriveEqualBothWaysAndOnAReinitiate) {
  ASSERT_NO_FATAL_FAILURE(Establish("full", "full:1:focus"));
  auto both = [&](const char* when) {
    SCOPED_TRACE(when);
    return ExpectCapabilitiesCrossed(*a_, *b_);
  };
  const std::string first = both("set-up");

  ASSERT_NO_FATAL_FAILURE(Reinitiate("full:2", "full:3:focus"));
  EXPECT_NE(both("re-initiate"), first);

  // Keys and ICE passwords crossed, but neither side logged them.
  const size_t at = first.find("connections[000].mediaKeys[000].key=");
  ASSERT_NE(at, std::string::npos);
  const std::string hex = first.substr(at + 36, first.find('\n', at) - at - 36);
  std::vector<uint8_t> key;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) key.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string base64(CvlBase64EncodedLength(key.size()) + 1, '\0');
  base64.resize(CvlBase64Encode(key.data(), key.size(), &base64[0]));
  ASSERT_EQ(base64.size(), 24u);
  for (Endpoint* e : {a_.get(), b_.get()}) {
    EXPECT_TRUE(e->WaitLog("<k>***</k>"));
    EXPECT_EQ(e->Log().find(base64), std::string::npos) << base64;
    EXPECT_EQ(e->Log().find("fgpdd777uzjYhagZg"), std::string::npos);
  }

  std::string answer;
  EXPECT_EQ(a_->DoCaps("session caps s1 full:x", &answer), "");
  EXPECT_EQ(answer, "error bad capabilities");
  EXPECT_EQ(a_->Do("session caps s9 local"), "error no s9");
}

// B's number for a session, from "session info".
std::string LocalNumber(const std::string& info) {
  const size_t at = info.find(" local=");
  return at == std::string::npos ? "?" : info.substr(at + 7, info.find(' ', at + 7) - at - 7);
}

// A participant comes back and publishes its presence anew while its
// earlier publication is still listed at the focus: the end of that earlier
// one (its grant running out, or its withdrawal) must not tell the focus the
// participant is gone, and leaves it with the presence still published.
TEST_F(ScipEndpointTest, APresencePublishedAgainOutlivesTheEarlierPublicationOfTheSameEntity) {
  ASSERT_EQ(b_->Do("focus serve"), "ok");
  // The participant's session (expired by the clock's jumps, still held)
  // keeps the focus's remote of it, and its connection, throughout.
  ASSERT_NO_FATAL_FAILURE(Establish());
  const std::string entity = " scip:ann@a.invalid ";
  const std::string tuple = "entity=scip:ann@a.invalid tuples=[t1 open scip:ann@a.invalid/5 (";
  // Each publish and withdrawal answered before the next: a change goes as
  // one only once the publication holds the tag of its first publish.
  size_t answered = 0;
  const auto publish = [&](const std::string& name, const std::string& note) {
    const std::string answer =
        a_->Do("client publish " + name + " " + b_->uri() + entity + "t1,open,scip:ann@a.invalid,5," + note);
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    ASSERT_TRUE(a_->WaitLog("<publish>: OK", ++answered)) << answered;
  };
  const auto withdraw = [&](const std::string& name) {
    ASSERT_EQ(a_->Do("pub withdraw " + name), "ok");
    ASSERT_TRUE(a_->WaitLog("<publish>: OK", ++answered)) << answered;
  };
  const auto removals = [&] {
    size_t count = 0;
    for (const std::string& e : b_->events()) count += e.find("presence removed") != std::string::npos;
    return count;
  };
  // Granted 1800 s from the focus's clock at each publish.
  ASSERT_NO_FATAL_FAILURE(publish("p1", "before"));
  ASSERT_TRUE(b_->WaitEvent("presence published " + tuple + "before@1)"));
  ASSERT_EQ(b_->Do("clock advance 1000"), "ok");
  ASSERT_NO_FATAL_FAILURE(publish("p2", "after"));
  ASSERT_TRUE(b_->WaitEvent("presence published " + tuple + "after@1)"));
  // The earlier grant runs out, the later one has not.
  ASSERT_EQ(b_->Do("clock advance 900"), "ok");
  ASSERT_TRUE(b_->WaitLog("Removing publication"));
  EXPECT_EQ(removals(), 0u);
  // The later one runs out too: now the participant is gone, once.
  ASSERT_EQ(b_->Do("clock advance 1000"), "ok");
  EXPECT_TRUE(b_->WaitEvent("presence removed scip:ann@a.invalid"));
  EXPECT_EQ(removals(), 1u);

  // Two publications of the entity, the earlier one changed last: when it
  // is withdrawn the focus is handed the presence that stays published.
  ASSERT_NO_FATAL_FAILURE(publish("p3", "phone"));
  ASSERT_NO_FATAL_FAILURE(publish("p4", "desk"));
  ASSERT_TRUE(b_->WaitEvent("presence published " + tuple + "desk@1)"));
  ASSERT_NO_FATAL_FAILURE(publish("p3", "phone-busy"));
  ASSERT_TRUE(b_->WaitEvent("presence modified " + tuple + "phone-busy@1)"));
  ASSERT_NO_FATAL_FAILURE(withdraw("p3"));
  EXPECT_TRUE(b_->WaitEvent("presence modified " + tuple + "desk@1)"));
  ASSERT_NO_FATAL_FAILURE(withdraw("p4"));
  EXPECT_TRUE(b_->WaitEvent("presence removed scip:ann@a.invalid", 2));
  EXPECT_EQ(removals(), 2u);
}

TEST_F(ScipEndpointTest, AHostilePeerGetsItsAnswersWhileBKeepsServingA) {
  Establish();
  const std::string theirs = LocalNumber(b_->Do("session info in1"));
  const std::string ours = LocalNumber(a_->Do("session info s1"));
  const std::string unknownDialog = "4000000";
  const std::string mallory = "scip:mallory@127.0.0.1:9;transport=TCP";
  const struct {
    const char* what;
    std::string src;
    std::string dialog;
    std::string outcome;  // what the hostile peer saw first
    std::string line;     // B's log line for it
  } cases[] = {
      {"bad-header", mallory, unknownDialog, "closed", "CvlTransport: Malformed header on packet stream"},
      {"cut-frame", mallory, unknownDialog, "closed", "CvlProtocolStack: Received data (Packet incomplete)"},
      {"oversize", mallory, unknownDialog, "closed", "CvlTransport: Malformed header on packet stream"},
      // The broken packet is skipped; the command after it on the same
      // connection is answered.
      {"xml-error", mallory, unknownDialog, "response ", "CvlProtocolStack: Syntax Error: Line 1, Column"},
      {"doctype", mallory, unknownDialog, "response ", "DOCTYPE is not allowed"},
      // A's URI from another host: refused, A's connection stays.
      {"spoof", a_->uri(), theirs, "closed", "Refusing connection from 127.0.0.2:"},
      // B's dialog with A, named with both of its numbers by someone
      // else: as unknown as any.
      {"foreign", mallory, theirs, "response ", "<sessionTerminate>: Unknown dialog"},
  };
  size_t pings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Occurrences(b_->Log(), c.line);
    testsupport::ChildProcess peer(
        {"python3", NORV_HOSTILE_SCIP_PEER, std::to_string(b_->port()), c.what, b_->uri(), c.src, c.dialog, ours});
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer.WaitForExit(testsupport::kHangLimit), 0) << peer.output();
    EXPECT_EQ(peer.output().rfind(c.outcome, 0), 0u) << peer.output();
    if (c.outcome != "closed") {
      EXPECT_NE(peer.output().find("<reply result=\"404\">"), std::string::npos) << peer.output();
    }
    EXPECT_TRUE(b_->WaitLog(c.line, before + 1)) << b_->Log();
    // B still answers A's session.
    const std::string ping = std::string("ping-after-") + c.what;
    ASSERT_EQ(a_->Do("session generic s1 X-Chat " + ping), "ok");
    EXPECT_TRUE(b_->WaitEvent("event session in1 generic X-Chat " + ping));
    EXPECT_TRUE(a_->WaitEvent("event session s1 generic-done ok", ++pings));
  }
  // Nothing the hostile peer sent reached a dialog.
  EXPECT_EQ(b_->Do("session info in1"), "ok state=active local=1 remote=1 bandwidth=1000");
  EXPECT_EQ(a_->Do("session info s1"), "ok state=active local=1 remote=1 bandwidth=2000");
  for (const std::string& e : b_->events()) EXPECT_EQ(e.find("terminated"), std::string::npos) << e;
  // A's next refresh is still answered: past the watchdog, which lets
  // refreshes go again, and one refresh interval on.
  const std::string refresh = "CvlScipSessionDialog: Received a refresh initiate from";
  const std::string answered = "<sessionInitiate>: OK";
  const size_t refreshes = Occurrences(b_->Log(), refresh), answers = Occurrences(a_->Log(), answered);
  ASSERT_EQ(a_->Do("clock advance 31"), "ok");
  ASSERT_EQ(a_->Do("clock advance 8"), "ok");
  EXPECT_TRUE(b_->WaitLog(refresh, refreshes + 1)) << b_->Log();
  EXPECT_TRUE(a_->WaitLog(answered, answers + 1)) << a_->Log();
  EXPECT_EQ(a_->Do("session info s1"), "ok state=active local=1 remote=1 bandwidth=2000");
}

// ---- A conference through a recording relay ----

const char kConference[] = "scip:conf@focus.invalid";

// socat relaying one connection from a port of its own to B's, each
// direction dumped to a file.
class Relay {
 public:
  Relay(const testsupport::TempDir& dir, uint16_t to) : toB_(dir.File("a-to-b")), toA_(dir.File("b-to-a")) {
    // The port may be taken between choosing and binding: choose again.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
      process_ = std::make_unique<testsupport::ChildProcess>(
          std::vector<std::string>{"socat", "-d", "-d", "-r", toB_, "-R", toA_,
                                   "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr",
                                   "TCP:127.0.0.1:" + std::to_string(to)});
      if (!process_->ok() || !process_->ReadUntil("listening on", testsupport::kHangLimit)) process_.reset();
    }
  }
  bool ok() const { return process_ != nullptr; }
  uint16_t port() const { return port_; }
  // socat ends with the connection it relays.
  int WaitForExit() { return process_->WaitForExit(testsupport::kHangLimit); }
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
  EXPECT_NE(CvlPacketStreamFramerConstruct(&framer, true, nullptr), nullptr);
  std::vector<std::string> packets;
  const bool read = CvlPacketStreamFramerReceive(
      &framer.framer, reinterpret_cast<const uint8_t*>(stream.data()), stream.size(),
      [](CvlFramer*, const uint8_t* bytes, size_t count, bool complete, void* user) {
        if (complete)
          static_cast<std::vector<std::string>*>(user)->emplace_back(reinterpret_cast<const char*>(bytes),
                                                                     count);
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
void ExpectWellFormed(const testsupport::TempDir& dir, const std::string& prefix,
                      const std::vector<std::string>& documents) {
  std::vector<std::string> argv = {"xmllint", "--noout"};
  for (size_t i = 0; i < documents.size(); ++i)
    argv.push_back(dir.Write(prefix + std::to_string(i) + ".xml", documents[i]));
  testsupport::ChildProcess xmllint(argv);
  ASSERT_TRUE(xmllint.ok());
  EXPECT_EQ(xmllint.WaitForExit(testsupport::kHangLimit), 0) << prefix << ": " << xmllint.output();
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
    generics->push_back(
        {packet.substr(at + open.size(), quote - at - open.size()),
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
  void Establish(const std::string& capsA = "1000", const std::string& capsB = "2000") {
    EstablishSession(*a_, *b_, RelayedB(), capsA, capsB);
  }
  // B's URI as A reaches it: through the relay.
  std::string RelayedB() const { return AtPort(*b_, relay_->port()); }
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
  ASSERT_EQ(
      b_->Do("focus initial roster scip:ann@a.invalid,Ann,11:video:cam,12:audio:mic scip:bob@b.invalid,Bob"),
      "ok");
  ASSERT_EQ(b_->Do("focus initial selected scip:bob@b.invalid"), "ok");
  ASSERT_EQ(b_->Do("focus initial mesh m1,gw=gw1,f=f1/One/scip:f1@m.invalid/scip:f1b@m.invalid"), "ok");

  // A opens with its full capabilities, B answers with its own as a focus:
  // each side's local capabilities are the other's remote ones.
  ASSERT_NO_FATAL_FAILURE(Establish("full", "full:1:focus"));
  ExpectCapabilitiesCrossed(*a_, *b_);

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
  ASSERT_EQ(b_->Do("focus change m1 +scip:cy@c.invalid,Cy,3:video:screen ~scip:bob@b.invalid,Bobby "
                   "-scip:ann@a.invalid"),
            "ok");
  ASSERT_EQ(b_->Do("focus selected m1 scip:cy@c.invalid scip:bob@b.invalid"), "ok");
  ASSERT_EQ(b_->Do("focus foci m1 +m2,f=f2/Two ~m1,gw=gw9,x=f1 -m3"), "ok");
  ASSERT_TRUE(a_->WaitEvent("event client c1 7 "));
  events = ClientEvents();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"4 roster-change +[scip:cy@c.invalid Cy #3:0:screen] "
                                      "~[scip:bob@b.invalid Bobby] -[scip:ann@a.invalid]",
                                      "5 selected [scip:cy@c.invalid,scip:bob@b.invalid]",
                                      "7 mesh-change +[m2 +f2(Two)] ~[m1 gw=gw9 -f1] -[m3]"}));

  // A's presence reaches B as A stamped it for sending.
  const std::string stamped =
      a_->Do("client publish p1 " + RelayedB() +
             " scip:a@a.invalid t1,open,scip:a@a.invalid,5,busy,here t2,closed,scip:a2@a.invalid,1"
             " note=hello");
  ASSERT_EQ(
      stamped.rfind("ok entity=scip:a@a.invalid tuples=[t1 open scip:a@a.invalid/5 (busy@1|here@1) ts=", 0),
      0u)
      << stamped;
  ASSERT_TRUE(b_->WaitEvent("event focus - presence published "));
  for (const std::string& e : b_->events()) {
    if (e.rfind("event focus - presence published ", 0) == 0) {
      EXPECT_EQ(e.substr(e.find("entity=")), stamped.substr(3));
    }
  }

  // Generic commands both ways, markup in them kept as text, and what A
  // asks to see.
  ASSERT_EQ(a_->Do("client generic c1 - scip:bob@b.invalid X-Chat hello <b>focus</b> & co"), "ok");
  ASSERT_EQ(b_->Do("focus generic m1 scip:bob@b.invalid - X-Chat hello \"client\" &amp; ]]>"), "ok");
  ASSERT_EQ(a_->Do("client show c1 11 on 640x360"), "ok");
  ASSERT_EQ(a_->Do("client selected c1 3"), "ok");
  EXPECT_TRUE(b_->WaitEvent("event focus m1 12 generic - scip:bob@b.invalid X-Chat hello <b>focus</b> & co"));
  EXPECT_TRUE(a_->WaitEvent("event client c1 8 generic scip:bob@b.invalid - X-Chat hello \"client\" &amp; ]]>"));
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
      EXPECT_EQ(Occurrences(rest, "packet "), 1u) << packet;
    }
  }
  EXPECT_GT(scip.size(), 20u);
  EXPECT_GT(cmcp.size(), 10u);
  ExpectWellFormed(dir_, "scip", scip);
  ExpectWellFormed(dir_, "cmcp", cmcp);
}

// A change the focus's application sends a newcomer while the newcomer's
// first roster is still being read from it goes after that roster: sent
// first, it would be wiped out by a roster that was read without it, and
// the newcomer would never see that participant.
TEST_F(ScipConferenceTest, AChangeSentWhileANewcomersRosterIsReadArrivesAfterIt) {
  ASSERT_EQ(b_->Do("focus serve"), "ok");
  ASSERT_EQ(b_->Do("focus initial roster scip:ann@a.invalid,Ann"), "ok");
  ASSERT_EQ(b_->Do("focus hold-initial"), "ok");
  ASSERT_NO_FATAL_FAILURE(Establish());
  ASSERT_EQ(a_->Do("client join c1 s1 " + std::string(kConference)), "ok");
  ASSERT_TRUE(b_->WaitEvent("event focus m1 9 initial-roster scip:ann@a.invalid,Ann"));
  // Bob joins meanwhile; the application tells every member, this one too.
  EXPECT_EQ(b_->Do("focus change m1 +scip:bob@b.invalid,Bob"), "ok");
  ASSERT_EQ(b_->Do("focus release-initial"), "ok");
  ASSERT_TRUE(a_->WaitEvent("event client c1 3 "));
  ASSERT_TRUE(a_->WaitEvent("event client c1 4 "));
  // Later changes go at once.
  EXPECT_EQ(b_->Do("focus change m1 -scip:ann@a.invalid"), "ok");
  ASSERT_TRUE(a_->WaitEvent("event client c1 4 ", 2));
  std::vector<std::string> roster;
  for (const std::string& e : ClientEvents())
    if (e.rfind("3 ", 0) == 0 || e.rfind("4 ", 0) == 0) roster.push_back(e);
  EXPECT_EQ(roster, (std::vector<std::string>{"3 roster [scip:ann@a.invalid Ann]",
                                              "4 roster-change +[scip:bob@b.invalid Bob] ~[] -[]",
                                              "4 roster-change +[] ~[] -[scip:ann@a.invalid]"}));
}

// Every way a membership ends, one after another over one session, each
// joining at once after the one before: both sides end it, and once their
// applications let go of the handles neither stack keeps a CMCP dialog or
// remote of it.
TEST_F(ScipConferenceTest, EveryWayOfEndingAMembershipLeavesNothingBehindOverRejoins) {
  ASSERT_EQ(b_->Do("focus serve"), "ok");
  ASSERT_EQ(b_->Do("focus initial roster scip:ann@a.invalid,Ann"), "ok");
  ASSERT_EQ(b_->Do("focus initial selected scip:ann@a.invalid"), "ok");
  ASSERT_NO_FATAL_FAILURE(Establish());
  struct Journey {
    const char* what;
    const char* admit;
    std::function<void(const std::string& c, const std::string& m)> run;
  };
  const std::string conference = " s1 " + std::string(kConference);
  const std::vector<Journey> journeys = {
      {"refused", "refuse",
       [&](const std::string& c, const std::string&) {
         EXPECT_TRUE(a_->WaitEvent("event client " + c + " 0 join 3"));
       }},
      {"rejected", "wait",
       [&](const std::string& c, const std::string& m) {
         ASSERT_TRUE(b_->WaitEvent("event focus " + m + " 0 admit"));
         ASSERT_TRUE(b_->WaitLog("Moving to WaitAccept on Join", 1));  // the first member to wait
         ASSERT_EQ(b_->Do("focus reject " + m), "ok");
         EXPECT_TRUE(a_->WaitEvent("event client " + c + " 0 join 3"));
       }},
      {"left while authorizing", "wait",
       [&](const std::string& c, const std::string& m) {
         ASSERT_TRUE(b_->WaitEvent("event focus " + m + " 0 admit"));
         ASSERT_TRUE(b_->WaitLog("Moving to WaitAccept on Join", 2));  // the second
         ASSERT_EQ(a_->Do("client leave " + c), "ok");
         EXPECT_TRUE(a_->WaitEvent("event client " + c + " 1 left clean"));
         EXPECT_TRUE(b_->WaitEvent("event focus " + m + " 1 terminated 3"));
       }},
      {"removed by the focus", "accept",
       [&](const std::string& c, const std::string& m) {
         ASSERT_TRUE(a_->WaitEvent("event client " + c + " 3 roster"));
         ASSERT_TRUE(a_->WaitEvent("event client " + c + " 5 selected"));
         ASSERT_EQ(b_->Do("focus leave " + m), "ok");
         EXPECT_TRUE(a_->WaitEvent("event client " + c + " 2 removed 2"));
         ASSERT_EQ(b_->Do("focus stop " + m), "ok");
         EXPECT_TRUE(b_->WaitEvent("event focus " + m + " 1 terminated 5"));
       }},
      {"left", "accept",
       [&](const std::string& c, const std::string& m) {
         ASSERT_TRUE(a_->WaitEvent("event client " + c + " 3 roster"));
         ASSERT_TRUE(a_->WaitEvent("event client " + c + " 5 selected"));
         ASSERT_EQ(a_->Do("client leave " + c), "ok");
         EXPECT_TRUE(a_->WaitEvent("event client " + c + " 1 left clean"));
         EXPECT_TRUE(b_->WaitEvent("event focus " + m + " 1 terminated 3"));
       }},
      {"leaves crossing", "accept",
       [&](const std::string& c, const std::string& m) {
         ASSERT_TRUE(a_->WaitEvent("event client " + c + " 3 roster"));
         ASSERT_TRUE(a_->WaitEvent("event client " + c + " 5 selected"));
         ASSERT_EQ(a_->Do("client leave " + c), "ok");
         // Not sent when A's leave came first.
         const std::string leave = b_->Do("focus leave " + m);
         EXPECT_TRUE(leave == "ok" || leave == "error not sent") << leave;
         EXPECT_TRUE(a_->WaitEvent("event client " + c + " 1 left clean"));
         EXPECT_TRUE(b_->WaitEvent("event focus " + m + " 1 terminated 3"));
       }},
  };
  for (size_t i = 0; i < journeys.size(); ++i) {
    SCOPED_TRACE(journeys[i].what);
    const std::string c = "c" + std::to_string(i + 1), m = "m" + std::to_string(i + 1);
    ASSERT_EQ(b_->Do(std::string("focus admit ") + journeys[i].admit), "ok");
    ASSERT_EQ(a_->Do("client join " + c + conference + (i % 2 ? " mesh" + c : "")), "ok");
    ASSERT_NO_FATAL_FAILURE(journeys[i].run(c, m));
    EXPECT_EQ(a_->Do("client state " + c), "ok state=6");
    EXPECT_EQ(b_->Do("focus info " + m).rfind("ok state=6 ", 0), 0u);
  }
  for (size_t i = 1; i <= journeys.size(); ++i) {
    ASSERT_EQ(a_->Do("client drop c" + std::to_string(i)), "ok");
    ASSERT_EQ(b_->Do("focus drop m" + std::to_string(i)), "ok");
  }
  // What the last replies left expires with the clocks.
  for (Endpoint* e : {a_.get(), b_.get()}) ASSERT_EQ(e->Do("clock advance 100"), "ok");
  EXPECT_EQ(a_->Do("cmcp count"), "ok dialogs=0 remotes=0");
  EXPECT_EQ(b_->Do("cmcp count"), "ok dialogs=0 remotes=0");
}

// The focus drops the connection as a rejoin reaches it, right after it
// answered the leave before it. The endpoints' time stands still: a join
// ended only by its time-out would never end. The rejoin fails at once as
// unanswered, and the next join reaches the focus over a new connection on
// the same session.
TEST(ScipConferenceDropTest, ARejoinInFlightWhenTheFocusDropsTheConnectionFailsAtOnceAndTheNextJoinWorks) {
  RelayedPair pair("mesh-again");
  ASSERT_NO_FATAL_FAILURE(pair.ExpectReady());
  Endpoint& a = pair.a;
  Endpoint& b = pair.b;
  CuttingRelay& relay = pair.relay;
  const std::string relayed = AtPort(b, relay.port());
  ASSERT_EQ(b.Do("focus serve"), "ok");
  ASSERT_EQ(b.Do("focus admit accept"), "ok");
  ASSERT_EQ(b.Do("focus initial roster scip:ann@a.invalid,Ann"), "ok");
  ASSERT_EQ(b.Do("focus initial selected scip:ann@a.invalid"), "ok");
  ASSERT_NO_FATAL_FAILURE(EstablishSession(a, b, relayed, "1000", "2000"));
  const std::string conference = " s1 " + std::string(kConference);

  // Joined, with its subscriptions running, then left: the meshIds of the
  // joins after it tell them apart on the wire.
  ASSERT_EQ(a.Do("client join c1" + conference), "ok");
  ASSERT_TRUE(a.WaitEvent("event client c1 3 roster"));
  ASSERT_TRUE(a.WaitEvent("event client c1 5 selected"));
  ASSERT_EQ(a.Do("client leave c1"), "ok");
  ASSERT_TRUE(a.WaitEvent("event client c1 1 left clean"));
  ASSERT_EQ(a.Do("client join c2" + conference + " mesh-again"), "ok");
  EXPECT_TRUE(a.WaitEvent("event client c2 0 join 1")) << "the rejoin waits for its time-out";
  EXPECT_EQ(relay.cuts(), 1);

  ASSERT_EQ(a.Do("client join c3" + conference + " mesh-three"), "ok");
  EXPECT_TRUE(a.WaitEvent("event client c3 0 join 0"));
  EXPECT_TRUE(b.WaitEvent(std::string("event focus m2 0 admit ") + kConference + " mesh-three session=in1"));
  for (const std::string& e : b.events()) EXPECT_EQ(e.find("mesh-again"), std::string::npos) << e;
  EXPECT_EQ(a.Quit(), 0) << a.output();
  EXPECT_EQ(b.Quit(), 0) << b.output();
}

// The participant joins again from inside the report of a join that failed
// as the connection dropped under it, before the stack has let go of that
// connection. The new join goes out on the next connection and is answered
// there; it is not counted lost with the old one (which told the
// participant it failed while the focus admitted it). Time stands still.
TEST(ScipConferenceDropTest, AJoinMadeFromTheReportOfAJoinLostWithTheConnectionIsNotCountedLostWithIt) {
  RelayedPair pair("mesh-again");
  ASSERT_NO_FATAL_FAILURE(pair.ExpectReady());
  Endpoint& a = pair.a;
  Endpoint& b = pair.b;
  CuttingRelay& relay = pair.relay;
  const std::string relayed = AtPort(b, relay.port());
  ASSERT_EQ(b.Do("focus serve"), "ok");
  ASSERT_EQ(b.Do("focus admit accept"), "ok");
  ASSERT_NO_FATAL_FAILURE(EstablishSession(a, b, relayed, "1000", "2000"));
  const std::string conference = " s1 " + std::string(kConference);

  ASSERT_EQ(a.Do("client join-on-failure c2" + conference + " mesh-from-report"), "ok");
  ASSERT_EQ(a.Do("client join c1" + conference + " mesh-again"), "ok");
  ASSERT_TRUE(a.WaitEvent("event client c1 0 join 1"));
  ASSERT_TRUE(a.WaitEvent("event client c2 joined-from-report ok"));
  EXPECT_TRUE(a.WaitEvent("event client c2 0 join ")) << "the join from the report was lost";
  EXPECT_TRUE(a.WaitEvent("event client c2 0 join 0"));
  EXPECT_TRUE(b.WaitEvent("mesh-from-report session=in1"));
  EXPECT_EQ(relay.cuts(), 1);
  EXPECT_EQ(a.Quit(), 0) << a.output();
  EXPECT_EQ(b.Quit(), 0) << b.output();
}

// A CMCP request B took and left unanswered (it could not read it) when the
// connection carrying the session drops: nothing can answer it any more,
// and it fails at once. The endpoints' time stands still: a request ended
// only by its time-out would never end. The next request goes out on a new
// connection and is answered.
TEST(ScipConferenceDropTest, ACmcpRequestWhoseAnswerIsLostWithItsConnectionFailsAtOnce) {
  RelayedPair pair("");
  ASSERT_NO_FATAL_FAILURE(pair.ExpectReady());
  Endpoint& a = pair.a;
  Endpoint& b = pair.b;
  CuttingRelay& relay = pair.relay;
  const std::string relayed = AtPort(b, relay.port());
  ASSERT_NO_FATAL_FAILURE(EstablishSession(a, b, relayed, "1000", "2000"));

  ASSERT_EQ(a.Do("cmcp request s1 " + b.uri() + " <unreadable/>"), "ok");
  ASSERT_TRUE(b.WaitLog("Could not parse request 1"));
  // The session's command that carried it was answered: the request was
  // delivered, and waits for its own answer.
  ASSERT_TRUE(a.WaitLog("<genericCommand>: " + std::string(CvlScipReplyCodeToString(CVLSCIP_OK))));
  relay.Cut();
  EXPECT_TRUE(a.WaitEvent("event cmcp s1 answer none")) << "the request waits for its time-out";
  EXPECT_EQ(relay.cuts(), 1);
  EXPECT_EQ(Occurrences(a.Log(), "No response received"), 0u);

  ASSERT_EQ(a.Do("cmcp request s1 " + b.uri() + " " + CmcpJoin("scip:a")), "ok");
  EXPECT_TRUE(a.WaitEvent("event cmcp s1 answer " + b.uri() + " 501:7/-"));
  EXPECT_EQ(a.Quit(), 0) << a.output();
  EXPECT_EQ(b.Quit(), 0) << b.output();
}

// The focus closes the connection right after a leave was answered, and
// the participant at once publishes its presence and joins again over the
// same session. Each request either reaches the focus over a new
// connection or fails for the participant to see; none is lost. The
// endpoints' time stands still: a request ended only by its time-out would
// never end. Several rounds meet the close at different moments.
TEST(ScipConferenceDropTest, LeavingAndAtOncePublishingAndJoiningAgainAsTheFocusClosesLosesNothing) {
  RelayedPair pair("");
  ASSERT_NO_FATAL_FAILURE(pair.ExpectReady());
  Endpoint& a = pair.a;
  Endpoint& b = pair.b;
  CuttingRelay& relay = pair.relay;
  const std::string relayed = AtPort(b, relay.port());
  ASSERT_EQ(b.Do("focus serve"), "ok");
  ASSERT_EQ(b.Do("focus admit accept"), "ok");
  ASSERT_EQ(b.Do("focus initial roster scip:ann@a.invalid,Ann"), "ok");
  ASSERT_EQ(b.Do("focus initial selected scip:ann@a.invalid"), "ok");
  ASSERT_NO_FATAL_FAILURE(EstablishSession(a, b, relayed, "1000", "2000"));
  const std::string conference = " s1 " + std::string(kConference);
  const auto outcomes = [](const std::string& log) {
    return Occurrences(log, "<publish>: OK") + Occurrences(log, "response received for publish");
  };

  size_t published = 0;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string again = "r" + std::to_string(round);
    // When nothing of the last round went out again, the closed connection
    // may not have been noticed yet: a join written on it fails at once,
    // and the next one goes out on a new connection.
    std::string c = "c" + std::to_string(round);
    for (int attempt = 1;; ++attempt) {
      const std::string answer = a.Do("client join " + c + conference);
      if (answer == "ok") break;
      ASSERT_EQ(answer, "error not sent");
      ASSERT_LT(attempt, 100000);
      c = "c" + std::to_string(round) + "-" + std::to_string(attempt);
    }
    ASSERT_TRUE(a.WaitEvent("event client " + c + " 0 join 0"));
    ASSERT_TRUE(a.WaitEvent("event client " + c + " 3 roster"));
    ASSERT_TRUE(a.WaitEvent("event client " + c + " 5 selected"));
    ASSERT_EQ(a.Do("client leave " + c), "ok");
    ASSERT_TRUE(a.WaitEvent("event client " + c + " 1 left clean"));
    relay.Cut();

    const std::string entity = "scip:p" + std::to_string(round) + "@a.invalid";
    const std::string publish =
        a.Do("client publish p" + std::to_string(round) + " " + relayed + " " + entity + " t1,open," + entity + ",5");
    const std::string join = a.Do("client join " + again + conference);
    if (publish.rfind("ok ", 0) == 0) {
      // Granted, or failed with a reason the participant hears.
      ++published;
      ASSERT_TRUE(a.WaitLogUntil([&](const std::string& log) { return outcomes(log) >= published; }))
          << "the publish was lost";
    } else {
      EXPECT_EQ(publish, "error not sent");
    }
    if (join == "ok") {
      EXPECT_TRUE(a.WaitEvent("event client " + again + " 0 join ")) << "the join was lost";
    } else {
      EXPECT_EQ(join, "error not sent");
    }
    ASSERT_TRUE(KitWaitUntil([&] { return relay.cuts() == round; }));
  }
  EXPECT_EQ(Occurrences(a.Log(), "No response received for request"), 0u);
  EXPECT_EQ(a.Quit(), 0) << a.output();
  EXPECT_EQ(b.Quit(), 0) << b.output();
}

// A join ended at each of its moments, from each side, with the
// endpoints' time standing still: the participant's exit never hangs; a
// join ended before the focus accepted it never reports success; and once
// each side's owner has ended and dropped its membership (as the client's
// conference does when its call ends) and the kept answers expired, no CMCP
// dialog or remote is left at either end, and both endpoints exit cleanly.
TEST(ScipConferenceEndTest, AJoinEndedAtEachMomentFromEachSideLeavesNothingBehind) {
  enum Moment { kInFlight, kAuthorizing, kJoined };
  enum End { kCut, kClientTerminates, kFocusEndsSession, kFocusStops, kClientQuits };
  const char* moments[] = {"join in flight", "authorizing", "joined"};
  const char* ends[] = {"connection cut", "client terminates", "focus ends session", "focus stops", "client quits"};
  for (Moment moment : {kInFlight, kAuthorizing, kJoined}) {
    for (End end : {kCut, kClientTerminates, kFocusEndsSession, kFocusStops, kClientQuits}) {
      SCOPED_TRACE(std::string(moments[moment]) + " / " + ends[end]);
      // Only a member the focus knows of can be stopped.
      if (moment == kInFlight && end == kFocusStops) continue;
      RelayedPair pair("");
      ASSERT_NO_FATAL_FAILURE(pair.ExpectReady());
      Endpoint& a = pair.a;
      Endpoint& b = pair.b;
      CuttingRelay& relay = pair.relay;
      const std::string relayed = AtPort(b, relay.port());
      ASSERT_EQ(b.Do("focus serve"), "ok");
      ASSERT_EQ(b.Do(std::string("focus admit ") + (moment == kJoined ? "accept" : "wait")), "ok");
      ASSERT_EQ(b.Do("focus initial roster scip:ann@a.invalid,Ann"), "ok");
      ASSERT_EQ(b.Do("focus initial selected scip:ann@a.invalid"), "ok");
      ASSERT_NO_FATAL_FAILURE(EstablishSession(a, b, relayed, "1000", "2000"));
      ASSERT_EQ(a.Do("client join c1 s1 " + std::string(kConference)), "ok");
      if (moment == kAuthorizing) {
        ASSERT_TRUE(b.WaitEvent("event focus m1 0 admit"));
        ASSERT_TRUE(KitWaitUntil([&] { return a.Do("client state c1") == "ok state=2"; }));
      } else if (moment == kJoined) {
        ASSERT_TRUE(a.WaitEvent("event client c1 5 selected"));
      }
      switch (end) {
        case kCut: relay.Cut(); break;
        case kClientTerminates: ASSERT_EQ(a.Do("client terminate c1"), "ok"); break;
        case kFocusEndsSession: ASSERT_EQ(b.Do("session terminate in1"), "ok"); break;
        case kFocusStops: ASSERT_EQ(b.Do("focus stop m1"), "ok"); break;
        case kClientQuits: ASSERT_EQ(a.Quit(), 0) << a.output(); break;
      }
      if (end == kCut) ASSERT_TRUE(KitWaitUntil([&] { return relay.cuts() == 1; }));
      // A focus that accepts after the end: whatever reaches the
      // participant now, a join ended before cannot have succeeded.
      if (moment == kAuthorizing && end != kFocusStops) b.Do("focus accept m1");
      if (end != kClientQuits) {
        // A round trip on the session: what was under way has landed.
        const std::string generic = a.Do("session generic s1 X-Chat after");
        if (generic == "ok") EXPECT_TRUE(a.WaitEvent("event session s1 generic-done "));
        if (moment != kJoined) {
          for (const std::string& e : a.events()) EXPECT_EQ(e.find("c1 0 join 0"), std::string::npos) << e;
        }
        // A join whose answer was lost may still have reached the focus:
        // which members the focus's owner must end is known only when the
        // participant heard the answer.
        if (moment == kInFlight && a.Do("client state c1") == "ok state=2")
          ASSERT_TRUE(b.WaitEvent("event focus m1 0 admit"));
        ASSERT_EQ(a.Do("client terminate c1"), "ok");
        ASSERT_EQ(a.Do("client drop c1"), "ok");
      }
      const bool focusKnows = moment != kInFlight || b.Do("focus info m1").rfind("ok ", 0) == 0;
      if (focusKnows) {
        b.Do("focus stop m1");
        ASSERT_EQ(b.Do("focus drop m1"), "ok");
      }
      for (Endpoint* e : {&a, &b})
        if (e != &a || end != kClientQuits) ASSERT_EQ(e->Do("clock advance 100"), "ok");
      if (end != kClientQuits) EXPECT_EQ(a.Do("cmcp count"), "ok dialogs=0 remotes=0");
      // A join in flight may reach the focus only now, its answer lost.
      if (moment != kInFlight || end == kClientTerminates) EXPECT_EQ(b.Do("cmcp count"), "ok dialogs=0 remotes=0");
      if (end != kClientQuits) EXPECT_EQ(a.Quit(), 0) << a.output();
      EXPECT_EQ(b.Quit(), 0) << b.output();
    }
  }
}

// Joins the focus refuses or rejects, a member the focus removes and the
// same participant joining again, each on a membership of its own over one
// session.
TEST_F(ScipConferenceTest, TheFocusRefusesRejectsRemovesAndTakesBackParticipants) {
  ASSERT_EQ(b_->Do("focus serve"), "ok");
  ASSERT_NO_FATAL_FAILURE(Establish());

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

  // Joining again while the removed member is still listed: the new
  // member serves the new membership.
  ASSERT_EQ(b_->Do("focus initial roster scip:ann@a.invalid,Ann"), "ok");
  ASSERT_EQ(a_->Do("client join c4 s1 " + std::string(kConference)), "ok");
  EXPECT_TRUE(b_->WaitEvent("event focus m4 9 initial-roster scip:ann@a.invalid,Ann"));
  EXPECT_TRUE(a_->WaitEvent("event client c4 3 roster [scip:ann@a.invalid Ann]"));
  EXPECT_EQ(b_->Do("focus roster m4 scip:bob@b.invalid,Bob"), "ok");
  EXPECT_TRUE(a_->WaitEvent("event client c4 3 roster [scip:bob@b.invalid Bob]"));
  EXPECT_EQ(b_->Do("focus roster m3 scip:bob@b.invalid,Bob"), "error not sent");
  ASSERT_EQ(b_->Do("focus stop m3"), "ok");
  EXPECT_TRUE(b_->WaitEvent("event focus m3 1 terminated 5"));

  // Neither refused nor rejected member told the handler it ended.
  for (const std::string& e : b_->events()) {
    EXPECT_EQ(e.find("event focus m1 1 "), std::string::npos) << e;
    EXPECT_EQ(e.find("event focus m2 1 "), std::string::npos) << e;
  }
}

}  // namespace
